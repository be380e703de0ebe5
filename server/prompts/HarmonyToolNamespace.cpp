/*
 * Turns a tools array into TypeScript-like declarations. Each tool goes through toolDeclaration,
 * which unwraps its definition, writes the description as a line comment and adds a signature
 * whose parameter types come from schemaToTsType. That function and its helpers for arrays, oneOf
 * lists and objects call each other, so nested schemas are expanded depth first into one string. A
 * declaration is complete before appendClientText adds it to the prompt, so the byte range
 * recorded there covers the whole of it, while head and foot are added as plain template text.
 * Nothing is kept between calls.
 */
#include "server/prompts/HarmonyToolNamespace.h"

#include <string_view>
#include <utility>

#include "server/prompts/LLMChatPromptRenderer.h"

namespace ostrel {
namespace {

// Ends with a blank line, as does every signature from functionSignature, so each declaration and
// the foot start on a line of their own.
constexpr std::string_view kNamespaceHead = "## functions\n\nnamespace functions {\n\n";
constexpr std::string_view kNamespaceFoot = "} // namespace functions";

// "// " + text, with "// " again after every line break, so that a description with line
// breaks cannot leave its comment.
std::string lineComment(std::string_view text) {
    std::string out = "// ";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out.push_back(c);
        // A "\r" directly before "\n" does not count as a line end, so the pair gets one marker
        // after the "\n": "a\r\nb" becomes "// a\r\n// b". A lone "\r" counts by itself, also as
        // the last character.
        const bool lineEnd = c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
        if (lineEnd) out += "// ";
    }
    return out;
}

// The schema's "type" when it is a string, else empty.
std::string typeName(const Json& schema) {
    // A "type" given as a list also yields empty here; schemaToTsType handles that form
    // separately.
    auto it = schema.find("type");
    if (it != schema.end() && it->is_string()) return it->get<std::string>();
    return {};
}

// True when `key` is listed in `required` (an array of names, or a lone name).
bool isRequired(const Json& required, const std::string& key) {
    if (required.is_string()) return required.get_ref<const std::string&>() == key;
    if (!required.is_array()) return false;
    for (const Json& name : required) {
        if (name.is_string() && name.get_ref<const std::string&>() == key) return true;
    }
    return false;
}

// Returns a reference, so the fallback for a schema without "required" must be static to outlive
// the call. With that empty array isRequired is false for every key, and all properties get a "?".
const Json& requiredOf(const Json& schema) {
    static const Json kNone = Json::array();
    auto it = schema.find("required");
    return it != schema.end() ? *it : kNone;
}

// Simple item types are settled by name before any recursion, so string items with an "enum" still
// give "string[]" and integer items give "number[]". Other items are expanded through
// schemaToTsType.
std::string arrayElementType(const Json& schema) {
    auto items = schema.find("items");
    if (items == schema.end() || !items->is_object()) return "any[]";
    const std::string name = typeName(*items);
    if (name == "string") return "string[]";
    if (name == "number" || name == "integer") return "number[]";
    if (name == "boolean") return "boolean[]";
    const std::string inner = schemaToTsType(*items);
    // An element type longer than 50 bytes is dropped for "any[]", which keeps large item objects
    // from being spelled out inside the array type.
    if (inner == "object | object" || inner.size() > 50) return "any[]";
    return inner + "[]";
}

// Names are copied as the schema spells them: ["integer", "null"] gives "integer | null", whereas
// a lone "integer" becomes "number" in schemaToTsType. An entry that is not a string counts as
// "any".
std::string typeUnion(const Json& types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        if (i > 0) out += " | ";
        out += types[i].is_string() ? types[i].get<std::string>() : "any";
    }
    return out;
}

bool hasObjectAlternative(const Json& alternatives) {
    for (const Json& alternative : alternatives) {
        if (!alternative.is_object()) continue;
        auto type = alternative.find("type");
        if (type != alternative.end() && type->get<std::string>() == "object") return true;
    }
    return false;
}

// Two or more alternatives with an object among them collapse to "any"; a single object
// alternative is still expanded.
std::string oneOfType(const Json& alternatives) {
    if (alternatives.size() > 1 && hasObjectAlternative(alternatives)) return "any";
    std::string out;
    bool first = true;
    for (const Json& alternative : alternatives) {
        if (!first) out += " | ";
        first = false;
        out += schemaToTsType(alternative);
        if (!alternative.is_object()) continue;
        auto description = alternative.find("description");
        if (description != alternative.end() && description->is_string()) {
            out += lineComment(description->get_ref<const std::string&>());
        }
        auto defaultValue = alternative.find("default");
        if (defaultValue != alternative.end()) out += "// default: " + spacedJsonText(*defaultValue);
    }
    return out;
}

// Every value is put in double quotes, also one that is not a string: ["a", 1] gives "a" | "1".
// The caller comes here only when the schema's type is "string".
std::string enumType(const Json& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += " | ";
        out += '"';
        out += values[i].is_string() ? values[i].get<std::string>() : dumpCompact(values[i]);
        out += '"';
    }
    return out;
}

// Properties follow one another on a single line after the opening break. With "a" a required
// string and "b" an optional number the result is "{", a line feed, then "a: string, b?: number}".
std::string objectType(const Json& schema, const Json& properties) {
    const Json& required = requiredOf(schema);
    std::string out = "{\n";
    bool first = true;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += it.key();
        if (!isRequired(required, it.key())) out += '?';
        out += ": ";
        out += schemaToTsType(it.value());
    }
    out += '}';
    return out;
}

