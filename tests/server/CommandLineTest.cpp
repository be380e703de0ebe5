// The command line and the start-up exit codes, through the real binary.
#include <gtest/gtest.h>

#include <functional>

#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

// A process exit status keeps the low 8 bits of the code (1001 is seen as 233).
int exitStatus(int code) { return code & 0xFF; }

// Compared with standard output as a whole, so a change in spacing or in the version must be made
// here as well.
const char* kUsage =
    "Ostrel (v1.0.11)\n"
    "--------------------------------------------------\n"
    "A runtime service that launches AI Nuvik instances\n"
    "Part of the Quendra platform.\n"
    "\nUsage:\n"
    "  ostrelsrv                        # Run in service mode\n"
    "  ostrelsrv --verbose              # Verbose logging\n"
    "  ostrelsrv --developer            # Developer mode\n"
    "  ostrelsrv --conf <path>          # Specify conf file\n"
    "  ostrelsrv help                   # This message\n"
    "\n";

TEST(CommandLine, HelpPrintsUsageAndEndsQuietly) {
    // The first list is spelled out with its type because the element type of the outer braces is
    // deduced from it. The other two show that help in first place wins over an unknown option and
    // over a --conf without its path, both of which are errors on their own.
    for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"help", "--bogus"}, {"help", "--conf"}}) {
        TempDir dir;
        RunResult r = runServer(dir.path(), args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(dir / "logs")) << "help opens no log";
    }
}

// One row of the start-up table: the arguments to run with, the files to put in place first, and
// the expected outcome. The name is only a label for failure messages.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    // Null when the case runs in an empty folder.
    std::function<void(const fs::path&)> prepare;
    // The full code, before the system cuts it to 8 bits. The four used here stay distinct after
    // the cut: 1001 gives 233, 1002 gives 234, 1011 gives 243 and 9999 gives 15.
    int code;
    // Fragments that must each occur somewhere in standard error; their order is not checked.
    std::vector<std::string> stderrHas;
};

void conf(const fs::path& dir, const std::string& name, const std::string& text) { writeFile(dir / name, text); }

