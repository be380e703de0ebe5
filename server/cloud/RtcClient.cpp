#include "server/cloud/RtcClient.h"

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "platform/PosixSocket.h"
#include "server/cloud/RtcText.h"
#include "server/foundation/Logger.h"

namespace ostrel::rtc {
namespace {

constexpr size_t kLoginLineLimit = 4096;
constexpr size_t kCommandLineLimit = 8192;
constexpr size_t kRelayBufferSize = 65536;
constexpr int32_t kFirstReconnectMs = 250;
// The wait doubles after each failed connect up to this cap: 250, 500, 1000, 2000, 4000, then 5000
// ms.
constexpr int32_t kMaxReconnectMs = 5000;
constexpr int32_t kBackoffMs = 1000;
constexpr int kGiveUpAfter = 3;
// How often an idle command phase looks for data channels that have ended.
constexpr int32_t kReapIntervalMs = 500;
// Keep-alive of the control connection: a half-open link fails within about a minute.
constexpr int kKeepIdleSeconds = 30;
// With the idle time before it and the probe count after it, a silent peer is given up after 30 +
// 3 * 10 = 60 seconds.
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 3;

// The match is exact and case-sensitive; an unknown word falls to the Tunnel level instead of
// failing.
LogLevel levelOf(const char* word) {
    const std::string w = word;
    if (w == "ERROR") return LogLevel::Error;
    if (w == "WARN") return LogLevel::Warn;
    if (w == "INFO") return LogLevel::Info;
    return LogLevel::Tunnel;
}

std::string serverText(const RtcConfig& c) { return c.rtsHost + ":" + std::to_string(c.rtsPort); }

// The newline at the end closes the line for the line-based protocol. The result carries the local
// access token, so it goes to the server only; the log gets helloEvent instead.
std::string helloLine(const RtcConfig& c) {
    std::string line = "AUTH_HELLO uuid=" + c.uuid + " local_port=" + std::to_string(c.localPort) +
                       " local_hostname=" + c.localHostname + " local_access_token=" + c.localAccessToken;
    if (!c.deviceSpecs.empty()) line += " device_specs=" + c.deviceSpecs;
    return line + "\n";
}

// The loggable twin of helloLine, with the access token left out. A new secret member of the hello
// must not be copied here.
std::string helloEvent(const RtcConfig& c) {
    std::string text = "PARAMETER uuid=" + c.uuid + " local_port=" + std::to_string(c.localPort) +
                       " local_hostname=" + c.localHostname;
    if (!c.deviceSpecs.empty()) text += " device_specs=" + c.deviceSpecs;
    return text;
}

// Progress of one direction of a relay: bytes read and not yet written on.
struct Pending {
    std::vector<char> buffer;
    size_t begin = 0;
    size_t end = 0;
    bool empty() const { return begin == end; }
    void reset() { begin = end = 0; }
};

// What one read or write of a relay end did.
enum class Io { Moved, Wait, Ended, Failed };

// One side of a relay. A read or write that must wait marks what it waits for.
class RelayEnd {
public:
    virtual ~RelayEnd() = default;
    virtual Io read(char* data, size_t size, size_t& moved) = 0;
    virtual Io write(const char* data, size_t size, size_t& moved) = 0;
    bool waitRead = false;
    bool waitWrite = false;
};

// The tunnel's TLS session: its clean end (close_notify, or a close without a TLS error) is
// Ended; every other failure is Failed.
class TlsEnd : public RelayEnd {
public:
    explicit TlsEnd(TlsConnection& tls) : tls_(tls) {}
    Io read(char* data, size_t size, size_t& moved) override { return outcome(tls_.readSome(data, size), moved); }
    Io write(const char* data, size_t size, size_t& moved) override {
        return outcome(tls_.writeSome(data, size), moved);
    }

private:
    Io outcome(const TlsIo& io, size_t& moved) {
        switch (io.status) {
            case TlsIo::Status::Moved:
                moved = io.bytes;
                return Io::Moved;
            case TlsIo::Status::WantRead:
                waitRead = true;
                return Io::Wait;
            case TlsIo::Status::WantWrite:
                waitWrite = true;
                return Io::Wait;
            case TlsIo::Status::Closed: return Io::Ended;
            case TlsIo::Status::Failed: break;
        }
        return Io::Failed;
    }
    TlsConnection& tls_;
};

// The local server's socket: a read that fails counts as its end.
class SocketEnd : public RelayEnd {
public:
    explicit SocketEnd(int fd) : fd_(fd) {}
    Io read(char* data, size_t size, size_t& moved) override {
        return outcome(platform::receiveSome(fd_, data, size), waitRead, Io::Ended, moved);
    }
    Io write(const char* data, size_t size, size_t& moved) override {
        return outcome(platform::sendSome(fd_, data, size), waitWrite, Io::Failed, moved);
    }

private:
    // A call that would block marks `waits`; one that moved nothing otherwise is `otherwise`.
    Io outcome(ssize_t n, bool& waits, Io otherwise, size_t& moved) {
        if (n > 0) {
            moved = static_cast<size_t>(n);
            return Io::Moved;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            waits = true;
            return Io::Wait;
        }
        return otherwise;
    }
    int fd_;
};

// One direction of a relay, from one end to the other.
struct Direction {
    RelayEnd& from;
    RelayEnd& to;
    Pending pending;
    // Refers into the relay's RelayStats, which must outlive the direction.
    uint64_t& bytes;            // written on so far
    const char* endReason;      // the relay's reason when the source ends first; null for none
    const char* readError;
    const char* writeError;
    bool open = true;           // the source has not ended
    bool drained() const { return !open && pending.empty(); }
};

// Reads when nothing is pending, then writes on what is. False when the relay fails, with
// its reason in `stats`.
bool moveOnce(Direction& d, RelayStats& stats, bool& progress) {
    if (d.open && d.pending.empty()) {
        size_t got = 0;
        switch (d.from.read(d.pending.buffer.data(), d.pending.buffer.size(), got)) {
            case Io::Moved:
                d.pending.begin = 0;
                d.pending.end = got;
                progress = true;
                break;
            case Io::Ended:
                d.open = false;
                // The first end to be seen names the reason, so a later local end does not replace
                // "tls_eof".
                if (d.endReason && stats.reason.empty()) stats.reason = d.endReason;
                progress = true;
                break;
            case Io::Wait:
                break;
            case Io::Failed:
                stats.reason = d.readError;
                return false;
        }
    }
    if (d.pending.empty()) return true;
    size_t written = 0;
    // After a Wait the next round offers the same address and length, because the buffer is
    // neither refilled nor moved while bytes are pending. OpenSSL demands this of a repeated write
    // by default.
    switch (d.to.write(d.pending.buffer.data() + d.pending.begin, d.pending.end - d.pending.begin, written)) {
        case Io::Moved:
            d.pending.begin += written;
            d.bytes += written;
            if (d.pending.empty()) d.pending.reset();
            progress = true;
            return true;
        case Io::Wait:
            return true;
        case Io::Ended:
        case Io::Failed:
            break;
    }
    // Unlike an orderly end, an error overwrites a reason already set: a failed write to the
    // tunnel after "tls_eof" is reported as "tls_write_error".
    stats.reason = d.writeError;
    return false;
}

}  // namespace

// Uses localtime_r because data-channel threads log at the same time as the client thread. tm_year
// counts from 1900, so 2025 is 125 and prints as 25; the fraction is in hundredths, so 123456
// microseconds print as 12.
void rtcEvent(const char* level, const char* event, const std::string& message) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    logLine(levelOf(level), "[RTC] %02d-%02d-%02d %02d:%02d:%02d.%02d %s event=%s msg=%s", local.tm_year % 100,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
            static_cast<int>(now.tv_usec / 10000), level, event, message.c_str());
}

