// Parsing and validation of media request bodies.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/engines/GenerationInput.h"

namespace ostrel {
namespace {

// std::nullopt means "no bound". The has flags are needed because 0 is itself a valid bound, as in
// the minimum of cfg_scale; the 0.0 stored for a missing bound is only filler. A multipleOf of 0
// sets no multiple rule, and a null defaultValue means that the option has no default.
OptionSpec option(const std::string& name, const std::string& type, std::optional<double> min,
                  std::optional<double> max, int32_t multipleOf, Json defaultValue) {
    OptionSpec spec;
    spec.name = name;
    spec.type = type;
    spec.hasMin = min.has_value();
    spec.min = min.value_or(0.0);
    spec.hasMax = max.has_value();
    spec.max = max.value_or(0.0);
    spec.multipleOf = multipleOf;
    spec.defaultValue = std::move(defaultValue);
    return spec;
}

// The image engine's schema for a model without its own defaults or limits.
InputSchema imageSchema(bool referenceImages = true) {
    InputSchema schema;
    // Each row holds type, role, least count and greatest count: exactly one prompt, and at most
    // one negative text.
    schema.inputs = {{"text", "prompt", 1, 1}, {"text", "negative", 0, 1}};
    // Without this row the schema has no image/reference input at all, which validation reports as
    // an input that is not accepted, not as a count that is too high.
    if (referenceImages) schema.inputs.push_back({"image", "reference", 0, 4});
    schema.params = {
        option("width", "int", 64, 2048, 8, 1024),
        option("height", "int", 64, 2048, 8, 1024),
        option("steps", "int", 1, 100, 0, 20),
        option("cfg_scale", "number", 0, 30, 0, 6.0),
        option("seed", "int", -1, std::nullopt, 0, -1),
        option("sampler", "string", std::nullopt, std::nullopt, 0, "euler"),
        option("scheduler", "string", std::nullopt, std::nullopt, 0, Json()),
        option("count", "int", 1, 4, 0, 1),
        option("vae_tiling", "bool", std::nullopt, std::nullopt, 0, false),
    };
    return schema;
}

// Top-level keys that the parser passes over; without this entry "stream" would be taken for an
// option and refused as unknown.
const std::vector<std::string> kReserved = {"stream"};

// Parsing comes first and sees no schema; it only sorts the body into parts and options.
// Validation then checks them against the schema and fills in missing defaults in place, which is
// why input is not const.
GenerationInput parseAndValidate(const std::string& body) {
    GenerationInput input = parseGenerationInput(Json::parse(body), kReserved);
    validateGenerationInput(input, imageSchema());
    return input;
}

// The message of the GenerationInputError that `body` raises in parsing or validation.
std::string faultOf(const std::string& body) {
    try {
        parseAndValidate(body);
    } catch (const GenerationInputError& e) {
        return e.what();
    }
    // A body that is wrongly accepted shows up as this text in the comparison, not as an empty
    // message.
    return "<no fault>";
}

TEST(GenerationInput, PromptOnlyGetsEveryDefault) {
    GenerationInput input = parseAndValidate(R"({"prompt": "a cat"})");
    ASSERT_EQ(input.parts.size(), 1u);
    EXPECT_EQ(input.parts[0].type, "text");
    EXPECT_EQ(input.parts[0].role, "prompt");
    EXPECT_EQ(input.textFor("prompt"), "a cat");
    // Eight of the nine options appear. The scheduler has a null default, so it gets no entry at
    // all, not even a null one.
    EXPECT_EQ(input.options, Json::parse(R"({"width":1024,"height":1024,"steps":20,"cfg_scale":6.0,"seed":-1,
                                             "sampler":"euler","count":1,"vae_tiling":false})"));
    // Comparing JSON numbers may treat 6 and 6.0 as equal, so the stored kind is checked
    // separately.
    EXPECT_TRUE(input.options["cfg_scale"].is_number_float());
    EXPECT_FALSE(input.options.contains("scheduler"));
}

TEST(GenerationInput, FaultMessages) {
    struct Case {
        const char* body;
        const char* message;
    };
    // Some bodies hold more than one fault, and the row then fixes which is reported. An "options"
    // array without a prompt names the options, since parsing ends before validation looks for
    // required inputs. A null simple key still counts as present beside "parts". A width of 1004
    // leaves 4 when divided by 8, while 32 is a multiple of 8 but lies below 64. Bounds are
    // printed as doubles, hence "64.0" for an integer option.
    const Case cases[] = {
        {R"([1, 2])", "request body must be a JSON object"},
        {R"({})", "text/prompt input is required (\"prompt\")"},
        {R"({"prompt": ""})", "text/prompt is empty"},
        {R"({"prompt": 5})", "\"prompt\" must be a string"},
        {R"({"parts": [], "prompt": "x"})", "\"parts\" cannot be combined with simple key (\"prompt\")"},
        {R"({"parts": [], "ref_images": null, "prompt": null})",
         "\"parts\" cannot be combined with simple key (\"prompt\")"},
        {R"({"parts": {}})", "\"parts\" must be an array"},
        {R"({"parts": [3]})", "each part must be an object"},
        {R"({"parts": [{"role": "prompt", "text": "x"}]})", "\"parts[].type\" must be a string"},
        {R"({"parts": [{"type": "text", "text": "x"}]})", "\"parts[].role\" must be a string"},
        {R"({"parts": [{"type": "text", "role": "prompt", "text": 1}]})", "\"parts[].text\" must be a string"},
        {R"({"parts": [{"type": "image", "role": "reference", "file": {"source": {"type": "file", "file": "a"}}}]})",
         "\"parts[].file\" must be a string"},
        {R"({"parts": [], "options": []})", "\"options\" must be an object"},
        {R"({"prompt": "x", "options": 1})", "\"options\" must be an object"},
        {R"({"prompt": "x", "options": null})", "\"options\" must be an object"},
        {R"({"prompt": "x", "foo": 1})", "unknown option: \"foo\""},
        {R"({"prompt": "x", "width": 1004})", "\"width\" must be a multiple of 8"},
        {R"({"prompt": "x", "width": 32})", "\"width\" must be >= 64.0"},
        {R"({"prompt": "x", "height": 4096})", "\"height\" must be <= 2048.0"},
        {R"({"prompt": "x", "seed": -2})", "\"seed\" must be >= -1.0"},
        {R"({"prompt": "x", "cfg_scale": 30.5})", "\"cfg_scale\" must be <= 30.0"},
        {R"({"prompt": "x", "width": "512"})", "\"width\" must be a number"},
        {R"({"prompt": "x", "steps": 20.5})", "\"steps\" must be an integer"},
        {R"({"prompt": "x", "sampler": 3})", "\"sampler\" must be a string"},
        {R"({"prompt": "x", "vae_tiling": 1})", "\"vae_tiling\" must be a boolean"},
        {R"({"prompt": "x", "init_image": "files/a.png"})", "this Nuvik does not accept image/init input"},
        {R"({"prompt": "x", "ref_audios": ["files/a.wav"]})", "this Nuvik does not accept audio/reference input"},
        {R"({"prompt": "x", "ref_images": "files/a.png"})", "\"ref_images\" must be an array of file names"},
        {R"({"prompt": "x", "ref_images": [{"name": "a.png"}]})",
         "\"ref_images\" must be a file reference (\"files/<name>\" or a file block)"},
        {R"({"prompt": "x", "ref_images": [{"source": {"type": "url", "file": "a.png"}}]})",
         "\"ref_images\" must be a file reference (\"files/<name>\" or a file block)"},
        {R"({"prompt": "x", "ref_images": [{"source": {"type": 7, "file": "a.png"}}]})",
         "\"ref_images\" must be a file reference (\"files/<name>\" or a file block)"},
        {R"({"prompt": "x", "mask_image": 4})",
         "\"mask_image\" must be a file reference (\"files/<name>\" or a file block)"},
        {R"({"prompt": "x", "ref_images": [""]})", "image/reference has an empty file"},
        {R"({"prompt": "x", "ref_images": ["a", "b", "c", "d", "e"]})", "image/reference input allows at most 4"},
        {R"({"prompt": "x", "negative_prompt": "n", "parts": []})",
         "\"parts\" cannot be combined with simple key (\"negative_prompt\")"},
        {R"({"parts": [{"type": "text", "role": "prompt", "text": "a"}, {"type": "text", "role": "prompt", "text": "b"}]})",
         "text/prompt input allows at most 1"},
        {R"({"parts": [{"type": "text", "role": "style", "text": "a"}]})", "this Nuvik does not accept text/style input"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faultOf(c.body), c.message) << c.body;
    }
}

TEST(GenerationInput, OptionPrecedenceFollowsTheForm) {
    // Parts form: an explicit "options" member always wins.
    GenerationInput parts =
        parseAndValidate(R"({"parts": [{"type": "text", "role": "prompt", "text": "x"}], "options": {"steps": 30}, "steps": 10})");
    // The 10 given at the top level is dropped although it comes later in the body.
    EXPECT_EQ(parts.options["steps"], 30);
    // Simple form: members are visited by name; those after "options" override it.
    EXPECT_EQ(parseAndValidate(R"({"prompt": "x", "options": {"steps": 30}, "steps": 10})").options["steps"], 10);
    // "count" sorts before "options", so 3 is stored first and then replaced by 2. "steps" sorts
    // after it, so there the top-level 10 comes last and wins.
    EXPECT_EQ(parseAndValidate(R"({"prompt": "x", "options": {"count": 2}, "count": 3})").options["count"], 2);
}

TEST(GenerationInput, NullsReservedKeysAndIntegralFloats) {
    GenerationInput input =
        parseAndValidate(R"({"prompt": "x", "negative_prompt": null, "seed": null, "stream": true, "width": 512.0})");
    // A null simple input adds no part, so only the prompt is left.
    EXPECT_EQ(input.parts.size(), 1u);
    EXPECT_TRUE(input.textFor("negative").empty());
    // A null option counts as not given: validation finds no seed and puts in the default -1.
    EXPECT_EQ(input.options["seed"], -1);
    EXPECT_FALSE(input.options.contains("stream"));
    // 512.0 passes the integer check because it has no fraction, but it stays a float in the
    // options. Code that reads an "int" option must therefore accept both number kinds.
    EXPECT_TRUE(input.options["width"].is_number_float());
    EXPECT_EQ(input.options["width"].get<double>(), 512.0);
}

TEST(GenerationInput, FileReferencesInOrder) {
    GenerationInput input = parseAndValidate(
        R"({"prompt": "x", "ref_images": ["files/a.png", {"source": {"type": "file", "file": "b.png"}, "x": 1}]})");
    // A plain string is kept whole, with its "files/" prefix, while a file block gives just its
    // inner name. The extra member "x" is ignored, and the order of the array is kept.
    EXPECT_EQ(input.filesFor("image", "reference"), (std::vector<std::string>{"files/a.png", "b.png"}));

    // Parsed only, so the order seen here comes from the parser and not from validation.
    GenerationInput parts = parseGenerationInput(Json::parse(R"({"parts": [
        {"type": "image", "role": "reference", "file": "one.png"},
        {"type": "text", "role": "prompt", "text": "p"},
        {"type": "image", "role": "reference", "file": "two.png"}]})"),
                                                 kReserved);
    ASSERT_EQ(parts.parts.size(), 3u);
    EXPECT_EQ(parts.parts[1].text, "p");
    // The text part between the two images is skipped without disturbing their order.
    EXPECT_EQ(parts.filesFor("image", "reference"), (std::vector<std::string>{"one.png", "two.png"}));
}

