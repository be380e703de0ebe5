/*
 * Starts the server binary as a child process in a temporary folder, watches it through waitpid,
 * its output files and /proc, and talks to it over plain loopback sockets. A ServerProcess writes
 * its configuration for a freshly picked port, forks the server and polls until that port is
 * served by its own process tree. The child's end is collected once and kept in exitCode_, which
 * running(), stop() and kill() share, so a collected pid is not signalled again. Output and log
 * are reread from disk at each query. HTTP replies are gathered as raw bytes first and parsed
 * afterwards, so tests can also inspect the framing.
 */
#include "support/TestEnv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ostrel::test {

namespace {

// Uses the steady clock, so a change of the wall clock cannot shorten or stretch a time-out.
int64_t msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Whether the server on `port` serves connections, not merely holds them in its listener's
// backlog: it closes (or answers) a connection that sends nothing and ends its sending side.
// Waits for that while `alive` holds, until the deadline.
bool servesConnections(int port, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& alive) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool served = false;
    // The kernel completes the handshake for a listener that has not called accept yet, so a
    // successful connect proves little. Ending the sending side gives a serving peer an end of
    // input to react to.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::shutdown(fd, SHUT_WR) == 0) {
        while (!served && std::chrono::steady_clock::now() < deadline && alive()) {
            pollfd ready{fd, POLLIN, 0};
            // Each wait is cut to 20 ms so that the deadline and `alive` are checked again in
            // between. A reset or hang-up also makes poll return a positive count, and so counts
            // as served like a reply or a close.
            served = ::poll(&ready, 1, 20) > 0;
        }
    }
    ::close(fd);
    return served;
}

// The inode of the socket listening on `port` (any address), 0 when none is.
unsigned long listenerInode(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    char suffix[8];
    // The table writes ports as four upper-case hex digits after the address: port 8080 is looked
    // for as ":1F90". Comparing just these five characters is what makes the match independent of
    // the address.
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is the listening state. Without this test an established connection that has
        // the same local port could be taken for the listener.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) return inode;
    }
    return 0;
}

// Reads the parent from /proc/<pid>/stat, whose fields after the name are the state and the
// parent's pid. Gives 0 when the process has gone, which ends the climb in listenerBelongsTo.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // For "12 (a) b) S 7 ..." the last parenthesis is the one before " S 7", so the state reads as
    // S and the parent as 7. Searching for the first one would cut inside the name.
    const size_t end = text.rfind(')');  // the name may hold spaces and parentheses
    if (end == std::string::npos) return 0;
    std::istringstream rest(text.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The process holding socket `inode`, 0 when none is found.
pid_t socketHolder(unsigned long inode) {
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    // The error_code forms keep the scan going when a process ends meanwhile or its fd folder may
    // not be read: such a process is passed over, and the result can then be 0 although someone
    // holds the socket.
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            // A socket shared after a fork has several holders; the first one met is returned.
            // That is enough for listenerBelongsTo, which climbs from it to the parents.
            if (fs::read_symlink(fd.path(), linkError).string() == link) return std::stoi(name);
        }
    }
    return 0;
}

