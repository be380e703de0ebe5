// The run-time binding of the image-generation library, against the stand-in library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogCapture.h"
#include "platform/ExecutablePath.h"
#include "server/engines/SdLibrary.h"
#include "support/TestEnv.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // Reads the old value before setenv replaces it, and copies it into a string because the
    // pointer from getenv need not survive the change. An empty value is still set, so the
    // variable then exists with no text.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Restores the state found at construction: a variable that was absent is removed again, not
    // left behind as an empty one. Nested objects on the same name unwind correctly because locals
    // are destroyed in reverse order.
    ~ScopedEnv() {
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests here pass string
    // literals.
    const char* name_;
    // Empty optional means the variable did not exist, which differs from having existed with an
    // empty value.
    std::optional<std::string> previous_;
};

// A fresh folder holding `library` under the binder's file name (a new file each time, so the
// loader treats it as a library of its own).
struct LibraryFolder {
    // An empty path copies nothing and leaves the folder without a library, which is how the
    // absent case is built. `dir` is already constructed when this body runs, although it is
    // declared further down.
    explicit LibraryFolder(const fs::path& library) {
        if (!library.empty()) fs::copy_file(library, dir / kSdLibraryFileName);
    }
    std::string path() const { return dir.path().string(); }
    // The full path the binder must report; tests compare it verbatim with `record.path` and with
    // the error texts.
    std::string file() const { return (dir / kSdLibraryFileName).string(); }

    test::TempDir dir;
};

const fs::path kStandIn = OSTREL_SD_STANDIN;
const fs::path kNeedsDependency = OSTREL_SD_STANDIN_NEEDS_DEP;

// The size test comes first because the subtraction is unsigned: a one-character text with a
// longer tail would otherwise wrap to a huge offset.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(SdLibrary, AbsentLibraryIsRecorded) {
    LibraryFolder folder{fs::path()};
    SdLibrary record = bindSdLibrary(folder.path());
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.path, folder.file());
    EXPECT_EQ(record.error, "media engine library not found: " + folder.file());
    EXPECT_EQ(record.new_sd_ctx, nullptr);

    // A trailing slash on the program folder must not end up doubled in the recorded path.
    SdLibrary slashed = bindSdLibrary(folder.path() + "/");
    EXPECT_EQ(slashed.path, folder.file());
}

TEST(SdLibrary, UnknownProgramFolderLoadsNothing) {
    // The working folder holds a library, but an unknown program folder never falls back to it.
    LibraryFolder folder{kStandIn};
    // The working folder belongs to the whole process, so it is switched back right after the
    // bind, before the expectations and before the temporary folder goes away.
    fs::path previous = fs::current_path();
    fs::current_path(folder.dir.path());
    SdLibrary record = bindSdLibrary("");
    fs::current_path(previous);
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.path, "");
    // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of
    // the message is left open. The same form is used for the other errors whose tail varies.
    EXPECT_EQ(record.error.rfind("media engine library not found: ", 0), 0u) << record.error;
}

TEST(SdLibrary, PresentLibraryBindsEveryFunction) {
    LibraryFolder folder{kStandIn};
    SdLibrary record = bindSdLibrary(folder.path());
    ASSERT_TRUE(record.loaded) << record.error;
    EXPECT_EQ(record.error, "");
    EXPECT_EQ(record.path, folder.file());
    // The members have different function types, so they are cast to one pointer type just to be
    // tested for null in a loop; nothing is called through this array.
    const void* functions[] = {
        reinterpret_cast<const void*>(record.sd_ctx_params_init),
        reinterpret_cast<const void*>(record.new_sd_ctx),
        reinterpret_cast<const void*>(record.free_sd_ctx),
        reinterpret_cast<const void*>(record.sd_img_gen_params_init),
        reinterpret_cast<const void*>(record.generate_image),
        reinterpret_cast<const void*>(record.free_sd_images),
        reinterpret_cast<const void*>(record.sd_cancel_generation),
        reinterpret_cast<const void*>(record.sd_set_progress_callback),
        reinterpret_cast<const void*>(record.sd_set_log_callback),
        reinterpret_cast<const void*>(record.sd_ctx_supports_image_generation),
        reinterpret_cast<const void*>(record.sd_ctx_supports_video_generation),
        reinterpret_cast<const void*>(record.str_to_sample_method),
        reinterpret_cast<const void*>(record.str_to_scheduler),
        reinterpret_cast<const void*>(record.sd_get_system_info),
        reinterpret_cast<const void*>(record.sd_get_model_version_name),
        reinterpret_cast<const void*>(record.sd_version),
        reinterpret_cast<const void*>(record.sd_commit),
    };
    // The number printed on failure counts from 1 in the order of the array above.
    for (size_t i = 0; i < std::size(functions); ++i) EXPECT_NE(functions[i], nullptr) << "function " << i + 1;

    // The bound functions are the library's own.
    EXPECT_EQ(record.str_to_sample_method("euler"), 0);
    // An unknown name yields the enumerator count, one past the last real value, so callers can
    // tell it from any valid method.
    EXPECT_EQ(record.str_to_sample_method("no-such-sampler"), SAMPLE_METHOD_COUNT);
    EXPECT_EQ(record.str_to_scheduler("no-such-scheduler"), SCHEDULER_COUNT);
    EXPECT_STREQ(record.sd_commit(), SD_CPP_REVISION);
    // `commit` keeps the answer as the record's own text, which the refusal message and the
    // revision tests read without calling the library again.
    EXPECT_EQ(record.commit, SD_CPP_REVISION);
    // The library fills in its defaults before the record is used; without this step the fields
    // would be indeterminate when `new_sd_ctx` reads them.
    sd_ctx_params_t params;
    record.sd_ctx_params_init(&params);
    sd_ctx_t* ctx = record.new_sd_ctx(&params);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(record.sd_ctx_supports_image_generation(ctx));
    EXPECT_FALSE(record.sd_ctx_supports_video_generation(ctx));
    record.free_sd_ctx(ctx);
}

