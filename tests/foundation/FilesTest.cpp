/*
 * Tests the file helpers against real files in a temporary folder that each test makes for itself,
 * so the tests share no state and can run in any order. The reading tests fix the error texts, the
 * exact bytes and the JSON dialect that is accepted. The writing tests look at the disk through
 * test::readFile, stat or a folder listing, not through the reader under test. The last two cover
 * modes and the clean-up of temporary files beside a target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/foundation/Files.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Files, ReadFileErrors) {
    TempDir dir;
    const std::string missing = (dir / "missing.txt").string();
    // EXPECT_THROW checks only the type, so the exact message needs a catch block; FAIL() catches
    // a call that returns normally.
    try {
        readFileToString(missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open file: " + missing);
    }
    try {
        // readFileText words the same failure differently from readFileToString, so the two texts
        // cannot be merged without changing this test.
        readFileText(missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file: " + missing);
    }
    // A folder is not a file that can be read (it is never taken as an empty text).
    EXPECT_THROW(readFileToString(dir.path().string()), std::runtime_error);
    EXPECT_FALSE(readFileIfExists(missing).has_value());
    // Here the parent folder is missing too, and that still counts as "no file". A folder at the
    // path itself does exist, so the next check wants an exception and not an empty optional.
    EXPECT_FALSE(readFileIfExists((dir / "missing/below").string()).has_value());
    EXPECT_THROW(readFileIfExists(dir.path().string()), std::runtime_error);
}

TEST(Files, ReadFileKeepsBytes) {
    TempDir dir;
    // The length 7 is needed: built from the literal alone, the string would stop at the NUL and
    // hold just the 4 bytes before it.
    const std::string bytes("a\r\nb\0c\xFF", 7);
    test::writeFile(dir / "f", bytes);
    EXPECT_EQ(readFileToString((dir / "f").string()), bytes);
    EXPECT_EQ(readFileIfExists((dir / "f").string()).value(), bytes);
    // An empty file is a successful read of no bytes, unlike a missing one.
    test::writeFile(dir / "empty", "");
    EXPECT_EQ(readFileToString((dir / "empty").string()), "");
}

TEST(Files, ReadJsonFileAllowsComments) {
    TempDir dir;
    test::writeFile(dir / "c.json", "// line\n{ /* block */ \"a\": 1, // more\n \"b\": [true] }\n");
    Json j = readJsonFile(dir / "c.json");
    EXPECT_EQ(j["a"], 1);
    EXPECT_EQ(j["b"][0], true);
    test::writeFile(dir / "bad.json", "{");
    EXPECT_THROW(readJsonFile(dir / "bad.json"), Json::parse_error);
    // Empty text is a parse error, not a null value or an empty object.
    test::writeFile(dir / "empty.json", "");
    EXPECT_THROW(readJsonFile(dir / "empty.json"), Json::parse_error);
}

TEST(Files, WriteJsonFileCreatesFoldersAndHasNoTrailingLineEnd) {
    TempDir dir;
    const fs::path target = dir / "a/b/models.json";
    writeJsonFile(target, Json{{"models", Json::array()}, {"caf\xC3\xA9", "\xEA\xB0\x80"}});
    EXPECT_EQ(test::readFile(target), "{\n  \"caf\xC3\xA9\": \"\xEA\xB0\x80\",\n  \"models\": []\n}");
    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = 2;
    writeJsonFile(dir / "o.json", ordered);
    EXPECT_EQ(test::readFile(dir / "o.json"), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(Files, WriteJsonFileNeverDamagesTheOldFile) {
    TempDir dir;
    const fs::path target = dir / "keep.json";
    test::writeFile(target, "{\"old\": true}");
    ::chmod(target.c_str(), 0640);
    // A lone 0xFF is not UTF-8, so the value cannot be turned into text. That failure has to come
    // before the target is touched, or the old content would be lost.
    EXPECT_THROW(writeJsonFile(target, Json{{"bad", std::string("\xFF")}}), Json::type_error);
    EXPECT_EQ(test::readFile(target), "{\"old\": true}");

    writeJsonFile(target, Json{{"new", 1}});
    EXPECT_EQ(test::readFile(target), "{\n  \"new\": 1\n}");
    struct stat st{};
    // The mode 0640 was set before the replacement; a newly created file would not have it unless
    // the writer carried it over.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its mode";
    // Only the target is left in the folder: no temporary files.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "keep.json");
    }
    EXPECT_EQ(entries, 1u);
}

TEST(Files, WriteFileAtomicModes) {
    TempDir dir;
    struct stat st{};
    writeFileAtomic(dir / "secret", "x", 0600, true);
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod((dir / "secret").c_str(), 0644);
    // The mode was loosened to 0644 just before, so this write must put 0600 back instead of
    // keeping what it finds, as writeJsonFile does.
    writeFileAtomic(dir / "secret", "y", 0600, true);
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "forceMode resets the mode";
    EXPECT_EQ(test::readFile(dir / "secret"), "y");
    // Missing parent folders are an error here, whereas writeJsonFile creates them.
    EXPECT_THROW(writeFileAtomic(dir / "no/such/folder/file", "x"), std::runtime_error);
}

// What a killed writer leaves: "<name>.tmp-" and 16 lower-case hex digits beside the file.
TEST(Files, LeftoversOfInterruptedWritesAreRemovedAndNothingElse) {
    TempDir dir;
    TempDir outside;
    test::writeFile(outside / "secret", "outside");
    const char* removed[] = {".runtime.properties.tmp-0123456789abcdef", ".runtime.properties.tmp-ffffffffffffffff"};
    // Nearly every name breaks the pattern in one way: upper-case digits, 15 digits, 17 digits, a
    // "g", a prefix before the name, or another target's name. Each file holds its own name, so a
    // changed file shows up as well as a deleted one.
    const char* kept[] = {".runtime.properties",
                          ".runtime.properties.tmp-0123456789ABCDEF",
                          ".runtime.properties.tmp-0123456789abcde",
                          ".runtime.properties.tmp-0123456789abcdef0",
                          ".runtime.properties.tmp-0123456789abcdeg",
                          "x.runtime.properties.tmp-0123456789abcdef",
                          "models.json.tmp-0123456789abcdef",
                          "notes.txt"};
    for (const char* name : removed) test::writeFile(dir / name, "API key copy");
    for (const char* name : kept) test::writeFile(dir / name, name);
    // This name and the link's name fit the pattern, but neither is a regular file, so both must
    // stay.
    fs::create_directory(dir / ".runtime.properties.tmp-aaaaaaaaaaaaaaaa");
    fs::create_symlink(outside / "secret", dir / ".runtime.properties.tmp-bbbbbbbbbbbbbbbb");

    const std::vector<fs::path> gone = removeAtomicLeftovers(dir / ".runtime.properties");
    EXPECT_EQ(gone.size(), 2u);
    for (const char* name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char* name : kept) EXPECT_EQ(test::readFile(dir / name), name);
    EXPECT_TRUE(fs::is_directory(dir / ".runtime.properties.tmp-aaaaaaaaaaaaaaaa"));
    // is_symlink looks at the link itself and would hold even if the link's target were gone; the
    // next check covers the target.
    EXPECT_TRUE(fs::is_symlink(dir / ".runtime.properties.tmp-bbbbbbbbbbbbbbbb"));
    EXPECT_EQ(test::readFile(outside / "secret"), "outside");
    EXPECT_TRUE(removeAtomicLeftovers(dir / "missing-folder/file").empty());
}

}  // namespace
}  // namespace ostrel
