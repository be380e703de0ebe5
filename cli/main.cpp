// ostrel: controls the local ostrelsrv over its management API and installs updates.
//   ostrel <command> [--conf <path>] [arguments]
#include <exception>
#include <string>
#include <vector>

#include "cli/Reply.h"
#include "cli/ServiceCommands.h"
#include "cli/UpdateCommands.h"

namespace {

using namespace ostrel::cli;

// Lists the service commands only; dispatch also accepts the app_update words.
const char* const kUsage =
    "Usage: ostrel <command> [--conf <path>]\n"
    "  status    Show process and inference service status.\n"
    "  up        Activate this Ostrel: register with Quendra and establish\n"
    "            the RTS reverse tunnel. Prints an auth URL if not yet approved.\n"
    "  down      Deactivate: close the RTS tunnel. Process keeps running.\n"
    "  shutdown  Deactivate (like down) and then terminate the ostrelsrv process.\n"
    "  reset     Reset registration info so this Ostrel can be registered again.\n";

struct CommandLine {
    std::string confPath = "conf/serv.conf";
    std::string command;
    std::vector<std::string> positional;
};

// --conf may stand anywhere: "app_update_local a.zip --conf x.conf abc" gives that command, the
// path x.conf and the positionals a.zip and abc. If it is repeated, the last path wins.
CommandLine parseArguments(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A final --conf without a value fails this test and is taken as an ordinary word: alone
        // it becomes the command, which dispatch answers with the usage text.
        if (arg == "--conf" && i + 1 < argc) {
            line.confPath = argv[++i];
        } else if (line.command.empty()) {
            line.command = arg;
        } else {
            line.positional.push_back(arg);
        }
    }
    return line;
}

// Commands match exactly, case included. An empty or unknown one prints the usage on standard
// error and returns 1.
int dispatch(const CommandLine& line) {
    const std::string& c = line.command;
    const std::string& conf = line.confPath;
    if (c == "status") return runStatus(conf);
    if (c == "up") return runUp(conf);
    if (c == "down") return runDown(conf);
    if (c == "shutdown") return runShutdown(conf);
    if (c == "reset") return runReset(conf);
    if (c == "app_update_available") return runUpdateAvailable(conf);
    // Must stay the same name as kComponent in UpdateCommands.cpp, which app_update uses for its
    // download and install.
    if (c == "app_update_dn") return runUpdateDownload(conf, "ostrelsrv");
    if (c == "app_update") return runUpdate(conf);
    if (c == "app_update_rollback") return runUpdateRollback(conf);
    if (c == "app_update_cleanup") return runUpdateCleanup();
    if (c == "app_update_local") {
        // Both the archive and its digest are required; positionals after the second are ignored.
        if (line.positional.size() < 2) {
            err("Usage: ostrel app_update_local <zip경로> <sha256>\n");
            return 1;
        }
        return runUpdateLocal(conf, line.positional[0], line.positional[1]);
    }
    err(kUsage);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A bad SERV_PORT or an unreadable program folder ends any command the same way.
    try {
        int code = dispatch(parseArguments(argc, argv));
        flushOut();
        return code;
    } catch (const std::exception& e) {
        // printFailure flushes standard output itself, so text printed before the exception still
        // appears first.
        printFailure(e);
        return 1;
    }
}
