// A streamed chat turn through the real server against llama.cpp's own server and a plain
// decode-and-sample loop, both built by bench/setup-peers.sh from the same llama.cpp source.
//
//   chat_stream_bench [--model PATH] [--tokens N] [--rounds N] [--words N] [--long-words N]
//                     [--ctx N] [--peers DIR]
//
// ostrelsrv runs in a temporary working folder with three instances of the model, one model
// entry each; it is read over loopback as server-sent events from POST /v1/nuvik/{id}/messages.
// llama-server runs with the same model, context, batch sizes, threads (the library default)
// and flash attention, read from its streamed POST /completion with the same prompt text (the
// server's rendered chat prompt), sampler (repeat penalty 1.1 over 64 tokens, top-k 30,
// top-p 0.95, temperature 0.8, seed 100), answer length and no prompt cache (except in the turn
// that continues a conversation). The plain loop is a separate process that decodes and samples
// the same way.
//
// Scenarios, each in interleaved rounds (the order turns every round, so that a changing
// machine load falls on every side alike):
//   chat         one turn of --tokens tokens: with "nuvik_reset", without it (the context
//                still holds the previous turn), llama-server from an empty context and
//                continuing that turn's conversation from its prompt cache, and the plain loop;
//   long prompt  a prompt of about 2,000 tokens (--long-words) and a short answer: prefill and
//                time to the first delta against llama-server;
//   three        three instances streaming at once against three llama-server processes.
// Tokens per second count the tokens after the first: from the first delta to the end of the
// stream at the client (the loop: from its first sampled token to its last). Time to the first
// delta runs from sending the request (the loop: from tokenizing the prompt to its first token).
#include <arpa/inet.h>
#include <fcntl.h>
#include <llama.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/foundation/Utf8.h"
#include "server/foundation/Json.h"
#include "server/prompts/LLMChatPromptRenderer.h"

// Starts each contender as a child process, plays the same turns against all of them and prints
// medians over the rounds. OstrelServer and LlamaServer send JSON through postStream, which stamps
// every event with its arrival time, while PlainLoop talks over pipes; each of them reduces its
// reply to a Turn, so the scenarios compare one common shape. The scenarios share the running
// servers, and the state a turn leaves in a context or cache is what the following turn is
// measured on, so turn order matters. Before the first measured turn, main has to set the token
// limit, wait for every llama-server and run one turn to load the models.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Serves at once as the number of ostrelsrv instances, of llama-server processes and of client
// threads in aggregateRate. The three have to agree, because thread i drives instance i + 1 on one
// side and process i on the other.
constexpr int kInstances = 3;

// longTokens and threads have no command-line option: the long prompt answers with 8 tokens, so
// that nearly all of its time is prefill, and parseSettings fills in threads.
struct Settings {
    std::string model = OSTREL_BENCH_DEFAULT_MODEL;
    std::string peers = OSTREL_BENCH_PEER_DIR;
    int tokens = 300;
    int rounds = 9;
    int words = 16;
    int longWords = 1900;
    int longTokens = 8;
    int ctx = 4096;
    int threads = 0;  // the library default, read at start
};

// Accepts whole decimal numbers from 1 to 1000000 and ends the program with status 2 otherwise.
// "12x" fails because end does not reach the terminator, "" because nothing was read, and a number
// too large for long because strtol then returns its limit, which is above the cap. The cap also
// keeps the cast to int lossless.
int intArgument(const char* text, const char* name) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 1000000) {
        std::fprintf(stderr, "chat_stream_bench: %s needs a positive number\n", name);
        std::exit(2);
    }
    return static_cast<int>(value);
}

// Every option takes a value, and that is checked before the name is: an unknown option in last
// place is reported as needing a value, not as unknown.
Settings parseSettings(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "chat_stream_bench: %s needs a value\n", arg.c_str());
            std::exit(2);
        }
        const char* value = argv[++i];
        if (arg == "--model") s.model = value;
        else if (arg == "--peers") s.peers = value;
        else if (arg == "--tokens") s.tokens = intArgument(value, "--tokens");
        else if (arg == "--rounds") s.rounds = intArgument(value, "--rounds");
        else if (arg == "--words") s.words = intArgument(value, "--words");
        else if (arg == "--long-words") s.longWords = intArgument(value, "--long-words");
        else if (arg == "--ctx") s.ctx = intArgument(value, "--ctx");
        else {
            std::fprintf(stderr, "chat_stream_bench: unknown option %s\n", arg.c_str());
            std::exit(2);
        }
    }
    // The model is reached through symbolic links in a temporary folder, and a relative link
    // target would be looked up from the link's own folder, so the path is made absolute here.
    s.model = fs::absolute(s.model).string();
    // llama-server gets this number explicitly for both generation and batches, so both of its
    // thread settings equal the library default.
    s.threads = static_cast<int>(llama_context_default_params().n_threads);
    return s;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes its argument by value because it sorts it, leaving the caller's round order intact for
