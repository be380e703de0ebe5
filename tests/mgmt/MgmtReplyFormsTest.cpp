// The query rules and reply members of the event and introspection routes, without a server.
#include <gtest/gtest.h>

#include "server/mgmt/EventRoutes.h"
#include "server/mgmt/ModelIntrospectionRoutes.h"
#include "server/mgmt/NuvikRecordRoutes.h"

namespace ostrel {
namespace {

// The parameter is found as a substring, so "xlayer=2" gives 2, and the first occurrence decides,
// so "layer=&layer=2" gives -1. Leading spaces and a sign are accepted and reading stops at the
// first non-digit ("3abc" is 3). A missing number or one outside int32_t gives -1, which cannot be
// told apart from an explicit "layer=-1".
TEST(MgmtQueries, LayerIsReadAsAStoiOfTheFirstLayerParameter) {
    struct Case {
        const char* query;
        int32_t layer;
    };
    const Case cases[] = {
        {"", -1},           {"layer=0", 0},          {"layer=3&x=1", 3},   {"layer=3abc", 3},
        {"x=1&layer=7", 7}, {"layer=+5", 5},         {"layer= 4", 4},      {"layer=-1", -1},
        {"layer=abc", -1},  {"layer=", -1},          {"layer=&layer=2", -1}, {"xlayer=2", 2},
        {"layer=2147483647", 2147483647},            {"layer=2147483648", -1},
        {"layer=-2147483648", INT32_MIN},            {"layer=99999999999999999999", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(layerQueryOf(c.query), c.layer) << c.query;
}

// An absent, unreadable or too large number falls back to 500, while an explicit 0 stays 0. A
// minus sign negates modulo 2^32: "-1" becomes 4294967295 and "-4294967295" becomes 1. The
// magnitude must still fit 32 bits, so "-4294967296" yields 500.
TEST(MgmtQueries, EventLimitEmulatesA32BitStrtoul) {
    struct Case {
        const char* query;
        uint64_t limit;
    };
    const Case cases[] = {
        {"", 500},          {"limit=2", 2},              {"limit=20&x=1", 20},        {"limit=abc", 500},
        {"limit=", 500},    {"xlimit=3", 3},             {"limit=-1", 4294967295u},   {"limit=0", 0},
        {"limit=\t+7", 7},  {"limit=4294967295", 4294967295u}, {"limit=4294967296", 500},
        {"limit=-4294967295", 1}, {"limit=-4294967296", 500}, {"limit=-", 500},
    };
    for (const Case& c : cases) EXPECT_EQ(eventLimitOf(c.query), c.limit) << c.query;
}

// The replies are compared as dumped text, which pins key order and number format as well as
// values. Members left unset here still have to appear with their defaults, 0 for counts and -1
// for tokens.
TEST(MgmtReplyForms, ModelSpecAndTensorMembers) {
    ModelSpec spec;
    spec.isLoaded = true;
    spec.nLayer = 2;
    spec.ropeType = "neox";
    // 0.5 is exact in binary, so widening the float leaves "0.5" in the dump; 0.1f would print
    // extra digits.
    spec.ropeFreqScaleTrain = 0.5f;
    // 2^40 is 1099511627776, so a count cut to 32 bits on the way would show up as 0.
    spec.nParams = 1ull << 40;
    spec.ftype = "7";
    spec.desc = "tiny";
    spec.hasChatTemplate = true;
    spec.vocabType = "BPE";
    spec.bosToken = 1;
    spec.nGpuLayersRequested = 20;
    spec.layerPlacement = {{0, "CPU"}, {1, "MIXED"}};
    // The metadata list may hold a key twice, but a JSON object cannot: the later "general.name"
    // replaces the earlier one.
    spec.ggufMetadata = {{"general.name", "first"}, {"general.arch", "qwen3"}, {"general.name", "second"}};
    // On a const Json, operator[] cannot insert a missing key, so the members read below must
    // exist in the reply.
    const Json json = modelSpecJson(spec);
    EXPECT_EQ(json["architecture"].dump(),
              R"({"has_decoder":false,"has_encoder":false,"is_hybrid":false,"is_recurrent":false,"n_ctx_train":0,)"
              R"("n_embd":0,"n_head":0,"n_head_kv":0,"n_layer":2,"n_swa":0,"rope_freq_scale_train":0.5,"rope_type":"neox"})");
    EXPECT_EQ(json["model"].dump(),
              R"({"desc":"tiny","ftype":"7","has_chat_template":true,"model_size_bytes":0,"n_params":1099511627776})");
    EXPECT_EQ(json["vocab"].dump(),
              R"({"bos_token":1,"eos_token":-1,"eot_token":-1,"n_vocab":0,"pad_token":-1,"sep_token":-1,"vocab_type":"BPE"})");
    EXPECT_EQ(json["runtime"].dump(), R"({"n_gpu_layers_requested":20})");
    EXPECT_EQ(json["layer_placement"].dump(), R"([{"device":"CPU","index":0},{"device":"MIXED","index":1}])");
    EXPECT_EQ(json["gguf_metadata"].dump(), R"({"general.arch":"qwen3","general.name":"second"})");

    TensorInfo tensor;
    tensor.name = "blk.0.attn_q.weight";
    tensor.type = "f32";
    // 64 * 64 elements of 4 bytes make the 16384 of byteSize. The trailing dimensions of 1 are
    // kept in the reply.
    tensor.shape = {64, 64, 1, 1};
    tensor.byteSize = 16384;
    tensor.device = "CUDA0";
    tensor.hostAccessible = true;
    EXPECT_EQ(tensorJson(tensor).dump(),
              R"({"byte_size":16384,"device":"CUDA0","host_accessible":true,"name":"blk.0.attn_q.weight",)"
              R"("shape":[64,64,1,1],"type":"f32"})");
}

// The expected value is the name of the offending member, or "" when the patch is acceptable.
// Wrong type, empty text and either kind of path separator are refused.
TEST(MgmtReplyForms, PatchedPathMembersMustStayOneFolderName) {
    const Json file = {{"nuvikId", "n1"}, {"modelId", "m1"}};
    struct Case {
        Json patch;
        const char* bad;
    };
    const Case cases[] = {
        {{{"name", "x"}}, ""},
        {{{"modelId", "m2"}}, ""},
        {{{"modelId", nullptr}}, ""},  // removed: nothing left to join
        {{{"modelId", "../m"}}, "modelId"},
        {{{"modelId", 3}}, "modelId"},
        {{{"nuvikId", ""}}, "nuvikId"},
        {{{"nuvikId", "a\\b"}}, "nuvikId"},
    };
    for (const Case& c : cases) {
        // Each case patches a fresh copy, so no change carries over to the next.
        Json patched = file;
        // Merge patch removes a member whose patch value is null, so in the null case modelId is
        // absent from patched rather than null.
        patched.merge_patch(c.patch);
        EXPECT_EQ(badPathMemberOf(c.patch, patched), c.bad) << c.patch;
    }
}

}  // namespace
}  // namespace ostrel