TEST(SdLibrary, MissingRequiredFunctionsAreListedInTableOrder) {
    // Set before the bind, because the lookup of the functions happens there. The names are
    // deliberately out of order: generate_image is given first, yet the error must name
    // free_sd_ctx first. sd_commit is hidden too but must not be listed, being optional.
    ScopedEnv missing("OSTREL_SD_STANDIN_MISSING", "generate_image,sd_commit,free_sd_ctx");
    LibraryFolder folder{kStandIn};
    SdLibrary record = bindSdLibrary(folder.path());
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.error,
              "media engine library is missing functions: free_sd_ctx, generate_image "
              "(sd.cpp header/DLL version mismatch?)");
    // What was found stays bound.
    EXPECT_NE(record.new_sd_ctx, nullptr);
    EXPECT_NE(record.sd_version, nullptr);
    EXPECT_EQ(record.free_sd_ctx, nullptr);
    EXPECT_EQ(record.generate_image, nullptr);
    EXPECT_EQ(record.sd_commit, nullptr);
}

TEST(SdLibrary, MissingOptionalFunctionsAreNoError) {
    ScopedEnv missing("OSTREL_SD_STANDIN_MISSING", "sd_version,sd_commit,sd_get_model_version_name");
    LibraryFolder folder{kStandIn};
    SdLibrary record = bindSdLibrary(folder.path());
    EXPECT_TRUE(record.loaded) << record.error;
    EXPECT_EQ(record.error, "");
    EXPECT_EQ(record.sd_version, nullptr);
    EXPECT_EQ(record.sd_commit, nullptr);
    // Without sd_commit there is no revision to compare, so the text stays empty and the library
    // still binds.
    EXPECT_EQ(record.commit, "");
    EXPECT_EQ(record.sd_get_model_version_name, nullptr);
    // The wrapper must cope with the unbound function and a null context, and give an empty name.
    EXPECT_EQ(sdModelVersionName(record, nullptr), "");
}