// ratios. An even count averages the middle pair: {4, 1, 3, 2} gives 2.5. No values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Creates the missing parent folders first, so that callers can name deep paths in a fresh
// temporary folder without preparing them.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path temporaryFolder() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The caller owns the new folder and removes it.
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The zeroed address asks for port 0, for which the kernel picks an unused port, and getsockname
// reads the choice back. The socket is closed before returning because the server that gets the
// number has to bind it itself.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Returns a descriptor the caller must close, or -1 when nothing listens. It does not throw,
// because the start-up polls treat a refused connection as "not yet". The close-on-exec flag keeps
// the socket out of child processes started meanwhile.
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One child process; stopped (SIGTERM, then SIGKILL) when the object goes.
class Child {
public:
    // stdin and stdout become pipes when `piped`, else /dev/null like stderr.
    Child(std::vector<std::string> args, const fs::path& folder, bool piped) {
        // The file actions run in the child in the order they are added, after the fork and before
        // the program starts.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (piped) {
            // Close-on-exec keeps these descriptors from leaking into this child or a later one.
            // The copies that dup2 makes as 0 and 1 do not carry the flag, so those two alone
            // survive into the program. A leaked write end would keep the reader from ever seeing
            // the end of the pipe.
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The folder change comes before the program is executed, so a relative program path would
        // be looked up inside this folder. An empty folder leaves the child in the current one.
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which is this constructor's own copy and must
        // not change until posix_spawn has returned. The null pointer added below marks the end of
        // the list.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself and does not set errno. The result is looked
        // at only after the parent has closed the child's pipe ends. The child gets this process's
        // environment unchanged.
        const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the ends that belong to the child. If it kept the write end of the
        // output pipe, a read in ask() would wait forever after the child's death instead of
        // reaching the end of the file.
        if (piped) {
            ::close(in[0]);
            ::close(out[1]);
            toChild_ = in[1];
            // The stream takes over the descriptor, so the fclose in the destructor closes both.
            fromChild_ = ::fdopen(out[0], "r");
        }
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    // A copy would signal and reap the same process and close the same pipes a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Closing the pipes first lets a child that reads its standard input see the end of it, even
    // before the signal arrives.
    ~Child() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_) std::fclose(fromChild_);
        // A pid of -1 passed to kill would signal every process this user may signal, so nothing
        // may be sent without a started child.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Gives the child up to 250 waits of 20 ms, about 5 seconds, to end by itself. waitpid
        // returns 0 while it runs; the call that returns its pid also reaps it.
        for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // If the loop already reaped the child, this call fails with -1 and no SIGKILL is sent.
        // Only 0, meaning it still runs after the grace time, leads to the kill and the blocking
        // wait.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }

    // The call that finds the child ended also reaps it. Later calls get -1 from waitpid, so the
    // answer stays false.
    bool running() {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // One line to the child and one line back.
    std::string ask(const std::string& line) {
        // Questions and answers go strictly in turn: the child has to answer each line with
        // exactly one line and flush it, or the read below blocks.
        const std::string text = line + "\n";
        if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the child does not read");
        }
        std::string answer;
        for (int c; (c = std::fgetc(fromChild_)) != EOF && c != '\n';) answer += static_cast<char>(c);
        // An end of file before any character leaves the answer empty, and an empty line counts
        // the same, so a valid answer has at least one character.
        if (answer.empty()) throw std::runtime_error("the child ended");
        return answer;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
};

// The server-sent event blocks of one streamed POST, each with its arrival time.
struct StreamEvent {
    double ms = 0;  // from sending the request
    std::string block;
};

// Event times are relative to sent. The absolute start is kept because streams that run at once
// have to be placed on one time line.
struct Stream {
    Clock::time_point sent;
    std::vector<StreamEvent> events;
};

// A JSON POST on a connection of its own.
std::string postRequest(int port, const std::string& path, const std::string& body) {
    // "Connection: close" makes the server close the connection after its reply, which is how the
    // read loops find the end of a body that is not chunked. Content-Length counts bytes, as
    // std::string::size does.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

Stream postStream(int port, const std::string& path, const std::string& body) {
    const std::string request = postRequest(port, path, body);
    const int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    Stream stream;
    // The clock starts after the connection stands and just before the request goes out, so
    // connecting is not part of the time to the first delta.
    stream.sent = Clock::now();
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the whole benchmark. A partly sent request counts as a failure too.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        throw std::runtime_error("cannot send");
    }
    std::string raw, text;  // as received; the body without its chunk framing
    // Stays npos until the whole response head has arrived; from then on it is the offset in raw
    // of the first body byte not yet consumed.
    size_t at = std::string::npos;
    bool chunked = false, ended = false;
    char buffer[65536];
    while (!ended) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // One time is taken for each receive, before any parsing, so parsing adds nothing to it.
        // Events that arrive together share that time.
        const double now = msBetween(stream.sent, Clock::now());
        raw.append(buffer, static_cast<size_t>(n));
        if (at == std::string::npos) {
            const size_t head = raw.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            if (raw.rfind("HTTP/1.1 200", 0) != 0) {
                ::close(fd);
                throw std::runtime_error("refused: " + raw.substr(0, 400));
            }
            // Header names are case-insensitive, so the head is lowered before the search for the
            // transfer encoding.
            std::string lower = raw.substr(0, head);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
            at = head + 4;
        }
        if (chunked) {
            while (true) {
                const size_t line = raw.find("\r\n", at);
                if (line == std::string::npos) break;
                // The size line is hexadecimal: "1a" announces 26 bytes. A chunk is taken only
                // when its data and closing line break are complete. For "5\r\nhello\r\n" at
                // offset 100, line is 101, so raw must hold 110 bytes; the text comes from offset
                // 103 and at moves to 110. Otherwise at stays where it is and the chunk is tried
                // again after the next receive.
                const size_t size = std::stoul(raw.substr(at, line - at), nullptr, 16);
                if (raw.size() < line + 2 + size + 2) break;
                text.append(raw, line + 2, size);
                at = line + 2 + size + 2;
                // The empty chunk closes the body, so reading stops here without waiting for the
                // server to close the connection.
                if (size == 0) ended = true;
            }
        } else {
            text.append(raw, at, std::string::npos);
            at = raw.size();
        }
        // A blank line ends a server-sent event. Chunk and event borders need not coincide, so
        // whatever follows the last blank line stays in text until more arrives. A tail without
        // its blank line at the end of the stream yields no event.
        for (size_t end; (end = text.find("\n\n")) != std::string::npos;) {
            stream.events.push_back({now, text.substr(0, end)});
            text.erase(0, end + 2);
        }
    }
    ::close(fd);
    return stream;
}

