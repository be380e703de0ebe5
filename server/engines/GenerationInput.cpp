/*
 * Turns the JSON body of a media request into an ordered list of parts plus an options object,
 * then checks both against a schema. A body arrives in one of two forms: an explicit "parts"
 * array, or simple keys that a table maps to a type and role. Parsing looks only at the shape of
 * the JSON, so unknown types, roles and options get through it and are refused by the later
 * validation. Validation must therefore run before the parts and options are relied on, and it
 * also rewrites the options. Faults are thrown as GenerationInputError at the first one found.
 */
#include "server/engines/GenerationInput.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel {

namespace {

// How the JSON value of a simple key is read: as a plain text, as one file reference, or as an
// array that yields one part per element.
enum class KeyValue { Text, OneFile, FileArray };

// One row maps a body key to the type and role of the parts it creates. The same table decides
// which keys count as simple ones, so a new row is at once parsed, kept out of the options and
// refused next to "parts".
struct SimpleKey {
    const char* key;
    const char* type;
    const char* role;
    KeyValue value;
};

// The order of this table is the order of parsing.
constexpr SimpleKey kSimpleKeys[] = {
    {"prompt", "text", "prompt", KeyValue::Text},
    {"negative_prompt", "text", "negative", KeyValue::Text},
    {"ref_images", "image", "reference", KeyValue::FileArray},
    {"init_image", "image", "init", KeyValue::OneFile},
    {"end_image", "image", "end", KeyValue::OneFile},
    {"mask_image", "image", "mask", KeyValue::OneFile},
    {"ref_audios", "audio", "reference", KeyValue::FileArray},
    {"ref_videos", "video", "reference", KeyValue::FileArray},
};

// Opens the quote before the field name but leaves closing it to the tail: field "steps" with a
// tail starting with a quote gives "steps" must be a number.
[[noreturn]] void fieldFault(const std::string& field, const std::string& tail) {
    throw GenerationInputError("\"" + field + tail);
}

bool isReserved(const std::string& key, const std::vector<std::string>& reservedKeys) {
    return std::find(reservedKeys.begin(), reservedKeys.end(), key) != reservedKeys.end();
}

// The result points into the object and lives no longer than it. A member that holds JSON null
// gives a non-null pointer, so callers that treat null as absent must test for it themselves.
const Json* member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

void parseParts(const Json& body, const std::vector<std::string>& reservedKeys, GenerationInput& input) {
    // Presence alone counts here: even "prompt": null is refused beside "parts", although the
    // simple form skips null values.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (isSimpleInputKey(it.key())) {
            throw GenerationInputError("\"parts\" cannot be combined with simple key (\"" + it.key() + "\")");
        }
    }
    const Json& parts = body.at("parts");
    if (!parts.is_array()) throw GenerationInputError("\"parts\" must be an array");
    // Stands in for a missing member, so that requireString reports it with the same fault as a
    // member of the wrong type.
    static const Json kNull;
    for (const Json& part : parts) {
        if (!part.is_object()) throw GenerationInputError("each part must be an object");
        const Json* type = member(part, "type");
        const Json* role = member(part, "role");
        std::string typeText = requireString(type ? *type : kNull, "parts[].type");
        std::string roleText = requireString(role ? *role : kNull, "parts[].role");
        if (typeText == "text") {
            const Json* text = member(part, "text");
            input.addTextPart(roleText, requireString(text ? *text : kNull, "parts[].text"));
        } else {
            // Every type other than "text" is taken as a file part; an unknown one fails later,
            // when validation finds no matching input spec.
            const Json* file = member(part, "file");
            input.addFilePart(typeText, roleText, requireString(file ? *file : kNull, "parts[].file"));
        }
    }
    // The options object is read before the loose body members because those give way to it. A
    // missing "options" is fine, but a null one is refused.
    if (const Json* options = member(body, "options")) {
        if (!options->is_object()) throw GenerationInputError("\"options\" must be an object");
        for (auto it = options->begin(); it != options->end(); ++it) input.setOption(it.key(), it.value());
    }
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& key = it.key();
        if (key == "parts" || key == "options" || isReserved(key, reservedKeys)) continue;
        // A name already set by "options" wins: {"options":{"steps":20},"steps":30} keeps 20. A
        // null there wins too, and validation then replaces it with the default, if there is one.
        if (input.options.contains(key)) continue;
        input.setOption(key, it.value());
    }
}