// What the library's sd_commit answers decides whether it binds, before anything else of it
// is called.
TEST(SdLibrary, RevisionTable) {
    // Rows are derived from the pinned revision where possible. The capitals row is a literal that
    // has to remain a prefix of it, and the "another revision" rows must not be one, so a new pin
    // means checking those rows.
    const std::string pinned = SD_CPP_REVISION;
    struct Case {
        const char* name;
        std::optional<std::string> commit;  // the stand-in's answer; nullopt: no sd_commit at all
        bool binds;
    };
    // The rows fix the matching rule: letter case is ignored, and either text may be the prefix of
    // the other, so both seven digits and the full revision plus "0a" bind. Six digits are
    // refused, as is anything with other text around the digits, such as a "-dirty" suffix. An
    // empty or absent answer cannot be compared and binds.
    const std::vector<Case> cases = {
        {"the pinned revision", pinned, true},
        {"its short form", pinned.substr(0, 7), true},
        {"a longer prefix in capitals", "97D2990807FE6D", true},
        {"the pinned revision with more digits", pinned + "0a", true},
        {"another revision", "3f8527a", false},
        {"another full revision", "3f8527a0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6", false},
        {"a prefix too short to tell", pinned.substr(0, 6), false},
        {"a version word", "master-97d2990", false},
        {"the short form with a suffix", pinned.substr(0, 7) + "-dirty", false},
        {"an empty answer", std::string(), true},
        {"no sd_commit", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own trace file, so calls made for an earlier row cannot show up in the
        // exact comparisons below.
        test::TempDir traceDir;
        const fs::path traceFile = traceDir / "trace.txt";
        ScopedEnv trace("OSTREL_SD_STANDIN_TRACE", traceFile.string());
        ScopedEnv commit("OSTREL_SD_STANDIN_COMMIT", c.commit.value_or(""));
        // The last two rows both set an empty commit; only this variable separates a function that
        // answers nothing from one that is not there at all.
        ScopedEnv missing("OSTREL_SD_STANDIN_MISSING", c.commit ? "" : "sd_commit");
        LibraryFolder folder{kStandIn};
        test::LogCapture log(9);
        SdLibrary record = bindSdLibrary(folder.path());
        const std::string lines = log.text();

        EXPECT_EQ(record.loaded, c.binds) << record.error;
        EXPECT_EQ(record.commit, c.commit.value_or(""));
        // Matching is stricter than binding: an empty text does not match the pinned revision,
        // although a library giving that answer is bound.
        EXPECT_EQ(sdRevisionMatches(c.commit.value_or("")), c.binds && c.commit && !c.commit->empty());
        // A revision that can be compared must not cause the warning, whether it matches or not;
        // the warning is for an empty or absent answer only.
        const bool checkable = c.commit && !c.commit->empty();
        const std::string unchecked = "[SdLibrary] media engine library does not name its revision (sd_commit)";
        EXPECT_EQ(lines.find(unchecked) != std::string::npos, !checkable) << lines;
        if (c.binds) {
            EXPECT_EQ(record.error, "");
            // The whole trace is compared, so it proves the order as well: the revision is asked
            // first, the system information after it, and no other traced call is made while
            // binding.
            EXPECT_EQ(test::readFile(traceFile), c.commit ? "sd_commit\nsd_get_system_info\n" : "sd_get_system_info\n");
        } else {
            // Dereferencing the optional is valid in this branch because the one row without a
            // commit has `binds` set to true.
            EXPECT_EQ(record.error, "media engine library is stable-diffusion.cpp revision " + *c.commit +
                                        ", but this program is built for revision " + pinned +
                                        " (its parameter records differ and would corrupt memory)");
            EXPECT_NE(lines.find("[SdLibrary] " + record.error), std::string::npos) << lines;
            // The text is the log's "load complete" notice, which must not appear for a refused
            // library.
            EXPECT_EQ(lines.find("로드 완료"), std::string::npos) << lines;
            // Nothing but sd_commit was called.
            EXPECT_EQ(test::readFile(traceFile), "sd_commit\n");
        }
    }
}

// Both problems are present at once, and the revision message must win: with a different revision,
// a list of missing functions would only hide the real cause.
TEST(SdLibrary, AnotherRevisionIsRefusedBeforeMissingFunctionsAreCounted) {
    ScopedEnv commit("OSTREL_SD_STANDIN_COMMIT", "3f8527a");
    ScopedEnv missing("OSTREL_SD_STANDIN_MISSING", "generate_image");
    LibraryFolder folder{kStandIn};
    SdLibrary record = bindSdLibrary(folder.path());
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.error.rfind("media engine library is stable-diffusion.cpp revision 3f8527a, but", 0), 0u)
        << record.error;
}

TEST(SdLibrary, RevisionTextIsBoundedAndEscaped) {
    // The answer is 5 + 300 = 305 bytes long. The record keeps the first 128, which are the 5
    // bytes of the colour sequence and 123 letters. The limit counts raw bytes: in the error the
    // escape byte is written out as four visible characters, which makes that text longer than
    // 128.
    ScopedEnv commit("OSTREL_SD_STANDIN_COMMIT", "\x1b[31m" + std::string(300, 'a'));
    LibraryFolder folder{kStandIn};
    SdLibrary record = bindSdLibrary(folder.path());
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.commit.size(), 128u);
    EXPECT_EQ(record.error.find('\x1b'), std::string::npos) << record.error;
    EXPECT_NE(record.error.find("revision \\x1b[31m" + std::string(123, 'a') + ", but"), std::string::npos)
        << record.error;
}

