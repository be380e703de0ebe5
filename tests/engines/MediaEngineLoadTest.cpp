// Loading of image and video models on the stand-in library, and the engine's input schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/engines/EngineFactory.h"
#include "server/engines/MediaParams.h"
#include "server/engines/NuvikException.h"
#include "server/engines/SdLibrary.h"

namespace ostrel {
namespace {

using namespace mediatest;

// Code and message of the NuvikException that `call` throws; code 0 when it throws none.
std::pair<int32_t, std::string> failureOf(const std::function<void()>& call) {
    // Catches NuvikException alone. An exception of another type leaves the function and fails the
    // running test, so a wrong error type is never mistaken for code 0. The callers compare
    // against the non-zero codes 1, 3 and 5, which keeps "nothing thrown" distinct from the
    // refusals they expect.
    try {
        call();
    } catch (const NuvikException& e) {
        return {e.code, e.message};
    }
    return {0, ""};
}

// Kept in alphabetical order, because the list is compared element by element with
// mediaComponentRoles(). A role added to the engine has to be inserted here at its sorted place.
const std::vector<std::string> kAllRoles = {
    "audio_vae", "clip_g", "clip_l", "clip_vision", "diffusion_model", "embeddings_connectors",
    "high_noise_diffusion_model", "llm", "llm_vision", "model", "t5xxl", "taesd", "vae"};

// Each role gets a file named after itself, so two parameters swapped on the way to the library
// show up as a wrong path instead of passing unnoticed.
TEST(MediaEngineLoad, EveryComponentRoleReachesItsOwnContextParameter) {
    EXPECT_EQ(mediaComponentRoles(), kAllRoles);
    StandInTrace trace;
    MediaModel model;
    for (const std::string& role : kAllRoles) model.component(role, role + ".gguf");
    NuvikMediaEngine engine("IMAGE");
    engine.loadModel(model.config());
    ASSERT_TRUE(engine.isLoaded());

    std::vector<std::string> created = trace.calls("new_sd_ctx");
    // Fatal on purpose: the checks below index created[0], which does not exist if no context was
    // made.
    ASSERT_EQ(created.size(), 1u);
    for (const std::string& role : kAllRoles) {
        // traceValue searches for the key with a space before it and an equals sign after it, so
        // "vae" does not match inside "audio_vae=" and "llm" does not match "llm_vision=". It also
        // cuts the value at the next space, so this comparison needs a temporary folder whose path
        // has no space.
        EXPECT_EQ(traceValue(created[0], role), model.path(role + ".gguf")) << role;
        EXPECT_EQ(engine.roleFiles().at(role), model.path(role + ".gguf"));
    }
    // With the lookups above this makes the map exact: a further entry beyond the thirteen roles
    // would fail here.
    EXPECT_EQ(engine.roleFiles().size(), kAllRoles.size());
    // Without load options the library's defaults stay.
    EXPECT_EQ(traceValue(created[0], "placement"), "");
    // An empty string means the key was logged with nothing after the equals sign. A key that is
    // not logged reads as "<absent>", so this line also proves that the field is part of the
    // trace.
    EXPECT_EQ(traceValue(created[0], "max_vram"), "");
    EXPECT_EQ(traceValue(created[0], "n_threads"), "-1");
    EXPECT_EQ(traceValue(created[0], "flash_attn"), "0");
    // Fields that only the library's init sets read back as it set them: the record is read
    // at the offsets it was written at, up to its last field.
    for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"tensor_type_rules", ""}, {"wtype", "42"}, {"rng", "1"}, {"prediction", "7"}, {"enable_mmap", "1"},
             {"vae_format", "-1"}, {"backend", ""}, {"split_mode", "layer"}, {"auto_fit", "1"},
             {"model_args", "standin-args"}}) {
        EXPECT_EQ(traceValue(created[0], field), value) << field;
    }
}

