// Application initialisation through the real binary: working folders, registries, the
// start events, instance registration and the start-up failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/LoopbackListener.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Tests wait for this line before they read the log or the registries once, so that the start-up
// work they check has been done.
const char* kRunning = "[main] running... (Ctrl+C to stop)";

// A process passes on only the low eight bits of its exit code: 1302 arrives as 22 and 1104 as 80.
// The full number is therefore checked in the error text as well.
int exitStatus(int code) { return code & 0xFF; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A closing newline adds no empty element: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The event file's lines once it holds at least `count` of them.
std::vector<std::string> eventLines(const fs::path& file, size_t count) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> got;
    // Gives up after ten seconds and returns whatever is there, so callers must check the size
    // before indexing.
    while (std::chrono::steady_clock::now() - t0 < 10s) {
        got = lines(readFile(file));
        if (got.size() >= count) break;
        std::this_thread::sleep_for(20ms);
    }
    return got;
}

ServerProcess::Options developer(std::string extraConf = "") {
    ServerProcess::Options o;
    o.args = {"--developer"};
    o.extraConf = std::move(extraConf);
    return o;
}

TEST(InitStart, FreshFolderGetsItsFoldersEmptyRegistriesAndStartEvents) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    for (const char* folder : {"nuvik", "models", "logs"}) EXPECT_TRUE(fs::is_directory(server.dir() / folder)) << folder;
    // Pins the exact text of an empty registry: two-space indent and no newline at the end.
    EXPECT_EQ(readFile(server.dir() / "models/models.json"), "{\n  \"models\": []\n}");
    EXPECT_EQ(readFile(server.dir() / "nuvik/nuvik.json"), "{\n  \"nuvikList\": []\n}");

    const std::vector<std::string> events = eventLines(server.dir() / "logs/events.jsonl", 2);
    // An ASSERT, because the two entries are indexed below. Their positions also pin the order:
    // the server start is recorded before the media engine.
    ASSERT_GE(events.size(), 2u) << readFile(server.dir() / "logs/events.jsonl");
    const Json started = Json::parse(events[0]);
    EXPECT_EQ(started["text"], "Server started");
    EXPECT_EQ(started["level"], "info");
    EXPECT_EQ(started["category"], "system");
    EXPECT_EQ(started["actor"], "server");
    EXPECT_EQ(started["detail"], "bind=127.0.0.1:" + std::to_string(server.port()));
    const Json media = Json::parse(events[1]);
    // A missing media engine is recorded at error level but does not stop the start-up; the server
    // still ends with 0.
    EXPECT_EQ(media["text"], "Media engine not loaded");
    EXPECT_EQ(media["level"], "error");
    // The reason depends on the machine, so it just has to be present.
    EXPECT_NE(media["detail"].get<std::string>(), "");
    EXPECT_TRUE(server.waitForLog("[initApp] media engine (sd.cpp) NOT loaded"));
    EXPECT_EQ(server.stop(), 0);
}

TEST(InitStart, ConfiguredFoldersAreCreatedWithTheirParents) {
    // All three folders sit under "data", which does not exist yet, so the parent has to be
    // created too.
    ServerProcess server(developer("DIR_NUVIK=data/n\nDIR_MODELS=data/m\nDIR_LOGS=data/l\n"));
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    EXPECT_EQ(readFile(server.dir() / "data/m/models.json"), "{\n  \"models\": []\n}");
    EXPECT_EQ(readFile(server.dir() / "data/n/nuvik.json"), "{\n  \"nuvikList\": []\n}");
    EXPECT_GE(eventLines(server.dir() / "data/l/events.jsonl", 2).size(), 2u);
    EXPECT_TRUE(server.waitForLog("[initApp] 디렉토리 생성: data/n"));
    // The default folder must not appear beside the configured one.
    EXPECT_FALSE(fs::exists(server.dir() / "nuvik"));
}