// Puts both kinds of ending into one number: exit(3) gives 3, death by SIGKILL gives -9. A test
// can thus tell a crash from an error exit by the sign.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Starts the server binary in `dir` with stdout and stderr going to files in `dir`.
pid_t spawnServer(const fs::path& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const fs::path& binary = {}) {
    // The argument strings and the pointer array are built before the fork, so the child has them
    // ready. The pointers in argv refer into argvStore, which must not grow or change once they
    // are taken.
    std::vector<std::string> argvStore{(binary.empty() ? serverBinary() : binary).string()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outPath = (dir / ".stdout").string(), errPath = (dir / ".stderr").string();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // From here to execv the child leaves through _exit, which skips the exit handlers and the
        // stdio buffers it inherited from the test process. Status 127 therefore means that the
        // folder could not be entered or the program not started.
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        // O_TRUNC empties the files of an earlier run in the same folder, so stdoutText() and
        // stderrText() show the latest start.
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // Applied after the display variables are removed, so a test can still set one of them
        // through its options. The changes are made in the child and leave the test's own
        // environment as it was.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Copies the entry `from` to the new path `to` as it is: a folder with everything below it, a
// file's bytes, a link as a link, a pipe as a pipe; modes and modification times kept. False
// for what cannot be copied (an unreadable file, a socket, a device).
bool copyEntry(const fs::path& from, const fs::path& to) {
    struct stat st {};
    // lstat looks at a link itself. The times are also taken here, before reading the source can
    // move its access time.
    if (::lstat(from.c_str(), &st) != 0) return false;
    const mode_t mode = st.st_mode & 07777;
    bool ok = true;
    if (S_ISDIR(st.st_mode)) {
        // The folder is created writable for its owner and gets its real mode after its entries
        // are in: with a source mode of 0555 set at once, an ordinary user could not create
        // anything inside. An existing `to` makes mkdir fail, hence the need for a new path.
        if (::mkdir(to.c_str(), 0700) != 0) return false;
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(from, ec))
            ok = ok && copyEntry(entry.path(), to / entry.path().filename());
        ok = ok && !ec && ::chmod(to.c_str(), mode) == 0;
    } else if (S_ISREG(st.st_mode)) {
        std::error_code ec;
        ok = fs::copy_file(from, to, ec) && ::chmod(to.c_str(), mode) == 0;
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(from, ec);
        ok = !ec && ::symlink(target.c_str(), to.c_str()) == 0;
    } else if (S_ISFIFO(st.st_mode)) {
        // mkfifo reduces the mode by the umask; the chmod after it sets the exact one.
        ok = ::mkfifo(to.c_str(), mode) == 0 && ::chmod(to.c_str(), mode) == 0;
    } else {
        return false;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // The times come last because creating entries in a folder updates its modification time. The
    // no-follow flag sets the times of a link rather than those of its target.
    return ok && ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes everything inside `dir` (folders made writable first), leaving `dir` itself.
bool emptyFolder(const fs::path& dir) {
    std::error_code ec;
    // The iterator enters a folder on the increment, after the loop body has added the owner's
    // permissions, so a folder that was closed to its owner can be opened when its turn comes.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code typeError;
        // symlink_status does not follow links, so a link to a folder elsewhere does not get that
        // folder's permissions changed.
        if (it->symlink_status(typeError).type() != fs::file_type::directory) continue;
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, typeError);
    }
    // The walk's result is saved before the next iterator reuses `ec`. A removal that fails does
    // not stop the loop: the other entries are still removed, and the result is false.
    bool ok = !ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
        ok = ok && !removeError;
    }
    return ok && !ec;
}

}  // namespace

bool listenerBelongsTo(int port, pid_t pid) {
    const unsigned long inode = listenerInode(port);
    // No listener at all also gives true here, so this function alone does not show that the
    // server is up; start() asks servesConnections as well.
    if (inode == 0) return true;
    pid_t holder = socketHolder(inode);
    if (holder == 0) return true;
    // Climbs from the holder towards `pid`, since the listener may be held by a child of the
    // started process. It ends at pid 1, at a parent that cannot be read (0), or after 16 steps.
    for (int depth = 0; holder > 1 && depth < 16; ++depth) {
        if (holder == pid) return true;
        holder = parentOf(holder);
    }
    return false;
}

// copy_ is already created when the body runs. The copy goes to "tree" inside it because copyEntry
// needs a path that does not exist yet.
FolderSnapshot::FolderSnapshot(const fs::path& dir) : dir_(dir) {
    copied_ = copyEntry(dir_, copy_.path() / "tree");
}

bool FolderSnapshot::restore() const {
    // Checking copied_ first keeps the folder's contents when there is nothing to put back. The
    // copy itself is left in place, so restore() can be called again; the mode and times of the
    // folder itself are not reset.
    if (!copied_ || !emptyFolder(dir_)) return false;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(copy_.path() / "tree", ec)) {
        if (!copyEntry(entry.path(), dir_ / entry.path().filename())) return false;
    }
    return !ec;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the six X characters in the
    // buffer, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (std::getenv("OSTREL_KEEP_TEST_DIRS")) return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

EnvOverride::EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string, because setenv may invalidate what getenv returned.
    // An unset variable leaves previous_ empty, which the destructor tells apart from a variable
    // set to "". The name is kept as a pointer, so its text must outlive the object.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