// The trailing comment of a property that has a "default".
std::string defaultComment(const Json& schema, const Json& defaultValue) {
    // The bare string is used only for "enum" and "oneOf" schemas. For a default of fast, an enum
    // property gets ", // default: fast", while a plain string property gets the JSON form with
    // quotes, ", // default: "fast"".
    const std::string text = defaultValue.is_string() ? defaultValue.get<std::string>() : spacedJsonText(defaultValue);
    if (schema.contains("enum")) return ", // default: " + text;
    if (schema.contains("oneOf")) return "// default: " + text;
    return ", // default: " + spacedJsonText(defaultValue);
}

// Writes one property per line and leaves the brace open; functionSignature appends the closing
// "}) => any;".
std::string parameterList(const Json& parameters, const Json& properties) {
    const Json& required = requiredOf(parameters);
    std::string out = "(_: {\n";
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        const Json& schema = it.value();
        if (schema.is_object()) {
            auto description = schema.find("description");
            if (description != schema.end() && description->is_string()) {
                // The line feed is needed: without it the property name would become part of the
                // description comment.
                out += lineComment(description->get_ref<const std::string&>()) + "\n";
            }
        }
        out += it.key();
        if (!isRequired(required, it.key())) out += '?';
        out += ": ";
        out += schemaToTsType(schema);
        if (schema.is_object()) {
            auto defaultValue = schema.find("default");
            if (defaultValue != schema.end()) out += defaultComment(schema, *defaultValue);
        }
        out += ",\n";
    }
    return out;
}

// Accepts both a definition wrapped in a "function" object and a bare one. The result refers into
// `tool` or is `tool` itself, so it must not outlive it.
const Json& definitionOf(const Json& tool) {
    if (tool.is_object()) {
        auto function = tool.find("function");
        if (function != tool.end() && function->is_object()) return *function;
    }
    return tool;
}

// Missing, wrongly typed or empty "properties" all lead to the form without parameters, so
// parameterList always has at least one property to write.
std::string functionSignature(const Json& definition) {
    auto parameters = definition.find("parameters");
    if (parameters != definition.end() && parameters->is_object()) {
        auto properties = parameters->find("properties");
        if (properties != parameters->end() && properties->is_object() && !properties->empty()) {
            return parameterList(*parameters, *properties) + "}) => any;\n\n";
        }
    }
    return "() => any;\n\n";
}

// The declaration of one tool: its description comment and its signature.
std::string toolDeclaration(const Json& tool) {
    const Json& definition = definitionOf(tool);
    // value() raises the type error for a definition that is not an object and for a
    // name or description that is not a string.
    const std::string description = definition.value("description", std::string());
    const std::string name = definition.value("name", std::string());
    // A tool without a description still gets its comment line, consisting of "// " alone.
    std::string out = lineComment(description) + "\n";
    out += "type " + name + " = ";
    out += functionSignature(definition);
    return out;
}

}  // namespace

// Builds through the RenderedPrompt form so that both give the same text; the recorded ranges are
// discarded here.
std::string toolNamespace(const Json& tools) {
    RenderedPrompt prompt;
    toolNamespace(prompt, tools);
    return std::move(prompt.text);
}

void toolNamespace(RenderedPrompt& prompt, const Json& tools) {
    prompt.text += kNamespaceHead;
    // Declarations directly follow one another, so appendClientText merges them into a single
    // range.
    for (const Json& tool : tools) appendClientText(prompt, toolDeclaration(tool));
    prompt.text += kNamespaceFoot;
}

// The order of the tests decides which keyword wins: a "type" of "array" first, then a list of
// types, then "oneOf", and "enum" only for strings. "nullable" changes the result only for arrays
// and for strings without an enum list.
std::string schemaToTsType(const Json& schema) {
    if (!schema.is_object()) return "any";
    const std::string name = typeName(schema);
    const bool nullable = schema.value("nullable", false);
    if (name == "array") return arrayElementType(schema) + (nullable ? " | null" : "");
    auto type = schema.find("type");
    // An empty type list falls through; without a "oneOf" array it ends as "any", because `name`
    // is empty for a list.
    if (type != schema.end() && type->is_array() && !type->empty()) return typeUnion(*type);
    auto oneOf = schema.find("oneOf");
    if (oneOf != schema.end() && oneOf->is_array()) return oneOfType(*oneOf);
    auto enumValues = schema.find("enum");
    if (name == "string" && enumValues != schema.end() && enumValues->is_array()) return enumType(*enumValues);
    if (name == "string") return nullable ? "string | null" : "string";
    if (name == "number" || name == "integer") return "number";
    if (name == "boolean") return "boolean";
    if (name == "object") {
        auto properties = schema.find("properties");
        if (properties != schema.end() && properties->is_object()) return objectType(schema, *properties);
        return "object";
    }
    return "any";
}

// Containers are written by hand to get the spaces, and recursion handles nesting: {"a":[1,2]}
// becomes {"a": [1, 2]}. Empty containers stay "{}" and "[]".
std::string spacedJsonText(const Json& value) {
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += Json(it.key()).dump();  // strict: an invalid key raises the type error
            out += ": ";
            out += spacedJsonText(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            out += spacedJsonText(value[i]);
        }
        return out + "]";
    }
    return dumpCompact(value);
}

}  // namespace ostrel