TEST(SdLibrary, FileTheLoaderRefuses) {
    test::TempDir dir;
    // The file exists, so this passes the "not found" check and fails in the loader itself, which
    // gives a different error.
    test::writeFile(dir / kSdLibraryFileName, "not a shared library\n");
    SdLibrary record = bindSdLibrary(dir.path().string());
    const std::string path = (dir / kSdLibraryFileName).string();
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.error.rfind("failed to load media engine library: " + path + " (dlerror=", 0), 0u) << record.error;
    EXPECT_TRUE(endsWith(record.error, ")")) << record.error;
    // A file that is no library at all must not get the hint about dependencies, which would send
    // the user looking in the wrong place.
    EXPECT_EQ(record.error.find("dependent library"), std::string::npos) << record.error;
}

TEST(SdLibrary, MissingDependencyGetsTheHint) {
    LibraryFolder folder{kNeedsDependency};
    SdLibrary record = bindSdLibrary(folder.path());
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.error.rfind("failed to load media engine library: " + folder.file() + " (dlerror=", 0), 0u)
        << record.error;
    // The loader's own text names the missing file, and the hint follows it; both must survive in
    // the one message.
    EXPECT_NE(record.error.find("libostrel_sd_missing_dep.so"), std::string::npos) << record.error;
    EXPECT_NE(record.error.find(", a dependent library is missing: check the NVIDIA driver"), std::string::npos)
        << record.error;
    EXPECT_TRUE(endsWith(record.error, "LD_LIBRARY_PATH)")) << record.error;
}

TEST(SdLibrary, FailingExistenceTestPropagates) {
    test::TempDir dir;
    // The link's relative target is its own name, so resolving it never ends. The existence test
    // then fails with an error instead of answering no, and that must not be reported as an absent
    // library.
    fs::create_symlink(kSdLibraryFileName, dir / kSdLibraryFileName);  // a loop
    EXPECT_THROW(bindSdLibrary(dir.path().string()), fs::filesystem_error);
}

TEST(SdLibrary, ProcessRecordIsBoundOnceFromTheProgramFolder) {
    const std::string expected = platform::executableDir() + "/" + kSdLibraryFileName;
    // One slot per thread, sized beforehand, so the threads write to separate elements and need no
    // lock; they are joined before any slot is read.
    std::vector<const SdLibrary*> seen(16, nullptr);
    std::vector<std::thread> threads;
    // `i` is captured by value since the loop goes on changing it while the threads start. The
    // address is stored, because the claim is that everyone gets the same record, not merely an
    // equal one.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &getSdLibrary(); });
    for (std::thread& thread : threads) thread.join();
    for (const SdLibrary* record : seen) EXPECT_EQ(record, seen[0]);

    const SdLibrary& record = getSdLibrary();
    EXPECT_EQ(record.path, expected);
    // The build places the stand-in beside the test programs.
    if (fs::exists(expected)) {
        EXPECT_TRUE(record.loaded) << record.error;
    } else {
        EXPECT_EQ(record.error, "media engine library not found: " + expected);
    }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The stand-in's switchable behaviour, which the media engine's tests rely on.
class StandIn : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, so `ctx` and
    // `library.loaded` must tell it how far the setup got.
    void SetUp() override {
        library = bindSdLibrary(folder.path());
        ASSERT_TRUE(library.loaded) << library.error;
        sd_ctx_params_t params;
        library.sd_ctx_params_init(&params);
        ctx = library.new_sd_ctx(&params);
        ASSERT_NE(ctx, nullptr);
        // A lambda without captures converts to the plain function pointer a C interface takes;
        // the vector reaches it through the data pointer. The address of `progress` therefore
        // stays registered until TearDown clears it.
        library.sd_set_progress_callback(
            [](int step, int steps, float, void* data) {
                static_cast<std::vector<std::pair<int, int>>*>(data)->emplace_back(step, steps);
            },
            &progress);
    }
    void TearDown() override {
        if (ctx != nullptr) library.free_sd_ctx(ctx);
        // The callback still points at this fixture's `progress`, which is about to be destroyed,
        // so it is unregistered for whatever test uses the library next.
        if (library.loaded) library.sd_set_progress_callback(nullptr, nullptr);
    }

    // Runs generate_image with `steps` steps and `count` images; returns its result.
    bool generate(int32_t steps, int32_t count, int32_t* produced) {
        sd_img_gen_params_t params;
        library.sd_img_gen_params_init(&params);
        params.width = 8;
        params.height = 4;
        params.batch_count = count;
        params.sample_params.sample_steps = steps;
        // Starts as null so that the check after the call shows whether the library handed over an
        // array, independently of the returned result.
        sd_image_t* images = nullptr;
        bool ok = library.generate_image(ctx, &params, &images, produced);
        if (images != nullptr) {
            for (int32_t i = 0; i < *produced; ++i) {
                EXPECT_EQ(images[i].width, 8u);
                EXPECT_EQ(images[i].height, 4u);
                EXPECT_EQ(images[i].channel, 3u);
            }
            // The array was allocated by the library, so it goes back through the library's own
            // function along with the count.
            library.free_sd_images(images, *produced);
        }
        return ok;
    }

    LibraryFolder folder{kStandIn};
    SdLibrary library;
    sd_ctx_t* ctx = nullptr;
    std::vector<std::pair<int, int>> progress;
};