// Each row gives the model's loadDefaults and the instance's properties, then the four values
// expected in the new_sd_ctx trace line. Where both documents name an option the instance wins:
// max_vram 6 in the model and "8GB" in the instance arrive as "8GB".
TEST(MediaEngineLoad, LoadOptionsComeFromTheModelWithInstanceOverrides) {
    struct Case {
        const char* name;
        // A null value here leaves the loadDefaults member out of the model document altogether,
        // which is a different input from an empty object.
        Json loadDefaults;
        Json instance;
        std::string placement, maxVram, nThreads, flashAttn;
    };
    // The expected values are trace text, so a flash switch reads "1" or "0", and an offload
    // switch that is on reads as the placement rule "*=cpu". An instance value of false has to
    // undo a model value of true, which the second row shows with an empty placement.
    const std::vector<Case> cases = {
        {"model only", {{"offload_to_cpu", true}, {"flash_attn", true}, {"max_vram", "6GB"}, {"n_threads", 4}},
         Json::object(), "*=cpu", "6GB", "4", "1"},
        {"instance overrides",
         {{"offload_to_cpu", true}, {"flash_attn", true}, {"max_vram", 6}, {"n_threads", 4}},
         {{"offload_to_cpu", false}, {"flash_attn", false}, {"max_vram", "8GB"}, {"n_threads", 2}}, "", "8GB", "2",
         "0"},
        {"non-text memory limit as compact JSON", {{"max_vram", {{"gpu", 6}}}}, Json::object(), "", "{\"gpu\":6}",
         "-1", "0"},
        {"thread count 0 and a non-boolean flash switch keep the defaults",
         {{"n_threads", 0}, {"flash_attn", "yes"}}, Json::object(), "", "", "-1", "0"},
        {"instance alone", Json(), {{"flash_attn", true}, {"n_threads", 3}}, "", "", "3", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that the trace holds the calls of this row's engine and the
        // count of one context below stays meaningful.
        StandInTrace trace;
        SingleFileModel model;
        if (!c.loadDefaults.is_null()) model.properties["loadDefaults"] = c.loadDefaults;
        NuvikMediaEngine engine("IMAGE");
        engine.loadModel(model.config(c.instance));
        std::vector<std::string> created = trace.calls("new_sd_ctx");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(traceValue(created[0], "placement"), c.placement);
        EXPECT_EQ(traceValue(created[0], "max_vram"), c.maxVram);
        EXPECT_EQ(traceValue(created[0], "n_threads"), c.nThreads);
        EXPECT_EQ(traceValue(created[0], "flash_attn"), c.flashAttn);
        // The single flash_attn option drives two context fields, which must move together; that
        // is why both are compared with the same expected value.
        EXPECT_EQ(traceValue(created[0], "diffusion_flash_attn"), c.flashAttn);
        // The placement rule is no weight-type rule, and the fields after it keep the defaults.
        EXPECT_EQ(traceValue(created[0], "tensor_type_rules"), "");
        // These two fields show that setting some options leaves the library's own initial values
        // in the rest of the record.
        EXPECT_EQ(traceValue(created[0], "split_mode"), "layer");
        EXPECT_EQ(traceValue(created[0], "model_args"), "standin-args");
    }
}

// Each row starts from a model that would load and spoils one thing in it, so the message can come
// from that fault alone. The wording is compared in full, so changing a message in the engine
// means changing it here.
TEST(MediaEngineLoad, RefusalsAreCode5WithTheirMessages) {
    struct Case {
        const char* name;
        // Runs before the engine sees anything and may alter the model's folder and properties as
        // well as the instance document, even replacing a whole document with an array.
        std::function<void(MediaModel&, Json& instance)> prepare;
        // A function instead of a string, because several messages contain the path of the
        // temporary folder, which is not known until the row's model has been made.
        std::function<std::string(const MediaModel&)> message;
        const char* family = "IMAGE";
    };
    auto dirOf = [](const MediaModel& m) { return m.dir.path().string(); };
    const std::vector<Case> cases = {
        {"no files member", [](MediaModel& m, Json&) { m.properties.erase("files"); },
         [&](const MediaModel& m) { return "model properties.json has no files map (" + dirOf(m) + ")"; }},
        {"empty files map", [](MediaModel& m, Json&) { m.properties["files"] = Json::object(); },
         [&](const MediaModel& m) { return "model properties.json has no files map (" + dirOf(m) + ")"; }},
        {"files is an array", [](MediaModel& m, Json&) { m.properties["files"] = Json::array({"model.gguf"}); },
         [&](const MediaModel& m) { return "model properties.json has no files map (" + dirOf(m) + ")"; }},
        {"model document not an object", [](MediaModel& m, Json&) { m.properties = Json::array(); },
         [&](const MediaModel& m) { return "model properties.json has no files map (" + dirOf(m) + ")"; }},
        {"unknown role", [](MediaModel& m, Json&) { m.component("unet", "unet.gguf"); },
         [](const MediaModel&) { return std::string("unknown role in files map: unet"); }},
        {"climbing name", [](MediaModel& m, Json&) { m.properties["files"]["vae"] = "../vae.gguf"; },
         [](const MediaModel&) { return std::string("invalid file name in files.vae"); }},
        {"name with a slash", [](MediaModel& m, Json&) { m.properties["files"]["vae"] = "sub/vae.gguf"; },
         [](const MediaModel&) { return std::string("invalid file name in files.vae"); }},
        {"hidden name", [](MediaModel& m, Json&) { m.properties["files"]["vae"] = ".vae"; },
         [](const MediaModel&) { return std::string("invalid file name in files.vae"); }},
        {"name that is a number", [](MediaModel& m, Json&) { m.properties["files"]["vae"] = 5; },
         [](const MediaModel&) { return std::string("invalid file name in files.vae"); }},
        {"missing file", [](MediaModel& m, Json&) { m.properties["files"]["vae"] = "vae.gguf"; },
         [](const MediaModel& m) { return "model file not found (files.vae): " + m.path("vae.gguf"); }},
        {"a folder in place of the file",
         [](MediaModel& m, Json&) {
             // The name exists but is a folder, so a check for mere existence would let it
             // through. It is expected to give the same message as a file that is not there.
             fs::create_directory(m.dir / "vae.gguf");
             m.properties["files"]["vae"] = "vae.gguf";
         },
         [](const MediaModel& m) { return "model file not found (files.vae): " + m.path("vae.gguf"); }},
        {"a component that cannot be examined",
         [](MediaModel& m, Json&) {
             // The link points to itself, since its relative target is resolved in the folder that
             // holds it. Following it fails with an error other than "not found", which reaches
             // the separate "cannot access" message.
             fs::create_symlink("loop.gguf", m.dir / "loop.gguf");
             m.properties["files"]["vae"] = "loop.gguf";
         },
         [](const MediaModel& m) {
             // The system's error text is taken from the standard library instead of being written
             // out, as its wording differs between platforms.
             return "cannot access model file (files.vae): " + m.path("loop.gguf") + " (" +
                    std::make_error_code(std::errc::too_many_symbolic_link_levels).message() + ")";
         }},
        {"instance document not an object", [](MediaModel&, Json& instance) { instance = Json::array(); },
         [&](const MediaModel& m) { return "instance properties.json is not a JSON object (" + dirOf(m) + ")"; }},
        {"loadDefaults not an object", [](MediaModel& m, Json&) { m.properties["loadDefaults"] = "cpu"; },
         [](const MediaModel&) { return std::string("model properties.json: \"loadDefaults\" must be an object"); }},
        {"offload switch not a boolean", [](MediaModel&, Json& instance) { instance["offload_to_cpu"] = "yes"; },
         [](const MediaModel&) { return std::string("invalid load option \"offload_to_cpu\": must be a boolean"); }},
        {"thread count not a number", [](MediaModel& m, Json&) { m.properties["loadDefaults"] = {{"n_threads", "4"}}; },
         [](const MediaModel&) { return std::string("invalid load option \"n_threads\": must be an integer"); }},
        {"generation default of the wrong kind", [](MediaModel& m, Json&) { m.properties["genDefaults"] = {{"width", "512"}}; },
         [](const MediaModel&) { return std::string("invalid generation default \"width\": must be a number"); }},
        {"instance default of the wrong kind", [](MediaModel&, Json& instance) { instance["sampler"] = 3; },
         [](const MediaModel&) { return std::string("invalid generation default \"sampler\": must be a string"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInTrace trace;
        SingleFileModel model;
        Json instance = Json::object();
        // Has to come before config(), which copies the properties as they stand at the time of
        // the call; a later change to the model would not reach the engine.
        c.prepare(model, instance);
        NuvikMediaEngine engine(c.family);
        auto [code, message] = failureOf([&] { engine.loadModel(model.config(instance)); });
        EXPECT_EQ(code, 5);
        EXPECT_EQ(message, c.message(model));
        EXPECT_FALSE(engine.isLoaded());
        // The refusal has to happen before the library is asked for a context, so there is nothing
        // to release on this path.
        EXPECT_TRUE(trace.calls("new_sd_ctx").empty()) << "no context is made for a refused model";
    }
}

// Covers refusals that come after the files were accepted. Either the library returns no context,
// and then there must be no release, or a context is made whose capabilities do not suit the
// family, and then it must be released exactly once.
TEST(MediaEngineLoad, LibraryRefusalsReleaseTheContext) {
    struct Case {
        const char* family;
        const char* caps;
        bool contextFails;
        // The full expected message of a capability refusal. The row in which the context fails
        // leaves it empty, because that message ends in the model's folder and is built in the
        // loop.
        const char* tail;
    };
    const std::vector<Case> cases = {
        {"IMAGE", "image", true, ""},
        {"IMAGE", "video", false, "model does not support IMAGE generation (image=0 video=1)"},
        {"IMAGE", "none", false, "model does not support IMAGE generation (image=0 video=0)"},
        {"VIDEO", "image", false, "model does not support VIDEO generation (image=1 video=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " on " + c.caps);
        StandInTrace trace;
        EnvOverride caps("OSTREL_SD_STANDIN_CAPS", c.caps);
        // Passes no value at all, instead of "0", in the rows where the context is to succeed.
        EnvOverride fail("OSTREL_SD_STANDIN_CTX_FAIL", c.contextFails ? std::optional<std::string>("1") : std::nullopt);
        SingleFileModel model;
        NuvikMediaEngine engine(c.family);
        auto [code, message] = failureOf([&] { engine.loadModel(model.config()); });
        EXPECT_EQ(code, 5);
        if (c.contextFails) {
            EXPECT_EQ(message, "new_sd_ctx failed (see sd.cpp log): " + model.dir.path().string());
            // No context came into being, so a logged free_sd_ctx would mean that a null or stale
            // handle was passed to the library.
            EXPECT_TRUE(trace.calls("free_sd_ctx").empty());
        } else {
            EXPECT_EQ(message, c.tail);
            // The capabilities are judged on a context that already exists. Without this release a
            // refused model would keep its context for as long as the process runs.
            EXPECT_EQ(trace.calls("free_sd_ctx").size(), 1u);
        }
        EXPECT_FALSE(engine.isLoaded());
        // After a refused load the engine must behave as one without a model: starting a job gives
        // code 1, not the code 5 of the load itself.
        auto [startCode, startMessage] = failureOf([&] { engine.startGeneration(GenerationInput{}); });
        EXPECT_EQ(startCode, 1);
        EXPECT_EQ(startMessage, "model is not loaded");
    }
}

TEST(MediaEngineLoad, UnboundLibraryIsNamedInTheRefusal) {
    // A folder without the library file, so binding fails and leaves its reason in the returned
    // value instead of throwing.
    test::TempDir empty;
    const SdLibrary unbound = bindSdLibrary(empty.path().string());
    ASSERT_FALSE(unbound.loaded);
    SingleFileModel model;
    // An engine can be built on a library that did not bind. The problem is reported at loadModel,
    // where the binding's reason is appended to a fixed opening text.
    NuvikMediaEngine engine("IMAGE", unbound);
    auto [code, message] = failureOf([&] { engine.loadModel(model.config()); });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(message, "media engine (stable-diffusion.cpp) is not available: media engine library not found: " +
                           (empty / kSdLibraryFileName).string());
}

// A fresh binding of a copy of the stand-in, made under the switches in force.
SdLibrary bindStandInCopy(const test::TempDir& folder) {
    // The copy takes the file name that binding looks for in a folder. copy_file throws if the
    // target exists, so a folder can serve for one call of this helper.
    fs::copy_file(OSTREL_SD_STANDIN, folder / kSdLibraryFileName);
    return bindSdLibrary(folder.path().string());
}

TEST(MediaEngineLoad, LibraryOfAnotherRevisionIsNamedInTheRefusal) {
    // Set before the copy is bound, because the revision is judged during binding and the result
    // is then fixed in the SdLibrary value.
    EnvOverride commit("OSTREL_SD_STANDIN_COMMIT", "3f8527a");
    test::TempDir folder;
    const SdLibrary refused = bindStandInCopy(folder);
    ASSERT_FALSE(refused.loaded);
    // Begun after the binding, so the empty log asserted at the end speaks of the load attempt and
    // not of the revision query before it.
    StandInTrace trace;
    SingleFileModel model;
    NuvikMediaEngine engine("IMAGE", refused);
    auto [code, message] = failureOf([&] { engine.loadModel(model.config()); });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(message, "media engine (stable-diffusion.cpp) is not available: media engine library is "
                       "stable-diffusion.cpp revision 3f8527a, but this program is built for revision " SD_CPP_REVISION
                       " (its parameter records differ and would corrupt memory)");
    EXPECT_TRUE(trace.lines().empty()) << "nothing of the library is called";
}

TEST(MediaEngineLoad, WithoutModelVersionNamesTheVersionIsEmpty) {
    // Names one function as missing. Binding must still succeed, which makes this function
    // optional; the cost is an empty version text, not a refusal.
    EnvOverride missing("OSTREL_SD_STANDIN_MISSING", "sd_get_model_version_name");
    test::TempDir folder;
    const SdLibrary library = bindStandInCopy(folder);
    ASSERT_TRUE(library.loaded) << library.error;
    MediaModel model;
    model.component("model", "model.gguf");
    NuvikMediaEngine engine("IMAGE", library);
    // Has to exist before loadModel, as the line it looks for is written during the load.
    test::LogCapture log(4);
    engine.loadModel(model.config());
    ASSERT_TRUE(engine.isLoaded());
    // The expected text stops right after "vision=", so the test fixes the empty version but
    // leaves the vision value open.
    EXPECT_NE(log.text().find("[MediaEngine] 모델 로드 완료: " + model.dir.path().string() + " (version=, vision="),
              std::string::npos)
        << log.text();
    // The two spaces are intended: the version stands between "sd.cpp" and the role list, and here
    // it is empty.
    EXPECT_EQ(engine.modelSpec().desc, "sd.cpp  (model)");
}

TEST(MediaEngineLoad, VideoModelLoadsForVideoInstancesButDoesNotGenerate) {
    // Both capabilities are announced, so the check of family against capabilities passes for
    // either engine and the later refusal must have another cause.
    EnvOverride caps("OSTREL_SD_STANDIN_CAPS", "image,video");
    SingleFileModel model;
    for (const char* family : {"IMAGE", "VIDEO"}) {
        NuvikMediaEngine engine(family);
        engine.loadModel(model.config());
        EXPECT_TRUE(engine.isLoaded()) << family;
        EXPECT_FALSE(engine.inputSchema().params.empty());
    }
    NuvikMediaEngine video("VIDEO");
    video.loadModel(model.config());
    GenerationInput input;
    input.addTextPart("prompt", "a cat");
    // The load was accepted, so the refusal comes from startGeneration itself, thrown to the
    // caller and not delivered as an event. Code 3 sets it apart from code 1, which means that no
    // model is loaded.
    auto [code, message] = failureOf([&] { video.startGeneration(input); });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(message, "VIDEO generation is not supported yet");
}

// The multimodal switch decides whether the llm_vision file is used, and with it whether reference
// images are accepted. Switched off, the role disappears from roleFiles(), its context parameter
// stays empty and the schema loses its third input.
TEST(MediaEngineLoad, VisionEncodersFollowTheMultimodalSwitch) {
    struct Case {
        const char* name;
        Json instance;
        bool visionLoaded;
        // The upper limit expected for reference images, 4 unless the instance sets an integer. A
        // limit written as 2.0 is not an integer to the JSON library, so it is ignored and 4
        // stays.
        std::optional<int32_t> refMax;  // absent: no reference input
    };
    const std::vector<Case> cases = {
        {"multimodal by default", Json::object(), true, 4},
        {"explicitly on, with a limit", {{"multimodal", true}, {"limits", {{"maxRefImages", 2}}}}, true, 2},
        {"a floating limit counts as absent", {{"limits", {{"maxRefImages", 2.0}}}}, true, 4},
        {"switched off", {{"multimodal", false}}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInTrace trace;
        SingleFileModel model;
        model.component("llm", "llm.gguf").component("llm_vision", "mmproj.gguf");
        NuvikMediaEngine engine("IMAGE");
        engine.loadModel(model.config(c.instance));
        EXPECT_EQ(engine.roleFiles().count("llm_vision"), c.visionLoaded ? 1u : 0u);
        // at(0) throws if no context was logged, which fails the test cleanly where plain indexing
        // would read past the end.
        EXPECT_EQ(traceValue(trace.calls("new_sd_ctx").at(0), "llm_vision"),
                  c.visionLoaded ? model.path("mmproj.gguf") : "");
        EXPECT_EQ(engine.supportsRefImages(), c.refMax.has_value());
        InputSchema schema = engine.inputSchema();
        if (c.refMax) {
            // The reference input follows prompt and negative, so it sits at index 2; the fatal
            // check guards that access.
            ASSERT_EQ(schema.inputs.size(), 3u);
            EXPECT_EQ(schema.inputs[2].type, "image");
            EXPECT_EQ(schema.inputs[2].role, "reference");
            EXPECT_EQ(schema.inputs[2].min, 0);
            EXPECT_EQ(schema.inputs[2].max, *c.refMax);
        } else {
            EXPECT_EQ(schema.inputs.size(), 2u);
        }
    }
}

TEST(MediaEngineLoad, SkippedVisionEncoderIsNotChecked) {
    // With multimodal off the encoder entry is passed over before its name is looked at.
    SingleFileModel model;
    // Written straight into the properties, because component() would also create a file. The same
    // kind of name is refused with code 5 when the entry is examined, so a successful load proves
    // that it was skipped.
    model.properties["files"]["clip_vision"] = "../elsewhere.gguf";
    NuvikMediaEngine engine("IMAGE");
    engine.loadModel(model.config({{"multimodal", false}}));
    EXPECT_TRUE(engine.isLoaded());
    // What remains is the "model" role of the single-file fixture.
    EXPECT_EQ(engine.roleFiles().size(), 1u);
}

TEST(MediaEngineLoad, ReferenceImagesByModelSwitch) {
    SingleFileModel model;
    // This model has no vision encoder, so the switch alone must be enough to turn reference
    // images on. The second engine, without the switch, shows that they are off by default.
    model.properties["supportsRefImages"] = true;
    NuvikMediaEngine engine("IMAGE");
    engine.loadModel(model.config());
    EXPECT_TRUE(engine.supportsRefImages());

    SingleFileModel plain;
    NuvikMediaEngine other("IMAGE");
    other.loadModel(plain.config());
    EXPECT_FALSE(other.supportsRefImages());
}

// Returns a reference into `schema`, so the schema must outlive it. A temporary schema will do
// only if the option is read within the same expression. An unknown name throws, which fails the
// calling test.
const OptionSpec& optionNamed(const InputSchema& schema, const std::string& name) {
    for (const OptionSpec& spec : schema.params) {
        if (spec.name == name) return spec;
    }
    throw std::runtime_error("no option " + name);
}

TEST(MediaEngineSchema, DefaultSchemaOfAPlainModel) {
    SingleFileModel model;
    NuvikMediaEngine engine("IMAGE");
    engine.loadModel(model.config());
    InputSchema schema = engine.inputSchema();

    ASSERT_EQ(schema.inputs.size(), 2u);
    EXPECT_EQ(schema.inputs[0].type + "/" + schema.inputs[0].role, "text/prompt");
    EXPECT_EQ(schema.inputs[0].min, 1);
    EXPECT_EQ(schema.inputs[0].max, 1);
    EXPECT_EQ(schema.inputs[1].type + "/" + schema.inputs[1].role, "text/negative");
    EXPECT_EQ(schema.inputs[1].min, 0);
    EXPECT_EQ(schema.inputs[1].max, 1);

    // One expected option. An empty min or max means that the option must report no such bound,
    // and a multipleOf of 0 means that no multiple is required.
    struct Expected {
        const char* name;
        const char* type;
        std::optional<double> min, max;
        int32_t multipleOf;
        Json defaultValue;
    };
    // The order counts, as the rows are compared with the schema by index. The seed has a lower
    // bound of -1 and no upper one, and the scheduler's default is JSON null, meaning no default.
    const std::vector<Expected> expected = {
        {"width", "int", 64, 2048, 8, 1024},
        {"height", "int", 64, 2048, 8, 1024},
        {"steps", "int", 1, 100, 0, 20},
        {"cfg_scale", "number", 0, 30, 0, 6.0},
        {"seed", "int", -1, std::nullopt, 0, -1},
        {"sampler", "string", std::nullopt, std::nullopt, 0, "euler"},
        {"scheduler", "string", std::nullopt, std::nullopt, 0, Json()},
        {"count", "int", 1, 4, 0, 1},
        {"vae_tiling", "bool", std::nullopt, std::nullopt, 0, false},
    };
    // Fatal, so that a schema with fewer options ends the test before the loop indexes beyond it.
    ASSERT_EQ(schema.params.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const OptionSpec& spec = schema.params[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(spec.name, want.name);
        EXPECT_EQ(spec.type, want.type);
        EXPECT_EQ(spec.hasMin, want.min.has_value());
        if (want.min) {
            EXPECT_EQ(spec.min, *want.min);
        }
        EXPECT_EQ(spec.hasMax, want.max.has_value());
        if (want.max) {
            EXPECT_EQ(spec.max, *want.max);
        }
        EXPECT_EQ(spec.multipleOf, want.multipleOf);
        EXPECT_EQ(spec.defaultValue, want.defaultValue);
        // Needed beside the comparison of values, because the JSON library treats 6 and 6.0 as
        // equal. Without it cfg_scale could turn into an integer unnoticed.
        EXPECT_EQ(spec.defaultValue.type(), want.defaultValue.type());
    }

    // A bare prompt validates into the full set of defaults, without a scheduler.
    GenerationInput input = parseGenerationInput(Json{{"prompt", "a cat"}}, {"stream"});
    // Validation changes its first argument: options missing from the request are filled in from
    // the schema. Nine options are defined and eight arrive, since a null default adds nothing.
    validateGenerationInput(input, schema);
    EXPECT_EQ(input.options, (Json{{"cfg_scale", 6.0}, {"count", 1}, {"height", 1024}, {"sampler", "euler"},
                                   {"seed", -1}, {"steps", 20}, {"vae_tiling", false}, {"width", 1024}}));
}

TEST(MediaEngineSchema, ModelDefaultsInstanceOverridesAndLimits) {
    SingleFileModel model;
    model.properties["genDefaults"] = {{"width", 768},        {"height", 512},       {"steps", 30},
                                       {"cfg_scale", 7},      {"sampler", "euler_a"}, {"scheduler", "karras"},
                                       {"vae_tiling", true},  {"size_multiple", 64}};
    // Steps appear in both documents and the instance's 25 replaces the model's 30. The limits
    // move the upper bounds of the schema and leave the defaults as they are.
    const Json instance = {{"steps", 25},
                           {"size_multiple", 16},  // read from the model's defaults only
                           {"limits", {{"maxWidth", 1536}, {"maxHeight", 1024}, {"maxSteps", 50}, {"maxCount", 2}}}};
    NuvikMediaEngine engine("IMAGE");
    engine.loadModel(model.config(instance));
    InputSchema schema = engine.inputSchema();

    EXPECT_EQ(optionNamed(schema, "width").max, 1536);
    // Stays at the model's 64 although the instance says 16, which would be the result if this
    // setting were overridden like the others.
    EXPECT_EQ(optionNamed(schema, "width").multipleOf, 64);
    EXPECT_EQ(optionNamed(schema, "width").defaultValue, 768);
    EXPECT_EQ(optionNamed(schema, "height").max, 1024);
    EXPECT_EQ(optionNamed(schema, "height").defaultValue, 512);
    EXPECT_EQ(optionNamed(schema, "steps").max, 50);
    EXPECT_EQ(optionNamed(schema, "steps").defaultValue, 25);
    // The model gives the integer 7, but the option is of type "number", so its default has to
    // come out as a floating value.
    EXPECT_TRUE(optionNamed(schema, "cfg_scale").defaultValue.is_number_float());
    EXPECT_EQ(optionNamed(schema, "cfg_scale").defaultValue.get<double>(), 7.0);
    EXPECT_EQ(optionNamed(schema, "sampler").defaultValue, "euler_a");
    EXPECT_EQ(optionNamed(schema, "scheduler").defaultValue, "karras");
    EXPECT_EQ(optionNamed(schema, "count").max, 2);
    EXPECT_EQ(optionNamed(schema, "vae_tiling").defaultValue, true);

    // 1600 is 25 times 64 and lies below the usual maximum of 2048, so the instance's limit of
    // 1536 is the one rule it breaks.
    GenerationInput wide = parseGenerationInput(Json{{"prompt", "a cat"}, {"width", 1600}}, {});
    try {
        validateGenerationInput(wide, schema);
        ADD_FAILURE() << "width above the instance's limit was accepted";
    } catch (const GenerationInputError& e) {
        // Bounds are held as floating values and printed as such, hence "1536.0" for a limit given
        // as 1536.
        EXPECT_STREQ(e.what(), "\"width\" must be <= 1536.0");
    }

    // A size multiple of 0 switches the rule off.
    SingleFileModel free;
    // An explicit 0 must be kept apart from an absent value, which would give the usual multiple
    // of 8.
    free.properties["genDefaults"] = {{"size_multiple", 0}};
    NuvikMediaEngine other("IMAGE");
    other.loadModel(free.config());
    EXPECT_EQ(optionNamed(other.inputSchema(), "width").multipleOf, 0);
}

TEST(MediaEngineLoad, SecondLoadKeepsTheModel) {
    StandInTrace trace;
    SingleFileModel model;
    NuvikMediaEngine engine("IMAGE");
    engine.loadModel(model.config());
    MediaModel other;  // not even loadable
    // This model has an empty files map, which a first load would refuse with code 5. That nothing
    // is thrown shows that a loaded engine returns before it looks at the new configuration.
    engine.loadModel(other.config());
    EXPECT_TRUE(engine.isLoaded());
    EXPECT_EQ(engine.roleFiles().at("model"), model.path("model.gguf"));
    EXPECT_EQ(trace.calls("new_sd_ctx").size(), 1u);
}

TEST(MediaEngineLoad, ModelSpecStatusAndUnload) {
    StandInTrace trace;
    MediaModel model;
    // The sizes are chosen so that the sum tells which files were counted: 1000 and 3 bytes give
    // 1003, and 1000 is left once the second file is gone.
    model.component("diffusion_model", "unet.gguf", std::string(1000, 'u')).component("vae", "vae.gguf", "vvv");
    NuvikMediaEngine engine("IMAGE");
    EXPECT_FALSE(engine.modelSpec().isLoaded);

    engine.loadModel(model.config());
    // Accepted although this engine keeps no token context, which is why the status below reports
    // zeros.
    engine.initContext(ContextConfig{});
    ModelSpec spec = engine.modelSpec();
    EXPECT_TRUE(spec.isLoaded);
    EXPECT_EQ(spec.modelSizeBytes, 1003u);
    EXPECT_EQ(spec.desc, "sd.cpp standin-image (diffusion_model, vae)");
    ContextStatus status = engine.contextStatus();
    EXPECT_EQ(status.nCtx, 0);
    EXPECT_EQ(status.stateBytes, 0);

    // A file gone since loading counts as no bytes.
    fs::remove(model.dir / "vae.gguf");
    // The size is worked out from the files at each call and not remembered from the load. A
    // missing file must lower the sum without making modelSpec() throw.
    EXPECT_EQ(engine.modelSpec().modelSizeBytes, 1000u);

    engine.unloadModel();
    EXPECT_FALSE(engine.isLoaded());
    EXPECT_FALSE(engine.modelSpec().isLoaded);
    EXPECT_EQ(trace.calls("free_sd_ctx").size(), 1u);
    engine.unloadModel();  // a second unload has nothing to release
    EXPECT_EQ(trace.calls("free_sd_ctx").size(), 1u);
}

TEST(MediaEngineLoad, DestroyingALoadedEngineReleasesItsContext) {
    StandInTrace trace;
    SingleFileModel model;
    {
        // The inner scope destroys the engine while the trace is still in force, so the release
        // made by the destructor is logged before it is counted.
        NuvikMediaEngine engine("IMAGE");
        engine.loadModel(model.config());
    }
    EXPECT_EQ(trace.calls("free_sd_ctx").size(), 1u);
}

TEST(MediaEngineLoad, FactoryMakesMediaEnginesWithTheBaseBehaviour) {
    for (const char* family : {"IMAGE", "VIDEO"}) {
        std::unique_ptr<NuvikEngine> engine = createEngine(family);
        // The factory returns the base type. The cast confirms which class was made, and the fatal
        // check after it prevents the use of a null pointer.
        auto* media = dynamic_cast<NuvikMediaEngine*>(engine.get());
        ASSERT_NE(media, nullptr) << family;
        EXPECT_EQ(media->familyType(), family);
        EXPECT_FALSE(media->isLoaded());
        EXPECT_FALSE(engine->supportsImageInput());
        EXPECT_TRUE(engine->layerTensors(0).empty());
        // Text operations of the base interface stay callable on a media engine but refuse with
        // code 3. Only the start of the message is compared, which is what rfind with position 0
        // does.
        auto [code, message] = failureOf([&] { engine->tokenizeText("x", true, true); });
        EXPECT_EQ(code, 3);
        EXPECT_EQ(message.rfind("this engine does not support", 0), 0u) << message;
        MediaEvent event;
        // Without a job the call must return false instead of waiting for an event; loops that
        // read events until false rely on that to end.
        EXPECT_FALSE(engine->fetchNextEvent(event));
    }
}

}  // namespace
}  // namespace ostrel
