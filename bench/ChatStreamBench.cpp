// A streamed chat turn through the real server against the plain llama.cpp loop.
//
//   chat_stream_bench [--model PATH] [--tokens N] [--rounds N] [--words N] [--ctx N]
//
// The benchmark starts ostrelsrv in a temporary working folder with one instance of the model
// and reads POST /v1/nuvik/bench/messages as server-sent events over loopback. In the same run
// it loads the same model itself and runs the library's own loop with the settings the server
// uses: the same context sizes, the library's default thread count, flash attention on, and the
// instance's default sampler (repeat penalty 1.1 over 64 tokens, top-k 30, top-p 0.95,
// temperature 0.8, seed 100). Every round clears the context first ("nuvik_reset"), so both
// decode the same prompt from an empty cache and produce the same tokens.
//
// Two figures, from the best rounds and as medians over the rounds (the two kinds of round
// alternate, so that a changing machine load falls on both alike):
//   throughput   tokens per second after the first token: from the first "message.delta" to
//                "message.completed" at the client, against the loop's steps 2..N;
//   first delta  time from sending the request to the first "message.delta", against the
//                loop's prompt decode (llama_decode of the prompt tokens alone).
#include <arpa/inet.h>
#include <fcntl.h>
#include <llama.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/engines/LlamaHandles.h"
#include "server/foundation/Json.h"
#include "server/foundation/Utf8.h"
#include "server/prompts/LLMChatPromptRenderer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::string model = OSTREL_BENCH_DEFAULT_MODEL;
    int tokens = 256;
    int rounds = 9;
    int words = 400;
    int ctx = 4096;
};

