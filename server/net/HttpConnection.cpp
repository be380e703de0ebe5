/*
 * Runs one client connection from its first request to its close. HttpServ builds the connection's
 * handler from the site, runs ioProcessingHandler on the calling thread and then closes the peer.
 * Each turn of that loop parses a request, passes it to the handler and decides whether another
 * may follow. The handler's responseSent and chunkedOpen flags, set by the reply writers, tell the
 * loop whether an error can still be answered and whether the connection can be used again. An
 * IOException leaves the loop and is logged in HttpServ.
 */
#include "server/net/HttpConnection.h"

#include <memory>

#include "platform/PosixSocket.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/Text.h"
#include "server/net/HttpExceptions.h"
#include "server/net/HttpReplies.h"
#include "server/net/HttpRequestParser.h"
#include "server/net/IOException.h"
#include "server/net/SSTProcessor.h"

namespace ostrel {
namespace {

// How long a closing connection discards what the client still sends, so that the last
// reply reaches it before the socket closes.
constexpr int kCloseDrainMs = 500;

void sendTextReply(HttpRequestHandler& connection, int status, const std::string& reason, const std::string& text,
                   const std::string& contentType = "text/plain") {
    Response reply;
    reply.status = status;
    reply.reason = reason;
    reply.setBody(text);
    reply.headers["Content-Type"] = contentType;
    sendResponse(connection, reply);
}

// Reuses the handler's own Response, so headers it set before throwing are still sent, while
// setBody replaces the body together with its length. Once a reply has begun the error is dropped,
// because a second status line would land inside the first reply.
void answerHandlerError(HttpRequestHandler& connection, Response& response, int status, const char* reason,
                        const std::exception& e) {
    if (connection.responseSent) return;
    response.status = status;
    response.reason = reason;
    response.setBody(e.what());
    response.headers["Content-Type"] = "text/plain";
    sendResponse(connection, response);
}

}  // namespace

void ioProcessingHandler(HttpRequestHandler& connection) {
    for (;;) {
        Request request;
        Response response;
        // The handler object lives as long as the connection, so a flag left true by the previous
        // request would suppress this request's error reply.
        connection.responseSent = false;
        connection.chunkedOpen = false;
        // After "GET /a" the log text becomes "GET /a (이후 다음 요청 대기 중)", which shows that the
        // connection failed while waiting for a later request. The assignment after parsing
        // replaces the text, so the suffix does not pile up.
        connection.lastRequest += " (이후 다음 요청 대기 중)";

        try {
            if (!parseRequest(connection, request)) return;
        } catch (const HttpRequestRejected& e) {
            // HttpRequestRejected derives from HttpBadRequestException, so its clause must come
            // first or its own status, such as 413, would be sent as 400.
            sendTextReply(connection, e.status, e.reason, e.what(), e.contentType);
            return;
        } catch (const HttpBadRequestException& e) {
            sendTextReply(connection, 400, "Bad Request", e.what());
            return;
        }

        auto connectionHeader = request.headers.find("connection");
        // The parser has lower-cased the header name but not its value, hence lowerAscii. The
        // search is for a substring, so "Close, TE" also ends the connection. HTTP/1.0 ends it
        // even when the client sent "keep-alive".
        bool keepAlive = !(connectionHeader != request.headers.end() &&
                           lowerAscii(connectionHeader->second).find("close") != std::string::npos) &&
                         request.version != "HTTP/1.0";
        connection.lastRequest = request.method + " " + request.path;

        try {
            connection.handle(connection, request, response);
        } catch (const IOException&) {
            // A failed stream cannot carry an error reply, so this goes up to HttpServ instead of
            // into the 500 clause below.
            throw;
        } catch (const HttpBadRequestException& e) {
            answerHandlerError(connection, response, 400, "Bad Request", e);
        } catch (const HttpNotFoundException& e) {
            answerHandlerError(connection, response, 404, "Not Found", e);
        } catch (const HttpForbiddenException& e) {
            answerHandlerError(connection, response, 403, "Forbidden", e);
        } catch (const std::exception& e) {
            answerHandlerError(connection, response, 500, "Internal Server Error", e);
        }

        // A stream that was begun and never ended cannot be followed by another reply.
        if (connection.chunkedOpen) return;
        if (!keepAlive) return;
    }
}

void HttpServ(Peer* peer, const HttpSite& site) {
    WebAppSettings web = site.webApp ? site.webApp() : WebAppSettings{};

    logLine(LogLevel::Debug, "[HttpServ] client(id:%d, ip:%s) connected", peer->id(), peer->remoteAddress().c_str());
    auto handler = std::make_unique<SiteRequestHandler>(site, web, peer, peer->inputStream(), peer->outputStream());
    handler->limits.headTimeoutMs = site.headTimeoutMs;

    auto sst = std::make_shared<SSTProcessor>(web.documentRoot);
    sst->setVariable("APP_VERSION", kAppVersion);
    // The attribute's type is std::shared_ptr<SSTProcessor>; attributeAs must name exactly that
    // type, since std::any_cast yields null for another.
    handler->setAttribute("sst", sst);
    logLine(LogLevel::Debug, "[HttpServ] Cache Enable: %d", 0);
    handler->setAttribute("enable_cache", false);

    int64_t started = nowMs();
    try {
        ioProcessingHandler(*handler);
    } catch (const IOException& e) {
        if (platform::isTimeoutError(e.code)) {
            logLine(LogLevel::Debug, "[HttpServ] idle keep-alive connection closed by timeout (last_request=%s)",
                    handler->lastRequest.c_str());
        } else {
            logLine(LogLevel::Debug, "[HttpServ] ioProcessingHandler() 중에 IOException: %s (code=%d, last_request=%s)", e.what(),
                    e.code, handler->lastRequest.c_str());
        }
    }
    logLine(LogLevel::Debug, "[HttpServ] client(id:%d) disconnected (%lld ms)", peer->id(),
            static_cast<long long>(nowMs() - started));
    // The handler holds raw pointers to the peer and its streams, so it is destroyed before the
    // peer is closed.
    handler.reset();
    peer->finishAndClose(kCloseDrainMs);
}

}  // namespace ostrel
