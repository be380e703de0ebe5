// Test harness: temporary folders, the real ostrelsrv process, a raw HTTP client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with its contents
// (kept when OSTREL_KEEP_TEST_DIRS is set).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// A copy of a folder's whole tree, taken at construction, that restore() puts back in place
// of whatever the folder holds by then. False when the copy could not be taken or put back.
class FolderSnapshot {
public:
    explicit FolderSnapshot(const fs::path& dir);
    bool restore() const;

private:
    fs::path dir_;
    TempDir copy_;
    bool copied_ = false;
};

// Sets (or, with no value, removes) an environment variable for the lifetime of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

void writeFile(const fs::path& path, const std::string& bytes);
std::string readFile(const fs::path& path);
// How often `part` occurs in `text` (overlapping occurrences counted).
size_t countOf(const std::string& text, const std::string& part);
// Every regular file under the server's folders of `dir` (links are not followed), by its path
// relative to `dir`, with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& dir,
                                              const std::vector<std::string>& folders = {"work", "models", "nuvik", "conf"});

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// Whether the listener on `port` belongs to `pid` or a process below it. Another test's server
// may have taken a port between its pick and our server's bind; a listener that cannot be
// traced counts as ours.
bool listenerBelongsTo(int port, pid_t pid);

// Paths of the build: the server binary, the source tree, the generated test models.
fs::path serverBinary();
fs::path sourceDir();
fs::path testModel(const std::string& file);

// Result of a server run that ended by itself.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs ostrelsrv in `workDir` with `args` and waits for it to end (killed after `timeout`).
RunResult runServer(const fs::path& workDir, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A running ostrelsrv in its own working folder with its own conf/serv.conf.
class ServerProcess {
public:
    struct Options {
        std::vector<std::string> args;      // command-line arguments
        std::string extraConf;              // appended to the generated conf/serv.conf
        bool writeConf = true;              // false: the caller prepared conf/ itself
        bool copyWebapp = true;             // copy the source tree's webapp/ into the folder
        std::map<std::string, std::string> env;  // extra environment variables
        fs::path binary;                    // the program to start; empty: serverBinary()
    };

    explicit ServerProcess(Options options);
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the process and waits until its own listener serves connections on the port.
    // When another process took the port after it was picked (the server ends with 1302), the
    // folder is put back as it was when start() was called, a new port is picked and the
    // server started again, so port() may change. Returns false when the process ended first
    // or did not listen within `timeout`.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Starts the process (after removing an old logs/ostrel.log) and waits until the log
    // contains `text`, for runs that do not listen. Returns false when the process ended
    // first or the text did not appear within `timeout`. Can be called again after stop().
    bool startUntilLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends SIGTERM, then SIGKILL after a grace period; returns the exit code (or -signal).
    int stop();
    // Sends SIGKILL at once and waits for the end (a crash: nothing is flushed or cleaned up).
    int kill();
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }  // -1 before start()
    const fs::path& dir() const { return dir_.path(); }
    std::string log() const;      // logs/ostrel.log
    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until the log contains `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the log contains `text` at least `count` times.
    bool waitForLogCount(const std::string& text, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    // Picks a free port and, unless the caller prepared conf/, writes the server's settings.
    void pickPort();

    Options options_;
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// One HTTP reply as read from the wire.
struct HttpReply {
    bool ok = false;               // a whole reply was read
    std::string raw;               // every byte received
    std::string statusLine;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;              // de-chunked when chunked
    std::string header(const std::string& lowerName) const;
};

// Opens a connection to 127.0.0.1:port, sends `request` as is, reads until the peer closes
// (or `timeout`), and parses the first reply.
HttpReply rawExchange(int port, const std::string& request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Builds "METHOD target HTTP/1.1" with Host, Connection: close and the body.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The blocks of an event stream's body: (event name, data); "data: [DONE]" gives ("", "[DONE]").
std::vector<std::pair<std::string, std::string>> sseBlocks(const std::string& body);
// The payloads of a chunked reply's chunks as framed on the wire, the last (empty) one
// included; empty when the framing is broken.
std::vector<std::string> chunksOf(const std::string& raw);

// Parses one reply from the front of `bytes`; `consumed` gets its length.
HttpReply parseReply(const std::string& bytes, size_t* consumed = nullptr);

}  // namespace ostrel::test