int intArgument(const char* text, const char* name) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 1000000) {
        std::fprintf(stderr, "chat_stream_bench: %s needs a positive number\n", name);
        std::exit(2);
    }
    return static_cast<int>(value);
}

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
        else if (arg == "--tokens") s.tokens = intArgument(value, "--tokens");
        else if (arg == "--rounds") s.rounds = intArgument(value, "--rounds");
        else if (arg == "--words") s.words = intArgument(value, "--words");
        else if (arg == "--ctx") s.ctx = intArgument(value, "--ctx");
        else {
            std::fprintf(stderr, "chat_stream_bench: unknown option %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return s;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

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

// ostrelsrv in a temporary working folder with one instance "bench" of the model; stopped and
// removed again at the end.
class BenchServer {
public:
    BenchServer(const Settings& s) {
        char pattern[] = "/tmp/ostrel-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        port_ = freePort();
        writeText(dir_ / "conf/serv.conf", "SERV_IP=127.0.0.1\nSERV_PORT=" + std::to_string(port_) + "\n");
        fs::create_directories(dir_ / "work");
        ::chmod((dir_ / "work").c_str(), 0700);
        writeText(dir_ / "work/.runtime.properties", "APP_ID               = chat-stream-bench\nOSTREL_EXPORT        = true\n");
        ::chmod((dir_ / "work/.runtime.properties").c_str(), 0600);
        const fs::path modelDir = dir_ / "models/bench-model";
        fs::create_directories(modelDir);
        fs::create_symlink(fs::absolute(s.model), modelDir / "model.gguf");
        writeText(modelDir / "properties.json", R"({"assembler":"qwen3","familyType":"LLM"})");
        writeText(dir_ / "models/models.json",
                  Json{{"models", Json::array({Json{{"modelId", "bench-model"},
                                                     {"name", "bench-model"},
                                                     {"filename", "model.gguf"},
                                                     {"storagePath", ""},
                                                     {"downloading", false},
                                                     {"downloadedAt", "2024-01-01T00:00:00Z"}}})}}
                      .dump(2));
        writeText(dir_ / "nuvik/bench/properties.json",
                  Json{{"nuvikId", "bench"}, {"name", "bench"}, {"modelId", "bench-model"}, {"type", "local"},
                       {"n_ctx", s.ctx}, {"n_predict", s.tokens}, {"n_gpu_layers", 0}}
                      .dump(2));
        writeText(dir_ / "nuvik/nuvik.json", R"({"nuvikList":[{"nuvikId":"bench"}]})");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        std::string program = OSTREL_BENCH_SERVER;
        char* args[] = {program.data(), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
        for (int i = 0; i < 1500; ++i) {
            int fd = connectLoopback(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the server did not listen");
    }

    ~BenchServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int port() const { return port_; }

private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// One streamed turn as the client sees it.
struct StreamedTurn {
    double firstDeltaMs = -1;   // from sending the request
    double completedMs = -1;
    Json message;               // "message" of "message.completed"
};

StreamedTurn streamTurn(int port, const std::string& body) {
    const std::string request = "POST /v1/nuvik/bench/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect");
    StreamedTurn turn;
    const Clock::time_point sent = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        throw std::runtime_error("cannot send");
    }
    std::string data;
    size_t at = std::string::npos;  // start of the next chunk, once the head is read
    bool ended = false;
    char buffer[65536];
    while (!ended) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const Clock::time_point now = Clock::now();
        data.append(buffer, static_cast<size_t>(n));
        if (at == std::string::npos) {
            const size_t head = data.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            if (data.rfind("HTTP/1.1 200", 0) != 0) {
                ::close(fd);
                throw std::runtime_error("the server refused the turn: " + data);
            }
            at = head + 4;
        }
        while (true) {
            const size_t line = data.find("\r\n", at);
            if (line == std::string::npos) break;
            const size_t size = std::stoul(data.substr(at, line - at), nullptr, 16);
            if (data.size() < line + 2 + size + 2) break;
            const std::string chunk = data.substr(line + 2, size);
            at = line + 2 + size + 2;
            if (size == 0) {
                ended = true;
                break;
            }
            if (turn.firstDeltaMs < 0 && chunk.rfind("event: message.delta\n", 0) == 0) {
                turn.firstDeltaMs = msBetween(sent, now);
            } else if (chunk.rfind("event: message.completed\n", 0) == 0) {
                turn.completedMs = msBetween(sent, now);
                turn.message = Json::parse(chunk.substr(chunk.find("data: ") + 6))["message"];
            } else if (chunk.rfind("event: error\n", 0) == 0) {
                ::close(fd);
                throw std::runtime_error("the stream failed: " + chunk);
            }
        }
    }
    ::close(fd);
    if (turn.firstDeltaMs < 0 || turn.completedMs < 0) throw std::runtime_error("incomplete stream: " + data);
    return turn;
}

// The library's own loop with the server's settings.
class PlainLoop {
public:
    PlainLoop(const Settings& s) {
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        model_.reset(llama_model_load_from_file(s.model.c_str(), mp));
        if (!model_) throw std::runtime_error("cannot load " + s.model);
        vocab_ = llama_model_get_vocab(model_.get());
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = static_cast<uint32_t>(s.ctx);
        cp.n_batch = 1024;
        cp.n_ubatch = 512;
        cp.offload_kqv = true;
        cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
        context_.reset(llama_init_from_model(model_.get(), cp));
        if (!context_) throw std::runtime_error("cannot create a context");
        maxTokens_ = s.tokens;
    }

    std::vector<llama_token> tokenize(const std::string& text) const {
        int32_t n = -llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
        std::vector<llama_token> tokens(static_cast<size_t>(n));
        llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(), n, true, true);
        return tokens;
    }

    // Decodes the prompt into an empty context; returns the decode time in milliseconds.
    double decodePrompt(std::vector<llama_token> prompt) {
        llama_memory_clear(llama_get_memory(context_.get()), true);
        chain_.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_), 64, 1.1f, 0.0f, 0.0f));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_top_k(30));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_top_p(0.95f, 1));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_temp(0.8f));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_dist(100));
        text_.clear();
        const Clock::time_point started = Clock::now();
        for (size_t at = 0; at < prompt.size(); at += 1024) {
            const auto n = static_cast<int32_t>(std::min<size_t>(1024, prompt.size() - at));
            if (llama_decode(context_.get(), llama_batch_get_one(prompt.data() + at, n)) != 0) {
                throw std::runtime_error("prompt decode failed");
            }
        }
        return msBetween(started, Clock::now());
    }

    // Generates until the token limit or an end token; returns the time of each step's end
    // (sample, piece, decode), from the first step's start.
    std::vector<double> generate() {
        std::vector<double> ends;
        const Clock::time_point started = Clock::now();
        for (int i = 0; i < maxTokens_; ++i) {
            llama_token token = llama_sampler_sample(chain_.get(), context_.get(), -1);
            if (llama_vocab_is_eog(vocab_, token)) break;
            char piece[256];
            const int32_t n = llama_token_to_piece(vocab_, token, piece, sizeof piece, 0, true);
            if (n > 0) text_.append(piece, static_cast<size_t>(n));
            if (llama_decode(context_.get(), llama_batch_get_one(&token, 1)) != 0) break;
            ends.push_back(msBetween(started, Clock::now()));
        }
        return ends;
    }

    const std::string& text() const { return text_; }
    int threads() const { return static_cast<int>(llama_n_threads(context_.get())); }

private:
    LlamaModelPtr model_;
    LlamaContextPtr context_;
    LlamaSamplerPtr chain_;
    const llama_vocab* vocab_ = nullptr;
    int maxTokens_ = 0;
    std::string text_;
};

