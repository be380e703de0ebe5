// Shared pieces of the chat black-box tests: a server folder with registered tiny models and
// instances and the inference service switched on, requests to the messages route, parsing of
// server-sent events and chunk framing, and a client that reads a stream as it arrives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace ostrel::test::chat {

using ostrel::test::chunksOf;

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline Json qwen3Properties() { return Json{{"assembler", "qwen3"}, {"familyType", "LLM"}}; }

// A server folder with models and instances registered before start-up and the export flag on.
class ChatServer {
public:
    explicit ChatServer(std::vector<std::string> args = {"--verbose"}) : ChatServer(optionsWith(std::move(args))) {}
    explicit ChatServer(ServerProcess::Options options) : server_(std::move(options)) {
        fs::create_directories(dir() / "work");
        ::chmod((dir() / "work").c_str(), 0700);
        writeFile(dir() / "work/.runtime.properties", "APP_ID               = chat-tests\nOSTREL_EXPORT        = true\n");
        ::chmod((dir() / "work/.runtime.properties").c_str(), 0600);
    }

    // A downloaded model in models/<id> whose file links to a generated test model.
    void addModel(const std::string& modelId, const std::string& testModelFile, const Json& properties = qwen3Properties()) {
        const fs::path folder = dir() / "models" / modelId;
        fs::create_directories(folder);
        fs::create_symlink(testModel(testModelFile), folder / testModelFile);
        writeFile(folder / "properties.json", properties.dump(2));
        models_.push_back(Json{{"modelId", modelId},
                               {"name", modelId},
                               {"filename", testModelFile},
                               {"storagePath", ""},
                               {"downloading", false},
                               {"downloadedAt", "2024-01-01T00:00:00Z"}});
        writeFile(dir() / "models/models.json", Json{{"models", models_}}.dump(2));
    }

    // An instance of a registered model; `properties` adds to (or overrides) the defaults.
    void addInstance(const std::string& nuvikId, const std::string& modelId, const Json& properties = Json::object()) {
        Json p = {{"nuvikId", nuvikId}, {"name", nuvikId}, {"modelId", modelId}, {"type", "local"}, {"multimodal", true}};
        p.update(properties);
        fs::create_directories(dir() / "nuvik" / nuvikId);
        writeFile(dir() / "nuvik" / nuvikId / "properties.json", p.dump(2));
        instances_.push_back(Json{{"nuvikId", nuvikId}, {"createdAt", "2024-01-01T00:00:00Z"}});
        writeFile(dir() / "nuvik/nuvik.json", Json{{"nuvikList", instances_}}.dump(2));
    }

    // A file in an instance's files folder.
    void addFile(const std::string& nuvikId, const std::string& name, const std::string& bytes) {
        fs::create_directories(dir() / "nuvik" / nuvikId / "files");
        writeFile(dir() / "nuvik" / nuvikId / "files" / name, bytes);
    }

    bool start() { return server_.start(); }
    int port() const { return server_.port(); }
    const fs::path& dir() const { return server_.dir(); }
    ServerProcess& process() { return server_; }

private:
    static ServerProcess::Options optionsWith(std::vector<std::string> args) {
        ServerProcess::Options options;
        options.args = std::move(args);
        return options;
    }

    ServerProcess server_;
    Json models_ = Json::array();
    Json instances_ = Json::array();
};

inline std::string messagesPath(const std::string& nuvikId) { return "/v1/nuvik/" + nuvikId + "/messages"; }

// A turn of conversation `conversationId` with one user message; `options` as given.
inline Json userTurn(const std::string& conversationId, const std::string& text, const Json& options = Json::object()) {
    return Json{{"conversationId", conversationId},
                {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})},
                {"options", options}};
}

inline HttpReply postJson(int port, const std::string& target, const std::string& body,
                          std::chrono::milliseconds timeout = 60s) {
    return httpRequest(port, "POST", target, body, {{"Content-Type", "application/json"}}, timeout);
}

inline HttpReply postMessages(int port, const std::string& nuvikId, const Json& body,
                              std::chrono::milliseconds timeout = 60s) {
    return postJson(port, messagesPath(nuvikId), body.dump(), timeout);
}

inline Json replyJson(const HttpReply& reply) {
    return Json::parse(reply.body, nullptr, false);
}

// {"error":{...}} of an error reply, or null.
inline Json errorOf(const HttpReply& reply) {
    Json body = replyJson(reply);
    return body.is_object() && body.contains("error") ? body["error"] : Json();
}

struct SseEvent {
    std::string name;      // empty for a data-only block such as "data: [DONE]"
    std::string dataText;
    Json data;             // parsed dataText, or discarded when it is not JSON
};

// The events of a de-chunked event-stream body, in order.
inline std::vector<SseEvent> parseEvents(const std::string& body) {
    std::vector<SseEvent> events;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\n\n", at);
        if (end == std::string::npos) end = body.size();
        const std::string block = body.substr(at, end - at);
        at = end + 2;
        if (block.empty()) continue;
        SseEvent event;
        size_t lineStart = 0;
        while (lineStart <= block.size()) {
            size_t lineEnd = block.find('\n', lineStart);
            if (lineEnd == std::string::npos) lineEnd = block.size();
            const std::string line = block.substr(lineStart, lineEnd - lineStart);
            if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) event.dataText = line.substr(6);
            lineStart = lineEnd + 1;
        }
        event.data = Json::parse(event.dataText, nullptr, false);
        events.push_back(std::move(event));
    }
    return events;
}

inline std::vector<std::string> eventNames(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const SseEvent& e : events) names.push_back(e.name.empty() ? e.dataText : e.name);
    return names;
}

// The whole HTTP/1.1 request text of a JSON POST.
inline std::string postRequestText(int port, const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A client that reads a reply as it arrives.
class StreamClient {
public:
    StreamClient() = default;
    ~StreamClient() { close(); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    bool connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until what was received contains `text`; false on time-out or end of stream.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received_.find(text) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // Reads until the peer closes; false on time-out.
    bool readToEnd(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_) {
            if (!readSome(deadline) && !ended_) return false;
        }
        return true;
    }

    // Closes at once; pending bytes are discarded and the peer sees a reset.
    void drop() {
        if (fd_ < 0) return;
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const std::string& received() const { return received_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        received_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool ended_ = false;
    std::string received_;
};

}  // namespace ostrel::test::chat
