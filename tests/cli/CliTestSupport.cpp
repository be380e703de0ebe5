/*
 * Sets up a throwaway installation folder and runs its programs as child processes, with their
 * output captured in files of a second folder. A test constructs the installation, scripts and
 * installs a server program, starts it, and then runs the tool against it. The port is held both
 * in port_ and in conf/serv.conf, and the two must agree, because the wait for a listener polls
 * the one while the settings name the other. server_ is the child not yet reaped, or -1, and the
 * retry and the cleanup both go by it.
 */
#include "cli/CliTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace ostrel::test {
namespace {

// An exit with code 3 gives 3 and a death by SIGKILL gives -9, so the sign tells the two apart.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

// Returns without waiting, so the caller must reap the child. A program that cannot be started
// shows up as exit code 127, not as an error here.
pid_t spawnIn(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
              const fs::path& outPath, const fs::path& errPath) {
    std::vector<std::string> store{program.string()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once store is complete, since growing it could move the strings.
    // This is done before the fork to keep the child's work to plain system calls.
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        // Truncating means the file holds the output of the latest start only, which the search
        // for the bind error in startServer relies on.
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

fs::path fakeServerBinary() { return OSTREL_FAKE_MGMT_BINARY; }

nlohmann::json bytesReply(const std::string& raw) {
    std::string text;  // each byte as the character U+0000..U+00FF
    for (unsigned char c : raw) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            // JSON text must be valid UTF-8, so a high byte becomes two: 0xE9 turns into 0xC3
            // 0xA9.
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return {{"bytes", text}};
}

std::map<std::string, std::string> treeSnapshot(const fs::path& root, const std::vector<std::string>& skip) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
            // Leaving out the entry alone would still walk into the folder and record what is
            // below it.
            it.disable_recursion_pending();
            continue;
        }
        // These tests follow links, so a link to a file is recorded with the target's bytes and a
        // dangling one as "<special>".
        entries[rel] = it->is_directory() ? "<dir>" : it->is_regular_file() ? readFile(it->path()) : "<special>";
    }
    return entries;
}

// Tells only that something listens on the loopback port, not which process.
bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

ToolRun runTool(const fs::path& tool, const std::vector<std::string>& args, const fs::path& cwd,
                const fs::path& outputDir) {
    fs::path outPath = outputDir / "tool.out", errPath = outputDir / "tool.err";
    pid_t pid = spawnIn(tool, args, cwd, outPath, errPath);
    ToolRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // The killed tool is still reaped, so a timeout reads as exit code -9 with the output
        // written so far.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.exitCode = decode(status);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

Installation::Installation() : port_(freeLoopbackPort()) {
    writeFile(dir() / "conf" / "serv.conf",
              "SERV_IP=127.0.0.1\nSERV_PORT=" + std::to_string(port_) + "\nDIR_NUVIK=nuvik\nDIR_MODELS=models\n");
    fs::copy_file(OSTREL_CLI_BINARY, dir() / "ostrel");
    script(nlohmann::json::object());
}

Installation::~Installation() {
    // The tool starts servers detached; whatever still runs from this folder ends here.
    std::string prefix = fs::canonical(dir()).string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        // Entries that are no process, or whose link cannot be read, fail here and are passed
        // over.
        std::error_code linkError;
        fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe.string().rfind(prefix, 0) == 0)
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
    // Waits until the killed server is gone, before the members remove the folders.
    if (server_ > 0) ::waitpid(server_, nullptr, 0);
}

void Installation::script(const nlohmann::json& routes, const nlohmann::json& extra) {
    nlohmann::json config = extra;
    config["routes"] = routes;
    writeFile(dir() / "fake-mgmt.json", config.dump(2));
}

void Installation::installFake(const std::string& marker) {
    writeFile(dir() / "ostrelsrv", readFile(fakeServerBinary()) + marker);
    // The file is written from bytes and gets no execute permission by itself.
    fs::permissions(dir() / "ostrelsrv", fs::perms::owner_all);
}

bool Installation::startServer() {
    // A start whose port another process took after the pick is retried on a new port, from
    // the folder as it was before the first try.
    const FolderSnapshot prepared(dir());
    for (int attempt = 1;; ++attempt) {
        server_ = spawnIn(dir() / "ostrelsrv", {}, dir(), outputs_.path() / "srv.out", outputs_.path() / "srv.err");
        if (awaitListener()) return true;
        const bool portTaken =
            server_ < 0 && readFile(outputs_.path() / "srv.err").find("Address already in use") != std::string::npos;
        // Gives up after three tries. Restoring comes before the port change, as it would
        // otherwise bring the old port back.
        if (!portTaken || attempt == 3 || !prepared.restore() || !movePort()) return false;
    }
}

bool Installation::awaitListener() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(server_, nullptr, WNOHANG) == server_) {
            server_ = -1;
            return false;
        }
        // Another process may be the one answering on the port, so its owner is checked as well.
        if (portAccepts(port_) && listenerBelongsTo(port_, server_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After a timeout server_ stays set, so startServer does not retry and the destructor reaps
    // the process.
    return false;
}

bool Installation::movePort() {
    const fs::path conf = dir() / "conf" / "serv.conf";
    std::string text = readFile(conf);
    // The line end is part of the search, so port 4000 does not match inside SERV_PORT=40001.
    const std::string line = "SERV_PORT=" + std::to_string(port_) + "\n";
    const size_t at = text.find(line);
    if (at == std::string::npos) return false;  // the test wrote its own settings
    port_ = freeLoopbackPort();
    writeFile(conf, text.replace(at, line.size(), "SERV_PORT=" + std::to_string(port_) + "\n"));
    return true;
}

bool Installation::serverEnded(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(server_, nullptr, WNOHANG) == server_) {
            // Forgets the reaped process, so the destructor does not wait for an id that may have
            // been reused.
            server_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

ToolRun Installation::run(const std::vector<std::string>& args, const fs::path& cwd) const {
    return runTool(dir() / "ostrel", args, cwd.empty() ? dir() : cwd, outputs_.path());
}

}  // namespace ostrel::test
