// The capabilities object and the property readers behind it.
#include "server/engines/ModelCapabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// Checks the capabilities object built from a family, a model document and an instance document,
// and the readers that pick values out of those documents. Table rows are compared as exact
// compact JSON, so key order, default limits and absent keys all count. This shared model document
// names a projector; the decision and unknown family rows reuse it to show that a projector alone
// gives them no image input. The last test hands the readers null, arrays and wrongly typed
// values, which they must take without throwing.
const Json kMmproj = Json::parse(R"({"files":{"model":"m.gguf","mmproj":"p.gguf"}})");

struct CapabilityCase {
    const char* name;
    std::string family;
    Json model;
    Json nuvik;
    std::string expected;  // compact JSON, sorted keys
};

TEST(ModelCapabilities, ObjectByFamilyAndProperties) {
    // Chat takes images when the model names a projector file and "multimodal" is not false. The
    // image family takes references through a clip vision file or the supportsRefImages switch.
    // The maximum is 4 unless "limits" holds an integer; 2.0 is a floating value, so 4 stays. An
    // unknown family gets neither "api" nor "outputs".
    const std::vector<CapabilityCase> cases = {
        {"chat with projector", "LLM", kMmproj, Json::object(),
         R"({"api":"messages","inputs":[{"max":4,"mime":["image/png","image/jpeg"],"type":"image"}],"outputs":["text"]})"},
        {"empty family is chat", "", kMmproj, nullptr,
         R"({"api":"messages","inputs":[{"max":4,"mime":["image/png","image/jpeg"],"type":"image"}],"outputs":["text"]})"},
        {"multimodal off", "LLM", kMmproj, {{"multimodal", false}}, R"({"api":"messages","inputs":[],"outputs":["text"]})"},
        {"multimodal not a boolean counts as on", "LLM", kMmproj, {{"multimodal", "no"}},
         R"({"api":"messages","inputs":[{"max":4,"mime":["image/png","image/jpeg"],"type":"image"}],"outputs":["text"]})"},
        {"image limit", "LLM", kMmproj, {{"limits", {{"maxImages", 2}}}},
         R"({"api":"messages","inputs":[{"max":2,"mime":["image/png","image/jpeg"],"type":"image"}],"outputs":["text"]})"},
        {"floating limit is ignored", "LLM", kMmproj, {{"limits", {{"maxImages", 2.0}}}},
         R"({"api":"messages","inputs":[{"max":4,"mime":["image/png","image/jpeg"],"type":"image"}],"outputs":["text"]})"},
        {"projector that is not a file name", "LLM", {{"files", {{"mmproj", 3}}}}, Json::object(),
         R"({"api":"messages","inputs":[],"outputs":["text"]})"},
        {"decision", "DECISION", kMmproj, Json::object(), R"({"api":"choice","inputs":[],"outputs":["choice"]})"},
        {"image with clip vision", "IMAGE", {{"files", {{"clip_vision", "c.gguf"}}}}, Json::object(),
         R"({"api":"imageGenerate","inputs":[{"max":4,"mime":["image/png","image/jpeg","image/webp"],"role":"reference","type":"image"}],"outputs":["image"]})"},
        {"image with the reference switch", "IMAGE", {{"supportsRefImages", true}}, {{"limits", {{"maxRefImages", 1}}}},
         R"({"api":"imageGenerate","inputs":[{"max":1,"mime":["image/png","image/jpeg","image/webp"],"role":"reference","type":"image"}],"outputs":["image"]})"},
        {"image without references", "IMAGE", Json::object(), Json::object(),
         R"({"api":"imageGenerate","inputs":[],"outputs":["image"]})"},
        {"image references off with multimodal", "IMAGE", {{"files", {{"llm_vision", "v.gguf"}}}}, {{"multimodal", false}},
         R"({"api":"imageGenerate","inputs":[],"outputs":["image"]})"},
        {"video", "VIDEO", Json::object(), Json::object(), R"({"api":"videoGenerate","inputs":[],"outputs":["video"]})"},
        {"unknown family", "TTS", kMmproj, Json::object(), R"({"inputs":[]})"},
        {"family compared exactly", "llm", kMmproj, Json::object(), R"({"inputs":[]})"},
    };
    for (const CapabilityCase& c : cases) {
        // The rows share one assertion, so the trace is what names the failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildCapabilities(c.family, c.model, c.nuvik).dump(), c.expected);
    }
}

TEST(ModelCapabilities, ReadersAcceptAnyShapeOfDocument) {
    EXPECT_TRUE(isMultimodal(nullptr));
    EXPECT_TRUE(isMultimodal(Json::array()));
    EXPECT_FALSE(isMultimodal({{"multimodal", false}}));
    EXPECT_EQ(readLimit(nullptr, "maxImages", 4), 4);
    // "limits" is a number here and has no keys to look up, so the fallback is returned.
    EXPECT_EQ(readLimit({{"limits", 3}}, "maxImages", 4), 4);
    // Negative limits pass through unchanged; the reader sets no lower bound.
    EXPECT_EQ(readLimit({{"limits", {{"maxImages", -1}}}}, "maxImages", 4), -1);
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
    EXPECT_EQ(readLimit({{"limits", {{"maxImages", 4294967297ULL}}}}, "maxImages", 4), 1);  // cut to 32 bits
    EXPECT_FALSE(hasModelFile(nullptr, "mmproj"));
    // The name has to be a key of "files"; the same word as an array element does not count.
    EXPECT_FALSE(hasModelFile({{"files", Json::array({"mmproj"})}}, "mmproj"));
    // Only a real true switches references on, whereas only a real false switches multimodal off.
    // A string therefore leaves each of them at its default.
    EXPECT_FALSE(supportsReferenceImages({{"supportsRefImages", "yes"}}, Json::object()));
}

}  // namespace
}  // namespace ostrel