RelayStats relayStreams(int localFd, TlsConnection& tls, size_t bufferSize) {
    RelayStats stats;
    TlsEnd tunnel(tls);
    SocketEnd local(localFd);
    Direction toLocal{tunnel, local, {std::vector<char>(bufferSize)}, stats.bytesTlsToLocal, "tls_eof", "tls_read_error",
                      "local_write_error"};
    Direction toTunnel{local, tunnel, {std::vector<char>(bufferSize)}, stats.bytesLocalToTls, nullptr, "",
                       "tls_write_error"};
    bool localWriteShut = false;
    for (;;) {
        bool progress = false;
        tunnel.waitRead = tunnel.waitWrite = false;
        local.waitRead = local.waitWrite = false;
        // Tunnel to local first: drain what the session holds before waiting.
        if (!moveOnce(toLocal, stats, progress)) return stats;
        if (toLocal.drained() && !localWriteShut) {
            platform::shutdownSending(localFd);
            localWriteShut = true;
        }
        if (!moveOnce(toTunnel, stats, progress)) return stats;
        if (toTunnel.drained()) {
            if (stats.reason.empty()) stats.reason = "local_eof";
            return stats;
        }
        if (progress) continue;

        if (toLocal.open && toLocal.pending.empty()) tunnel.waitRead = true;
        const platform::SocketWait localWait{localFd, local.waitRead, local.waitWrite};
        const platform::SocketWait tunnelWait{tls.fd(), tunnel.waitRead, tunnel.waitWrite};
        if (platform::waitEither(localWait, tunnelWait, -1) == platform::WaitResult::Failed) {
            stats.reason = "select_error";
            return stats;
        }
    }
}