// The body of a plain (not chunked) reply to one POST.
std::string post(int port, const std::string& path, const std::string& body) {
    // Unlike postStream this keeps no times and hands back the whole body at once. A failed send
    // leaves raw empty, which then ends in the same "refused" exception as a status other than
    // 200.
    const std::string request = postRequest(port, path, body);
    const int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    std::string raw;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t head = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos) {
        throw std::runtime_error("refused: " + raw.substr(0, 400));
    }
    return raw.substr(head + 4);
}

// Returns everything after the first "data: " in the block, so it fits events whose single data
// line comes last. A block without one gives an empty string, which LlamaServer::complete skips.
std::string dataOf(const std::string& block) {
    const size_t at = block.find("data: ");
    return at == std::string::npos ? std::string() : block.substr(at + 6);
}

// One streamed turn as its client saw it.
struct Turn {
    // Both times count milliseconds from sending the request, and -1 means not seen. The server
    // parsers throw when either is still -1, so a finished Turn has both.
    double firstDeltaMs = -1;
    double endMs = -1;
    int tokens = 0;
    int promptTokens = 0;
    double prefillMs = 0;  // as the server reports it
    std::string text;
    std::vector<int32_t> tokenIds;  // llama-server: the answer's token ids
    Clock::time_point sent;

    // The first token is left out because the span starts with its arrival. With 300 tokens, a
    // first delta at 50 ms and the end at 3040 ms, it is 299 / 2.99 s = 100 tokens per second. A
    // single token has no span and gives 0.
    double rate() const { return tokens > 1 ? (tokens - 1) / ((endMs - firstDeltaMs) / 1000.0) : 0; }
};

