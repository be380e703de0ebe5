/*
 * Checks how the model registry, models.json, is read and turned into statuses, folders and file
 * sizes, and how downloads cut off by a restart are repaired. The tests write real files into
 * temporary folders and then call the functions on them. Recovery touches two places, the registry
 * file and the global modelDownloads() table, so its fixture empties the table first and captures
 * the log. A rule running through the tests is that a registry that cannot be read is never taken
 * for an empty one nor overwritten.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/LogCapture.h"
#include "instances/InstancesTestSupport.h"
#include "server/models/DownloadRecovery.h"
#include "server/models/DownloadState.h"
#include "server/models/ModelRegistry.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(ModelStatus, Table) {
    // A true downloading flag wins over any date. Otherwise a model counts as downloaded only when
    // downloadedAt is text that is neither empty nor the word "null"; JSON null, a number or an
    // absent key do not count.
    struct Case {
        Json entry;
        const char* status;
    } cases[] = {
        {{{"downloading", true}, {"downloadedAt", "2024-01-01T00:00:00Z"}}, "downloading"},
        {{{"downloading", true}}, "downloading"},
        {{{"downloading", false}, {"downloadedAt", "2024-01-01T00:00:00Z"}}, "downloaded"},
        {{{"downloadedAt", "null"}}, "not_downloaded"},
        {{{"downloadedAt", nullptr}}, "not_downloaded"},
        {{{"downloadedAt", ""}}, "not_downloaded"},
        {{{"downloadedAt", 5}}, "not_downloaded"},
        {Json::object(), "not_downloaded"},
    };
    for (const Case& c : cases) EXPECT_EQ(modelStatus(c.entry), c.status) << c.entry.dump();
}

class ModelFiles : public ::testing::Test {
protected:
    test::WorkingFolders folders;
};

TEST_F(ModelFiles, ResolveModelDirPrefersTheFolderOfTheId) {
    const std::string storage = (folders.root() / "elsewhere").string();
    EXPECT_EQ(resolveModelDir("m1", storage), storage);
    // A plain file with the model's name must not be mistaken for its folder, so the storage path
    // still wins.
    test::writeFile(folders.models() / "m1", "a file, not a folder");
    EXPECT_EQ(resolveModelDir("m1", storage), storage);
    fs::remove(folders.models() / "m1");
    fs::create_directories(folders.models() / "m1");
    EXPECT_EQ(resolveModelDir("m1", storage), (folders.models() / "m1").string());
    fs::create_directories(folders.root() / "models");
    // Joined to the models folder, "" and "." would name that folder itself and ".." its parent.
    // All of them exist, so checking for existence alone would accept them.
    EXPECT_EQ(resolveModelDir("", storage), storage);
    EXPECT_EQ(resolveModelDir("..", storage), storage);
    EXPECT_EQ(resolveModelDir(".", storage), storage);
    // The registry file is never a model's folder, nor a folder's own properties a model file.
    EXPECT_EQ(resolveModelDir("models.json", storage), storage);
    // An empty result stands for a refused name.
    EXPECT_EQ(joinModelFile(storage, "properties.json"), "");
    EXPECT_EQ(joinModelFile(storage, "w.gguf"), storage + "/w.gguf");
}

TEST_F(ModelFiles, FileSizeFollowsTheFilesMapElseTheMainFile) {
    // The map replaces the main file instead of adding to it: 100 + 23 = 123, without the bytes of
    // main.gguf. The "skip" value is not text and is passed over.
    folders.addModel("two", {{"files", {{"model", "a.gguf"}, {"mmproj", "b.gguf"}, {"skip", 5}}}}, "main.gguf");
    test::writeFile(folders.models() / "two" / "a.gguf", std::string(100, 'a'));
    test::writeFile(folders.models() / "two" / "b.gguf", std::string(23, 'b'));
    EXPECT_EQ(modelFileSize({{"modelId", "two"}, {"filename", "main.gguf"}}), 123);

    folders.addModel("missing", {{"files", {{"model", "gone.gguf"}}}});
    // A file named in the map but absent counts 0; there is no fallback to the main file, although
    // that one exists.
    EXPECT_EQ(modelFileSize({{"modelId", "missing"}, {"filename", "m.gguf"}}), 0);

    folders.addModel("empty", {{"files", Json::object()}});
    // An empty map does fall back to the main file, whose fixture content is 4 bytes long.
    EXPECT_EQ(modelFileSize({{"modelId", "empty"}, {"filename", "m.gguf"}}), 4);

    // Names that climb out of the folder count nothing.
    folders.addModel("climb", {{"files", {{"model", "../two/a.gguf"}}}});
    // The path leads to a real file of 100 bytes, so 0 shows that the name was refused and not
    // merely missing.
    EXPECT_EQ(modelFileSize({{"modelId", "climb"}, {"filename", "m.gguf"}}), 0);

    // A storage path outside DIR_MODELS counts until a folder of the id exists.
    const fs::path outside = folders.root() / "outside";
    test::writeFile(outside / "x.gguf", std::string(10, 'x'));
    const Json local = {{"modelId", "local"}, {"filename", "x.gguf"}, {"storagePath", outside.string()}};
    EXPECT_EQ(modelFileSize(local), 10);
    // Creating the folder of the id switches the lookup away from the storage path, and the size
    // drops from 10 to 3.
    test::writeFile(folders.models() / "local" / "x.gguf", std::string(3, 'x'));
    EXPECT_EQ(modelFileSize(local), 3);

    EXPECT_EQ(modelFileSize({{"modelId", "nothing"}, {"filename", "x.gguf"}}), 0);
}

TEST_F(ModelFiles, UnreadableRegistryIsAnErrorNeverAnEmptyOne) {
    // The flag only excuses an absent file. Once the file exists, empty text, broken JSON or a
    // wrong shape throws even with true, as the loop below shows.
    EXPECT_EQ(readModelRegistry(true), (Json{{"models", Json::array()}}));
    EXPECT_THROW(readModelRegistry(false), std::runtime_error);
    for (const char* text : {"", "{ broken", "[1,2]", R"({"models": 5})"}) {
        test::writeFile(folders.models() / "models.json", text);
        EXPECT_ANY_THROW(readModelRegistry(true)) << text;
    }
    // A leading // comment is accepted, which strict JSON would refuse.
    test::writeFile(folders.models() / "models.json", "// comment\n{\"models\":[{\"modelId\":\"a\"}]}");
    Json registry = readModelRegistry(false);
    EXPECT_NE(findModelEntry(registry, "a"), nullptr);
    // Ids are matched by exact case.
    EXPECT_EQ(findModelEntry(registry, "A"), nullptr);
}

TEST_F(ModelFiles, FindTakesTheFirstEntryAndRefusesMalformedOnes) {
    Json registry = {{"models", {{{"modelId", "a"}, {"name", "first"}}, {{"modelId", "a"}, {"name", "second"}}}}};
    EXPECT_EQ(findModelEntry(registry, "a")->value("name", ""), "first");
    // A registry without a models list simply has no match, whereas a malformed element inside the
    // list throws.
    EXPECT_EQ(findModelEntry(Json::object(), "a"), nullptr);
    EXPECT_THROW(findModelEntry(Json{{"models", {5}}}, "a"), Json::type_error);
    EXPECT_THROW(findModelEntry(Json{{"models", {{{"modelId", 5}}}}}, "a"), Json::type_error);
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is global and these tests check its exact size, so records left by others must
        // go first.
        modelDownloads().clear();
    }
    test::WorkingFolders folders;
    test::LogCapture log{4};
};

TEST_F(Recovery, InterruptedDownloadsBecomeFailedAndKeepTheirFiles) {
    // "extra" stands for a field that recovery does not use; it has to survive the rewriting of
    // the registry.
    folders.addModel("m1", nullptr, "part.gguf", {{"downloading", true}, {"downloadedAt", nullptr}, {"extra", 1}});
    test::writeFile(folders.models() / "m1" / "part.gguf", std::string(1234, 'p'));
    folders.addModel("m2", nullptr, "done.gguf");
    {
        // A record already in the table under the same id, with totals that recovery must not
        // carry over.
        DownloadState stale;
        stale.status = JobStatus::Downloading;
        stale.totalBytes = 99;
        modelDownloads().put("m1", stale);
    }

    recoverInterruptedDownloads();

    const Json registry = folders.readJson(folders.models() / "models.json");
    EXPECT_EQ(registry["models"][0]["downloading"], false);
    EXPECT_EQ(registry["models"][0]["downloadedAt"], nullptr);
    EXPECT_EQ(registry["models"][0]["extra"], 1);
    EXPECT_EQ(registry["models"][1]["downloadedAt"], "2024-01-01T00:00:00Z");
    EXPECT_TRUE(fs::exists(folders.models() / "m1" / "part.gguf"));

    // m2 was not downloading, so it gets no record, and its registry entry keeps its date.
    ASSERT_EQ(modelDownloads().size(), 1u);
    const DownloadState state = modelDownloads().at("m1");
    EXPECT_EQ(state.modelId, "m1");
    EXPECT_EQ(state.name, "m1 name");
    EXPECT_EQ(state.status, JobStatus::Failed);
    EXPECT_EQ(state.errorMessage, "Interrupted by ostrelsrv restart");
    // The count comes from the size of the partial file on disk, not from the old record.
    EXPECT_EQ(state.bytesDownloaded, 1234);
    EXPECT_EQ(state.totalBytes, 0);  // replaced whole
    EXPECT_NE(log.text().find("[mgmt] 중단된 다운로드 복구: modelId=m1 name=m1 name"), std::string::npos);
    EXPECT_NE(log.text().find("(1234 bytes)"), std::string::npos);
}

TEST_F(Recovery, UnreadableRegistryStaysAsItIs) {
    // The text breaks off inside the first entry. Though "downloading": true is visible in it,
    // nothing may be recovered from it and the file must keep its bytes.
    const std::string garbage = "{\"models\": [ {\"modelId\": \"m1\", \"downloading\": true ";
    test::writeFile(folders.models() / "models.json", garbage);
    recoverInterruptedDownloads();
    EXPECT_EQ(test::readFile(folders.models() / "models.json"), garbage);
    EXPECT_NE(log.text().find("[mgmt] recoverInterruptedDownloads: models.json 처리 실패: "), std::string::npos);
    EXPECT_TRUE(modelDownloads().empty());
}

TEST_F(Recovery, NothingToRecoverLeavesTheFileUntouched) {
    folders.addModel("m1");
    const std::string before = test::readFile(folders.models() / "models.json");
    // The write time is compared as well, because rewriting identical content would pass the
    // comparison of the text.
    const auto stamp = fs::last_write_time(folders.models() / "models.json");
    recoverInterruptedDownloads();
    EXPECT_EQ(test::readFile(folders.models() / "models.json"), before);
    EXPECT_EQ(fs::last_write_time(folders.models() / "models.json"), stamp);
}

}  // namespace
}  // namespace ostrel