TEST(InitStart, BusyPortEndsWith1302) {
    const LoopbackListener holder;

    TempDir dir;
    writeFile(dir / "conf/serv.conf", "SERV_IP=127.0.0.1\nSERV_PORT=" + std::to_string(holder.port()) + "\n");
    RunResult r = runServer(dir.path(), {});
    EXPECT_EQ(r.exitCode, exitStatus(1302));
    EXPECT_NE(r.err.find("Application startup error: (ret=1302) TcpServer::start failed: bind() failed: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("서버 포트를 열 수 없습니다."), std::string::npos) << r.err;
    // The port is taken before anything else: no working folder or runtime properties were made.
    for (const char* made : {"nuvik", "models", "work"}) EXPECT_FALSE(fs::exists(dir / made)) << made;
    // Without a log of an earlier run, the failed start writes one.
    EXPECT_NE(readFile(dir / "logs/ostrel.log").find("서버 포트를 열 수 없습니다."), std::string::npos);
}

// The running server writes one more line (a level-4 line on request); true once it is there.
bool serverWritesALine(ServerProcess& server) {
    const std::string line = "[mgmt] .runtime.properties 수정: 1 항목";
    const size_t before = countOf(server.log(), line);
    const HttpReply reply = httpRequest(server.port(), "PATCH", "/mgmt-api/runtime_properties", R"({"NOTE":"x"})");
    return reply.status == 200 && server.waitForLogCount(line, before + 1);
}

// A second start on the folder of a running server does not get the port: the running
// server's log stays whole, before and after its next lines, and the failure is on standard
// error only.
TEST(InitStart, SecondStartOnTheSameFolderLeavesTheRunningServersLogWhole) {
    ServerProcess first(developer());
    ASSERT_TRUE(first.start()) << first.stderrText() << first.log();
    ASSERT_TRUE(first.waitForLog(kRunning)) << first.log();
    const std::string before = first.log();

    RunResult second = runServer(first.dir(), {"--developer"});
    EXPECT_EQ(second.exitCode, exitStatus(1302));
    EXPECT_NE(second.err.find("Application startup error: (ret=1302) TcpServer::start failed: bind() failed: "),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("서버 포트를 열 수 없습니다."), std::string::npos) << second.err;

    ASSERT_TRUE(serverWritesALine(first));
    const std::string after = first.log();
    EXPECT_EQ(after.rfind(before, 0), 0u) << "the earlier lines are gone";
    EXPECT_EQ(after.find('\0'), std::string::npos) << "a run of NUL bytes";
    EXPECT_EQ(countOf(after, kRunning), 1u);
    EXPECT_EQ(after.find("시작 오류"), std::string::npos) << "the second start's failure is not in the log";
    EXPECT_TRUE(first.running());
}

// A start that gets the port begins a new log that holds its start-up lines; a server whose
// log another process cut goes on at the new end of the file, without a run of NUL bytes.
TEST(InitStart, FreshStartBeginsTheLogAndACutLogGetsNoNulRun) {
    ServerProcess server(developer());
    writeFile(server.dir() / "logs/ostrel.log", "a line of an earlier run\n");
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    ASSERT_TRUE(server.waitForLog(kRunning)) << server.log();
    const std::string started = server.log();
    EXPECT_EQ(started.find("a line of an earlier run"), std::string::npos);
    // The lines written before the port was taken are there, in their order.
    const size_t summary = started.find("Local Bind : 127.0.0.1:" + std::to_string(server.port()));
    ASSERT_NE(summary, std::string::npos) << started;
    EXPECT_GT(started.find("[initApp] HTTP 서버 시작 완료"), summary);

    fs::resize_file(server.dir() / "logs/ostrel.log", 0);
    ASSERT_TRUE(serverWritesALine(server));
    const std::string cut = server.log();
    EXPECT_EQ(cut.find('\0'), std::string::npos) << "a run of NUL bytes";
    EXPECT_NE(cut.find("[mgmt] .runtime.properties 수정: 1 항목"), std::string::npos) << cut;
}

// Every entry below `root` but the standard streams the harness captures there: its mode, inode
// and size and, for a file, its bytes (for a symbolic link, its target).
std::map<std::string, std::string> folderSnapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        if (name == ".stdout" || name == ".stderr") continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            entries[name] = "<gone>";
            continue;
        }
        std::ostringstream entry;
        entry << std::oct << info.st_mode << std::dec << " inode " << info.st_ino << " size " << info.st_size;
        if (S_ISREG(info.st_mode)) entry << '\n' << readFile(it->path());
        if (S_ISLNK(info.st_mode)) entry << " -> " << fs::read_symlink(it->path()).string();
        entries[name] = entry.str();
    }
    return entries;
}

// The names whose entries differ between two snapshots (also those in only one of them).
std::vector<std::string> changedEntries(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, entry] : before) {
        auto now = after.find(name);
        if (now == after.end() || now->second != entry) changed.push_back(name);
    }
    for (const auto& [name, entry] : after) {
        if (!before.count(name)) changed.push_back(name);
    }
    return changed;
}

