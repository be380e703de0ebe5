// The per-connection request handler that every endpoint receives.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/net/BodyBudget.h"
#include "server/net/HttpMessages.h"
#include "server/net/Peer.h"
#include "server/net/Streams.h"

namespace ostrel {

struct WebAppSettings {
    std::string documentRoot = "webapp";  // folder of the web app
    std::string publicPath;               // request-path prefix of the web app
};

// Bounds of the request reader.
struct RequestLimits {
    size_t maxLineBytes = 8192;                // request line and each header line
    size_t maxHeaderLines = 100;
    size_t maxBodyBytes = 64u * 1024u * 1024u;  // largest accepted "content-length"
    // The whole head (from the wait for its first byte) must arrive within this time.
    int64_t headTimeoutMs = 30000;
    // A body must bring at least `minBodyBytesPerWindow` bytes (or what is left of it) in
    // every `bodyWindowMs`, counted from the end of the head and from each time that many
    // bytes have arrived; a slower sender is cut off, however long the body is.
    int64_t bodyWindowMs = 20000;
    uint64_t minBodyBytesPerWindow = 64u * 1024u;
    // Shared by every connection of the site: the declared lengths of the bodies held at once
    // must fit in it. Null: no budget.
    std::shared_ptr<BodyBudget> bodyBudget;
    // Called once the head is read (the request without its body) and before any body byte
    // is, with the announced length; a route with a smaller limit of its own refuses by
    // throwing HttpRequestRejected. Unset: no route limits.
    std::function<void(const Request& head, uint64_t bodyLength)> checkBodyLength;
};

class HttpRequestHandler {
public:
    HttpRequestHandler(WebAppSettings settings, Peer* peer, InputStream* input, OutputStream* output);
    virtual ~HttpRequestHandler() = default;
    HttpRequestHandler(const HttpRequestHandler&) = delete;
    HttpRequestHandler& operator=(const HttpRequestHandler&) = delete;

    // Judges a request on its head, before any byte of its body is read: writes the reply
    // and returns true when the request goes no further (refused, or nothing would take
    // it); false, having written nothing, to have the body read and the request handled.
    // The base lets every request through.
    virtual bool answerHead(HttpRequestHandler& connection, const Request& head, Response& response);
    // Handles one request, body read, and writes its reply through `connection`. The base
    // answers 404.
    virtual void handle(HttpRequestHandler& connection, const Request& request, Response& response);

    // The stored value; throws std::out_of_range when no attribute has that name.
    std::any& attribute(const std::string& name);
    bool hasAttribute(const std::string& name) const;
    void setAttribute(const std::string& name, std::any value);
    // The attribute as T, or null when it is absent or of another type.
    template <class T>
    T* attributeAs(const std::string& name) {
        auto it = attributes_.find(name);
        return it == attributes_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    Peer* peer;                 // not owned; may be null
    InputStream* inputStream;   // not owned
    OutputStream* outputStream; // not owned; every reply is written here
    WebAppSettings webApp;
    RequestLimits limits;
    bool responseSent = false;  // a reply, or the head of a chunked reply, was written
    bool chunkedOpen = false;   // a chunked reply was begun and not yet ended
    std::string lastRequest = "(요청 없음)";

private:
    std::map<std::string, std::any> attributes_;
};

}  // namespace ostrel