RtcClient::RtcClient(RtcConfig config) : config_(std::move(config)) {}

// Only signals the stop; the channel threads are joined inside run(). So run() must have returned
// by now, since destroying a std::thread that is still joinable terminates the process.
RtcClient::~RtcClient() { stop(); }

// The flag goes down first, so whatever wakes up finds it false.
void RtcClient::stop() {
    running_.store(false);
    {
        // Taking the mutex closes the gap between a waiter's check of running_ and its sleep.
        // Without it the notification could fall into that gap and pause() would sleep out its
        // full time.
        MutexLock lock(waitMu_);
        waitCv_.notify_all();
    }
    controlSlot_.shutdown();
    MutexLock lock(channelsMu_);
    for (auto& channel : channels_) {
        channel->tunnel.shutdown();
        channel->local.shutdown();
    }
}

void RtcClient::run() {
    // Must come before the first socket write: writing to a connection whose peer is gone can
    // raise SIGPIPE, whose default action ends the process.
    platform::ignoreBrokenPipe();
    runControlLoop();
}

// The callback runs synchronously, so the control loop stands still until it returns.
void RtcClient::notifyState(RtcState state) {
    if (config_.onState) config_.onState(state);
}

void RtcClient::pause(int32_t ms) {
    if (config_.sleepHook) {
        config_.sleepHook(ms);
        return;
    }
    MutexLock lock(waitMu_);
    // A fixed end time keeps spurious wake-ups from lengthening the pause; the loop goes back to
    // waiting for what is left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running_.load() && waitCv_.wait_until(lock, until) != std::cv_status::timeout) {
    }
}

// The first and second refusals each pause for 1000 ms and return true; the third clears running_
// and returns false without a pause. The count belongs to the caller, which zeroes it only after a
// successful login.
bool RtcClient::countRefusal(int& failures) {
    ++failures;
    if (failures >= kGiveUpAfter) {
        rtcEvent("ERROR", "AUTH_GIVE_UP", "fail_count=" + std::to_string(failures) + " stopping");
        running_.store(false);
        return false;
    }
    rtcEvent("WARN", "AUTH_BACKOFF", "fail_count=" + std::to_string(failures) + " wait_ms=" + std::to_string(kBackoffMs));
    pause(kBackoffMs);
    return true;
}

