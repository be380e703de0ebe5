/*
 * Covers the registry of models, models.json, together with the model folders and properties files
 * that belong to it. The tests write these files into temporary folders, call the library, and
 * then compare both its answers and the bytes left on disk, since a refused operation must not
 * alter a file. The last group starts the recovery that turns downloads cut off by a restart into
 * failed records.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/LogCapture.h"
#include "instances/InstancesTestSupport.h"
#include "server/models/DownloadRecovery.h"
#include "server/models/DownloadState.h"
#include "server/models/ModelLibrary.h"
#include "server/models/ModelLibraryError.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// A true downloading flag wins over a download time. Without it, only a usable time text counts as
// downloaded: null, the word "null", an empty text and a number all read as not downloaded.
TEST(ModelStatus, Table) {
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
    for (const Case& c : cases) EXPECT_EQ(ModelEntry(c.entry).status(), c.status) << c.entry.dump();
}

// Each test gets fresh folders, while the library itself is the shared object that modelLibrary()
// hands out. The tests place files through folders and read them back through library.
class ModelFiles : public ::testing::Test {
protected:
    int64_t fileSize(const Json& entry) { return library.fileSize(ModelEntry(entry)); }

    test::WorkingFolders folders;
    ModelLibrary& library = modelLibrary();
};

// A folder named after the id inside DIR_MODELS takes precedence over the stored path, but only if
// it really is a folder: a plain file of that name changes nothing.
TEST_F(ModelFiles, ResolveModelDirPrefersTheFolderOfTheId) {
    const std::string storage = (folders.root() / "elsewhere").string();
    EXPECT_EQ(resolveModelDir("m1", storage), storage);
    test::writeFile(folders.models() / "m1", "a file, not a folder");
    EXPECT_EQ(resolveModelDir("m1", storage), storage);
    fs::remove(folders.models() / "m1");
    fs::create_directories(folders.models() / "m1");
    EXPECT_EQ(resolveModelDir("m1", storage), (folders.models() / "m1").string());
    fs::create_directories(folders.root() / "models");
    EXPECT_EQ(resolveModelDir("", storage), storage);
    // By now DIR_MODELS exists, so both ".." and "." lead to real folders. They are refused
    // because of the name, not because nothing is there.
    EXPECT_EQ(resolveModelDir("..", storage), storage);
    EXPECT_EQ(resolveModelDir(".", storage), storage);
    // The registry file is never a model's folder, nor a folder's own properties a model file.
    EXPECT_EQ(resolveModelDir("models.json", storage), storage);
    // The refusal is an empty path, which a caller has to tell from a usable one.
    EXPECT_EQ(joinModelFile(storage, "properties.json"), "");
    EXPECT_EQ(joinModelFile(storage, "w.gguf"), storage + "/w.gguf");
}

// The files map decides when it has entries: a.gguf with 100 bytes and b.gguf with 23 make 123.
// The entry that is not text is passed over, and main.gguf does not count because the map does not
// name it.
TEST_F(ModelFiles, FileSizeFollowsTheFilesMapElseTheMainFile) {
    folders.addModel("two", {{"files", {{"model", "a.gguf"}, {"mmproj", "b.gguf"}, {"skip", 5}}}}, "main.gguf");
    test::writeFile(folders.models() / "two" / "a.gguf", std::string(100, 'a'));
    test::writeFile(folders.models() / "two" / "b.gguf", std::string(23, 'b'));
    EXPECT_EQ(fileSize({{"modelId", "two"}, {"filename", "main.gguf"}}), 123);

    // A listed file that is missing counts 0; there is no falling back to the main file as long as
    // the map names something.
    folders.addModel("missing", {{"files", {{"model", "gone.gguf"}}}});
    EXPECT_EQ(fileSize({{"modelId", "missing"}, {"filename", "m.gguf"}}), 0);

    // An empty map is treated like none, so the main file of 4 bytes is measured.
    folders.addModel("empty", {{"files", Json::object()}});
    EXPECT_EQ(fileSize({{"modelId", "empty"}, {"filename", "m.gguf"}}), 4);

    // Names that climb out of the folder count nothing.
    folders.addModel("climb", {{"files", {{"model", "../two/a.gguf"}}}});
    // The file that the name leads to exists and has 100 bytes, so the 0 shows that the name was
    // refused and not merely unresolved.
    EXPECT_EQ(fileSize({{"modelId", "climb"}, {"filename", "m.gguf"}}), 0);

    // A storage path outside DIR_MODELS counts until a folder of the id exists.
    const fs::path outside = folders.root() / "outside";
    test::writeFile(outside / "x.gguf", std::string(10, 'x'));
    const Json local = {{"modelId", "local"}, {"filename", "x.gguf"}, {"storagePath", outside.string()}};
    EXPECT_EQ(fileSize(local), 10);
    test::writeFile(folders.models() / "local" / "x.gguf", std::string(3, 'x'));
    // The folder that has now appeared under the id hides the stored path, and the size drops from
    // 10 to 3.
    EXPECT_EQ(fileSize(local), 3);

    EXPECT_EQ(fileSize({{"modelId", "nothing"}, {"filename", "x.gguf"}}), 0);
}

// The kind of the ModelLibraryError that `step` throws; a failure when it throws none.
template <typename Step>
ModelLibraryError::Kind kindOf(Step&& step) {
    // Only a ModelLibraryError is caught. An exception of another type leaves the helper and fails
    // the test under its own message.
    try {
        step();
    } catch (const ModelLibraryError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ModelLibraryError";
    // Reached only after the failure above is recorded; the value just satisfies the return type.
    return ModelLibraryError::Kind::NotFound;
}

// The storage path is not created by these tests: registering writes an entry and does not ask for
// the model file.
LocalModel localModel(const std::string& modelId) {
    return {modelId, modelId + " name", "gguf", "v1", "/elsewhere", "w.gguf", "2024-02-02T00:00:00Z"};
}

// Were damage read as an empty registry, the next write would replace the file and lose the
// entries in it. Reading and changing therefore both fail, and only registering treats a missing
// file as a new start.
TEST_F(ModelFiles, UnreadableRegistryIsAnErrorNeverAnEmptyOne) {
    using Kind = ModelLibraryError::Kind;
    const fs::path file = folders.models() / "models.json";
    // Missing: nothing to list or find, but a registration starts a registry.
    EXPECT_EQ(kindOf([&] { library.entries(); }), Kind::RegistryUnreadable);
    EXPECT_EQ(kindOf([&] { library.find("a"); }), Kind::RegistryUnreadable);
    library.registerLocal(localModel("first"));
    EXPECT_EQ(library.entries().size(), 1u);
    // No content, broken syntax, a wrong top-level type, and a models member that is no list: all
    // four are the same kind of error.
    for (const char* text : {"", "{ broken", "[1,2]", R"({"models": 5})"}) {
        test::writeFile(file, text);
        EXPECT_EQ(kindOf([&] { library.registerLocal(localModel("m1")); }), Kind::RegistryUnreadable) << text;
        EXPECT_EQ(kindOf([&] { library.remove("m1"); }), Kind::RegistryUnreadable) << text;
        // Neither refused call may have rewritten the file, not even in a tidier form.
        EXPECT_EQ(test::readFile(file), text);
    }
    // Comments in a registry edited by hand are accepted. The lookups that follow show that ids
    // are compared with regard to case.
    test::writeFile(file, "// comment\n{\"models\":[{\"modelId\":\"a\"}]}");
    EXPECT_TRUE(library.find("a"));
    EXPECT_FALSE(library.find("A"));
}

// Ids are not guaranteed to be unique in a file from outside, so the order in the list decides. An
// object without a models member counts as an empty list.
TEST_F(ModelFiles, FindTakesTheFirstEntryAndRefusesMalformedOnes) {
    const fs::path file = folders.models() / "models.json";
    folders.writeJson(file,
                      {{"models", {{{"modelId", "a"}, {"name", "first"}}, {{"modelId", "a"}, {"name", "second"}}}}});
    EXPECT_EQ(library.find("a")->name(), "first");
    folders.writeJson(file, Json::object());
    EXPECT_FALSE(library.find("a"));
    folders.writeJson(file, {{"models", {5}}});
    // A malformed entry surfaces as the JSON library's own type error, not as a ModelLibraryError,
    // so a caller that catches only the latter does not see it.
    EXPECT_THROW(library.find("a"), Json::type_error);
    folders.writeJson(file, {{"models", {{{"modelId", 5}}}}});
    EXPECT_THROW(library.find("a"), Json::type_error);
}

// The registry as the library writes it: sorted members, indent 2, no line end at the end.
TEST_F(ModelFiles, RegisterLocalWritesTheEntryAndRefusesASecondOne) {
    const fs::path file = folders.models() / "models.json";
    library.registerLocal(localModel("m1"));
    // Compared byte for byte below, which fixes member order, indent and the missing final line
    // end as well as the values.
    const std::string written = test::readFile(file);
    EXPECT_EQ(
        written,
        "{\n  \"models\": [\n    {\n      \"downloadedAt\": \"2024-02-02T00:00:00Z\",\n      \"downloading\": false,\n"
        "      \"engineType\": \"v1\",\n      \"filename\": \"w.gguf\",\n      \"format\": \"gguf\",\n"
        "      \"modelId\": \"m1\",\n      \"name\": \"m1 name\",\n      \"storagePath\": \"/elsewhere\"\n    }\n  "
        "]\n}");
    EXPECT_EQ(kindOf([&] { library.registerLocal(localModel("m1")); }), ModelLibraryError::Kind::AlreadyRegistered);
    // The refusal must come before any writing, so the file is unchanged.
    EXPECT_EQ(test::readFile(file), written);
}

// The operations check the id against the registry first. Three of them throw NotFound, while
// markDownloaded answers false, so its result has to be looked at.
TEST_F(ModelFiles, AnUnknownIdTouchesNoFile) {
    using Kind = ModelLibraryError::Kind;
    folders.addModel("m1");
    const std::string registry = test::readFile(folders.models() / "models.json");
    EXPECT_EQ(kindOf([&] { library.patchProperties("nope", {{"a", 1}}); }), Kind::NotFound);
    EXPECT_EQ(kindOf([&] { library.properties("nope"); }), Kind::NotFound);
    EXPECT_EQ(kindOf([&] { library.describeFromCatalog("nope", {{"name", "x"}}); }), Kind::NotFound);
    EXPECT_FALSE(library.markDownloaded("nope", "2025-01-01T00:00:00Z"));
    EXPECT_EQ(test::readFile(folders.models() / "models.json"), registry);
    // Patching a model that has no properties file creates one, so this makes sure that an unknown
    // id does not get a folder that way.
    EXPECT_FALSE(fs::exists(folders.models() / "nope"));
}

TEST_F(ModelFiles, PropertiesArePatchedAndUnreadableOnesKept) {
    using Kind = ModelLibraryError::Kind;
    folders.addModel("m1", {{"assembler", "qwen3"}, {"n_layer", 28}});
    // A null in the patch removes the member, other values are added or replaced, and members not
    // mentioned stay. The full result is returned, and the next line shows that the same was
    // stored.
    EXPECT_EQ(library.patchProperties("m1", {{"n_layer", nullptr}, {"think", {{"begin", "<t>"}}}}),
              (Json{{"assembler", "qwen3"}, {"think", {{"begin", "<t>"}}}}));
    EXPECT_EQ(library.properties("m1"), (Json{{"assembler", "qwen3"}, {"think", {{"begin", "<t>"}}}}));

    folders.addModel("m2");
    // Reading needs the file to exist, while patching starts from an empty object when there is
    // none.
    EXPECT_EQ(kindOf([&] { library.properties("m2"); }), Kind::PropertiesUnreadable);
    EXPECT_EQ(library.patchProperties("m2", {{"a", 1}}), (Json{{"a", 1}}));  // a missing file starts empty

    const fs::path broken = folders.models() / "m2" / "properties.json";
    test::writeFile(broken, "{ not json");
    // A file that exists but cannot be parsed is not treated as empty; patching it would throw
    // away what could still be repaired by hand.
    EXPECT_EQ(kindOf([&] { library.patchProperties("m2", {{"a", 2}}); }), Kind::PropertiesUnreadable);
    EXPECT_EQ(test::readFile(broken), "{ not json");
}

// Follows one model from the catalog: registered, asked for again while not yet downloaded, marked
// as downloaded, refused, and finally described anew.
TEST_F(ModelFiles, ACatalogModelIsRegisteredOnceAndDescribedAgain) {
    using Kind = ModelLibraryError::Kind;
    const Json catalog = {{"name", "Catalog name"}, {"quantization", "Q4_K"}, {"maxContextSize", 8192}};
    CatalogRegistration first = library.registerFromCatalog("c1", "Display", "c.gguf", catalog);
    EXPECT_TRUE(first.registered);
    EXPECT_EQ(first.folder, (folders.models() / "c1").string());
    EXPECT_EQ(first.saveError, "");
    const ModelEntry entry = *library.find("c1");
    // The display name passed to the call wins over the catalog's own name. The download time is
    // null until the model is marked as downloaded.
    EXPECT_EQ(entry.stored(), (Json{{"modelId", "c1"},
                                    {"name", "Display"},
                                    {"format", "gguf"},
                                    {"engineType", "v1"},
                                    {"quantization", "Q4_K"},
                                    {"maxContextSize", 8192},
                                    {"storagePath", first.folder},
                                    {"filename", "c.gguf"},
                                    {"downloading", false},
                                    {"downloadedAt", nullptr}}));

    // Listed now: the same folder, no second entry.
    CatalogRegistration again = library.registerFromCatalog("c1", "Display", "c.gguf", catalog);
    // A repeated call before the download has finished is no error: it reports that nothing was
    // added and gives the folder again, so a download can be started once more.
    EXPECT_FALSE(again.registered);
    EXPECT_EQ(again.folder, first.folder);
    EXPECT_EQ(library.entries().size(), 1u);

    ASSERT_TRUE(library.markDownloaded("c1", "2025-01-01T00:00:00Z"));
    // The same call as before is refused now, and only the download time has changed in between.
    EXPECT_EQ(kindOf([&] { library.registerFromCatalog("c1", "Display", "c.gguf", catalog); }),
              Kind::AlreadyDownloaded);
    // Only members that the new catalog data carries are replaced. The local state, such as the
    // download time, is left alone.
    const ModelEntry described = library.describeFromCatalog("c1", {{"name", "Renamed"}, {"engineType", "v2"}});
    EXPECT_EQ(described.name(), "Renamed");
    EXPECT_EQ(described.stored()["quantization"], "Q4_K");  // the catalog has none now: kept
    EXPECT_EQ(described.stored()["downloadedAt"], "2025-01-01T00:00:00Z");
    // The returned entry and the one read back are the same, so the description was written and
    // not only built in memory.
    EXPECT_EQ(library.find("c1")->stored(), described.stored());
}

// With two entries of one id the first goes and the second stays, in line with find, which also
// takes the first.
TEST_F(ModelFiles, RemoveTakesOnlyTheFirstEntryOfTheId) {
    const fs::path file = folders.models() / "models.json";
    folders.writeJson(file,
                      {{"models", {{{"modelId", "a"}, {"n", 1}}, {{"modelId", "b"}}, {{"modelId", "a"}, {"n", 2}}}}});
    library.remove("a");
    EXPECT_EQ(folders.readJson(file), (Json{{"models", {{{"modelId", "b"}}, {{"modelId", "a"}, {"n", 2}}}}}));
    // The broken element stands before the wanted one. The removal is refused as a whole and the
    // file is kept, even though a valid entry for the id follows.
    folders.writeJson(file, {{"models", {5, {{"modelId", "a"}}}}});
    EXPECT_EQ(kindOf([&] { library.remove("a"); }), ModelLibraryError::Kind::RegistryMalformed);
    EXPECT_EQ(folders.readJson(file), (Json{{"models", {5, {{"modelId", "a"}}}}}));
}

// Temporaries of interrupted writes of a model's properties, in DIR_MODELS and beside a model
// registered from elsewhere; nothing else goes.
TEST_F(ModelFiles, LeftoversOfPropertiesWritesAreRemoved) {
    const char* temporary = "properties.json.tmp-0123456789abcdef";
    folders.addModel("m1");
    const fs::path outside = folders.root() / "outside";
    folders.addModel("local", nullptr, "x.gguf", {{"storagePath", outside.string()}});
    // With the model's own folder gone, the stored path outside DIR_MODELS is the one in force,
    // and so the place to be swept.
    fs::remove_all(folders.models() / "local");
    test::writeFile(folders.models() / "m1" / temporary, "x");
    // This folder has no entry in the registry; folders under DIR_MODELS are searched whether
    // listed or not.
    test::writeFile(folders.models() / "unlisted" / temporary, "x");
    test::writeFile(outside / temporary, "x");
    // The same ending on another file's name: only temporaries of properties.json may go, because
    // the outside folder belongs to the user.
    test::writeFile(outside / "notes.txt.tmp-0123456789abcdef", "kept");
    const PropertiesLeftovers swept = library.removePropertiesLeftovers();
    EXPECT_EQ(swept.removed.size(), 3u);
    EXPECT_EQ(swept.registryError, "");
    EXPECT_FALSE(fs::exists(folders.models() / "m1" / temporary));
    EXPECT_FALSE(fs::exists(folders.models() / "unlisted" / temporary));
    EXPECT_FALSE(fs::exists(outside / temporary));
    EXPECT_TRUE(fs::exists(outside / "notes.txt.tmp-0123456789abcdef"));

    test::writeFile(folders.models() / "models.json", "{ broken");
    // A broken registry is reported in the result instead of thrown.
    EXPECT_NE(library.removePropertiesLeftovers().registryError, "");
}

// The table of downloads outlives a single test, so it is cleared first. The log capture is a
// member and thus in place before the recovery runs.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override { modelDownloads().clear(); }
    test::WorkingFolders folders;
    test::LogCapture log{4};
};

TEST_F(Recovery, InterruptedDownloadsBecomeFailedAndKeepTheirFiles) {
    // The downloading flag still set in the file is the trace of a download that never came to its
    // end. The extra member is there to show that unknown data survives the rewrite.
    folders.addModel("m1", nullptr, "part.gguf", {{"downloading", true}, {"downloadedAt", nullptr}, {"extra", 1}});
    test::writeFile(folders.models() / "m1" / "part.gguf", std::string(1234, 'p'));
    folders.addModel("m2", nullptr, "done.gguf");
    {
        // A record left under the same id. Its total of 99 must not show up later, which would
        // mean that the recovery had merged records instead of replacing them.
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

    // Only the interrupted model gets a record; m2 was complete and is not mentioned.
    ASSERT_EQ(modelDownloads().size(), 1u);
    const DownloadState state = modelDownloads().at("m1");
    EXPECT_EQ(state.modelId, "m1");
    EXPECT_EQ(state.name, "m1 name");
    EXPECT_EQ(state.status, JobStatus::Failed);
    EXPECT_EQ(state.errorMessage, "Interrupted by ostrelsrv restart");
    // The count is the size of the partial file on disk, 1234 bytes, which is kept so that a later
    // download can go on from there.
    EXPECT_EQ(state.bytesDownloaded, 1234);
    EXPECT_EQ(state.totalBytes, 0);  // replaced whole
    EXPECT_NE(log.text().find("[mgmt] 중단된 다운로드 복구: modelId=m1 name=m1 name"), std::string::npos);
    EXPECT_NE(log.text().find("(1234 bytes)"), std::string::npos);
}

TEST_F(Recovery, UnreadableRegistryStaysAsItIs) {
    // Cut off in the middle of an entry. The flag is readable to the eye, but the text is not
    // valid JSON, so nothing is recovered from it and the file is left as found.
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
    // The time of the last write would also give away a rewrite with identical content, which the
    // comparison of the text alone would miss.
    const auto stamp = fs::last_write_time(folders.models() / "models.json");
    recoverInterruptedDownloads();
    EXPECT_EQ(test::readFile(folders.models() / "models.json"), before);
    EXPECT_EQ(fs::last_write_time(folders.models() / "models.json"), stamp);
}

}  // namespace
}  // namespace ostrel