TEST_F(StandIn, ReportsEveryStepAndReturnsTheBatch) {
    test::TempDir traceDir;
    ScopedEnv trace("OSTREL_SD_STANDIN_TRACE", (traceDir / "trace.txt").string());
    ScopedEnv extra("OSTREL_SD_STANDIN_EXTRA_PROGRESS", "1");
    int32_t produced = 0;
    ASSERT_TRUE(generate(3, 2, &produced));
    EXPECT_EQ(produced, 2);
    // With the extra switch on, each of the 3 steps is followed by a report of 1 out of 10. A
    // consumer can tell these apart only by the total, as 3 is the number of steps asked for.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {1, 10}, {2, 3}, {1, 10}, {3, 3}, {1, 10}}));
    std::string lines = test::readFile(traceDir / "trace.txt");
    // `generate` sets no prompt and no seed, so the empty texts and the 42 come from the library's
    // parameter defaults.
    EXPECT_NE(lines.find("generate_image prompt= negative= width=8 height=4 seed=42 batch=2 steps=3"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("free_sd_images count=2"), std::string::npos) << lines;
}

TEST_F(StandIn, FailureModes) {
    // Starts at -1 so that the 0 after the failed call shows the library wrote the count even on
    // failure.
    int32_t produced = -1;
    {
        // The library was bound in SetUp, before this is set, so the switch is read at the time of
        // the call. Each block ends its own switch before the next one begins.
        ScopedEnv mode("OSTREL_SD_STANDIN_GENERATE", "fail");
        EXPECT_FALSE(generate(1, 1, &produced));
        EXPECT_EQ(produced, 0);
    }
    {
        ScopedEnv mode("OSTREL_SD_STANDIN_GENERATE", "empty");
        // Success with no images is a separate outcome from failure, so a caller has to check the
        // count as well as the result.
        EXPECT_TRUE(generate(1, 1, &produced));
        EXPECT_EQ(produced, 0);
    }
    {
        ScopedEnv fail("OSTREL_SD_STANDIN_CTX_FAIL", "1");
        sd_ctx_params_t params;
        library.sd_ctx_params_init(&params);
        EXPECT_EQ(library.new_sd_ctx(&params), nullptr);
    }
    {
        // Uses a new context rather than the fixture's, which was created before the switch was
        // set.
        ScopedEnv caps("OSTREL_SD_STANDIN_CAPS", "video");
        sd_ctx_params_t params;
        library.sd_ctx_params_init(&params);
        sd_ctx_t* video = library.new_sd_ctx(&params);
        EXPECT_FALSE(library.sd_ctx_supports_image_generation(video));
        EXPECT_TRUE(library.sd_ctx_supports_video_generation(video));
        library.free_sd_ctx(video);
    }
}

TEST_F(StandIn, CancelStopsAWaitingGeneration) {
    test::TempDir traceDir;
    ScopedEnv trace("OSTREL_SD_STANDIN_TRACE", (traceDir / "trace.txt").string());
    ScopedEnv wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    int32_t produced = 0;
    // `generate` blocks the test's thread until it is cancelled, so the cancel has to come from
    // another one. The trace line is the signal that the call is under way.
    std::jthread canceller([&] {
        // The call has begun: it waits for the cancel.
        EXPECT_TRUE(test::waitUntil(
            [&] { return test::readFile(traceDir / "trace.txt").find("generate_image ") != std::string::npos; }));
        library.sd_cancel_generation(ctx, SD_CANCEL_ALL);
    });
    EXPECT_TRUE(generate(5, 1, &produced));  // a cancelled call still returns its images
    canceller.join();
    EXPECT_EQ(produced, 1);
    EXPECT_TRUE(progress.empty());
}

}  // namespace
}  // namespace ostrel