// ostrelsrv in a temporary working folder with instances "bench1".."bench3" of the model.
class OstrelServer {
public:
    explicit OstrelServer(const Settings& s) : dir_(temporaryFolder()), port_(freePort()) {
        writeText(dir_ / "conf/serv.conf", "SERV_IP=127.0.0.1\nSERV_PORT=" + std::to_string(port_) + "\n");
        fs::create_directories(dir_ / "work");
        ::chmod((dir_ / "work").c_str(), 0700);
        writeText(dir_ / "work/.runtime.properties", "APP_ID               = chat-stream-bench\nOSTREL_EXPORT        = true\n");
        ::chmod((dir_ / "work/.runtime.properties").c_str(), 0600);
        Json models = Json::array(), list = Json::array();
        // Counts from 1 so that the ids match the instance numbers that turn() puts into its URL.
        for (int i = 1; i <= kInstances; ++i) {
            const std::string model = "bench-model" + std::to_string(i), id = "bench" + std::to_string(i);
            fs::create_directories(dir_ / "models" / model);
            // Each model entry links to the same weights file, so three entries cost no extra disk
            // space and need no copying.
            fs::create_symlink(s.model, dir_ / "models" / model / "model.gguf");
            writeText(dir_ / "models" / model / "properties.json", R"({"assembler":"qwen3","familyType":"LLM"})");
            models.push_back(Json{{"modelId", model}, {"name", model}, {"filename", "model.gguf"}, {"storagePath", ""},
                                  {"downloading", false}, {"downloadedAt", "2024-01-01T00:00:00Z"}});
            writeText(dir_ / "nuvik" / id / "properties.json",
                      Json{{"nuvikId", id}, {"name", id}, {"modelId", model}, {"type", "local"}, {"n_ctx", s.ctx},
                           {"n_predict", s.tokens}, {"n_gpu_layers", 0}}
                          .dump(2));
            list.push_back(Json{{"nuvikId", id}});
        }
        writeText(dir_ / "models/models.json", Json{{"models", models}}.dump(2));
        writeText(dir_ / "nuvik/nuvik.json", Json{{"nuvikList", list}}.dump(2));
        // Started last, with the working folder as its current one: the configuration, model and
        // instance files all have to be in place by then.
        process_ = std::make_unique<Child>(std::vector<std::string>{OSTREL_BENCH_SERVER}, dir_, false);
        // Polls for about 30 seconds (1500 waits of 20 ms). An accepted connection is enough here,
        // since the models load with the first turns.
        for (int i = 0; i < 1500; ++i) {
            if (int fd = connectLoopback(port_); fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("ostrelsrv did not listen");
    }
    ~OstrelServer() {
        // The process has to be gone before its folder is removed, or it could still be using
        // files there. Members are destroyed only after this body, hence the explicit reset. The
        // error_code form keeps remove_all from throwing out of a destructor.
        process_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // One streamed turn of `instance` (1..3).
    Turn turn(int instance, const std::string& content, bool reset, int maxTokens = 0) const {
        Json options = {{"stream", true}, {"nuvik_reset", reset}, {"debug_prompt", true}};
        // With 0 the request names no limit and the n_predict in the instance's properties.json
        // applies. The long prompt scenario passes its own.
        if (maxTokens > 0) {
            options["apply_sampling"] = true;
            options["max_tokens"] = maxTokens;
        }
        const Json body = {{"conversationId", "bench"},
                           {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})},
                           {"options", options}};
        // Opens its own connection and changes no member, so threads can run turns of different
        // instances at the same time.
        const Stream stream = postStream(port_, "/v1/nuvik/bench" + std::to_string(instance) + "/messages", body.dump());
        Turn turn;
        turn.sent = stream.sent;
        for (const StreamEvent& e : stream.events) {
            // The newline is part of the match, so a longer event name with the same beginning
            // does not count. The event line has to be the first of its block.
            if (e.block.rfind("event: message.delta\n", 0) == 0) {
                if (turn.firstDeltaMs < 0) turn.firstDeltaMs = e.ms;
            } else if (e.block.rfind("event: message.completed\n", 0) == 0) {
                turn.endMs = e.ms;
                const Json message = Json::parse(dataOf(e.block))["message"];
                const Json& usage = message["usage"];
                // The assembler's last pull, which finds the limit, counts as one more.
                turn.tokens = std::min(usage["output_tokens"].get<int>(), maxTokens > 0 ? maxTokens : tokenLimit_);
                turn.promptTokens = usage["input_tokens"];
                turn.prefillMs = usage["prefill_ms"].get<double>();
                turn.text = message["output_raw_prompt"];
            } else if (e.block.rfind("event: error\n", 0) == 0) {
                throw std::runtime_error("the stream failed: " + e.block);
            }
        }
        if (turn.firstDeltaMs < 0 || turn.endMs < 0) throw std::runtime_error("incomplete ostrelsrv stream");
        return turn;
    }

    // Has to be called before the first turn without its own maxTokens: until then the limit is 0,
    // and such a turn would count 0 tokens and a rate of 0.
    void setTokenLimit(int tokens) { tokenLimit_ = tokens; }

private:
    fs::path dir_;
    int port_;
    int tokenLimit_ = 0;
    std::unique_ptr<Child> process_;
};

// llama.cpp's server with the settings ostrelsrv uses.
class LlamaServer {
public:
    // Returns as soon as the process is started; turns have to wait for waitReady(). A single slot
    // (-np 1) gives one conversation the whole context, as the context is otherwise divided among
    // slots.
    LlamaServer(const Settings& s) : port_(freePort()) {
        const std::string threads = std::to_string(s.threads);
        process_ = std::make_unique<Child>(
            std::vector<std::string>{s.peers + "/bin/llama-server", "-m", s.model, "-c", std::to_string(s.ctx), "-b",
                                     "1024", "-ub", "512", "-fa", "on", "-t", threads, "-tb", threads, "-np", "1",
                                     "--cache-ram", "0", "--no-webui", "--host", "127.0.0.1", "--port",
                                     std::to_string(port_)},
            fs::path(), false);
    }