RtcClient::Login RtcClient::login(TlsConnection& control) {
    // One deadline covers the whole exchange, both writes and both reads: with 5000 ms, a
    // challenge that arrives after 4000 leaves 1000 for the rest.
    const int64_t deadline = deadlineAfter(config_.timeoutMs);
    std::string error;
    rtcEvent("INFO", "HELLO", helloEvent(config_));
    if (!sslWriteAll(control, helloLine(config_), deadline, running_, error)) {
        rtcEvent("WARN", "CONTROL_DISCONNECTED", "write_hello_failed: " + error);
        return Login::Retry;
    }
    std::string line;
    if (!sslReadLine(control, line, kLoginLineLimit, deadline, running_, error)) {
        rtcEvent("WARN", "CONTROL_DISCONNECTED", "missing_challenge: " + error);
        return Login::Retry;
    }
    // An answer of the wrong kind counts as a refusal and moves the client towards giving up; a
    // broken connection or a challenge lacking a member is a Retry, which does not.
    if (firstToken(line) != "AUTH_CHALLENGE") {
        rtcEvent("WARN", "CONTROL_DISCONNECTED", "bad_challenge_line: " + line);
        return Login::Refused;
    }
    auto members = parseKeyValueLine(line);
    // Checked before the lookups below, because operator[] would quietly insert an empty value for
    // a missing member.
    if (!members.count("nonce") || !members.count("ts")) {
        rtcEvent("WARN", "CONTROL_DISCONNECTED", "bad_challenge_fields");
        return Login::Retry;
    }
    const std::string response = authResponseLine(config_.key, config_.uuid, members["nonce"], parseUInt(members["ts"]));
    if (!sslWriteAll(control, response, deadline, running_, error)) {
        rtcEvent("WARN", "CONTROL_DISCONNECTED", "write_response_failed: " + error);
        return Login::Retry;
    }
    if (!sslReadLine(control, line, kLoginLineLimit, deadline, running_, error)) {
        rtcEvent("WARN", "CONTROL_DISCONNECTED", "auth_no_response: " + error);
        return Login::Retry;
    }
    if (firstToken(line) != "AUTH_OK") {
        rtcEvent("ERROR", "CONTROL_AUTH_FAIL", line);
        return Login::Refused;
    }
    return Login::Ok;
}

void RtcClient::runControlLoop() {
    TlsClientContext::Failure failure{};
    std::string detail;
    std::unique_ptr<TlsClientContext> context =
        TlsClientContext::create(TlsTrust{config_.caFile, !config_.insecure}, failure, detail);
    // A context that cannot be built ends the client at once, without a retry and without any
    // state being reported.
    if (!context) {
        rtcEvent("ERROR", "TLS_CTX_FAIL", "failed_to_create_ssl_ctx");
        return;
    }
    rtcEvent("INFO", "RTC_CONFIG",
             "server=" + serverText(config_) + " uuid=" + config_.uuid + " local_port=" +
                 std::to_string(config_.localPort) + " timeout_ms=" + std::to_string(config_.timeoutMs) +
                 " insecure=" + (config_.insecure ? "true" : "false"));
    int32_t reconnectMs = kFirstReconnectMs;
    int failures = 0;
    while (running_.load()) {
        rtcEvent("INFO", "CONNECTING", "server=" + serverText(config_));
        notifyState(RtcState::Connecting);
        std::string error;
        std::unique_ptr<TlsConnection> control =
            openTlsChannel(*context, config_.rtsHost, config_.rtsPort, config_.timeoutMs, controlSlot_, running_, error);
        if (!control) {
            // A stop also makes the connect fail; leaving here keeps it from being logged and
            // reported as a lost connection.
            if (!running_.load()) break;
            rtcEvent("WARN", "CONTROL_DISCONNECTED",
                     "connect_tls_failed: (" + config_.rtsHost + "/" + std::to_string(config_.rtsPort) + ")" + error);
            notifyState(RtcState::Disconnected);
            pause(reconnectMs);
            reconnectMs = std::min(reconnectMs * 2, kMaxReconnectMs);
            continue;
        }
        platform::setKeepAlive(control->fd(), kKeepIdleSeconds, kKeepIntervalSeconds, kKeepProbes);
        rtcEvent("INFO", "CONTROL_CONNECTED", "REMOTE(RTS)=" + serverText(config_));
        // Reaching the server is enough to reset the connect wait; refused logins have their own
        // count and pause.
        reconnectMs = kFirstReconnectMs;

        const Login result = login(*control);
        if (result != Login::Ok) {
            // The slot is emptied before the socket closes, so that a stop() on another thread
            // cannot act on a descriptor number that has been closed and given to something else.
            controlSlot_.clear();
            control.reset();
            if (!running_.load()) break;
            notifyState(RtcState::Disconnected);
            if (result == Login::Refused && !countRefusal(failures)) break;
            continue;
        }
        // Only consecutive refusals add up. A Retry in between leaves the count as it is.
        failures = 0;
        rtcEvent("INFO", "CONTROL_AUTH_OK", "ok");
        notifyState(RtcState::Connected);
        try {
            commandPhase(*control, *context);
        } catch (...) {
            // Clears running_ and so makes joinChannels shut the channels' sockets down; otherwise
            // the join could wait on a relay whose poll has no timeout. The threads must be gone
            // before the exception unwinds `context`, which they hold by reference.
            stop();
            joinChannels(true);
            controlSlot_.clear();
            throw;
        }
        joinChannels(true);
        control->shutdownTls();
        controlSlot_.clear();
        control.reset();
        if (!running_.load()) break;
        pause(kFirstReconnectMs);
        // The 250 ms wait has just been taken, so if the next connect fails the series goes on
        // with 500.
        reconnectMs = 2 * kFirstReconnectMs;
    }
    joinChannels(true);
}