TEST(GenerationInput, ParserKeepsEveryKnownInputForTheSchemaToJudge) {
    GenerationInput input = parseGenerationInput(Json::parse(R"({"prompt": "p", "negative_prompt": "n",
        "ref_videos": ["v"], "ref_audios": ["a"], "mask_image": "m", "end_image": "e", "init_image": "i",
        "ref_images": ["r"]})"),
                                                 kReserved);
    std::vector<std::string> order;
    // The parser emits simple keys in a fixed order of its own. The body lists mask, end, init,
    // but the parts come out as init, end, mask, and audio comes before video although the body
    // has them the other way round.
    for (const InputPart& part : input.parts) order.push_back(part.type + "/" + part.role);
    EXPECT_EQ(order, (std::vector<std::string>{"text/prompt", "text/negative", "image/reference", "image/init",
                                               "image/end", "image/mask", "audio/reference", "video/reference"}));
    // A known input key must not also be left behind as an option, where validation would call it
    // unknown.
    EXPECT_TRUE(input.options.empty());
}

TEST(GenerationInput, SchemaWithoutReferencesRefusesThem) {
    // Parsed outside the try block, so that a parsing fault fails the test and is not mistaken for
    // the schema's refusal.
    GenerationInput input = parseGenerationInput(Json::parse(R"({"prompt": "x", "ref_images": ["a.png"]})"), kReserved);
    try {
        validateGenerationInput(input, imageSchema(false));
        FAIL() << "accepted";
    } catch (const GenerationInputError& e) {
        EXPECT_STREQ(e.what(), "this Nuvik does not accept image/reference input");
    }
}