    // Allows about 60 seconds of waiting between checks (3000 times 20 ms). The process is checked
    // before its port, so a server that fails to start is reported at once instead of after the
    // full wait.
    void waitReady() {
        for (int i = 0; i < 3000; ++i) {
            if (!process_->running()) throw std::runtime_error("llama-server ended at start");
            if (healthy()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("llama-server did not become ready");
    }

    // A turn from an empty context.
    Turn turn(const std::string& prompt, int tokens) const { return complete(prompt, tokens, false); }

    // The turn after `previous` (a turn of `prompt`) in the same conversation, as a chat client
    // continues it: the whole conversation again, the server reusing what its cache holds. It
    // is sent as token ids, so that the cache matches to the end of the previous answer and the
    // server tokenizes nothing.
    Turn continued(const std::vector<int32_t>& promptIds, const Turn& previous, int tokens) const {
        // The order is prompt, previous answer, prompt. A 40-token prompt with a 300-token answer
        // sends 380 ids, of which the first 340 repeat the previous turn.
        Json ids = Json::array();
        for (int32_t id : promptIds) ids.push_back(id);
        for (int32_t id : previous.tokenIds) ids.push_back(id);
        for (int32_t id : promptIds) ids.push_back(id);
        return complete(ids, tokens, true);
    }

    // The prompt's token ids, as POST /completion tokenizes its text.
    std::vector<int32_t> tokenize(const std::string& prompt) const {
        const Json reply = Json::parse(post(port_, "/tokenize", Json{{"content", prompt}, {"add_special", true}}.dump()));
        return reply.at("tokens").get<std::vector<int32_t>>();
    }

private:
    // The prompt is passed on as JSON, so it can be a string, which the server tokenizes, or an
    // array of token ids, which it takes as they are.
    Turn complete(const Json& prompt, int tokens, bool cachePrompt) const {
        // The samplers run in the listed order and the list replaces the server's own chain, so
        // changing either the order or a value changes which tokens are drawn and makes the texts
        // differ between the sides.
        const Json body = {{"prompt", prompt},
                           {"n_predict", tokens},
                           {"stream", true},
                           {"cache_prompt", cachePrompt},
                           {"return_tokens", true},
                           {"seed", 100},
                           {"temperature", 0.8},
                           {"top_k", 30},
                           {"top_p", 0.95},
                           {"min_p", 0.0},
                           {"repeat_penalty", 1.1},
                           {"repeat_last_n", 64},
                           {"samplers", Json::array({"penalties", "top_k", "top_p", "temperature"})}};
        const Stream stream = postStream(port_, "/completion", body.dump());
        Turn turn;
        turn.sent = stream.sent;
        for (const StreamEvent& e : stream.events) {
            const std::string data = dataOf(e.block);
            // Blocks whose data is not a JSON object, such as a plain-text end marker, are passed
            // over instead of failing in the parser.
            if (data.empty() || data[0] != '{') continue;
            const Json event = Json::parse(data);
            if (event.contains("error")) throw std::runtime_error("llama-server: " + data);
            const std::string content = event.value("content", std::string());
            turn.text += content;
            if (event.contains("tokens")) {
                for (const Json& id : event["tokens"]) turn.tokenIds.push_back(id.get<int32_t>());
            }
            // An event may carry token ids but no text, for instance while a character is still
            // incomplete. Its ids are kept, but the first delta is timed at the first visible
            // text.
            if (turn.firstDeltaMs < 0 && !content.empty()) turn.firstDeltaMs = e.ms;
            if (event.value("stop", false)) {
                turn.endMs = e.ms;
                // The last event carries the server's own figures. prompt_n counts the prompt
                // tokens it decoded, not those found in the cache, so in a continued turn it is
                // smaller than the number sent.
                const Json& timings = event["timings"];
                turn.tokens = timings["predicted_n"];
                turn.promptTokens = timings["prompt_n"];
                turn.prefillMs = timings["prompt_ms"];
            }
        }
        if (turn.firstDeltaMs < 0 || turn.endMs < 0) throw std::runtime_error("incomplete llama-server stream");
        // continued() sends these ids back as the previous answer. If one were missing, the cache
        // would stop matching at that position and the turn would measure extra decoding.
        if (static_cast<int>(turn.tokenIds.size()) != turn.tokens) {
            throw std::runtime_error("llama-server streamed " + std::to_string(turn.tokenIds.size()) +
                                     " token ids for " + std::to_string(turn.tokens) + " tokens");
        }
        return turn;
    }

    // The server answers /health with 200 only once its model is loaded, so an open port alone is
    // not taken as ready. A refused connection or a failed send counts as not healthy.
    bool healthy() const {
        const int fd = connectLoopback(port_);
        if (fd < 0) return false;
        const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        std::string reply;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[512];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return reply.rfind("HTTP/1.1 200", 0) == 0;
    }

    int port_;
    std::unique_ptr<Child> process_;
};

// The plain loop (bench/PlainLoopPeer.cpp) as a child process.
class PlainLoop {
public:
    // The prompt travels in a file whose path is an argument, so the file is written before the
    // process starts. The child is piped because run() sends its command and reads its result that
    // way.
    PlainLoop(const Settings& s, const std::string& prompt) : dir_(temporaryFolder()) {
        writeText(dir_ / "prompt.txt", prompt);
        process_ = std::make_unique<Child>(
            std::vector<std::string>{s.peers + "/plain-loop", s.model, std::to_string(s.ctx), std::to_string(s.tokens),
                                     (dir_ / "prompt.txt").string()},
            fs::path(), true);
    }
    ~PlainLoop() {
        process_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Each call makes the child generate one whole answer and report it in one line. The text
    // comes as hexadecimal digits, so line breaks and raw bytes in it cannot break the line
    // format.
    Turn run() {
        const std::string line = process_->ask("run");
        Turn turn;
        double span = 0;
        char hex[1 << 16] = {0};
        // Six of the seven fields are enough: an answer without text leaves nothing for the last
        // one to read, and the zeroed buffer then stands for an empty text. The width 65535 leaves
        // room for the terminator.
        if (std::sscanf(line.c_str(), "tokens=%d prompt=%d prefill_ms=%lf first_ms=%lf span_ms=%lf threads=%d text=%65535s",
                        &turn.tokens, &turn.promptTokens, &turn.prefillMs, &turn.firstDeltaMs, &span, &threads_,
                        hex) < 6) {
            throw std::runtime_error("plain loop: " + line);
        }
        // The child reports the span from its first token to its last; adding the first token's
        // time puts the end on the same scale as the servers' turns, as rate() expects.
        turn.endMs = turn.firstDeltaMs + span;
        // Two digits make one byte: "4869" becomes "Hi". The loop ends at the terminator.
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
            turn.text += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
        }
        return turn;
    }
    // Is 0 until the first run() has read the number from the child, so main prints it only after
    // a run.
    int threads() const { return threads_; }

private:
    fs::path dir_;
    std::unique_ptr<Child> process_;
    int threads_ = 0;
};

// The server hands out bytes that can never form a character as U+FFFD and drops an unfinished
// character at the token limit; the loop keeps the raw bytes.
bool sameOutput(const std::string& served, const std::string& raw) {
    // If the raw text ends in the first bytes of an unfinished character, the reference ends in
    // replacement characters that the served text lacks. At most three are removed, since such a
    // start has at most three bytes; anything else left over means the outputs differ.
    const std::string reference = toValidUtf8(raw);
    // A served text longer than the reference also fails here, which keeps the substr below in
    // range.
    if (reference.compare(0, served.size(), served) != 0) return false;
    std::string_view rest = std::string_view(reference).substr(served.size());
    for (int i = 0; i < 3 && rest.starts_with("\xEF\xBF\xBD"); ++i) rest.remove_prefix(3);
    return rest.empty();
}

// Repeats a list of 18 words, so with 20 words the last two are "the" and "keeper" again. The same
// count gives the same prompt in every run. The count is in words; the servers report the tokens.
std::string promptWords(int words) {
    static const char* kWords[] = {"the", "keeper", "walked", "along", "a", "quiet", "shore", "under", "grey",
                                   "clouds", "and", "counted", "every", "wave", "that", "broke", "on", "stone"};
    std::string text = "Please continue this story:";
    for (int i = 0; i < words; ++i) {
        text += ' ';
        text += kWords[i % (sizeof kWords / sizeof *kWords)];
    }
    return text;
}

// A pause before a turn, so that work left over from the previous side does not run into the next
// side's times.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Runs the round's steps, the first one turning with the round.
void interleaved(int round, const std::vector<std::function<void()>>& steps) {
    // Every step runs once, one after the other. With three steps, round 0 runs 0, 1, 2, round 1
    // runs 1, 2, 0 and round 2 runs 2, 0, 1, so no side always comes first.
    for (size_t i = 0; i < steps.size(); ++i) {
        settle();
        steps[(i + static_cast<size_t>(round)) % steps.size()]();
    }
}

// Divides values of the same round, so a slow spell that hits both sides in a round mostly cancels
// out. Both lists have to be filled in round order; extra values in the longer one are ignored.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

// Affects only the printed text: a missed target does not change the program's exit status.
const char* verdict(bool ok) {
    return ok ? "met" : "MISSED";
}

// The two rates are ratios, ostrelsrv's over the other side's; the four first-delta fields are
// times in milliseconds, which the caller divides itself.
struct ChatFigures {
    double rateVsServer, rateVsLoop, firstReset, firstNoReset, firstServer, firstContinued;
};

// A turn with "nuvik_reset" is set against llama-server's turn from an empty context; a turn
// without it (the context holds the previous turn) against llama-server continuing the same
// conversation from its cache, the work the model does being the same on both sides.
ChatFigures chatScenario(const Settings& s, OstrelServer& ostrel, LlamaServer& llama, PlainLoop& loop,
                         const std::string& content, const std::string& prompt) {
    // Tokenized once before the rounds, because every continued turn needs the ids and the request
    // should not fall into a measured time.
    const std::vector<int32_t> promptIds = llama.tokenize(prompt);
    std::vector<double> rateReset, rateNoReset, rateServer, rateLoop, firstReset, firstNoReset, firstServer,
        firstContinued, firstLoop;
    int tokens = 0, serverTokens = 0, promptTokens = 0, keptTokens = 0, continuedTokens = 0, continuedSent = 0;
    std::printf("\nchat: %d-token answers, rounds in turning order\n", s.tokens);
    std::printf("  round   tok/s: reset  no-reset  llama-srv  loop  | first delta ms: reset  llama-srv  no-reset"
                "  continued  loop | ratio srv  loop\n");
    for (int round = 0; round < s.rounds; ++round) {
        Turn reset, kept, server, continued, plain;
        // The two turns of a server form one step on purpose: the turn without reset needs the
        // context its predecessor left, and the continued turn needs the cache and the ids of the
        // turn before it. As separate steps the turning order could start a round with the second
        // one.
        interleaved(round, {[&] {
                                reset = ostrel.turn(1, content, true);
                                settle();
                                kept = ostrel.turn(1, content, false);
                            },
                            [&] {
                                server = llama.turn(prompt, s.tokens);
                                settle();
                                continued = llama.continued(promptIds, server, s.tokens);
                            },
                            [&] { plain = loop.run(); }});
        rateReset.push_back(reset.rate());
        rateNoReset.push_back(kept.rate());
        rateServer.push_back(server.rate());
        rateLoop.push_back(plain.rate());
        firstReset.push_back(reset.firstDeltaMs);
        firstNoReset.push_back(kept.firstDeltaMs);
        firstServer.push_back(server.firstDeltaMs);
        firstContinued.push_back(continued.firstDeltaMs);
        firstLoop.push_back(plain.firstDeltaMs);
        // The counts are overwritten each round, so the summary shows those of the last round.
        tokens = reset.tokens;
        serverTokens = server.tokens;
        promptTokens = reset.promptTokens;
        keptTokens = kept.promptTokens;
        continuedTokens = continued.promptTokens;
        continuedSent = static_cast<int>(2 * promptIds.size() + server.tokenIds.size());
        std::printf("  %5d   %11.1f %9.1f %10.1f %5.1f  | %20.2f %10.2f %9.2f %10.2f %5.2f | %9.3f %5.3f\n", round + 1,
                    rateReset.back(), rateNoReset.back(), rateServer.back(), rateLoop.back(), firstReset.back(),
                    firstServer.back(), firstNoReset.back(), firstContinued.back(), firstLoop.back(),
                    rateReset.back() / rateServer.back(), rateReset.back() / rateLoop.back());
    }
    ChatFigures f;
    // Throughput is judged by the median of the per-round ratios, while the first-delta
    // comparisons printed below divide one median by the other.
    f.rateVsServer = median(ratios(rateReset, rateServer));
    f.rateVsLoop = median(ratios(rateReset, rateLoop));
    f.firstReset = median(firstReset);
    f.firstNoReset = median(firstNoReset);
    f.firstServer = median(firstServer);
    f.firstContinued = median(firstContinued);
    std::printf("  tokens: ostrelsrv %d, llama-server %d; prompt %d tokens\n", tokens, serverTokens, promptTokens);
    std::printf("  the next turn decodes: ostrelsrv %d new tokens, llama-server %d of the %d sent\n", keptTokens,
                continuedTokens, continuedSent);
    std::printf("  median tok/s    ostrelsrv %.1f (no reset %.1f)  llama-server %.1f  plain loop %.1f\n",
                median(rateReset), median(rateNoReset), median(rateServer), median(rateLoop));
    std::printf("  median first delta ms  ostrelsrv %.2f  llama-server %.2f  plain loop %.2f\n", f.firstReset,
                f.firstServer, median(firstLoop));
    std::printf("  median first delta ms of the next turn  ostrelsrv (no reset) %.2f  llama-server (continued) %.2f\n",
                f.firstNoReset, f.firstContinued);
    std::printf("  throughput vs llama-server  %.3f (per-round median; target >= 1.00: %s)\n", f.rateVsServer,
                verdict(f.rateVsServer >= 1.0));
    std::printf("  throughput vs plain loop    %.3f (per-round median; target >= 0.97: %s)\n", f.rateVsLoop,
                verdict(f.rateVsLoop >= 0.97));
    std::printf("  first delta vs llama-server %.3f with reset, %.3f without against its continued turn "
                "(target <= 1.00: %s, %s)\n",
                f.firstReset / f.firstServer, f.firstNoReset / f.firstContinued, verdict(f.firstReset <= f.firstServer),
                verdict(f.firstNoReset <= f.firstContinued));
    std::printf("  (without reset against llama-server's turn from an empty context: %.3f)\n",
                f.firstNoReset / f.firstServer);
    return f;
}

double longPromptScenario(const Settings& s, OstrelServer& ostrel, LlamaServer& llama) {
    const std::string content = promptWords(s.longWords);
    // llama-server gets the rendered chat text, whereas ostrelsrv gets the bare message and
    // renders it itself, so both should decode the same prompt. The token counts printed below
    // show whether they do.
    const std::string prompt =
        createChatPromptRenderer("qwen3")->renderMessages({Json{{"role", "user"}, {"content", content}}}, RenderOptions());
    std::vector<double> prefillOstrel, prefillServer, firstOstrel, firstServer;
    int promptTokens = 0, serverPromptTokens = 0;
    // One unmeasured turn on each side, so that the first round does not carry costs that arise
    // only with the first long prompt.
    ostrel.turn(1, content, true, s.longTokens);
    llama.turn(prompt, s.longTokens);
    for (int round = 0; round < s.rounds; ++round) {
        Turn a, b;
        interleaved(round, {[&] { a = ostrel.turn(1, content, true, s.longTokens); },
                            [&] { b = llama.turn(prompt, s.longTokens); }});
        prefillOstrel.push_back(a.prefillMs);
        prefillServer.push_back(b.prefillMs);
        firstOstrel.push_back(a.firstDeltaMs);
        firstServer.push_back(b.firstDeltaMs);
        promptTokens = a.promptTokens;
        serverPromptTokens = b.promptTokens;
    }
    const double ratio = median(ratios(firstOstrel, firstServer));
    std::printf("\nlong prompt: ostrelsrv %d prompt tokens, llama-server %d; %d-token answers\n", promptTokens,
                serverPromptTokens, s.longTokens);
    std::printf("  median prefill ms (as each server reports it; ostrelsrv in whole ms)  ostrelsrv %.1f  "
                "llama-server %.2f  ratio %.3f\n",
                median(prefillOstrel), median(prefillServer), median(prefillOstrel) / median(prefillServer));
    std::printf("  median first delta ms  ostrelsrv %.2f  llama-server %.2f\n", median(firstOstrel),
                median(firstServer));
    std::printf("  first delta vs llama-server %.3f (per-round median; target <= 1.03: %s)\n", ratio,
                verdict(ratio <= 1.03));
    return ratio;
}

// Three turns at once; the aggregate rate counts every token after each stream's first, over the
// span from the first request to the last end.
template <typename TurnOf>
double aggregateRate(TurnOf turnOf) {
    // Sized before the threads start, so each thread writes its own element without a lock and no
    // element moves.
    std::vector<Turn> turns(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) threads.emplace_back([&, i] { turns[i] = turnOf(i); });
    for (std::thread& t : threads) t.join();
    Clock::time_point start = turns[0].sent;
    double tokens = 0, end = 0;
    for (const Turn& t : turns) start = std::min(start, t.sent);
    for (const Turn& t : turns) {
        tokens += t.tokens;
        // Each end is shifted from the stream's own start to the earliest one. Streams sent at 0,
        // 2 and 5 ms that last 3000, 3010 and 3004 ms end at 3000, 3012 and 3009, so the span is
        // 3012 ms.
        end = std::max(end, msBetween(start, t.sent) + t.endMs);
    }
    return tokens / (end / 1000.0);
}

double threeScenario(const Settings& s, OstrelServer& ostrel, std::vector<std::unique_ptr<LlamaServer>>& llamas,
                     const std::string& content, const std::string& prompt) {
    // Instances 2 and 3 have had no turn yet, so these unmeasured turns load their models before
    // the timing; the other llama-server processes get a first turn as well.
    for (int i = 1; i <= kInstances; ++i) ostrel.turn(i, content, true);
    for (auto& l : llamas) l->turn(prompt, s.tokens);
    std::vector<double> ours, theirs;
    for (int round = 0; round < s.rounds; ++round) {
        interleaved(round, {[&] { ours.push_back(aggregateRate([&](int i) { return ostrel.turn(i + 1, content, true); })); },
                            [&] {
                                theirs.push_back(
                                    aggregateRate([&](int i) { return llamas[static_cast<size_t>(i)]->turn(prompt, s.tokens); }));
                            }});
    }
    const double ratio = median(ratios(ours, theirs));
    std::printf("\nthree at once: three instances of one ostrelsrv against three llama-server processes\n");
    std::printf("  per round tok/s (ostrelsrv / llama-server):");
    for (size_t i = 0; i < ours.size(); ++i) std::printf(" %.0f/%.0f", ours[i], theirs[i]);
    std::printf("\n  median aggregate tok/s  ostrelsrv %.1f  llama-server %.1f  ratio %.3f (target >= 1.00: %s)\n",
                median(ours), median(theirs), ratio, verdict(ratio >= 1.0));
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parseSettings(argc, argv);
    try {
        // Checked before anything is started, so a missing program is reported at once instead of
        // after the servers are up.
        for (const char* peer : {"/bin/llama-server", "/plain-loop"}) {
            if (!fs::exists(settings.peers + peer)) {
                throw std::runtime_error("no " + settings.peers + peer + "; run bench/setup-peers.sh first");
            }
        }
        // Two forms of the same turn: content is the bare message for ostrelsrv, and prompt is the
        // rendered text for llama-server and the plain loop.
        const std::string content = promptWords(settings.words);
        const std::string prompt = createChatPromptRenderer("qwen3")->renderMessages(
            {Json{{"role", "user"}, {"content", content}}}, RenderOptions());

        OstrelServer ostrel(settings);
        ostrel.setTokenLimit(settings.tokens);
        std::vector<std::unique_ptr<LlamaServer>> llamas;
        // All processes are started first and waited for afterwards, so their models load side by
        // side.
        for (int i = 0; i < kInstances; ++i) llamas.push_back(std::make_unique<LlamaServer>(settings));
        for (auto& l : llamas) l->waitReady();
        PlainLoop loop(settings, prompt);

        // The first turns load the models; they also show that all three produce the same text.
        const Turn first = ostrel.turn(1, content, true);
        const Turn server = llamas[0]->turn(prompt, settings.tokens);
        const Turn plain = loop.run();
        std::printf("chat stream: model=%s threads=%d (library default) ctx=%d rounds=%d\n", settings.model.c_str(),
                    loop.threads(), settings.ctx, settings.rounds);
        std::printf("  same text as the plain loop: ostrelsrv %s, llama-server %s\n",
                    sameOutput(first.text, plain.text) ? "yes" : "no", sameOutput(server.text, plain.text) ? "yes" : "no");
        // Different counts mean the sides decode different prompts and the times are not directly
        // comparable. The difference is only printed; the run goes on.
        if (first.promptTokens != plain.promptTokens || server.promptTokens != plain.promptTokens) {
            std::printf("  prompt tokens differ: ostrelsrv %d, llama-server %d, plain loop %d\n", first.promptTokens,
                        server.promptTokens, plain.promptTokens);
        }

        const ChatFigures chat = chatScenario(settings, ostrel, *llamas[0], loop, content, prompt);
        const double longRatio = longPromptScenario(settings, ostrel, *llamas[0]);
        const double threeRatio = threeScenario(settings, ostrel, llamas, content, prompt);
        std::printf("\nsummary: tok/s %.3fx llama-server, %.3fx plain loop; first delta %.3fx llama-server (%.3fx "
                    "without reset, against its continued turn); 2k-prompt first delta %.3fx; three at once %.3fx\n",
                    chat.rateVsServer, chat.rateVsLoop, chat.firstReset / chat.firstServer,
                    chat.firstNoReset / chat.firstContinued, longRatio, threeRatio);
    } catch (const std::exception& e) {
        // The servers live inside the try block, so their children are already stopped and the
        // temporary folders removed when this message is printed.
        std::fprintf(stderr, "chat_stream_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