// Returns when the control connection is lost or the client is stopped; only the loss is reported
// as Disconnected. Joining the channels is left to the caller.
void RtcClient::commandPhase(TlsConnection& control, const TlsClientContext& context) {
    int64_t nextReap = deadlineAfter(kReapIntervalMs);
    while (running_.load()) {
        // Input already buffered in the connection would not wake a wait on the socket, so a
        // second command that arrived together with the first is read without waiting.
        if (!control.hasBuffered()) {
            Wait wait = waitReadable(control, nextReap, running_);
            if (wait == Wait::TimedOut) {
                joinChannels(false);
                nextReap = deadlineAfter(kReapIntervalMs);
                continue;
            }
            if (wait == Wait::Stopped) return;
        }
        std::string line;
        std::string error;
        // Without a deadline, a line that has begun is waited for until it is complete, the
        // connection fails or the client stops; the keep-alive settings bound the wait on a dead
        // link.
        if (!sslReadLine(control, line, kCommandLineLimit, kNoDeadline, running_, error)) {
            if (!running_.load()) return;
            rtcEvent("WARN", "CONTROL_DISCONNECTED", "readline_failed: " + error);
            notifyState(RtcState::Disconnected);
            return;
        }
        handleCommand(line, control, context);
    }
}

// Unknown commands, and a data connection without a request_id, are ignored and the session goes
// on.
void RtcClient::handleCommand(const std::string& line, TlsConnection& control, const TlsClientContext& context) {
    const std::string command = firstToken(line);
    if (command == "NEW_DATA_CONNECTION") {
        auto members = parseKeyValueLine(line);
        auto id = members.find("request_id");
        if (id == members.end()) return;
        rtcEvent("INFO", "NEW_DATA_CONNECTION", "request_id=" + id->second);
        spawnDataChannel(parseUInt(id->second), context);
    } else if (command == "PING") {
        std::string error;
        // The result is not looked at: a broken connection shows up in the next read of the
        // command phase, which reports it.
        sslWriteAll(control, "PONG\n", deadlineAfter(config_.timeoutMs), running_, error);
    }
}

