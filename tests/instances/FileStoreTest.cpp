/*
 * Checks how FileStore names, saves, reads, lists and removes files in one folder, and which
 * exception kind a refusal carries. The Files fixture sets the root and creates the folder before
 * each of its tests, so each starts with an empty store in its own temporary folder. Many results
 * are compared with the disk itself as well as with the store's own answers. Random name parts can
 * be scripted through setFileNameDraw, which swaps the generator and hands back the previous one
 * for restoring.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/engines/FileStore.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(FileNames, Table) {
    // 128 characters is the longest accepted name; the case with one more 'a' is refused.
    const std::string longest(128, 'a');
    // The name is a std::string so that a case can hold a NUL byte. With the explicit length 3 it
    // is 'a', NUL, 'b'; a plain literal would end after 'a' and be a valid name.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"photo.png", true},       {"a_b-c.1.txt", true},  {"-dash-first", true}, {"UPPER.PNG", true},
        {longest, true},           {longest + "a", false}, {"", false},           {".", false},
        {".hidden", false},        {"a..b", false},        {"..", false},         {"a/b", false},
        {"a\\b", false},           {"a b", false},         {"caf\xC3\xA9", false}, {"a:b", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidFileName(c.name), c.valid) << c.name;
    EXPECT_THROW(requireValidFileName("../x"), FileStoreException);
    try {
        requireValidFileName("a b");
    } catch (const FileStoreException& e) {
        EXPECT_EQ(e.kind, FileStoreException::kInvalidName);
        EXPECT_STREQ(e.what(), "invalid file name: a b");
    }
}

TEST(FileNames, MimeTables) {
    // Case, surrounding spaces and everything from the ';' on are ignored, so this is looked up as
    // image/jpg. An unlisted type gives an empty extension, not an error.
    EXPECT_EQ(extensionForMime("IMAGE/JPG; q=1"), "jpg");
    EXPECT_EQ(extensionForMime("image/jpeg"), "jpg");
    EXPECT_EQ(extensionForMime("  image/png  "), "png");
    EXPECT_EQ(extensionForMime("text/markdown;charset=utf-8"), "md");
    EXPECT_EQ(extensionForMime("application/pdf"), "");
    EXPECT_EQ(mimeForName("X.JPEG"), "image/jpeg");
    EXPECT_EQ(mimeForName("x.jpg"), "image/jpeg");
    // Only the part after the last dot counts, in either case: "a.b.CSV" is looked up as csv.
    // Without a known extension the answer is the general binary type.
    EXPECT_EQ(mimeForName("a.b.CSV"), "text/csv");
    EXPECT_EQ(mimeForName("noext"), "application/octet-stream");
    EXPECT_EQ(mimeForName("x.pdf"), "application/octet-stream");
}

class Files : public ::testing::Test {
protected:
    Files() {
        // The root must be set before ensureFolder, which has to create both levels, as n1 does
        // not exist yet.
        store.setRoot((dir.path() / "n1" / "files").string());
        store.ensureFolder();
    }
    fs::path root() const { return dir.path() / "n1" / "files"; }

    test::TempDir dir;
    FileStore store;
};

TEST_F(Files, SaveNamesAndStoresTheBytes) {
    // The length 9 is 1 + 3 + 1 + 4 bytes. It keeps the NUL in the middle, which shows that
    // content is stored by length and not cut at the first zero byte.
    const std::string name = store.save("upload", "png", std::string("\x89PNG\0data", 9));
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(upload-\d{8}-\d{6}-[0-9a-f]{4}\.png)"))) << name;
    EXPECT_EQ(test::readFile(root() / name), std::string("\x89PNG\0data", 9));
    EXPECT_EQ(store.read(name), std::string("\x89PNG\0data", 9));
    EXPECT_EQ(store.readBytes(name).size(), 9u);
    EXPECT_TRUE(store.exists(name));
}

// Scripted draws for one test; the generator returns afterwards.
class ScriptedDraws {
public:
    explicit ScriptedDraws(std::vector<uint32_t> values)
        : values_(std::move(values)), previous_(setFileNameDraw([this] {
              // After the last scripted value that value repeats, while next_ goes on counting
              // calls. The list must not be empty, since size() - 1 would wrap around.
              uint32_t v = values_[next_ < values_.size() ? next_ : values_.size() - 1];
              ++next_;
              return v;
          })) {}
    // Restoring matters beyond this test: the installed lambda holds this object's address and
    // must not be called after it is gone.
    ~ScriptedDraws() { setFileNameDraw(std::move(previous_)); }
    size_t draws() const { return next_; }

private:
    std::vector<uint32_t> values_;
    size_t next_ = 0;
    // Declared last because its initializer installs the lambda, which reads values_ and next_;
    // members are initialized in declaration order.
    FileNameDraw previous_;
};

TEST_F(Files, SaveSkipsNamesInUse) {
    // Names use the low 16 bits, so 0x1abcd and 0xabcd both end in "abcd". Within one second the
    // second save finds that name in use and moves on to 0xbeef; if the second has changed, "abcd"
    // is free again. The two names differ either way.
    ScriptedDraws draws({0x1abcd, 0xabcd, 0xbeef});
    const std::string first = store.save("gen", "png", "first");
    EXPECT_NE(first.find("-abcd.png"), std::string::npos) << first;  // low 16 bits
    EXPECT_NE(first.find("gen-"), std::string::npos);
    // The next candidate would be taken within the same second; it draws again.
    const std::string second = store.save("gen", "png", "second");
    EXPECT_NE(second, first);
    EXPECT_EQ(test::readFile(root() / first), "first");
    EXPECT_EQ(test::readFile(root() / second), "second");
}

TEST_F(Files, SaveNeverOverwritesAnExistingFile) {
    ScriptedDraws draws({0x1234});  // every candidate is the same name
    const std::string first = store.save("gen", "txt", "original");
    // A save succeeds only if the clock has moved to a new second, so the loop retries until one
    // falls into a second already used. The refusal then comes as kIoFailure, once no free name is
    // found.
    bool refused = false;
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {  // a new second gives a new name
        try {
            const std::string other = store.save("gen", "txt", "other");
            EXPECT_NE(other, first);
        } catch (const FileStoreException& e) {
            EXPECT_EQ(e.kind, FileStoreException::kIoFailure);
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(test::readFile(root() / first), "original");
}

TEST_F(Files, SaveRefusesABadPrefixAndWritesNothing) {
    try {
        store.save("my upload", "png", "x");
        FAIL() << "no exception";
    } catch (const FileStoreException& e) {
        EXPECT_EQ(e.kind, FileStoreException::kInvalidName);
    }
    // The refusal must come before any file is created, not leave an empty one behind.
    EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(Files, ReadKinds) {
    fs::create_directories(root() / "sub");
    // Turns the outcome of a read into a number that can be compared; -1 means that nothing was
    // thrown.
    auto kindOf = [&](const std::string& name) {
        try {
            store.read(name);
        } catch (const FileStoreException& e) {
            return e.kind;
        }
        return -1;
    };
    // A folder with a valid name is reported as not found, just like a name that does not exist.
    EXPECT_EQ(kindOf("sub"), FileStoreException::kNotFound);
    EXPECT_EQ(kindOf("missing.txt"), FileStoreException::kNotFound);
    EXPECT_EQ(kindOf("../x"), FileStoreException::kInvalidName);
    EXPECT_FALSE(store.exists("sub"));
    // exists answers false for an invalid name, where read and remove throw.
    EXPECT_FALSE(store.exists("../n1"));
}

TEST_F(Files, RemoveDeletesFilesButNeverFolders) {
    const std::string name = store.save("upload", "txt", "x");
    EXPECT_TRUE(store.remove(name));
    EXPECT_FALSE(fs::exists(root() / name));
    EXPECT_FALSE(store.remove(name));
    EXPECT_FALSE(store.remove("never.txt"));

    test::writeFile(root() / "sub" / "inner.txt", "keep");
    // The empty folder is the telling case: std::filesystem::remove would delete it, while it
    // fails on a folder with content.
    fs::create_directories(root() / "empty");
    EXPECT_FALSE(store.remove("sub"));
    EXPECT_FALSE(store.remove("empty"));
    EXPECT_TRUE(fs::is_directory(root() / "empty"));
    EXPECT_EQ(test::readFile(root() / "sub" / "inner.txt"), "keep");
    EXPECT_THROW(store.remove("../files"), FileStoreException);
}

TEST_F(Files, ListShowsValidRegularFilesSortedByName) {
    test::writeFile(root() / "b.png", "12");
    test::writeFile(root() / "a.JPEG", "1");
    test::writeFile(root() / ".hidden", "x");
    test::writeFile(root() / "bad name.txt", "x");
    fs::create_directories(root() / "folder.txt");
    // Five entries are on disk and two are listed: ".hidden" and "bad name.txt" fail the name
    // rules, and "folder.txt" has a valid name but is a folder.
    const std::vector<FileEntry> entries = store.list();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a.JPEG");
    EXPECT_EQ(entries[0].mime, "image/jpeg");
    EXPECT_EQ(entries[0].size, 1);
    EXPECT_EQ(entries[1].name, "b.png");
    EXPECT_EQ(entries[1].size, 2);
    struct stat info {};
    ASSERT_EQ(::stat((root() / "b.png").c_str(), &info), 0);
    // mtime is in milliseconds, so it is divided by 1000 to match the whole seconds from stat.
    EXPECT_EQ(entries[1].mtime / 1000, info.st_mtim.tv_sec);
}

TEST(FilesFolder, MissingOrUncreatableFolders) {
    test::TempDir dir;
    FileStore never;
    never.setRoot((dir.path() / "never").string());
    // A root that was never created lists as empty instead of throwing.
    EXPECT_TRUE(never.list().empty());

    FileStore unset;
    EXPECT_THROW(unset.save("upload", "txt", "x"), FileStoreException);
    EXPECT_FALSE(unset.exists("a.txt"));

    // A regular file stands where the parent folder would have to be, so creating "file/files"
    // must fail.
    test::writeFile(dir.path() / "file", "x");
    FileStore blocked;
    blocked.setRoot((dir.path() / "file" / "files").string());
    try {
        blocked.ensureFolder();
        FAIL() << "no exception";
    } catch (const FileStoreException& e) {
        EXPECT_EQ(e.kind, FileStoreException::kIoFailure);
        // rfind with position 0 tries only the start of the text, so this is a prefix test. The
        // part after " (" is left open, as it is not fixed here.
        EXPECT_EQ(std::string(e.what()).rfind("cannot create files folder: " + (dir.path() / "file" / "files").string() +
                                                  " (",
                                              0),
                  0u)
            << e.what();
    }
}

}  // namespace
}  // namespace ostrel
