// A running server before it listens: first start, restarts, runtime properties and the
// start-up summary, through the real binary in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/LoopbackListener.h"
#include "support/TestEnv.h"
#include "support/WaitUntil.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;

// Runs the real server as a separate process and judges it by what it leaves behind: the
// properties file, the log, standard output and error, and the exit code. The usual path is to
// write files under server.dir(), call startUntilLog(kRunning), call stop(), and then read the
// results, so that lines written during shutdown are in the log too. Files must be in place before
// the start, because the tests are about what start-up makes of them. Every test builds its own
// ServerProcess, so no state passes from one test to another.
const char* kRunning = "[main] running... (Ctrl+C to stop)";
// Checks the shape alone, in whole seconds with a closing Z: 2020-01-01T00:00:00Z matches, but so
// would a month of 99.
const char* kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";
// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The mask keeps the permission bits and drops the file type: a regular file with st_mode 0100600
// gives 0600. A path that cannot be examined gives 0, which fails a comparison with 0600 or 0700
// instead of passing unnoticed.
unsigned modeOf(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A whole line of level 3 as the log holds it. The colour reset and line end are part of the text,
// so a search for "ostrel_id: box-9" does not accept "ostrel_id: box-90".
std::string summary(const std::string& text) { return "\33[1;32m" + text + "\33[0m\n"; }

// The running line is of level 3, which the default threshold drops, so a test that waits for
// kRunning needs this flag or --developer.
ServerProcess::Options verbose(std::string extraConf = "") {
    ServerProcess::Options o;
    o.args = {"--verbose"};
    o.extraConf = std::move(extraConf);
    return o;
}

// Reads the file anew at each call; a test that compares two starts has to keep the first result
// in a string.
std::string props(const ServerProcess& s) { return readFile(s.dir() / "work/.runtime.properties"); }

TEST(Startup, FirstStartCreatesThePropertiesFileAndStopsOnSigterm) {
    ServerProcess server(verbose());
    ASSERT_TRUE(server.startUntilLog(kRunning)) << server.stderrText() << server.log();
    // This is a regular expression, hence the escaped dots in the version. It is matched against
    // the whole file, so an additional key or a changed order fails. The blank after \x94 ends the
    // hex escape; without it the "e" of "edit" would be read as another hex digit.
    const std::string pattern = std::string("# Ostrel runtime state file\n") +
                                "# Auto-generated on first startup \xE2\x80\x94 edit with caution\n\n" +
                                "APP_ID           = " + kUuid + "\nCREATED_AT       = " + kTime +
                                "\nOSTREL_EXPORT  = false\nAPP_UPDATED_AT      = " + kTime +
                                "\nAPP_VERSION         = 1\\.0\\.11\n";
    EXPECT_TRUE(std::regex_match(props(server), std::regex(pattern))) << props(server);
    // The file can hold keys and tokens, so the folder and the file are both closed to group and
    // others.
    EXPECT_EQ(modeOf(server.dir() / "work"), 0700u);
    EXPECT_EQ(modeOf(server.dir() / "work/.runtime.properties"), 0600u);
    // Exit code 0 shows that the server handled the signal and ended by itself. The log is read
    // after this, because the shutdown line does not exist earlier.
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_NE(log.find("\33[1;32m[main] running... (Ctrl+C to stop)\33[0m\n"), std::string::npos);
    EXPECT_NE(log.find("[main] signal 15: shutting down"), std::string::npos) << "the log is flushed at the end";
    EXPECT_NE(log.find("[props] APP_VERSION updated: 1.0.11"), std::string::npos);
    EXPECT_EQ(server.stderrText(), "");
    for (const auto& e : fs::directory_iterator(server.dir() / "work"))
        EXPECT_EQ(e.path().filename(), ".runtime.properties") << "no temporary file is left";
}

TEST(Startup, BannerOnStandardOutput) {
    ServerProcess server(verbose());
    ASSERT_TRUE(server.startUntilLog(kRunning));
    server.stop();
    const std::string out = server.stdoutText();
    const std::string head = std::string(56, ' ') + "\n" + std::string(60, ' ') + "\n";
    // rfind with position 0 can match at the very start and nowhere else, so this means "starts
    // with".
    EXPECT_EQ(out.rfind(head, 0), 0u);
    const std::string tail = std::string(81, ' ') + "\nOstrel 1.0.11\nLocal execution layer for Quendra\n\n";
    // Has to be fatal: on a shorter output the unsigned subtraction below would wrap around.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    const std::string letters = out.substr(head.size(), out.size() - head.size() - tail.size());
    // Each row of letters ends with its own line end. The blank row of 81 columns belongs to the
    // tail and is not counted.
    EXPECT_EQ(std::count(letters.begin(), letters.end(), '\n'), 5) << "five rows of block letters";
    EXPECT_NE(letters.find("\xE2\x96\x88"), std::string::npos);
    // The search works on bytes, so the set holds the three UTF-8 bytes of the full block next to
    // the blank and the line end.
    EXPECT_EQ(letters.find_first_not_of(" \n\xE2\x96\x88"), std::string::npos) << "only full blocks and blanks";
}

TEST(Startup, RestartLeavesThePropertiesFileUnchanged) {
    ServerProcess server(verbose());
    ASSERT_TRUE(server.startUntilLog(kRunning));
    ASSERT_EQ(server.stop(), 0);
    const std::string first = props(server);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(server.startUntilLog(kRunning)) << server.log();
    ASSERT_EQ(server.stop(), 0);
    EXPECT_EQ(props(server), first);
    // A first start writes both of these texts, so the checks rely on log() giving the lines of
    // the second run alone.
    EXPECT_EQ(server.log().find("APP_VERSION updated"), std::string::npos);
    EXPECT_EQ(server.log().find("[firstStartup]"), std::string::npos);
}

// What kill -9 leaves during an atomic write ("<file>.tmp-" and 16 lower-case hex digits, a
// copy of the file: the runtime properties hold the API key and token) is removed at start-up
// in every folder the server writes such files into; nothing else is touched.
TEST(Startup, LeftoversOfInterruptedWritesAreRemoved) {
    ServerProcess server(verbose());
    const fs::path d = server.dir();
    const fs::path outside = d / "outside.txt";
    writeFile(outside, "not ours");
    // key-1 stands here and in each leftover below, so the last check of this test covers both
    // sources of a leak into the log.
    writeFile(d / "work/.runtime.properties", "APP_ID = leftovers\nAPP_VERSION = 1.0.11\nOSTREL_API_KEY = key-1\n");
    writeFile(d / "nuvik/nuvik.json", R"({"nuvikList":[{"nuvikId":"n1"}]})");
    writeFile(d / "nuvik/n1/properties.json", R"({"nuvikId":"n1","name":"n1","modelId":"m"})");
    writeFile(d / "models/m/properties.json", "{}");
    writeFile(d / "models/m/m.gguf", "weights");
    writeFile(d / "ext/w.gguf", "weights");
    // Model "e" names a storage folder outside models, so the clean-up has to follow the registry
    // to reach ext.
    writeFile(d / "models/models.json",
              Json{{"models", {{{"modelId", "m"}, {"filename", "m.gguf"}, {"storagePath", ""}},
                               {{"modelId", "e"}, {"filename", "w.gguf"}, {"storagePath", (d / "ext").string()}}}}}
                  .dump());
    // The properties file has two leftovers, so removing one per file is not enough. The folder
    // nuvik/half-made has no entry in nuvik.json and must be cleaned all the same.
    const std::vector<fs::path> removed = {
        d / "work/.runtime.properties.tmp-0123456789abcdef", d / "work/.runtime.properties.tmp-fedcba9876543210",
        d / "nuvik/nuvik.json.tmp-1111111111111111",         d / "nuvik/n1/properties.json.tmp-2222222222222222",
        d / "nuvik/half-made/properties.json.tmp-3333333333333333",
        d / "models/models.json.tmp-4444444444444444",       d / "models/m/properties.json.tmp-5555555555555555",
        d / "ext/properties.json.tmp-6666666666666666",      d / "logs/events.jsonl.tmp-7777777777777777"};
    // Near misses, each differing in one point: upper-case digits, four digits instead of sixteen,
    // a base name that the server does not write this way (notes, w.gguf, m.gguf), an ordinary
    // file, and a folder one level too deep (nuvik/n1/files).
    const std::vector<fs::path> kept = {d / "work/.runtime.properties.tmp-0123456789ABCDEF",
                                        d / "work/.runtime.properties.tmp-0123",
                                        d / "work/notes.tmp-0123456789abcdef",
                                        d / "ext/w.gguf.tmp-6666666666666666",
                                        d / "ext/notes.txt",
                                        d / "models/m/m.gguf.tmp-5555555555555555",
                                        d / "nuvik/n1/files/properties.json.tmp-2222222222222222"};
    for (const fs::path& file : removed) writeFile(file, "OSTREL_API_KEY = key-1\n");
    // Each kept file holds its own name, so the comparison after the start notices a changed file
    // as well as a deleted one.
    for (const fs::path& file : kept) writeFile(file, file.filename().string());
    // The link and the folder below carry matching names but are not regular files. Both must
    // stay, and the link's target must keep its text.
    fs::create_symlink(outside, d / "nuvik/n1/properties.json.tmp-8888888888888888");
    fs::create_directories(d / "models/m/properties.json.tmp-9999999999999999");

    // The checks follow directly, so the clean-up has to be over by the time start() returns.
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    for (const fs::path& file : removed) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_EQ(readFile(file), file.filename().string()) << file;
    EXPECT_TRUE(fs::is_symlink(d / "nuvik/n1/properties.json.tmp-8888888888888888"));
    EXPECT_EQ(readFile(outside), "not ours");
    EXPECT_TRUE(fs::is_directory(d / "models/m/properties.json.tmp-9999999999999999"));
    EXPECT_NE(props(server).find("OSTREL_API_KEY = key-1\n"), std::string::npos);
    EXPECT_EQ(readFile(d / "nuvik/nuvik.json"), R"({"nuvikList":[{"nuvikId":"n1"}]})");
    EXPECT_EQ(httpRequest(server.port(), "GET", "/mgmt-api/models").status, 200);
    // The log names the removed file by its path relative to the server's folder, and the check
    // after this one makes sure that its contents are not logged.
    EXPECT_NE(server.log().find("[initApp] 중단된 쓰기의 임시 파일 삭제: work/.runtime.properties.tmp-0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(server.log().find("key-1"), std::string::npos);
}

TEST(Startup, OlderVersionIsStampedInPlace) {
    ServerProcess server(verbose());
    writeFile(server.dir() / "work/.runtime.properties",
              "APP_ID = 01234567-89ab-4cde-8f01-23456789abcd\nAPP_VERSION = 1.0.9\nAPP_UPDATED_AT = 2020-01-01T00:00:00Z\n"
              "OSTREL_ID = box-9\n");
    ASSERT_TRUE(server.startUntilLog(kRunning));
    server.stop();
    // The two stamped keys are rewritten where they stand, in the padded form: "APP_VERSION =
    // 1.0.9" becomes "APP_VERSION         = 1.0.11". The lines before and after them keep their
    // own spacing.
    const std::string pattern = std::string("APP_ID = 01234567-89ab-4cde-8f01-23456789abcd\n") +
                                "APP_VERSION         = 1\\.0\\.11\nAPP_UPDATED_AT      = " + kTime +
                                "\nOSTREL_ID = box-9\n";
    EXPECT_TRUE(std::regex_match(props(server), std::regex(pattern))) << props(server);
    EXPECT_NE(server.log().find(summary("ostrel_id: box-9")), std::string::npos);
}

TEST(Startup, ExportFlagValuesAndTunnelStart) {
    struct Case {
        const char* value;
        const char* rtsHost;
        bool on;
        const char* logHas;
    };
    // The value is compared exactly: "true" and "1" switch the export on, "TRUE" does not. In the
    // first case the flag is on without a host, so the summary says true although the tunnel
    // client cannot start.
    const Case cases[] = {
        {"true", "", true, "[RTC] startRtcClient: rts_host 가 비어 있어 기동 불가"},
        {"1", "tunnel.example", true, "[RTC] 클라이언트 기동: tunnel.example:10815 uuid="},
        {"TRUE", "", false, "[RTC] OSTREL_EXPORT=false — RTC 클라이언트 미기동"},
        {"false", "", false, "[RTC] OSTREL_EXPORT=false — RTC 클라이언트 미기동"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The flag is read at start-up, so each value gets a new folder and a new process.
        ServerProcess server(verbose());
        writeFile(server.dir() / "work/.runtime.properties",
                  std::string("APP_ID = a\nAPP_VERSION = 1.0.11\nOSTREL_EXPORT = ") + c.value + "\nRTS_HOST = " +
                      c.rtsHost + "\n");
        ASSERT_TRUE(server.startUntilLog(kRunning));
        server.stop();
        const std::string log = server.log();
        EXPECT_NE(log.find(summary(std::string("export      : ") + (c.on ? "true" : "false"))), std::string::npos) << log;
        EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
    }
}

TEST(Startup, FileWithoutAppIdKeepsItsKeys) {
    ServerProcess server(verbose());
    const std::string original = "# note\nOSTREL_ID = box-7\nOSTREL_TOKEN = secret-token-1\n";
    writeFile(server.dir() / "work/.runtime.properties", original);
    ASSERT_TRUE(server.startUntilLog(kRunning));
    server.stop();
    const std::string text = props(server);
    // The old text must be an unchanged prefix, comment included, so new keys can only be appended
    // after it.
    EXPECT_EQ(text.rfind(original, 0), 0u) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\nAPP_ID              = ") + kUuid + "\n")));
    EXPECT_NE(server.log().find(summary("ostrel_id: box-7")), std::string::npos);
    EXPECT_EQ(server.log().find("secret-token-1"), std::string::npos);
    EXPECT_EQ(server.stdoutText().find("secret-token-1"), std::string::npos);
}

TEST(Startup, UnreadablePropertiesFileIsKeptAndStartUpGoesOn) {
    ServerProcess server(verbose());
    // A folder in the file's place cannot be read even by root, whereas a file without read
    // permission could be.
    fs::create_directories(server.dir() / "work/.runtime.properties");
    ASSERT_TRUE(server.startUntilLog(kRunning)) << server.stderrText();
    server.stop();
    EXPECT_TRUE(fs::is_directory(server.dir() / "work/.runtime.properties"));
    EXPECT_NE(server.stderrText().find(
                  "[Pellam Startup Error] Failed to read properties file. Please check permissions and try again.\n"),
              std::string::npos)
        << server.stderrText();
    EXPECT_NE(server.log().find("[main] firstStartup 실패 — 계속 진행합니다."), std::string::npos);
}

TEST(Startup, DeveloperSummaryShowsThePortFromTheConfiguration) {
    // Verbose after developer: level 4, developer mode kept. The summary comes after the bind,
    // so the run takes a free port of its own.
    ServerProcess::Options options;
    // The later flag decides the threshold: --verbose last gives 4, so lines of level 9 are
    // absent.
    options.args = {"--developer", "--verbose"};
    // Unescaped, the values are C:\logs, \\server\share and \models. A drive letter or a double
    // backslash counts as absolute, a single leading backslash as relative.
    options.extraConf = "DIR_LOGS=C:\\logs\nDIR_NUVIK=\\\\server\\share\nDIR_MODELS=\\models\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.startUntilLog(kRunning)) << server.stderrText() << server.log();
    // Read after the start, because a start that is retried on another port changes the number.
    const std::string port = std::to_string(server.port());
    server.stop();
    const std::string log = server.log();
    EXPECT_NE(log.find(summary("Local Bind : 127.0.0.1:" + port)), std::string::npos) << log;
    EXPECT_NE(log.find(summary("Remote Host: :10815")), std::string::npos);
    EXPECT_NE(log.find(summary("dir.logs   : C:\\logs (absolute)")), std::string::npos);
    EXPECT_NE(log.find(summary("dir.nuvik : \\\\server\\share (absolute)")), std::string::npos);
    EXPECT_NE(log.find(summary("dir.models : \\models (relative)")), std::string::npos);
    EXPECT_NE(log.find(summary("[spec] GPU      : none")), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[spec\] CPU cores : [1-9]\d*)")));
    EXPECT_EQ(log.find("[main] APP 64-bit build"), std::string::npos) << "level 9 needs --developer last";
}

TEST(Startup, DefaultThresholdLogsNothingBelowWarnings) {
    ServerProcess server;
    // Without --verbose no line is logged: the start-up is over once the status says so.
    ASSERT_TRUE(server.start()) << server.stderrText();
    // With exceptions off, a body that is not JSON yields a discarded value, which is no object,
    // so the poll simply goes on. The defaults do the same for a reply without these members.
    ASSERT_TRUE(waitUntil([&] {
        const Json status =
            Json::parse(httpRequest(server.port(), "GET", "/mgmt-api/systemStatus").body, nullptr, false);
        return status.is_object() && status.value("server", Json::object()).value("status", "") == "running";
    }));
    ASSERT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    // These are the colours of levels 3, 4, 6 and 9. Levels 1 and 2 may appear, for example the
    // lines about a media engine library that is not found.
    for (const char* colour : {"\33[1;32m", "\33[0;37m", "\33[1;35m", "\33[0;36m"})
        EXPECT_EQ(log.find(colour), std::string::npos) << "a line of level 3 or more: " << log;
}

}  // namespace
}  // namespace ostrel::test
