// The start-up sequence as an operator reads it in logs/ostrel.log: every line from the first
// one to "[main] running... (Ctrl+C to stop)", each in its level's colour, in order, for a first
// start and a restart, at the developer threshold and at the verbose one.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

const char* kRunning = "[main] running... (Ctrl+C to stop)";
const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
const char* kNumber = "[0-9]+";

std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The text with its escape characters shown as "\33", for failure messages.
std::string visible(std::string text) {
    for (size_t at = text.find('\33'); at != std::string::npos; at = text.find('\33', at + 3)) text.replace(at, 1, "\\33");
    return text;
}

// The colour escape that the logger writes before a line of the level.
std::string colourOf(int level) {
    static const std::map<int, std::string> colours = {
        {1, "\33[1;31m"}, {2, "\33[1;33m"}, {3, "\33[1;32m"}, {4, "\33[0;37m"}, {6, "\33[1;35m"}, {9, "\33[0;36m"}};
    return colours.at(level);
}

enum class Start { Any, First, Again };

struct Line {
    int level;
    Start start;          // the starts that write the line
    std::string pattern;  // the text as a regular expression
};

// The lines of a start in the given folder and state, in the order they are written.
std::vector<Line> startupLines(int port, const std::string& programFolder) {
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    const std::string rule = literal("[initApp] " + std::string(100, '-'));
    const std::string noLibrary = literal("media engine library not found: " + programFolder + "/libstable-diffusion.so");
    const std::string loaded = literal("[props] loaded: APP_ID=") + kUuid + literal(" OSTREL_ID= EXPORT=false RTS_HOST=");
    return {
        {4, Start::First, literal("[firstStartup] .runtime.properties not found -> running firstStartup")},
        {4, Start::First, literal("[props] .runtime.properties created: APP_ID=") + kUuid},
        {4, Start::Any, loaded},
        {4, Start::First, loaded},
        {4, Start::First, literal("[props] APP_VERSION updated: 1.0.11")},
        {4, Start::First, literal("[firstStartup] completed: APP_ID=") + kUuid},
        {3, Start::Any, literal("Local Bind : " + bind)},
        {3, Start::Any, literal("Remote Host: :10815")},
        {3, Start::Any, literal("ostrel_id: ")},
        {3, Start::Any, literal("export      : false")},
        {3, Start::Any, literal("dir.nuvik : nuvik (relative)")},
        {3, Start::Any, literal("dir.models : models (relative)")},
        {3, Start::Any, literal("dir.logs   : logs (relative)")},
        {3, Start::Any, ""},
        {3, Start::Any, literal("[spec] CPU cores : ") + kNumber},
        {3, Start::Any, literal("[spec] GPU      : none")},
        {9, Start::Any, literal("[main] APP 64-bit build")},
        {9, Start::Any, literal("[main] CUDA device count: 0")},
        {6, Start::First, literal("[initApp] 디렉토리 생성: nuvik")},
        {9, Start::Again, literal("[initApp] 디렉토리 확인: nuvik")},
        {6, Start::First, literal("[initApp] 디렉토리 생성: models")},
        {9, Start::Again, literal("[initApp] 디렉토리 확인: models")},
        {9, Start::Any, literal("[initApp] 디렉토리 확인: logs")},  // the log file's folder exists by now
        {9, Start::Any, literal("[initApp] 모델 레지스트리 로드: models/models.json")},
        {4, Start::First, literal("[initApp] models.json 없음 → 빈 파일 생성: models/models.json")},
        {9, Start::Any, literal("[initApp] 등록된 모델 수: 0")},
        {9, Start::Any,
         literal("[initApp] modelId                                name                     format   status     filename")},
        {9, Start::Any, rule},
        {9, Start::Any, literal("[initApp] EventManager 초기화: logs/events.jsonl")},
        {9, Start::Any, literal("[initApp] NuvikManager 초기화...")},
        {9, Start::Any, literal("[initApp] Nuvik 레지스트리 로드: nuvik/nuvik.json")},
        {4, Start::First, literal("[initApp] nuvik.json 없음 → 빈 파일 생성: nuvik/nuvik.json")},
        {9, Start::Any, literal("[initApp] 등록된 Nuvik 수: 0")},
        {9, Start::Any, literal("[initApp] nuvikId        type       modelId                                name")},
        {9, Start::Any, rule},
        {6, Start::Any, literal("[initApp] 추론 서버 생성 " + bind)},
        {4, Start::Any, literal("[tcpserv] connection cap: ") + kNumber},
        {6, Start::Any, literal("[initApp] HTTP 서버 시작 완료 " + bind)},
        {2, Start::Any, literal("[SdLibrary] ") + noLibrary},
        {1, Start::Any, literal("[initApp] media engine (sd.cpp) NOT loaded — image generation is unavailable: ") + noLibrary},
        {3, Start::Any, literal("[RTC] OSTREL_EXPORT=false — RTC 클라이언트 미기동")},
        {3, Start::Any, literal("[init] startup done in ") + kNumber + literal(" ms")},
        {3, Start::Any, literal(kRunning)},
    };
}

// The log's lines up to the running line (all of them when it is missing).
std::vector<std::string> linesUntilRunning(const std::string& log) {
    const std::string last = colourOf(3) + kRunning + "\33[0m";
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (line == last) break;
    }
    return lines;
}

// Starts the server until it runs, stops it, and compares its log with the lines of `start`
// at `threshold`.
void checkStart(ServerProcess& server, Start start, int threshold) {
    ASSERT_TRUE(server.startUntilLog(kRunning)) << server.stderrText() << server.log();
    ASSERT_EQ(server.stop(), 0);
    std::vector<Line> want;
    for (const Line& line : startupLines(server.port(), fs::canonical(serverBinary()).parent_path().string())) {
        if (line.level <= threshold && (line.start == Start::Any || line.start == start)) want.push_back(line);
    }
    const std::vector<std::string> got = linesUntilRunning(server.log());
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        const std::string pattern = literal(colourOf(want[i].level)) + want[i].pattern + literal("\33[0m");
        ASSERT_TRUE(std::regex_match(got[i], std::regex(pattern)))
            << "line " << i + 1 << ": " << visible(got[i]) << "\nwanted at level " << want[i].level << ": " << want[i].pattern;
    }
    EXPECT_EQ(got.size(), want.size()) << visible(server.log());
}

ServerProcess::Options withArgs(std::vector<std::string> args) {
    ServerProcess::Options options;
    options.args = std::move(args);
    return options;
}

TEST(StartupLog, TheLinesOfAStartTheirLevelsAndOrder) {
    ServerProcess developer(withArgs({"--developer"}));
    {
        SCOPED_TRACE("first start, developer");
        checkStart(developer, Start::First, 9);
    }
    {
        SCOPED_TRACE("restart, developer");
        checkStart(developer, Start::Again, 9);
    }
    // Developer mode kept, the threshold of --verbose.
    ServerProcess verbose(withArgs({"--developer", "--verbose"}));
    SCOPED_TRACE("first start, verbose");
    checkStart(verbose, Start::First, 4);
}

}  // namespace
}  // namespace ostrel::test
