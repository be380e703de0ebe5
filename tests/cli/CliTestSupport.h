// An installation folder for the command-line tool's tests: the real `ostrel` beside a
// server program (the scripted stand-in or the real ostrelsrv), conf/serv.conf on a free
// port, and a way to run the tool in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace ostrel::test {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class Installation {
public:
    Installation();
    // Ends every process that still runs a program of the folder.
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const fs::path& dir() const { return dir_.path(); }
    fs::path operator/(const std::string& rel) const { return dir_.path() / rel; }
    int port() const { return port_; }

    // Writes fake-mgmt.json: {"routes": routes, ...extra}.
    void script(const nlohmann::json& routes, const nlohmann::json& extra = nlohmann::json::object());
    // Puts the stand-in at ostrelsrv, with `marker` appended so that versions can be told apart.
    void installFake(const std::string& marker);
    // Starts the folder's ostrelsrv in the folder and waits until it listens on the port. When
    // another process took the port after it was picked, the folder is put back as it was, a
    // new port is written into conf/serv.conf and the server started again, so port() may
    // change.
    bool startServer();
    // Waits for the process startServer() started to end.
    bool serverEnded(std::chrono::milliseconds timeout);
    // The requests the stand-in received, one "METHOD TARGET BODY" per line.
    std::string requests() const { return readFile(dir() / "fake-mgmt.log"); }

    // Runs the folder's ostrel with `args` in `cwd` (default: the folder).
    ToolRun run(const std::vector<std::string>& args, const fs::path& cwd = {}) const;

private:
    // Waits until the started server listens on the port (false when it ended first).
    bool awaitListener();
    // Picks a new port and puts it in place of the old one in conf/serv.conf.
    bool movePort();

    TempDir dir_;
    TempDir outputs_;
    int port_;
    pid_t server_ = -1;
};

fs::path fakeServerBinary();
// A stand-in reply whose body is exactly `raw`, any bytes.
nlohmann::json bytesReply(const std::string& raw);
// Every file (its bytes) and folder ("<dir>") below `root` by relative path, leaving out the
// relative paths in `skip` and everything below them.
std::map<std::string, std::string> treeSnapshot(const fs::path& root, const std::vector<std::string>& skip = {});
// Runs `tool` with `args` in `cwd`, killed after two minutes.
ToolRun runTool(const fs::path& tool, const std::vector<std::string>& args, const fs::path& cwd,
                const fs::path& outputDir);
bool portAccepts(int port);

}  // namespace ostrel::test