TEST(GenerationInput, MultipleRuleCutsTowardZero) {
    // The type is "number" and not "int" so that fractions get past the integer check and reach
    // the multiple rule.
    OptionSpec spec = option("n", "number", std::nullopt, std::nullopt, 8, Json());
    EXPECT_NO_THROW(spec.validate(16.5));   // 16 is a multiple of 8
    EXPECT_NO_THROW(spec.validate(-8.9));   // -8
    // 17 leaves a remainder of 1.
    EXPECT_THROW(spec.validate(17), GenerationInputError);
    EXPECT_NO_THROW(spec.validate(1e300));  // beyond 64-bit integers: every such double is a multiple of 8
    EXPECT_NO_THROW(spec.validate(std::numeric_limits<uint64_t>::max()));  // 2^64 as a double
    // Bounds and multiples apply to numbers only: a string passes although the spec carries 1, 2
    // and 8.
    EXPECT_NO_THROW(option("s", "string", 1, 2, 8, Json()).validate("anything"));
}

TEST(MediaEvent, StartsEmpty) {
    MediaEvent event;
    EXPECT_TRUE(event.type.empty());
    EXPECT_EQ(event.step, 0);
    EXPECT_EQ(event.elapsedMs, 0);
    // Checked as well as empty(), because a null value also counts as empty.
    EXPECT_TRUE(event.data.is_object());
    EXPECT_TRUE(event.data.empty());
}

}  // namespace
}  // namespace ostrel