// A second start on the folder of a running server does not get the port, and it touches none
// of the running server's files: not the temporaries of its writes in flight, not the records of
// its live downloads, not its runtime properties (here those of an older version).
TEST(InitStart, SecondStartOnTheSameFolderLeavesEveryFileAsItWas) {
    ServerProcess::Options verbose;
    verbose.args = {"--verbose"};
    ServerProcess first(verbose);
    ASSERT_TRUE(first.start()) << first.stderrText() << first.log();
    ASSERT_TRUE(first.waitForLog(kRunning)) << first.log();
    const fs::path dir = first.dir();
    writeFile(dir / "models/models.json.tmp-0123456789abcdef", "a registry write in flight");
    writeFile(dir / "work/.runtime.properties.tmp-fedcba9876543210", "a properties write in flight");
    writeFile(dir / "models/models.json",
              R"({"models":[{"modelId":"m1","name":"One","filename":"p.gguf","downloading":true,"downloadedAt":null}]})");
    writeFile(dir / "models/m1/p.gguf", std::string(100, 'p'));
    std::string properties = readFile(dir / "work/.runtime.properties");
    const size_t version = properties.find("1.0.11");
    ASSERT_NE(version, std::string::npos) << properties;
    writeFile(dir / "work/.runtime.properties", properties.replace(version, 6, "1.0.10"));
    const auto before = folderSnapshot(dir);

    RunResult second = runServer(dir, {"--verbose"});
    EXPECT_EQ(second.exitCode, exitStatus(1302));
    EXPECT_NE(second.err.find("Application startup error: (ret=1302) TcpServer::start failed: bind() failed: "),
              std::string::npos)
        << second.err;
    EXPECT_EQ(changedEntries(before, folderSnapshot(dir)), std::vector<std::string>{});
    EXPECT_TRUE(first.running());
}

TEST(InitStart, UncreatableLogFolderEndsWith1104) {
    TempDir dir;
    // No folder can be created beneath a regular file whatever the user's rights, so the failure
    // is certain even for root.
    writeFile(dir / "blocker", "a file where a folder is wanted");
    // A free port rules out the bind failure, so the exit code can come only from the folder.
    writeFile(dir / "conf/serv.conf", "SERV_IP=127.0.0.1\nSERV_PORT=" + std::to_string(freeLoopbackPort()) +
                                          "\nDIR_LOGS=blocker/logs\n");
    RunResult r = runServer(dir.path(), {});
    EXPECT_EQ(r.exitCode, exitStatus(1104));
    EXPECT_NE(r.err.find("Application startup error: (ret=1104) DIR_LOGS directory creation failed: blocker/logs ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("필수 디렉토리를 생성할 수 없습니다."), std::string::npos) << r.err;
    // The folders before it in the order were made; nothing after it happened.
    EXPECT_TRUE(fs::is_directory(dir / "nuvik"));
    EXPECT_TRUE(fs::is_directory(dir / "models"));
    EXPECT_FALSE(fs::exists(dir / "models/models.json"));
}

TEST(InitStart, ListedInstancesRegisterAndBadEntriesAreSkipped) {
    ServerProcess server(developer());
    const fs::path nuvik = server.dir() / "nuvik";
    writeFile(server.dir() / "models/models.json",
              R"({"models":[{"modelId":"m1","name":"Model one","filename":"m.gguf","downloadedAt":"2024-01-01T00:00:00Z"}]})");
    writeFile(server.dir() / "models/m1/m.gguf", "gguf");
    writeFile(server.dir() / "models/m1/properties.json", R"({"assembler":"qwen3","familyType":"LLM"})");
    // Two good ids surround the bad entries. "last" stands at the end, so its registration proves
    // that no earlier entry stops the loop.
    const std::string registry = R"({"nuvikList":[
        {"nuvikId":"first","createdAt":"t"},
        {"nuvikId":5},
        7,
        {"createdAt":"no id"},
        {"nuvikId":"badtype"},
        {"nuvikId":"noprops"},
        {"nuvikId":"../escape"},
        {"nuvikId":"first"},
        {"nuvikId":"last"}
    ]})";
    writeFile(nuvik / "nuvik.json", registry);
    writeFile(nuvik / "first/properties.json", R"({"name":"First","modelId":"m1","type":"local"})");
    // n_ctx is given as text where a number is wanted, which makes this instance fail on its
    // settings and not on a missing file.
    writeFile(nuvik / "badtype/properties.json", R"({"name":"Bad","n_ctx":"4096"})");
    // Two tolerated oddities in one file: a comment inside the JSON, and a model id that is not in
    // the registry. The instance is still registered.
    writeFile(nuvik / "last/properties.json", R"(// comments are allowed
        {"name":"Last","modelId":"unknown"})");

    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    ASSERT_TRUE(server.waitForLog(kRunning));
    const std::string log = server.log();
    // The count is the raw length of the array, nine, with the bad entries and the repeated id
    // included.
    EXPECT_NE(log.find("[initApp] 등록된 Nuvik 수: 9"), std::string::npos) << log;
    // Both values come from the model's properties.json, reached through the instance's modelId;
    // the instance file itself names neither.
    EXPECT_NE(log.find("[initApp] [first] familyType: LLM, assembler: qwen3"), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] Nuvik 등록: first (성공)"), std::string::npos) << log;
    // The repeated id is reported as already present, and the first registration stays.
    EXPECT_NE(log.find("[initApp] Nuvik 등록: first (이미 존재)"), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] Nuvik 등록: last (성공)"), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] nuvikId 없는 항목 skip"), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] Fail to setup nuvik:badtype"), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] Fail to setup nuvik:noprops"), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] Fail to setup nuvik:../escape"), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] Error loading " + std::string("nuvik/nuvik.json")), std::string::npos) << log;
    // Registered instances have their files folders; the others none.
    EXPECT_TRUE(fs::is_directory(nuvik / "first/files"));
    EXPECT_TRUE(fs::is_directory(nuvik / "last/files"));
    EXPECT_FALSE(fs::exists(nuvik / "badtype/files"));
    // Not even the instance folder is created here. The badtype folder exists solely because the
    // test wrote a properties file into it.
    EXPECT_FALSE(fs::exists(nuvik / "noprops"));
    EXPECT_FALSE(fs::exists(server.dir() / "escape"));
    // Bad entries are skipped in memory and stay in the file, so what a user wrote there is not
    // lost.
    EXPECT_EQ(readFile(nuvik / "nuvik.json"), registry);
}