EnvOverride::~EnvOverride() {
    if (previous_) {
        ::setenv(name_, previous_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // A bare file name has an empty parent path and needs no folder.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty, just like an empty one. The log waits rely on this, since
    // they may poll before the server has created its log.
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moving on by one character counts overlaps: "aa" occurs twice in "aaa". An empty `part`
    // matches at each position and at the end, which gives size + 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::map<std::string, std::string> filesUnder(const fs::path& dir, const std::vector<std::string>& folders) {
    std::map<std::string, std::string> files;
    for (const std::string& folder : folders) {
        // The iterator below throws for a folder that does not exist, so absent ones are skipped
        // and add nothing to the map.
        if (!fs::exists(dir / folder)) continue;
        for (const auto& item : fs::recursive_directory_iterator(dir / folder))
            if (!item.is_symlink() && item.is_regular_file())
                files[fs::relative(item.path(), dir).string()] = readFile(item.path());
    }
    return files;
}

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below reads the choice back. The socket is closed
    // before the caller uses the number, so the port is not reserved, which is why start() checks
    // the listener's owner and may pick again.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

fs::path serverBinary() { return OSTREL_SERVER_BINARY; }
fs::path sourceDir() { return OSTREL_SOURCE_DIR; }
fs::path testModel(const std::string& file) { return fs::path(OSTREL_TEST_MODELS_DIR) / file; }

RunResult runServer(const fs::path& workDir, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    pid_t pid = spawnServer(workDir, args, {});
    auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    RunResult r;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            r.exitCode = decodeStatus(status);
            break;
        }
        // Reached while the server still runs. The kill is followed by a blocking waitpid, so no
        // zombie is left, and the exit code is normally -9.
        if (msSince(t0) > timeout.count()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.exitCode = decodeStatus(status);
            r.err = "[test] killed after time-out\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.out = readFile(workDir / ".stdout");
    // Appended, so the time-out notice set above stays in front of what the server wrote.
    r.err += readFile(workDir / ".stderr");
    return r;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {
    pickPort();
    if (options_.copyWebapp && fs::exists(sourceDir() / "webapp")) {
        fs::copy(sourceDir() / "webapp", dir_ / "webapp", fs::copy_options::recursive);
    }
}

ServerProcess::~ServerProcess() {
    // A process whose end was collected is left alone, since its pid may belong to another process
    // by now. The server is stopped before dir_ is destroyed and its folder removed.
    if (pid_ > 0 && !exitCode_) stop();
}

void ServerProcess::pickPort() {
    port_ = freeLoopbackPort();
    // The file is rewritten as a whole, so a second pick replaces the old port. With writeConf
    // off, the number is just stored in port_, and start() waits on that port all the same.
    if (options_.writeConf) {
        std::ostringstream conf;
        conf << "SERV_IP=127.0.0.1\nSERV_PORT=" << port_ << "\n" << options_.extraConf << "\n";
        writeFile(dir_ / "conf/serv.conf", conf.str());
    }
}

bool ServerProcess::start(std::chrono::milliseconds timeout) {
    // A retry begins from the folder as the test prepared it, not from what the failed start
    // left in it (folders, registries, events, its log).
    std::optional<FolderSnapshot> prepared;
    // Without writeConf a new port could not be handed to the server, so no snapshot is taken and
    // a taken port is not retried.
    if (options_.writeConf) prepared.emplace(dir_.path());
    for (int attempt = 1;; ++attempt) {
        exitCode_.reset();
        pid_ = spawnServer(dir_.path(), options_.args, options_.env, options_.binary);
        // The time-out begins anew with each attempt.
        auto t0 = std::chrono::steady_clock::now();
        while (msSince(t0) < timeout.count() && running()) {
            // The owner is checked first, so that no probe connection goes to a stranger's
            // listener. running() is passed along to end the probe early when the server dies.
            if (listenerBelongsTo(port_, pid_) && servesConnections(port_, t0 + timeout, [this] { return running(); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A port another process took after our pick ends the server with 1302: pick again.
        const bool portTaken = !running() && stderrText().find("(ret=1302)") != std::string::npos;
        // restore() is evaluated last, so it runs when a retry will follow: after the third
        // failure the folder still shows what the server left. It must also precede pickPort(),
        // because it brings back the conf with the old port. A server that merely timed out is
        // left running for stop() or the destructor.
        if (!portTaken || !prepared || attempt == 3 || !prepared->restore()) return false;
        pickPort();
    }
}

bool ServerProcess::startUntilLog(const std::string& text, std::chrono::milliseconds timeout) {
    std::error_code ec;
    // Text from an earlier run would otherwise satisfy the search at once.
    fs::remove(dir_ / "logs/ostrel.log", ec);
    exitCode_.reset();
    // Overwrites pid_, so an earlier process must have been stopped before; its pid would be lost
    // here.
    pid_ = spawnServer(dir_.path(), options_.args, options_.env, options_.binary);
    auto t0 = std::chrono::steady_clock::now();
    while (msSince(t0) < timeout.count()) {
        if (log().find(text) != std::string::npos) return true;
        // The log is read again because the server may have written the text and ended between the
        // first read and this check.
        if (!running()) return log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ServerProcess::running() {
    if (pid_ <= 0 || exitCode_) return false;
    int status = 0;
    // WNOHANG returns at once, and a match also reaps the child. That works a single time per
    // process, so the status is stored here, and the test of exitCode_ above answers later calls.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = decodeStatus(status);
        return false;
    }
    return true;
}

int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    if (exitCode_) return *exitCode_;
    ::kill(pid_, SIGTERM);
    // Five seconds of grace for an orderly end. Each running() call in the wait also collects the
    // exit status.
    auto t0 = std::chrono::steady_clock::now();
    while (running() && msSince(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One more look, as the server may have ended just at the limit. Either way exitCode_ is set
    // when the last line reads it: 0 for a clean end, -15 if SIGTERM itself killed it, -9 after
    // the forced kill.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exitCode_ = decodeStatus(status);
    }
    return *exitCode_;
}

int ServerProcess::kill() {
    if (pid_ <= 0) return -1;
    // A server that ended earlier gives its stored code and receives no signal.
    if (exitCode_) return *exitCode_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exitCode_ = decodeStatus(status);
    return *exitCode_;
}

std::string ServerProcess::log() const { return readFile(dir_ / "logs/ostrel.log"); }
std::string ServerProcess::stdoutText() const { return readFile(dir_ / ".stdout"); }
std::string ServerProcess::stderrText() const { return readFile(dir_ / ".stderr"); }

bool ServerProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitForLogCount(text, 1, timeout);
}

bool ServerProcess::waitForLogCount(const std::string& text, size_t count, std::chrono::milliseconds timeout) const {
    auto t0 = std::chrono::steady_clock::now();
    while (msSince(t0) < timeout.count()) {
        // The whole log is counted, including what was there before the call. To wait for a new
        // occurrence, pass the earlier count plus one. The end of the process is not noticed here,
        // so the wait then runs to its time-out.
        if (countOf(log(), text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string HttpReply::header(const std::string& lowerName) const {
    for (const auto& [k, v] : headers) {
        std::string lk = k;
        // Only the received name is lowered, so the argument must already be in lower case. The
        // cast avoids passing tolower a negative value. The first matching header wins, and an
        // absent one looks the same as an empty value.
        for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lk == lowerName) return v;
    }
    return {};
}

HttpReply parseReply(const std::string& bytes, size_t* consumed) {
    HttpReply r;
    r.raw = bytes;
    size_t headEnd = bytes.find("\r\n\r\n");
    // This and the later early returns leave `ok` false and `consumed` untouched, while the parts
    // read so far stay filled in.
    if (headEnd == std::string::npos) return r;
    std::istringstream head(bytes.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    // Lines are split at the line feed, which leaves the carriage return to be removed. The last
    // line of the head has none, since the search cut it off.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.statusLine = line;
    {
        std::istringstream sl(line);
        std::string version;
        sl >> version >> r.status;
        // Takes the rest of the line, so a reason with spaces such as "Not Found" stays whole; the
        // separating space is dropped next.
        std::getline(sl, r.reason);
        if (!r.reason.empty() && r.reason[0] == ' ') r.reason.erase(0, 1);
    }
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        if (!v.empty() && v[0] == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
    }
    size_t pos = headEnd + 4;
    if (r.header("transfer-encoding") == "chunked") {
        for (;;) {
            size_t le = bytes.find("\r\n", pos);
            if (le == std::string::npos) return r;
            // Sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", counted from the body's start:
            // size 5 moves pos to 3, the payload and its line end move it to 10, the zero chunk to
            // 13 and the closing blank line to 15.
            size_t n = std::stoul(bytes.substr(pos, le - pos), nullptr, 16);
            pos = le + 2;
            if (n == 0) {
                // The blank line must follow the zero chunk directly; without it the reply counts
                // as incomplete.
                if (bytes.compare(pos, 2, "\r\n") != 0) return r;
                pos += 2;
                break;
            }
            if (pos + n + 2 > bytes.size()) return r;
            r.body += bytes.substr(pos, n);
            pos += n + 2;
        }
    } else if (!r.header("content-length").empty()) {
        size_t n = std::stoul(r.header("content-length"));
        if (pos + n > bytes.size()) return r;
        r.body = bytes.substr(pos, n);
        pos += n;
    } else {
        // With neither header the body runs to the end of the input, so `bytes` must then hold
        // nothing but this reply.
        r.body = bytes.substr(pos);
        pos = bytes.size();
    }
    r.ok = true;
    if (consumed) *consumed = pos;
    return r;
}

std::vector<std::pair<std::string, std::string>> sseBlocks(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> blocks;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\n\n", at);
        // A last block without its blank line is still returned.
        if (end == std::string::npos) end = body.size();
        const std::string block = body.substr(at, end - at);
        at = end + 2;
        std::string name, data;
        size_t line = 0;
        while (line < block.size()) {
            size_t next = block.find('\n', line);
            if (next == std::string::npos) next = block.size();
            const std::string text = block.substr(line, next - line);
            // The name and data start after the space, at offsets 7 and 6. "event: a\ndata: 1"
            // gives ("a", "1"); of several data lines in one block the last is kept.
            if (text.rfind("event: ", 0) == 0) name = text.substr(7);
            if (text.rfind("data: ", 0) == 0) data = text.substr(6);
            line = next + 1;
        }
        blocks.emplace_back(name, data);
    }
    return blocks;
}

std::vector<std::string> chunksOf(const std::string& raw) {
    std::vector<std::string> chunks;
    size_t at = raw.find("\r\n\r\n");
    if (at == std::string::npos) return {};
    at += 4;
    while (at < raw.size()) {
        const size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) return {};
        const size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
        // The payload and its line end must both be present, otherwise the result is empty. Input
        // that stops exactly between two chunks still returns the chunks so far, so check for the
        // empty last one to see that the stream was finished.
        if (lineEnd + 2 + size + 2 > raw.size()) return {};
        chunks.push_back(raw.substr(lineEnd + 2, size));
        at = lineEnd + 2 + size + 2;
        if (size == 0) break;
    }
    return chunks;
}

HttpReply rawExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HttpReply empty;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return empty;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: a server may answer and close before it has
        // read the whole request, and that answer is still read below.
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
    }
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    char buf[65536];
    while (msSince(t0) < timeout.count()) {
        pollfd p{fd, POLLIN, 0};
        // Waits of at most 50 ms let the loop check the time-out, which starts after the request
        // was sent. A peer that keeps the connection open uses up the whole time-out, but what
        // arrived is still parsed.
        int pr = ::poll(&p, 1, 50);
        if (pr < 0) break;
        if (pr == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    HttpReply r = parseReply(got);
    r.raw = got;
    return r;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::chrono::milliseconds timeout) {
    std::ostringstream req;
    // "Connection: close" makes the server's close end the read loop of rawExchange, rather than
    // its time-out.
    req << method << " " << target << " HTTP/1.1\r\nHost: 127.0.0.1:" << port << "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req << k << ": " << v << "\r\n";
    // For POST, PUT and PATCH an empty body is announced as "Content-Length: 0"; a GET without a
    // body carries no length.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        req << "Content-Length: " << body.size() << "\r\n";
    req << "\r\n" << body;
    return rawExchange(port, req.str(), timeout);
}

}  // namespace ostrel::test
