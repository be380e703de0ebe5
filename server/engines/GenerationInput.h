// Inputs and options of one media request, the schema an engine accepts, and the events
// of a media job.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/foundation/Json.h"

namespace ostrel {

// A request fault; the handlers answer it with 400 "bad_request" and this message.
class GenerationInputError : public std::runtime_error {
public:
    explicit GenerationInputError(const std::string& message) : std::runtime_error(message) {}
};

struct InputPart {
    std::string type;  // "text", or the media kind: "image", "audio", "video"
    std::string role;  // "prompt", "negative", "reference", "init", "end", "mask", ...
    std::string text;  // text parts only
    std::string file;  // other parts: a file name in the instance's file store
};

struct GenerationInput {
    std::vector<InputPart> parts;      // in the order the parser found them
    Json options = Json::object();     // option name to value

    // Text of the first text part with this role; empty when there is none.
    std::string textFor(const std::string& role) const;
    // File of every part with this type and role, in part order.
    std::vector<std::string> filesFor(const std::string& type, const std::string& role) const;
    void addTextPart(const std::string& role, const std::string& text);
    void addFilePart(const std::string& type, const std::string& role, const std::string& file);
    // Sets or replaces one option.
    void setOption(const std::string& name, const Json& value);
};

// An accepted (type, role) pair with the fewest and most parts a request may carry.
struct InputSpec {
    std::string type;
    std::string role;
    int32_t min = 0;
    int32_t max = 0;
};

// An accepted option. Types: "int", "number", "string", "bool"; any type other than
// "string" and "bool" is checked as a number.
struct OptionSpec {
    std::string name;
    std::string type;
    bool hasMin = false;
    double min = 0.0;
    bool hasMax = false;
    double max = 0.0;
    int32_t multipleOf = 0;  // positive: the value must be a whole multiple of it
    Json defaultValue;       // null: no default

    // Checks one non-null value; throws GenerationInputError naming the option.
    void validate(const Json& value) const;
};

struct InputSchema {
    std::vector<InputSpec> inputs;
    std::vector<OptionSpec> params;  // in declaration order
};

// One event of a media generation job.
struct MediaEvent {
    std::string type;                 // "queued", "progress", "result", "error", "cancelled"
    int32_t step = 0;                 // progress only
    int32_t steps = 0;                // progress only
    int64_t elapsedMs = 0;            // since the job entered the library
    std::vector<std::string> files;   // names of stored files
    Json data = Json::object();       // extra values
};

// Parses a request body into parts and options. `reservedKeys` are body members that belong to
// the caller (neither inputs nor options). Throws GenerationInputError.
GenerationInput parseGenerationInput(const Json& body, const std::vector<std::string>& reservedKeys);

// Checks the parts and options against the schema, drops null options and fills in the
// defaults. Throws GenerationInputError at the first fault.
void validateGenerationInput(GenerationInput& input, const InputSchema& schema);

// The text of a JSON text, or the "must be a string" fault for `field`.
std::string requireString(const Json& value, const std::string& field);
// The file name of a file reference (a JSON text, or a block {"source":{"type":"file","file":...}}),
// or the "must be a file reference" fault for `field`.
std::string fileReference(const Json& value, const std::string& field);
// One of the keys "prompt", "negative_prompt", "ref_images", "init_image", "end_image",
// "mask_image", "ref_audios", "ref_videos".
bool isSimpleInputKey(const std::string& key);

}  // namespace ostrel
