/*
 * Tests the properties file from first start through loading, updating and resetting, each time in
 * a fresh working folder. The file and the process-wide settings are separate: loading copies the
 * file into the settings, while an update changes the file alone, so tests call
 * loadRuntimeProperties before they look for an updated value in the settings. setExportFlag
 * changes both. Settings, current folder, logger and error box handler belong to the whole
 * process, so the fixture sets them up and puts them back around each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "server/foundation/ErrorBox.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "support/FilePermissionsBind.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Collects each error box as caption, bar and text. SetUp empties it, so a test counts only its
// own boxes.
std::vector<std::string> gBoxes;
void captureBox(const std::string& caption, const std::string& text) { gBoxes.push_back(caption + "|" + text); }

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// any extra bit fails a comparison with 0600. A path that cannot be examined gives 0, which
// matches no expected mode.
unsigned modeOf(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Each test runs in a fresh working folder with default settings.
class RuntimeProperties : public ::testing::Test {
protected:
    // The path of the properties file is relative, so changing the current folder is what gives
    // each test its own file.
    void SetUp() override {
        oldCwd_ = fs::current_path();
        fs::current_path(dir_.path());
        updateSettings([](ServerSettings& s) { s = ServerSettings{}; });
        gBoxes.clear();
        setErrorBoxHandler(captureBox);
    }
    // The current folder is put back before dir_ is destroyed, so the process does not stand in a
    // folder that is being removed.
    void TearDown() override {
        setErrorBoxHandler(nullptr);
        fs::current_path(oldCwd_);
        updateSettings([](ServerSettings& s) { s = ServerSettings{}; });
    }
    static std::string file() { return test::readFile(kRuntimePropertiesPath); }
    static void writeProps(const std::string& text) { test::writeFile(kRuntimePropertiesPath, text); }

    test::TempDir dir_;
    fs::path oldCwd_;
    test::LogCapture log_{9};
};

const char* kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";
// The third group begins with 4, the UUID version, and the fourth with 8, 9, a or b, the variant.
const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST_F(RuntimeProperties, FirstStartWritesTheFileByteForByte) {
    ASSERT_TRUE(firstStartup());
    // The first three keys have the spacing of the initial layout. The last two are padded to 20
    // columns, the form in which updates write their lines.
    const std::string pattern = std::string("# Ostrel runtime state file\n") +
                                "# Auto-generated on first startup \xE2\x80\x94 edit with caution\n" + "\n" +
                                "APP_ID           = (" + kUuid + ")\n" + "CREATED_AT       = (" + kTime + ")\n" +
                                "OSTREL_EXPORT  = false\n" + "APP_UPDATED_AT      = (" + kTime + ")\n" +
                                "APP_VERSION         = 1\\.0\\.11\n";
    std::smatch m;
    // The match results point into this string, so it has to outlive them; a temporary would not
    // do.
    const std::string text = file();
    ASSERT_TRUE(std::regex_match(text, m, std::regex(pattern))) << text;
    EXPECT_EQ(modeOf(kRuntimePropertiesPath), 0600u);
    EXPECT_EQ(modeOf(kWorkDir), 0700u);
    ServerSettings s = settingsSnapshot();
    EXPECT_EQ(s.APP_ID, m[1].str());
    EXPECT_EQ(s.APP_VERSION, "1.0.11");
    EXPECT_FALSE(s.OSTREL_EXPORT);
    EXPECT_TRUE(gBoxes.empty());
    EXPECT_NE(log_.text().find("[firstStartup] .runtime.properties not found -> running firstStartup"), std::string::npos);
    EXPECT_NE(log_.text().find("[firstStartup] completed: APP_ID=" + s.APP_ID), std::string::npos);
}

TEST_F(RuntimeProperties, SecondStartOnlyLoads) {
    ASSERT_TRUE(firstStartup());
    const std::string before = file();
    // Resetting the settings imitates a new process: the values checked below can come only from
    // the file.
    updateSettings([](ServerSettings& s) { s = ServerSettings{}; });
    // Remembers where the second start begins in the log, because the first one may have logged a
    // version update of its own.
    const size_t logBefore = log_.text().size();
    ASSERT_TRUE(firstStartup());
    EXPECT_EQ(file(), before);
    EXPECT_EQ(log_.text().find("APP_VERSION updated", logBefore), std::string::npos);
    EXPECT_EQ(settingsSnapshot().APP_VERSION, "1.0.11");
}

TEST_F(RuntimeProperties, OlderVersionIsReplacedInPlace) {
    fs::create_directory(kWorkDir);
    // Compared as text, 1.0.9 sorts after 1.0.11, so a plain string ordering would take this file
    // for the newer one.
    writeProps("# mine\nAPP_ID = 11111111-2222-4333-8444-555555555555\nAPP_VERSION=1.0.9\nOSTREL_ID = box\n"
               "APP_UPDATED_AT = 2020-01-01T00:00:00Z # old\nCUSTOM = kept\n");
    ASSERT_TRUE(firstStartup());
    // Only the version and its time are rewritten, each in its old position. The "# old"
    // disappears because it was part of the replaced value, while the other lines keep their own
    // spacing.
    const std::string pattern = std::string("# mine\nAPP_ID = 11111111-2222-4333-8444-555555555555\n") +
                                "APP_VERSION         = 1\\.0\\.11\nOSTREL_ID = box\n" + "APP_UPDATED_AT      = " +
                                kTime + "\nCUSTOM = kept\n";
    EXPECT_TRUE(std::regex_match(file(), std::regex(pattern))) << file();
    EXPECT_EQ(settingsSnapshot().OSTREL_ID, "box");
}

TEST_F(RuntimeProperties, FileWithoutAppIdKeepsItsKeys) {
    fs::create_directory(kWorkDir);
    // The text has no final line end, so one must be added before the first new key, or that key
    // would join the OSTREL_EXPORT value.
    const std::string original = "# registered box\nOSTREL_ID = box-7\nRTS_HOST = tunnel.example\nOSTREL_EXPORT = true";
    writeProps(original);
    ASSERT_TRUE(firstStartup());
    // Keys within one update are appended in ascending order. Here APP_ID and CREATED_AT come
    // first and the two version keys follow as a second sorted group.
    const std::string pattern = original + "\nAPP_ID              = (" + kUuid + ")\nCREATED_AT          = " + kTime +
                                "\nAPP_UPDATED_AT      = " + kTime + "\nAPP_VERSION         = 1\\.0\\.11\n";
    std::smatch m;
    const std::string text = file();
    ASSERT_TRUE(std::regex_match(text, m, std::regex(pattern))) << text;
    ServerSettings s = settingsSnapshot();
    EXPECT_EQ(s.APP_ID, m[1].str());
    EXPECT_EQ(s.OSTREL_ID, "box-7");
    EXPECT_EQ(s.RTS_HOST, "tunnel.example");
    EXPECT_TRUE(s.OSTREL_EXPORT);
    EXPECT_EQ(modeOf(kRuntimePropertiesPath), 0600u);
}

TEST_F(RuntimeProperties, EmptyFileGetsTheInitialLayout) {
    fs::create_directory(kWorkDir);
    // A file with nothing but a line end counts as empty, so it gets the header and full layout
    // rather than appended keys.
    writeProps("\n");
    ASSERT_TRUE(firstStartup());
    EXPECT_EQ(file().rfind("# Ostrel runtime state file\n", 0), 0u) << file();
}

TEST_F(RuntimeProperties, UnreadableFileIsNeverOverwritten) {
    // A folder in the file's place cannot be read, whoever runs the test.
    fs::create_directories(kRuntimePropertiesPath);
    EXPECT_FALSE(firstStartup());
    EXPECT_TRUE(fs::is_directory(kRuntimePropertiesPath));
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0], "Pellam Startup Error|Failed to read properties file.\nPlease check permissions and try again.");
    EXPECT_NE(log_.text().find("[firstStartup] failed to read .runtime.properties: "), std::string::npos);
    // The two entry points report failure differently: the update throws, while setExportFlag
    // returns false and leaves the live flag alone.
    EXPECT_THROW(updateRuntimeProperties({{"OSTREL_EXPORT", "true"}}), std::runtime_error);
    EXPECT_FALSE(setExportFlag(true));
    EXPECT_FALSE(exportEnabled());
    // No new id is taken into the settings when the existing file could not be read.
    EXPECT_TRUE(settingsSnapshot().APP_ID.empty());
}

TEST_F(RuntimeProperties, FileWithoutReadPermissionIsNeverOverwritten) {
    test::FilePermissionsBind bound;  // root, too, is refused the file
    ASSERT_TRUE(bound.active());
    fs::create_directory(kWorkDir);
    // With mode 0200 the file can be written but not read. Its content is unknown to the program,
    // so replacing it would lose the stored id and token.
    writeProps("OSTREL_ID = box\nOSTREL_TOKEN = secret\n");
    ::chmod(kRuntimePropertiesPath, 0200);
    EXPECT_FALSE(firstStartup());
    EXPECT_THROW(updateRuntimeProperties({{"OSTREL_EXPORT", "true"}}), std::runtime_error);
    ::chmod(kRuntimePropertiesPath, 0600);
    // The mode was put back to 0600 only so that the test itself can read the file.
    EXPECT_EQ(file(), "OSTREL_ID = box\nOSTREL_TOKEN = secret\n");
}

TEST_F(RuntimeProperties, WorkFolderThatCannotBeCreated) {
    // A plain file at this path makes creating the folder fail whatever permissions the test runs
    // with.
    test::writeFile(kWorkDir, "a file where the folder belongs");
    EXPECT_FALSE(firstStartup());
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0], "Pellam Startup Error|Failed to create working directory.\nPlease check permissions and try again.");
    EXPECT_NE(log_.text().find("[firstStartup] failed to create work directory: "), std::string::npos);
}

TEST_F(RuntimeProperties, UpdateLineRules) {
    struct Case {
        const char* name;
        std::string text;
        PropertyMap updates;
        std::string want;
    };
    // A written line pads its key to 20 columns and puts "= " before the value; a longer key still
    // gets one space. So 19 characters and 20 characters are both followed by a single space.
    // Every line with a matching key is replaced where it stands, and keys without a line go to
    // the end.
    const Case cases[] = {
        {"both lines of a duplicated key", "A=1\n# c\nA = 2 # note\n", {{"A", "x"}},
         "A                   = x\n# c\nA                   = x\n"},
        {"missing final line end", "A=1", {{"B", "2"}}, "A=1\nB                   = 2\n"},
        {"replaced last line gains a line end", "A=1\nB=2", {{"B", "3"}}, "A=1\nB                   = 3\n"},
        {"key of 20 characters", "", {{"ABCDEFGHIJKLMNOPQRST", "v"}}, "ABCDEFGHIJKLMNOPQRST = v\n"},
        {"key of 25 characters", "", {{"ABCDEFGHIJKLMNOPQRSTUVWXY", "v"}}, "ABCDEFGHIJKLMNOPQRSTUVWXY = v\n"},
        {"key of 19 characters", "", {{"ABCDEFGHIJKLMNOPQRS", "v"}}, "ABCDEFGHIJKLMNOPQRS = v\n"},
        {"ascending key order", "", {{"B", "2"}, {"A", "1"}}, "A                   = 1\nB                   = 2\n"},
        {"comments and order survive", "#x\n\nA=1\nZ=9\n", {{"A", "2"}}, "#x\n\nA                   = 2\nZ=9\n"},
        {"a prefix of a key does not match", "AB=1\n", {{"A", "2"}}, "AB=1\nA                   = 2\n"},
        {"empty value", "A=1\n", {{"A", ""}}, "A                   = \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(applyPropertyUpdates(c.text, c.updates), c.want) << c.name;
}

TEST_F(RuntimeProperties, ExportFlagValues) {
    fs::create_directory(kWorkDir);
    // After trimming, only "true" and "1" switch the flag on, and case matters. In "true # on" the
    // rest of the line belongs to the value, so it is not "true". The values that switch it off
    // come after some that switched it on, so a load must also be able to clear the flag.
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"1", true}, {" true ", true}, {"true # on", false}, {"TRUE", false},
        {"True", false}, {"yes", false}, {"0", false}, {"", false}, {"false", false},
    };
    for (const auto& [value, on] : cases) {
        writeProps(std::string("APP_ID=a\nOSTREL_EXPORT=") + value + "\n");
        loadRuntimeProperties();
        EXPECT_EQ(settingsSnapshot().OSTREL_EXPORT, on) << value;
        EXPECT_EQ(exportEnabled(), on) << value;
    }
}

TEST_F(RuntimeProperties, LoaderRules) {
    fs::create_directory(kWorkDir);
    // A "#" makes a comment only as the first character after leading blanks, so the indented
    // API_BASE line is ignored and the next one counts.
    writeProps("APP_ID=a\nRTS_HOST = tunnel-1\nOSTREL_ID = box#1\n  # API_BASE=commented\nAPI_BASE=https://api\n");
    loadRuntimeProperties();
    ServerSettings s = settingsSnapshot();
    EXPECT_EQ(s.RTS_HOST, "tunnel-1");
    EXPECT_EQ(s.OSTREL_ID, "box#1") << "a \"#\" inside a value is part of it";
    EXPECT_EQ(s.API_BASE, "https://api");

    // Loading replaces the earlier values rather than merging: OSTREL_ID and API_BASE are absent
    // here and become empty. RTS_HOST is the exception and survives.
    writeProps("APP_ID=b\nRTS_HOST=\n");
    loadRuntimeProperties();
    s = settingsSnapshot();
    EXPECT_EQ(s.APP_ID, "b");
    EXPECT_EQ(s.RTS_HOST, "tunnel-1") << "a missing or empty host keeps the earlier one";
    EXPECT_EQ(s.OSTREL_ID, "");
    EXPECT_EQ(s.API_BASE, "");

    fs::remove(kRuntimePropertiesPath);
    loadRuntimeProperties();
    EXPECT_EQ(settingsSnapshot().APP_ID, "b") << "a failed load leaves the settings";
    EXPECT_NE(log_.text().find("[props] failed to load .runtime.properties: Cannot open file: work/.runtime.properties"),
              std::string::npos);
}

TEST_F(RuntimeProperties, SecretsAreNeverLogged) {
    fs::create_directory(kWorkDir);
    writeProps("APP_ID=a\nOSTREL_API_KEY = key-value-123\nOSTREL_TOKEN = token-value-456\n");
    ASSERT_TRUE(firstStartup());
    // Covers the update path as well, so loading, first start and updating have all handled a
    // secret before the log is searched.
    updateRuntimeProperties({{"OSTREL_TOKEN", "token-value-789"}});
    loadRuntimeProperties();
    EXPECT_EQ(settingsSnapshot().OSTREL_TOKEN, "token-value-789");
    const std::string text = log_.text();
    for (const char* secret : {"key-value-123", "token-value-456", "token-value-789"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(RuntimeProperties, LineBreaksInValuesAndBadKeysAreRefused) {
    ASSERT_TRUE(firstStartup());
    const std::string before = file();
    // A line break in a value would start a new line, and the first case would thereby set APP_ID.
    // A key may not be empty, contain "=" or a line feed, or begin with "#" or a blank, since its
    // line would read back as something else. In the third case the valid key must not be stored
    // either.
    const PropertyMap bad[] = {
        {{"OSTREL_TOKEN", "abc\nAPP_ID = evil"}},
        {{"OSTREL_TOKEN", "abc\r"}},
        {{"OK", "1"}, {"OSTREL_NAME", "a\nb"}},
        {{"", "v"}},
        {{"A=B", "v"}},
        {{"#A", "v"}},
        {{" A", "v"}},
        {{"A\n", "v"}},
    };
    for (const auto& updates : bad) EXPECT_THROW(updateRuntimeProperties(updates), std::runtime_error);
    EXPECT_EQ(file(), before);
    // Writing the initial layout refuses a line break in the id too, before it touches the
    // existing file.
    EXPECT_THROW(writeInitialRuntimeProperties("a\nb", "t"), std::runtime_error);
    EXPECT_EQ(file(), before);
}

TEST_F(RuntimeProperties, EveryStoredValueReadsBackIdentical) {
    ASSERT_TRUE(firstStartup());
    // To survive, "x=#=y" and "=" need the line to be split at its first "=", and the values with
    // "#" need it to be kept as text. The last value puts a multi-byte UTF-8 character before the
    // "#".
    const std::string values[] = {"to#ken",  "#leading", "trailing#", "a # b", "##",    "x=#=y",
                                  "a\tb",    "",         "=",         "v # c", "\xEA\xB0\x80#"};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        // The same value takes two ways back: OSTREL_TOKEN through the settings, NOTE directly
        // through the parser.
        updateRuntimeProperties({{"OSTREL_TOKEN", value}, {"NOTE", value}});
        loadRuntimeProperties();
        EXPECT_EQ(settingsSnapshot().OSTREL_TOKEN, value);
        EXPECT_EQ(propertyOrEmpty(parseProperties(file()), "NOTE"), value);
    }

    // What cannot read back identical is refused whole, and nothing is written.
    const std::string before = file();
    // Line breaks would split the line, and blanks or tabs at either end would be trimmed when
    // read. The valid key A stands in the same update to show that nothing of it is stored.
    for (const std::string& value : {std::string("a\nb"), std::string("a\r"), std::string(" lead"),
                                     std::string("trail "), std::string("\t"), std::string("x\t")}) {
        SCOPED_TRACE(value);
        EXPECT_THROW(updateRuntimeProperties({{"A", "1"}, {"OSTREL_TOKEN", value}}), std::runtime_error);
        // The separate check must reach the same verdict as the update itself.
        EXPECT_THROW(checkRuntimePropertyUpdate("OSTREL_TOKEN", value), std::runtime_error);
    }
    EXPECT_EQ(file(), before);
}

TEST_F(RuntimeProperties, CommentsAreWholeLines) {
    const PropertyMap read = parseProperties(
        "# Ostrel runtime state file\n  # indented comment = x\n\t#TAB=1\nA = 1 # kept\nB=#2\nC = x#y\r\n#D=4\n");
    // The carriage return before the line feed is removed from the value of C, so files with
    // Windows line ends read the same.
    EXPECT_EQ(read, (PropertyMap{{"A", "1 # kept"}, {"B", "#2"}, {"C", "x#y"}}));
}

// One pass over the lines for all keys: a file and an update of 100,000 keys each are done at
// once (a pass per key took hours).
TEST_F(RuntimeProperties, ManyKeysUpdateInOnePass) {
    constexpr int kKeys = 100000;
    // Repeats the expected padding on its own: "OLD7" has 4 characters and gets 16 spaces, while a
    // key of 20 or more would get one.
    const auto line = [](const std::string& key, const char* value) {
        return key + std::string(key.size() < 20 ? 20 - key.size() : 1, ' ') + "= " + value + "\n";
    };
    std::string text = "# c\n";
    std::string want = "# c\n";
    PropertyMap updates;
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = "OLD" + std::to_string(i);
        text += key + "=a\n";
        want += line(key, "b");
        updates[key] = "b";
        updates["NEW" + std::to_string(i)] = "c";
    }
    // Walks the map instead of counting up, because the order is that of text: NEW10 comes before
    // NEW2.
    for (const auto& [key, value] : updates) {
        if (key.rfind("NEW", 0) == 0) want += line(key, "c");  // appended in ascending order
    }
    EXPECT_EQ(applyPropertyUpdates(text, updates), want);
}

TEST_F(RuntimeProperties, UpdateWithoutWorkFolderFails) {
    try {
        // An update never creates the working folder; only first start does that among the calls
        // tested here.
        updateRuntimeProperties({{"A", "1"}});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write runtime properties: work/.runtime.properties");
    }
    EXPECT_FALSE(fs::exists(kWorkDir));
}

TEST_F(RuntimeProperties, ConcurrentWritersLoseNoKey) {
    ASSERT_TRUE(firstStartup());
    // An update rewrites the file from what it read. Without a lock around reading and writing
    // together, one thread would put back a copy that lacks the key another has just added. All 8
    // × 20 = 160 keys must be there at the end.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < 20; ++k)
                updateRuntimeProperties({{"K" + std::to_string(t) + "_" + std::to_string(k), std::to_string(k)}});
        });
    }
    for (auto& th : threads) th.join();
    const PropertyMap props = parseProperties(file());
    for (int t = 0; t < 8; ++t)
        for (int k = 0; k < 20; ++k)
            EXPECT_EQ(propertyOrEmpty(props, "K" + std::to_string(t) + "_" + std::to_string(k)), std::to_string(k));
    // The keys from first start and the 0600 mode must survive the rewrites as well.
    EXPECT_FALSE(propertyOrEmpty(props, "APP_ID").empty());
    EXPECT_EQ(modeOf(kRuntimePropertiesPath), 0600u);
}

TEST_F(RuntimeProperties, ResetKeepsTheAppId) {
    ASSERT_TRUE(firstStartup());
    const std::string appId = settingsSnapshot().APP_ID;
    updateRuntimeProperties({{"OSTREL_ID", "box"}, {"OSTREL_TOKEN", "t"}, {"RTS_HOST", "tunnel"}, {"OSTREL_EXPORT", "true"}});
    // Brings the stored values into the settings first; otherwise the empty values checked after
    // the reset would prove nothing.
    loadRuntimeProperties();
    ASSERT_TRUE(resetRuntimeProperties());
    // The id can go into the pattern as it is, since it consists of hex digits and hyphens. The
    // reset file ends with OSTREL_EXPORT and has no version keys, which is why APP_VERSION is
    // empty below.
    const std::string pattern = "# Ostrel runtime state file\n# Auto-generated on first startup \xE2\x80\x94 edit with caution\n\n"
                                "APP_ID           = " + appId + "\nCREATED_AT       = " + kTime + "\nOSTREL_EXPORT  = false\n";
    EXPECT_TRUE(std::regex_match(file(), std::regex(pattern))) << file();
    ServerSettings s = settingsSnapshot();
    EXPECT_EQ(s.APP_ID, appId);
    EXPECT_EQ(s.OSTREL_ID, "");
    EXPECT_EQ(s.OSTREL_TOKEN, "");
    EXPECT_FALSE(s.OSTREL_EXPORT);
    // The new file has no RTS_HOST, and a missing host keeps the earlier value in the settings.
    EXPECT_EQ(s.RTS_HOST, "tunnel");
    EXPECT_EQ(s.APP_VERSION, "");
    EXPECT_EQ(modeOf(kRuntimePropertiesPath), 0600u);
}

TEST_F(RuntimeProperties, ResetTakesTheIdFromTheFileOrDoesNothing) {
    // With no id in the settings and no file, there is nothing to do. That counts as success and
    // must not create a file.
    EXPECT_TRUE(resetRuntimeProperties());
    EXPECT_FALSE(fs::exists(kRuntimePropertiesPath));
    EXPECT_NE(log_.text().find("[reset] APP_ID missing -> nothing to reset"), std::string::npos);

    fs::create_directory(kWorkDir);
    // The settings are still empty because nothing has been loaded, so the id has to be taken from
    // the file.
    writeProps("APP_ID = from-file\nOSTREL_ID = box\n");
    EXPECT_TRUE(resetRuntimeProperties());
    EXPECT_NE(file().find("APP_ID           = from-file\n"), std::string::npos);
    EXPECT_EQ(file().find("OSTREL_ID"), std::string::npos);
}

TEST_F(RuntimeProperties, ExportFlagIsStoredThenSetLive) {
    ASSERT_TRUE(firstStartup());
    ASSERT_TRUE(setExportFlag(true));
    EXPECT_TRUE(exportEnabled());
    // The update replaced the line of the initial layout, so the flag appears once, now padded to
    // 20 columns.
    EXPECT_NE(file().find("OSTREL_EXPORT       = true\n"), std::string::npos) << file();
    EXPECT_EQ(file().find("OSTREL_EXPORT  = false"), std::string::npos);

    // With the folder gone, storing fails. The live flag changes only after the file has been
    // written, so it stays on and agrees with the last stored value.
    fs::remove_all(kWorkDir);
    EXPECT_FALSE(setExportFlag(false));
    EXPECT_TRUE(exportEnabled()) << "the live flag stays when the file cannot be written";
    EXPECT_NE(log_.text().find("[props] OSTREL_EXPORT 저장 실패: Cannot write runtime properties"), std::string::npos);
}

TEST(AppId, IsARandomVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = newAppId();
        ASSERT_TRUE(std::regex_match(id, std::regex(kUuid))) << id;
        // The set drops duplicates, so 2000 entries at the end mean that no id came up twice.
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace ostrel