void parseSimple(const Json& body, const std::vector<std::string>& reservedKeys, GenerationInput& input) {
    // Parts follow the table, not the body: with "init_image" written ahead of "prompt", the text
    // part still comes first.
    for (const SimpleKey& simple : kSimpleKeys) {
        const Json* value = member(body, simple.key);
        if (value == nullptr || value->is_null()) continue;
        switch (simple.value) {
            case KeyValue::Text:
                input.addTextPart(simple.role, requireString(*value, simple.key));
                break;
            case KeyValue::OneFile:
                input.addFilePart(simple.type, simple.role, fileReference(*value, simple.key));
                break;
            case KeyValue::FileArray:
                // A lone file name is not accepted in place of the array. An empty array adds no
                // parts, and ["a.png","b.png"] adds two in that order.
                if (!value->is_array()) fieldFault(simple.key, "\" must be an array of file names");
                for (const Json& element : *value) {
                    input.addFilePart(simple.type, simple.role, fileReference(element, simple.key));
                }
                break;
        }
    }
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& key = it.key();
        if (isSimpleInputKey(key) || isReserved(key, reservedKeys)) continue;
        if (key == "options") {
            if (!it.value().is_object()) throw GenerationInputError("\"options\" must be an object");
            for (auto opt = it.value().begin(); opt != it.value().end(); ++opt) {
                input.setOption(opt.key(), opt.value());
            }
        } else {
            input.setOption(key, it.value());
        }
    }
}

// Type and role must both match, and the first match is returned. The pointer refers into the
// schema, which must outlive its use.
const InputSpec* findInputSpec(const InputSchema& schema, const std::string& type, const std::string& role) {
    for (const InputSpec& spec : schema.inputs) {
        if (spec.type == type && spec.role == role) return &spec;
    }
    return nullptr;
}

const OptionSpec* findOptionSpec(const InputSchema& schema, const std::string& name) {
    for (const OptionSpec& spec : schema.params) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// A bound as a JSON floating-point number: 64 prints as 64.0.
std::string boundText(double bound) {
    return Json(bound).dump();
}

// Expects a step other than zero, which the caller ensures by testing multipleOf > 0. For example,
// 128 with step 64 leaves 0 and passes, while 100 leaves 36 and fails.
bool isWholeMultiple(double x, int32_t step) {
    double whole = std::trunc(x);
    constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
    // Converting a double outside the int64 range is undefined behaviour, so the range is tested
    // first. The upper test is strict because 2^63 itself no longer fits, while -2^63 does.
    if (whole >= -kInt64Limit && whole < kInt64Limit) {
        return static_cast<int64_t>(whole) % step == 0;
    }
    // Larger magnitudes stay in floating point. Infinity and NaN also end up here; fmod gives NaN
    // for them, which never equals 0, so they are no multiple.
    return std::fmod(whole, static_cast<double>(step)) == 0.0;
}

}  // namespace

std::string GenerationInput::textFor(const std::string& role) const {
    for (const InputPart& part : parts) {
        // Once validation has passed, no text part is empty, so an empty result then means that no
        // part has this role.
        if (part.type == "text" && part.role == role) return part.text;
    }
    return {};
}

std::vector<std::string> GenerationInput::filesFor(const std::string& type, const std::string& role) const {
    std::vector<std::string> files;
    for (const InputPart& part : parts) {
        if (part.type == type && part.role == role) files.push_back(part.file);
    }
    return files;
}

void GenerationInput::addTextPart(const std::string& role, const std::string& text) {
    parts.push_back(InputPart{"text", role, text, {}});
}

void GenerationInput::addFilePart(const std::string& type, const std::string& role, const std::string& file) {
    parts.push_back(InputPart{type, role, {}, file});
}

void GenerationInput::setOption(const std::string& name, const Json& value) {
    // The options member is public and may hold something other than an object; such a value is
    // discarded before the name is set.
    if (!options.is_object()) options = Json::object();
    options[name] = value;
}