// An invalid SERV_PORT serves as a probe in many rows: ending with 9999 shows that the
// configuration file holding it was found and read, while 1011 shows that none was accepted. It
// also makes the process end instead of staying up as a server.
TEST(CommandLine, StartUpErrorsEndWithTheirCodes) {
    // The Korean texts say, in order, that the launch arguments are invalid, that the
    // configuration file was not found and conf/serv.conf should be checked, and that the server
    // failed to start with error code 9999.
    const std::string badArgs = "[Ostrel 시작 오류] 잘못된 실행 인자입니다.\n";
    const std::string noConf = "[Ostrel 시작 오류] 설정 파일을 찾을 수 없습니다. conf/serv.conf 파일을 확인해주세요.\n";
    const std::string failed = "[Ostrel 시작 오류] 서버 시작에 실패했습니다. 오류 코드: 9999\n";
    // Arguments are handled from left to right, so in the rows that combine two mistakes the first
    // one decides the code. For ports, text that is not a number and a number outside 1 to 65535
    // give different messages, and 99999999999 must count as out of range even though it does not
    // fit in 32 bits.
    const ExitCase cases[] = {
        {"unknown option", {"--bogus"}, nullptr, 1001, {"[WARNING] Unknown argument: --bogus\n", badArgs}},
        {"unknown option with a colon", {"--verbose:yes", "--bogus:x"}, nullptr, 1001,
         {"[WARNING] Unknown argument: --bogus\n"}},
        {"two hyphens alone", {"--"}, nullptr, 1001, {"[WARNING] Unknown argument: --\n"}},
        {"options are case-sensitive", {"--Verbose"}, nullptr, 1001, {"Unknown argument: --Verbose\n"}},
        {"--conf without a path", {"--conf"}, nullptr, 1002, {"[ERROR] --conf requires a file path\n", badArgs}},
        {"--conf with a colon and no path", {"--verbose", "--conf:x"}, nullptr, 1002, {"--conf requires a file path"}},
        {"--conf of a missing file", {"--conf", "missing.conf"}, nullptr, 1011,
         {"[ERROR] conf file read failed: Unable to open file: missing.conf\n", noConf}},
        {"--conf of a folder", {"--conf", "conf"},
         [](const fs::path& d) { fs::create_directories(d / "conf"); }, 1011,
         {"[ERROR] conf file read failed: Unable to open file: conf\n"}},
        {"--conf takes the next argument even with hyphens", {"--conf", "--verbose"}, nullptr, 1011,
         {"Unable to open file: --verbose\n"}},
        {"--conf is read before a later unknown option", {"--conf", "missing.conf", "--bogus"}, nullptr, 1011,
         {"conf file read failed"}},
        {"an unknown option before --conf wins", {"--bogus", "--conf", "missing.conf"}, nullptr, 1001,
         {"Unknown argument: --bogus"}},
        {"no configuration file", {}, nullptr, 1011,
         {"[ERROR] No conf file found. Use --conf <path> or place conf/serv.conf\n", noConf}},
        {"empty serv.conf hides runtime.conf", {},
         [](const fs::path& d) {
             // The empty file ends the search. Had runtime.conf been read after it, its bad port
             // would have given 9999 instead of 1011.
             conf(d, "conf/serv.conf", "");
             conf(d, "conf/runtime.conf", "SERV_PORT=abc\n");
         },
         1011, {"No conf file found"}},
        {"runtime.conf is read without serv.conf", {},
         [](const fs::path& d) { conf(d, "conf/runtime.conf", "SERV_PORT=abc\n"); }, 9999, {failed}},
        {"an empty --conf file falls back to the search", {"--conf", "empty.conf"},
         [](const fs::path& d) {
             // An empty file named by --conf is treated differently from a missing one: the search
             // goes on to conf/serv.conf, whose bad port then ends the run.
             conf(d, "empty.conf", "");
             conf(d, "conf/serv.conf", "SERV_PORT=abc\n");
         },
         9999, {"SERV_PORT is not a number"}},
        {"a later --conf replaces an earlier one", {"--conf", "a.conf", "--conf", "b.conf"},
         [](const fs::path& d) {
             // This port is valid, so the error quoting "oops" can only come from b.conf.
             conf(d, "a.conf", "SERV_PORT=1234\n");
             conf(d, "b.conf", "SERV_PORT=oops\n");
         },
         9999, {"SERV_PORT is not a number: \"oops\""}},
        {"help as a later argument is ignored", {"run", "help"},
         [](const fs::path& d) { conf(d, "conf/serv.conf", "SERV_PORT=abc\n"); }, 9999, {failed}},
        {"SERV_PORT without a number", {}, [](const fs::path& d) { conf(d, "conf/serv.conf", "SERV_PORT=abc\n"); },
         9999, {"[ERROR] SERV_PORT is not a number: \"abc\"\n", failed}},
        {"SERV_PORT empty", {}, [](const fs::path& d) { conf(d, "conf/serv.conf", "SERV_PORT=\n"); }, 9999,
         {"SERV_PORT is not a number"}},
        {"SERV_PORT 70000", {}, [](const fs::path& d) { conf(d, "conf/serv.conf", "SERV_PORT=70000\n"); }, 9999,
         {"[ERROR] SERV_PORT out of range (1-65535): \"70000\"\n", failed}},
        {"SERV_PORT 0", {}, [](const fs::path& d) { conf(d, "conf/serv.conf", "SERV_PORT=0\n"); }, 9999,
         {"SERV_PORT out of range"}},
        {"SERV_PORT negative", {}, [](const fs::path& d) { conf(d, "conf/serv.conf", "SERV_PORT=-80\n"); }, 9999,
         {"SERV_PORT out of range"}},
        {"SERV_PORT beyond 32 bits", {},
         [](const fs::path& d) { conf(d, "conf/serv.conf", "SERV_PORT=99999999999\n"); }, 9999,
         {"SERV_PORT out of range"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps the files of one case from being found by the next.
        TempDir dir;
        if (c.prepare) c.prepare(dir.path());
        RunResult r = runServer(dir.path(), c.args);
        EXPECT_EQ(r.exitCode, exitStatus(c.code));
        for (const auto& text : c.stderrHas) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "work")) << "nothing is written before the configuration is read";
    }
}

}  // namespace
}  // namespace ostrel::test
