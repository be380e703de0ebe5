// The real server with the inference API switched on and a model library made of the tiny
// test models, plus a client that reads an event stream while other requests go on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace ostrel::test {

using Json = nlohmann::json;

// One model of the library: its id, the generated test model file and its family type.
struct LibraryModel {
    std::string modelId;
    std::string file;
    std::string familyType = "LLM";
    std::string assembler = "qwen3";
};

// The library used by most tests.
inline std::vector<LibraryModel> tinyLibrary() {
    return {{"scripted", "qwen3-scripted.gguf"},
            {"utf8", "qwen3-scripted-utf8.gguf"},
            {"random", "qwen3-random.gguf"},
            {"decision", "qwen3-decision.gguf", "DECISION", "zelto"},
            {"picture", "qwen3-random.gguf", "IMAGE"}};
}

// A ChatML prompt whose last token ("\n" after "assistant") is outside every script.
inline const char* kChatPrompt = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";

// The blocks of an event stream's body (sseBlocks of the shared harness).
inline std::vector<std::pair<std::string, std::string>> eventBlocks(const std::string& body) {
    return sseBlocks(body);
}

class V1Server {
public:
    explicit V1Server(std::vector<LibraryModel> models = tinyLibrary()) : server_(options()) {
        const fs::path dir = server_.dir();
        fs::create_directories(dir / "work");
        fs::permissions(dir / "work", fs::perms::owner_all, fs::perm_options::replace);
        writeFile(dir / "work/.runtime.properties", "APP_ID=v1-test\nOSTREL_EXPORT=true\n");
        fs::permissions(dir / "work/.runtime.properties", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        Json entries = Json::array();
        for (const LibraryModel& model : models) {
            const fs::path folder = dir / "models" / model.modelId;
            fs::create_directories(folder);
            fs::create_symlink(testModel(model.file), folder / model.file);
            writeFile(folder / "properties.json",
                      Json{{"assembler", model.assembler}, {"familyType", model.familyType}}.dump());
            entries.push_back({{"modelId", model.modelId},
                               {"name", model.modelId + " model"},
                               {"filename", model.file},
                               {"downloadedAt", "2024-01-01T00:00:00Z"}});
        }
        writeFile(dir / "models/models.json", Json{{"models", entries}}.dump());
    }

    // Starts the server; a test that cannot start it fails.
    void start() { ASSERT_TRUE(server_.start()) << server_.stderrText() << server_.log(); }

    int port() const { return server_.port(); }
    const fs::path& dir() const { return server_.dir(); }
    ServerProcess& process() { return server_; }

    HttpReply get(const std::string& path) { return httpRequest(port(), "GET", path); }
    HttpReply post(const std::string& path, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return httpRequest(port(), "POST", path, body, headers);
    }
    HttpReply send(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpRequest(port(), method, path, body);
    }

    // Creates an instance of the model through the creation route; `extra` members are added
    // to the request (instance settings such as "n_predict").
    void create(const std::string& nuvikId, const std::string& modelId, Json extra = Json::object()) {
        extra["nuvikId"] = nuvikId;
        extra["name"] = nuvikId + " instance";
        extra["modelId"] = modelId;
        HttpReply reply = post("/v1/nuvik", extra.dump());
        ASSERT_EQ(reply.status, 201) << reply.raw;
    }

    Json status(const std::string& nuvikId) {
        HttpReply reply = get("/v1/nuvik/" + nuvikId + "/status");
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return Json::parse(reply.body, nullptr, false);
    }

    // A whole raw prompt stream.
    // The whole stream: a generation slows down many times over on a loaded machine, so it
    // gets two minutes.
    HttpReply rawStream(const std::string& nuvikId, const std::string& prompt) {
        return httpRequest(port(), "POST", "/v1/nuvik/" + nuvikId + "/rawPromptStream",
                           Json{{"rawPrompt", prompt}}.dump(), {}, std::chrono::minutes(2));
    }

private:
    static ServerProcess::Options options() {
        ServerProcess::Options o;
        o.args = {"--verbose"};
        return o;
    }
    ServerProcess server_;
};

// A request whose reply the test reads piece by piece while it sends other requests.
class StreamClient {
public:
    StreamClient(int port, const std::string& method, const std::string& path, const std::string& body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~StreamClient() { close(); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Reads until the received bytes contain `text`; false on time-out or end of stream.
    bool readUntil(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (received_.find(text) == std::string::npos) {
            if (closed_ || std::chrono::steady_clock::now() > end) return false;
            receive(50);
        }
        return true;
    }
    // Reads until the server closes; the whole reply.
    HttpReply readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && std::chrono::steady_clock::now() < end) receive(50);
        HttpReply reply = parseReply(received_);
        reply.raw = received_;
        return reply;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const std::string& received() const { return received_; }

private:
    void receive(int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return;
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return;
        }
        received_.append(buffer, static_cast<size_t>(n));
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

// The id of the ostrelsrv process whose working folder is `dir`, or -1.
inline pid_t serverPid(const fs::path& dir) {
    std::error_code ec;
    const fs::path want = fs::canonical(dir, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e1, e2;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", e1);
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", e2);
        if (e1 || e2 || exe.filename() != "ostrelsrv" || cwd != want) continue;
        return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// The number of threads of a process (the "Threads:" line of its status), or -1.
inline int threadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

}  // namespace ostrel::test