TEST(InitStart, UnreadableRegistriesAreLeftByteForByte) {
    ServerProcess server(developer());
    // Cut off in the middle of an entry marked as downloading, the very kind the recovery step
    // would change if it could parse the file.
    const std::string models = "{\"models\": [ {\"modelId\": \"m1\", \"downloading\": true ";
    const std::string instances = "{\"nuvikList\": oops}";
    writeFile(server.dir() / "models/models.json", models);
    writeFile(server.dir() / "nuvik/nuvik.json", instances);
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    ASSERT_TRUE(server.waitForLog(kRunning));
    EXPECT_EQ(readFile(server.dir() / "models/models.json"), models);
    EXPECT_EQ(readFile(server.dir() / "nuvik/nuvik.json"), instances);
    const std::string log = server.log();
    EXPECT_NE(log.find("[initApp] Error loading models/models.json ("), std::string::npos) << log;
    // models.json is read by two separate start-up steps. Each has to report the failure and go on
    // without writing an empty registry over the file.
    EXPECT_NE(log.find("[mgmt] recoverInterruptedDownloads: models.json 처리 실패: "), std::string::npos) << log;
    EXPECT_NE(log.find("[initApp] Error loading nuvik/nuvik.json ("), std::string::npos) << log;
    EXPECT_EQ(server.stop(), 0);
    // Compared again after the stop, because the shutdown must not rewrite the file either.
    EXPECT_EQ(readFile(server.dir() / "models/models.json"), models);
}

TEST(InitStart, InterruptedDownloadIsClearedInTheRegistry) {
    ServerProcess server(developer());
    writeFile(server.dir() / "models/models.json",
              R"({"models":[{"modelId":"m1","name":"One","filename":"p.gguf","downloading":true,"downloadedAt":null,"custom":"kept"}]})");
    // 321 is an arbitrary size that is easy to recognise: the partial file must be neither deleted
    // nor cut short.
    writeFile(server.dir() / "models/m1/p.gguf", std::string(321, 'p'));
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    ASSERT_TRUE(server.waitForLog(kRunning));
    const Json registry = Json::parse(readFile(server.dir() / "models/models.json"));
    EXPECT_EQ(registry["models"][0]["downloading"], false);
    // Clearing the flag does not make the download count as complete, so the date stays null.
    EXPECT_EQ(registry["models"][0]["downloadedAt"], nullptr);
    EXPECT_EQ(registry["models"][0]["custom"], "kept");
    EXPECT_EQ(readFile(server.dir() / "models/m1/p.gguf").size(), 321u);
    EXPECT_NE(server.log().find("[mgmt] 중단된 다운로드 복구: modelId=m1 name=One"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