// The server hands out bytes that can never form a character as U+FFFD and drops an unfinished
// character at the token limit; the loop keeps the raw bytes.
bool sameOutput(const std::string& served, const std::string& raw) {
    const std::string reference = toValidUtf8(raw);
    if (reference.compare(0, served.size(), served) != 0) return false;
    std::string_view rest = std::string_view(reference).substr(served.size());
    for (int i = 0; i < 3 && rest.starts_with("\xEF\xBF\xBD"); ++i) rest.remove_prefix(3);
    return rest.empty();
}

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

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parseSettings(argc, argv);
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    try {
        const Json userMessage = {{"role", "user"}, {"content", promptWords(settings.words)}};
        const Json request = {{"conversationId", "bench"},
                              {"messages", Json::array({userMessage})},
                              {"options", {{"stream", true}, {"nuvik_reset", true}}}};

        PlainLoop plain(settings);
        const std::string promptText = createChatPromptRenderer("qwen3")->renderMessages({userMessage}, RenderOptions());
        const std::vector<llama_token> prompt = plain.tokenize(promptText);

        BenchServer server(settings);
        // The first turn loads the model; it also shows that both produce the same text.
        Json check = request;
        check["options"]["debug_prompt"] = true;
        const StreamedTurn first = streamTurn(server.port(), check.dump());
        plain.decodePrompt(prompt);
        plain.generate();
        const bool sameText = sameOutput(first.message["output_raw_prompt"].get<std::string>(), plain.text());
        const Json& usage = first.message["usage"];
        if (usage["input_tokens"] != static_cast<int>(prompt.size())) {
            throw std::runtime_error("the server's prompt has " + usage["input_tokens"].dump() + " tokens, the loop's " +
                                     std::to_string(prompt.size()));
        }

        const std::string body = request.dump();
        std::vector<double> serverRates, plainRates, rateRatios, firstDelta, promptDecode, firstToken, prefill;
        int tokens = 0;
        const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
        for (int round = 0; round < settings.rounds; ++round) {
            settle();
            const StreamedTurn turn = streamTurn(server.port(), body);
            settle();
            const Clock::time_point started = Clock::now();
            const std::vector<llama_token> tokenized = plain.tokenize(promptText);
            const double tokenizeMs = msBetween(started, Clock::now());
            const double decodeMs = plain.decodePrompt(tokenized);
            const std::vector<double> steps = plain.generate();
            tokens = static_cast<int>(steps.size());
            if (tokens < 2) throw std::runtime_error("the model ended its answer at once");
            // Steps 2..N of the loop; the server's span from its first delta to its completion
            // covers the same N-1 tokens.
            plainRates.push_back((tokens - 1) / ((steps.back() - steps.front()) / 1000.0));
            serverRates.push_back((tokens - 1) / ((turn.completedMs - turn.firstDeltaMs) / 1000.0));
            rateRatios.push_back(serverRates.back() / plainRates.back());
            firstDelta.push_back(turn.firstDeltaMs);
            promptDecode.push_back(decodeMs);
            firstToken.push_back(tokenizeMs + decodeMs + steps.front());
            prefill.push_back(turn.message["usage"]["prefill_ms"].get<double>());
        }

        // Best rounds: the ones least disturbed by whatever else the machine runs.
        const double best = *std::max_element(serverRates.begin(), serverRates.end());
        const double bestPlain = *std::max_element(plainRates.begin(), plainRates.end());
        const double decode = *std::min_element(promptDecode.begin(), promptDecode.end());
        const double delta = *std::min_element(firstDelta.begin(), firstDelta.end());
        std::printf("chat stream: model=%s threads=%d (library default) prompt=%zu tokens answer=%d tokens rounds=%d\n",
                    settings.model.c_str(), plain.threads(), prompt.size(), tokens, settings.rounds);
        std::printf("  same text as the plain loop: %s (stop reason %s)\n", sameText ? "yes" : "no",
                    usage["stop_reason"].get<std::string>().c_str());
        std::printf("                                         best     median\n");
        std::printf("  plain llama.cpp loop   tok/s      %9.1f  %9.1f\n", bestPlain, median(plainRates));
        std::printf("  streamed /messages     tok/s      %9.1f  %9.1f\n", best, median(serverRates));
        std::printf("  throughput ratio                  %9.4f  %9.4f  (target >= 0.97)\n", best / bestPlain,
                    median(rateRatios));
        std::printf("  raw prompt decode      ms         %9.2f  %9.2f  (server prefill %.0f ms)\n", decode,
                    median(promptDecode), median(prefill));
        std::printf("  raw first token        ms         %9.2f  %9.2f  (tokenize, prompt decode, one token)\n",
                    *std::min_element(firstToken.begin(), firstToken.end()), median(firstToken));
        std::printf("  request to first delta ms         %9.2f  %9.2f\n", delta, median(firstDelta));
        std::printf("  first delta - prompt decode ms    %9.2f  %9.2f  (target <= 5 ms)\n", delta - decode,
                    median(firstDelta) - median(promptDecode));
        std::printf("  first delta / prompt decode       %9.4f  %9.4f\n", delta / decode,
                    median(firstDelta) / median(promptDecode));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_stream_bench: %s\n", e.what());
        llama_backend_free();
        return 1;
    }
    llama_backend_free();
    return 0;
}