// Strings and booleans return early, so bounds and multipleOf affect only numbers.
void OptionSpec::validate(const Json& value) const {
    if (type == "string") {
        if (!value.is_string()) fieldFault(name, "\" must be a string");
        return;
    }
    if (type == "bool") {
        if (!value.is_boolean()) fieldFault(name, "\" must be a boolean");
        return;
    }
    if (!value.is_number()) fieldFault(name, "\" must be a number");
    double x = value.get<double>();
    // The test is on the value, not on how it was written: 20.0 passes as an "int" and 20.5 does
    // not.
    if (type == "int" && std::trunc(x) != x) fieldFault(name, "\" must be an integer");
    // Both bounds are inclusive. With min 64, a value of 64 passes and 63 fails with "must be >=
    // 64.0".
    if (hasMin && x < min) fieldFault(name, "\" must be >= " + boundText(min));
    if (hasMax && x > max) fieldFault(name, "\" must be <= " + boundText(max));
    if (multipleOf > 0 && !isWholeMultiple(x, multipleOf)) {
        fieldFault(name, "\" must be a multiple of " + std::to_string(multipleOf));
    }
}

std::string requireString(const Json& value, const std::string& field) {
    if (!value.is_string()) fieldFault(field, "\" must be a string");
    return value.get<std::string>();
}

std::string fileReference(const Json& value, const std::string& field) {
    // The name is returned just as sent, even when empty; validation refuses empty file names
    // later.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        const Json* source = member(value, "source");
        if (source != nullptr && source->is_object()) {
            const Json* type = member(*source, "type");
            const Json* file = member(*source, "file");
            if (type != nullptr && type->is_string() && type->get<std::string>() == "file" && file != nullptr &&
                file->is_string()) {
                return file->get<std::string>();
            }
        }
    }
    fieldFault(field, "\" must be a file reference (\"files/<name>\" or a file block)");
}

bool isSimpleInputKey(const std::string& key) {
    for (const SimpleKey& simple : kSimpleKeys) {
        if (key == simple.key) return true;
    }
    return false;
}

GenerationInput parseGenerationInput(const Json& body, const std::vector<std::string>& reservedKeys) {
    if (!body.is_object()) throw GenerationInputError("request body must be a JSON object");
    GenerationInput input;
    // The key's presence picks the form, so "parts": null goes to parseParts and fails there as
    // not being an array.
    if (body.contains("parts")) {
        parseParts(body, reservedKeys, input);
    } else {
        parseSimple(body, reservedKeys, input);
    }
    return input;
}

void validateGenerationInput(GenerationInput& input, const InputSchema& schema) {
    for (const InputPart& part : input.parts) {
        if (findInputSpec(schema, part.type, part.role) == nullptr) {
            throw GenerationInputError("this Nuvik does not accept " + part.type + "/" + part.role + " input");
        }
        if (part.type == "text") {
            if (part.text.empty()) throw GenerationInputError("text/" + part.role + " is empty");
        } else if (part.file.empty()) {
            throw GenerationInputError(part.type + "/" + part.role + " has an empty file");
        }
    }

    // Counting per spec also catches inputs that are missing altogether, which the loop over parts
    // cannot see. With min 0 and max 4, no part is fine and a fifth is refused.
    for (const InputSpec& spec : schema.inputs) {
        int64_t count = std::count_if(input.parts.begin(), input.parts.end(), [&](const InputPart& part) {
            return part.type == spec.type && part.role == spec.role;
        });
        if (count < spec.min) {
            std::string message = spec.type + "/" + spec.role + " input is required";
            if (spec.type == "text" && spec.role == "prompt") message += " (\"prompt\")";
            throw GenerationInputError(message);
        }
        if (count > spec.max) {
            throw GenerationInputError(spec.type + "/" + spec.role + " input allows at most " +
                                       std::to_string(spec.max));
        }
    }

    if (!input.options.is_object()) input.options = Json::object();
    // Accepted options are gathered in a separate object, so the loop does not erase from the
    // object it walks.
    Json checked = Json::object();
    for (auto it = input.options.begin(); it != input.options.end(); ++it) {
        // Null is skipped before the lookup, so even an unknown option is dropped silently when
        // its value is null.
        if (it.value().is_null()) continue;
        const OptionSpec* spec = findOptionSpec(schema, it.key());
        if (spec == nullptr) throw GenerationInputError("unknown option: \"" + it.key() + "\"");
        spec->validate(it.value());
        checked[it.key()] = it.value();
    }
    input.options = std::move(checked);

    // Runs after nulls are dropped, so an option sent as null gets its default. Defaults are
    // inserted as declared, without going through validate.
    for (const OptionSpec& spec : schema.params) {
        if (!input.options.contains(spec.name) && !spec.defaultValue.is_null()) {
            input.options[spec.name] = spec.defaultValue;
        }
    }
}

}  // namespace ostrel
