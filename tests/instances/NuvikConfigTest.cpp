/*
 * Checks how buildNuvikConfig combines an instance's JSON properties, a mode and the model files
 * on disk into a NuvikConfig. The function gets no folder argument, so the fixture redirects the
 * working folders to a temporary one; tests that need a model write a registry there first, then
 * build a config and compare its fields. Model fields can come from three places: the registry
 * with the model's own properties file, the current config handed in on a reload, or a
 * ModelBinding handed in on creation. No engine is loaded, so a few bytes of text do for a model
 * file.
 */
#include <gtest/gtest.h>

#include <string>

#include "InstancesTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/instances/NuvikConfig.h"

namespace ostrel {
namespace {

// Members are built in declaration order and destroyed in reverse: the settings are redirected
// before a test body runs and restored only after the log capture is gone.
class BuildConfig : public ::testing::Test {
protected:
    test::WorkingFolders folders;
    test::LogCapture log{2};
};

TEST_F(BuildConfig, NPredictDefaultDependsOnTheMode) {
    // No model is registered, so the mode is the only thing that differs between the next three
    // calls.
    const Json p = {{"name", "N"}, {"modelId", ""}};
    EXPECT_EQ(buildNuvikConfig("n1", p, NuvikConfigMode::Startup).contextConfig.maxTokens, 256);
    EXPECT_EQ(buildNuvikConfig("n1", p, NuvikConfigMode::Reload).contextConfig.maxTokens, 2048);
    EXPECT_EQ(buildNuvikConfig("n1", p, NuvikConfigMode::Creation).contextConfig.maxTokens, 2048);
    // A value in the properties wins over the default of the mode: 77, not the 256 of Startup.
    EXPECT_EQ(buildNuvikConfig("n1", {{"n_predict", 77}}, NuvikConfigMode::Startup).contextConfig.maxTokens, 77);
}

TEST_F(BuildConfig, ParametersConvertAsTheFilesHoldThem) {
    // The values mix JSON number kinds on purpose: integers for float fields (temperature 1) and
    // fractions for integer fields (n_ctx 8192.9, top_k -4.7).
    const Json p = {{"temperature", 1}, {"n_ctx", 8192.9}, {"offload_kv", false}, {"top_k", -4.7},
                    {"n_gpu_layers", 0}, {"top_p", 0.5},   {"repeat_penalty", 1}, {"repeat_last_n", 8},
                    {"n_batch", 256},    {"n_ubatch", 128}};
    NuvikConfig config = buildNuvikConfig("n1", p, NuvikConfigMode::Startup);
    EXPECT_FLOAT_EQ(config.contextConfig.temperature, 1.0f);
    EXPECT_EQ(config.contextConfig.nCtx, 8192);
    // Fractions are cut toward zero: 8192.9 gives 8192 and -4.7 gives -4. Rounding would give 8193
    // and -5, and flooring would also give -5 here.
    EXPECT_EQ(config.contextConfig.topK, -4);
    EXPECT_FALSE(config.contextConfig.offloadKqv);
    // With the key absent the result is true, which shows that the false above really came from
    // the property.
    EXPECT_TRUE(buildNuvikConfig("n1", Json::object(), NuvikConfigMode::Startup).contextConfig.offloadKqv);
    EXPECT_EQ(config.modelLoadConfig.nGpuLayers, 0);
    EXPECT_FLOAT_EQ(config.contextConfig.topP, 0.5f);
    EXPECT_FLOAT_EQ(config.contextConfig.repeatPenalty, 1.0f);
    EXPECT_EQ(config.contextConfig.repeatLastN, 8);
    EXPECT_EQ(config.contextConfig.nBatch, 256);
    EXPECT_EQ(config.contextConfig.nUbatch, 128);
    // Not taken from the properties.
    EXPECT_EQ(config.contextConfig.seed, 100);
    EXPECT_EQ(config.contextConfig.minKeep, 1);
    // The properties are also carried along unconverted: n_ctx is still 8192.9 in this copy while
    // nCtx holds 8192.
    EXPECT_EQ(config.modelLoadConfig.nuvikProperties, p);
}

TEST_F(BuildConfig, WrongTypesAreErrors) {
    // Numeric text is not parsed: "4096" in quotes fails just as a number does in place of the
    // name.
    EXPECT_THROW(buildNuvikConfig("n1", {{"n_ctx", "4096"}}, NuvikConfigMode::Startup), Json::type_error);
    EXPECT_THROW(buildNuvikConfig("n1", {{"name", 5}}, NuvikConfigMode::Startup), Json::type_error);
    // 1e12 has the right type but is far above 2147483647, the top of a 32-bit int, so the error
    // is the standard library's out_of_range and not a Json one.
    EXPECT_THROW(buildNuvikConfig("n1", {{"n_ctx", 1e12}}, NuvikConfigMode::Startup), std::out_of_range);
    // Properties that are no object at all must throw too; the test leaves the exception type
    // open.
    EXPECT_THROW(buildNuvikConfig("n1", Json::array(), NuvikConfigMode::Startup), std::exception);
}

TEST_F(BuildConfig, IdentityAndType) {
    const Json p = {{"name", "Name"}, {"description", "D"}, {"type", "fake"}};
    NuvikConfig startup = buildNuvikConfig("n1", p, NuvikConfigMode::Startup);
    EXPECT_EQ(startup.nuvikId, "n1");
    EXPECT_EQ(startup.name, "Name");
    EXPECT_EQ(startup.description, "D");
    EXPECT_EQ(startup.type, "fake");
    // The same properties still say "fake", but Creation ignores that and yields "local", which is
    // also the value when the key is absent.
    EXPECT_EQ(buildNuvikConfig("n1", p, NuvikConfigMode::Creation).type, "local");
    EXPECT_EQ(buildNuvikConfig("n1", Json::object(), NuvikConfigMode::Reload).type, "local");
}

TEST_F(BuildConfig, ModelFieldsComeFromTheRegistryAndTheModelProperties) {
    // The think block has a begin marker but no end marker, so one build shows both an override
    // and a default.
    folders.addModel("m1", {{"assembler", "qwen3"},
                            {"familyType", "DECISION"},
                            {"think", {{"begin", "<t>"}}},
                            {"tool_call", {{"begin", "<c>"}, {"end", "</c>"}}}});
    NuvikConfig config = buildNuvikConfig("n1", {{"modelId", "m1"}}, NuvikConfigMode::Startup);
    const std::string folder = (folders.models() / "m1").string();
    EXPECT_EQ(config.modelPath, folder + "/m.gguf");
    EXPECT_EQ(config.modelLoadConfig.modelPath, config.modelPath);
    EXPECT_EQ(config.modelName, "m1 name");
    EXPECT_EQ(config.familyType, "DECISION");
    EXPECT_EQ(config.modelLoadConfig.modelDir, folder);
    const AssemblerConfig& a = config.modelLoadConfig.assemblerConfig;
    EXPECT_EQ(a.assembler, "qwen3");
    EXPECT_EQ(a.thinkOpen, "<t>");
    // Each marker falls back by itself: the opening one was replaced by the model, the missing
    // closing one keeps its default.
    EXPECT_EQ(a.thinkClose, "</think>");
    EXPECT_EQ(a.toolOpen, "<c>");
    EXPECT_EQ(a.toolClose, "</c>");
    EXPECT_EQ(config.modelLoadConfig.modelProperties.value("assembler", ""), "qwen3");
}

TEST_F(BuildConfig, MissingModelPropertiesKeepTheDefaults) {
    // Without a properties argument addModel writes the registry entry and the model file but no
    // properties.json.
    folders.addModel("m1");
    NuvikConfig config = buildNuvikConfig("n1", {{"modelId", "m1"}}, NuvikConfigMode::Startup);
    EXPECT_EQ(config.modelPath, (folders.models() / "m1").string() + "/m.gguf");
    EXPECT_EQ(config.familyType, "LLM");
    EXPECT_EQ(config.modelLoadConfig.assemblerConfig.assembler, "default");
    EXPECT_EQ(config.modelLoadConfig.assemblerConfig.thinkOpen, "<think>");
    // The folder of m1 exists and modelPath points into it, yet modelDir stays empty when there is
    // no properties file.
    EXPECT_EQ(config.modelLoadConfig.modelDir, "");
    EXPECT_EQ(config.modelLoadConfig.modelProperties, Json::object());
    EXPECT_NE(log.text().find("[initApp] [n1] model properties.json 없음, assembler=default 사용"), std::string::npos);
}

TEST_F(BuildConfig, UnknownModelOrUnreadableRegistryLeavesTheModelOut) {
    // The registry is readable and holds m1, so the first lookup can fail only because of its id.
    folders.addModel("m1");
    EXPECT_EQ(buildNuvikConfig("n1", {{"modelId", "other"}}, NuvikConfigMode::Startup).modelPath, "");
    // Breaks the registry itself; m1, which was listed until now, is then left out as well, with a
    // log entry instead of an exception.
    test::writeFile(folders.models() / "models.json", "{ not json");
    EXPECT_EQ(buildNuvikConfig("n1", {{"modelId", "m1"}}, NuvikConfigMode::Startup).modelPath, "");
    // The expected text stops at the colon, so the test does not depend on how the parser words
    // its error.
    EXPECT_NE(log.text().find("[initApp] [n1] models.json 참조 실패: "), std::string::npos);
}

TEST_F(BuildConfig, ReloadKeepsTheCurrentModelFieldsWhenTheModelCannotBeRead) {
    NuvikConfig current;
    current.modelPath = "/old/path.gguf";
    current.modelName = "old";
    current.familyType = "IMAGE";
    current.modelLoadConfig.modelDir = "/old";
    current.modelLoadConfig.assemblerConfig.assembler = "gemma4";
    // No models.json exists in this test, so "gone" cannot be resolved and the model fields fall
    // back to those of the config passed last.
    NuvikConfig reloaded = buildNuvikConfig("n1", {{"modelId", "gone"}}, NuvikConfigMode::Reload, &current);
    EXPECT_EQ(reloaded.modelPath, "/old/path.gguf");
    // Only the outer modelPath was set in current, so the inner copy must be filled from it and
    // not taken from current.modelLoadConfig.
    EXPECT_EQ(reloaded.modelLoadConfig.modelPath, "/old/path.gguf");
    EXPECT_EQ(reloaded.familyType, "IMAGE");
    EXPECT_EQ(reloaded.modelLoadConfig.modelDir, "/old");
    EXPECT_EQ(reloaded.modelLoadConfig.assemblerConfig.assembler, "gemma4");
}

TEST_F(BuildConfig, ModelFileNamesNeverLeaveTheirFolder) {
    // A model with neither a folder of its id nor a storage path.
    folders.writeJson(folders.models() / "models.json",
                      {{"models",
                        {{{"modelId", "nofolder"}, {"filename", "x.gguf"}, {"storagePath", ""}},
                         {{"modelId", "climb"}, {"filename", "../../etc/passwd"}, {"storagePath", "/tmp"}},
                         {{"modelId", ".."}, {"filename", "x.gguf"}, {"storagePath", ""}}}}});
    // Each entry ends with an empty path and no exception. This one has no folder named after its
    // id and no storage path to use instead.
    EXPECT_EQ(buildNuvikConfig("n1", {{"modelId", "nofolder"}}, NuvikConfigMode::Startup).modelPath, "");
    // The storage path is given here, but the file name climbs out of it.
    EXPECT_EQ(buildNuvikConfig("n1", {{"modelId", "climb"}}, NuvikConfigMode::Startup).modelPath, "");
    // Used as a folder name, this id would mean the parent of the models folder.
    EXPECT_EQ(buildNuvikConfig("n1", {{"modelId", ".."}}, NuvikConfigMode::Startup).modelPath, "");
}

TEST_F(BuildConfig, CreationUsesTheModelThatWasBound) {
    // Filled by hand and matched by no registry entry, so the values checked below can come only
    // from this binding.
    ModelBinding model;
    model.modelPath = "/m/f.gguf";
    model.modelName = "Bound";
    model.familyType = "IMAGE";
    model.modelDir = "/m";
    model.propertiesRead = true;
    model.modelProperties = {{"familyType", "IMAGE"}};
    NuvikConfig config = buildNuvikConfig("n1", {{"modelId", "not-in-any-registry"}}, NuvikConfigMode::Creation,
                                          nullptr, &model);
    EXPECT_EQ(config.modelPath, "/m/f.gguf");
    EXPECT_EQ(config.modelName, "Bound");
    EXPECT_EQ(config.familyType, "IMAGE");
    EXPECT_EQ(config.type, "local");
}

}  // namespace
}  // namespace ostrel