void RtcClient::spawnDataChannel(uint64_t requestId, const TlsClientContext& context) {
    // Ended channels are removed first so that they do not count against maxChannels. This must
    // happen before the lock is taken, as joinChannels locks the same mutex.
    joinChannels(false);
    MutexLock lock(channelsMu_);
    // With a limit of 64, the request that finds 64 channels open is logged and dropped; nothing
    // is sent to the server about it.
    if (channels_.size() >= config_.maxChannels) {
        rtcEvent("WARN", "DATA_CHANNEL_FAIL",
                 "too_many_channels: rid=" + std::to_string(requestId) + " open=" + std::to_string(channels_.size()));
        return;
    }
    channels_.push_back(std::make_unique<Channel>());
    // The thread keeps this reference for its whole life. It stays valid because the list holds
    // pointers: joinChannels moves the pointer out, the Channel itself stays where it is.
    Channel& channel = *channels_.back();
    try {
        channel.thread = std::thread([this, &channel, requestId, &context] { runDataChannel(channel, requestId, context); });
    } catch (...) {
        // No thread runs on this entry, so it can be dropped directly. The rethrown exception ends
        // the client through the control loop's handler.
        channels_.pop_back();
        throw;
    }
}

// Runs on the client thread only. Entries move to a local list under the lock, then are joined and
// destroyed without it; with `all` false only finished threads are taken, so the join is short.
void RtcClient::joinChannels(bool all) {
    std::list<std::unique_ptr<Channel>> ended;
    {
        MutexLock lock(channelsMu_);
        for (auto it = channels_.begin(); it != channels_.end();) {
            if (all || (*it)->finished.load()) {
                ended.push_back(std::move(*it));
                it = channels_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined without the lock, so that a stop can still reach the sockets of the others. A
    // channel taken out of the list before it ended is shut down here.
    for (auto& channel : ended) {
        if (!running_.load()) {
            channel->tunnel.shutdown();
            channel->local.shutdown();
        }
        if (channel->thread.joinable()) channel->thread.join();
    }
}

void RtcClient::runDataChannel(Channel& channel, uint64_t requestId, const TlsClientContext& context) {
    // Declared first and so destroyed last: on every way out, `finished` is set only after the
    // slots are cleared and the sockets closed. The reaper may then join without waiting for the
    // network.
    struct Finished {
        Channel& c;
        ~Finished() { c.finished.store(true); }
    } finished{channel};
    const std::string rid = std::to_string(requestId);
    std::string error;
    std::unique_ptr<TlsConnection> tunnel =
        openTlsChannel(context, config_.rtsHost, config_.rtsPort, config_.timeoutMs, channel.tunnel, running_, error);
    if (!tunnel) {
        rtcEvent("WARN", "DATA_CHANNEL_FAIL", "connect_tls_failed: " + error);
        return;
    }
    // Declared after the connection it belongs to, so it is destroyed earlier and the slot is
    // empty before the socket closes. The same order holds for the local socket below.
    struct ClearSlot {
        SocketSlot& s;
        ~ClearSlot() { s.clear(); }
    } clearTunnel{channel.tunnel};
    // The request is named before the local connection is tried. If the local server cannot be
    // reached, returning closes a tunnel that the server can already match to its request.
    if (!sslWriteAll(*tunnel, "DATA_CHANNEL_INIT request_id=" + rid + "\n", deadlineAfter(config_.timeoutMs), running_,
                     error)) {
        rtcEvent("WARN", "DATA_CHANNEL_FAIL", "write_init_failed: " + error);
        return;
    }
    Socket local = connectLocal(config_.localPort, config_.timeoutMs, running_, error);
    // A valid socket that the slot will not take is reported as "stopped"; it is closed on return
    // without relaying anything.
    if (!local || !channel.local.publish(local.fd())) {
        rtcEvent("WARN", "DATA_CHANNEL_FAIL", "connect_local_failed: " + (local ? std::string("stopped") : error));
        return;
    }
    ClearSlot clearLocal{channel.local};
    RelayStats stats = relayStreams(local.fd(), *tunnel, kRelayBufferSize);
    // Cleared by hand because the socket is closed on the next line, ahead of the guard's
    // destructor, which then clears the slot a second time.
    channel.local.clear();
    local.close();
    tunnel->shutdownTls();
    rtcEvent("INFO", "DATA_CHANNEL_DONE",
             "rid=" + rid + " bytes_local_to_tls=" + std::to_string(stats.bytesLocalToTls) +
                 " bytes_tls_to_local=" + std::to_string(stats.bytesTlsToLocal) + " reason=" + stats.reason);
}

}  // namespace ostrel::rtc
