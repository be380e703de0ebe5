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

// Keep-alive unless the client asked to close or spoke HTTP/1.0.
bool keepAliveRequested(const Request& request) {
    auto connectionHeader = request.headers.find("connection");
    return !(connectionHeader != request.headers.end() &&
             lowerAscii(connectionHeader->second).find("close") != std::string::npos) &&
           request.version != "HTTP/1.0";
}

std::string remoteAddressOf(HttpRequestHandler& connection) {
    return connection.peer ? connection.peer->remoteAddress() : std::string();
}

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

// Runs one step of the handler and answers the HTTP exceptions that escape it; true when the
// step answered the request (or failed and was answered).
template <typename Step>
bool runAnswered(HttpRequestHandler& connection, Response& response, Step&& step) {
    try {
        return step();
    } catch (const IOException&) {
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
    return true;
}

[[noreturn]] void rejectOverBudget() {
    throw HttpRequestRejected(503, "Service Unavailable",
                              buildErrorBody("service_unavailable", "Too many request bodies in flight", 503),
                              "application/json");
}

// The route's limit and a share of the budget for a body of `length`, before its first byte
// is read; throws HttpRequestRejected when the route refuses it or the budget has no room.
BodyReservation admitBody(HttpRequestHandler& connection, const Request& head, uint64_t length) {
    if (connection.limits.checkBodyLength) connection.limits.checkBodyLength(head, length);
    if (length == 0) return {};
    BodyReservation reservation(connection.limits.bodyBudget, length);
    if (!reservation.granted()) rejectOverBudget();
    return reservation;
}

}  // namespace

void ioProcessingHandler(HttpRequestHandler& connection) {
    for (;;) {
        Request request;
        Response response;
        connection.responseSent = false;
        connection.chunkedOpen = false;
        connection.lastRequest += " (이후 다음 요청 대기 중)";

        uint64_t bodyLength = 0;
        BodyReservation reservation;
        try {
            if (!parseRequestHead(*connection.inputStream, remoteAddressOf(connection), connection.limits, request,
                                  bodyLength))
                return;
            connection.lastRequest = request.method + " " + request.path;
            // Access and the route are judged on the head: a request that goes no further
            // never has its body read, and a body left unread ends the connection.
            if (runAnswered(connection, response,
                            [&] { return connection.answerHead(connection, request, response); })) {
                if (bodyLength > 0 || connection.chunkedOpen) return;
                if (!keepAliveRequested(request)) return;
                continue;
            }
            if (request.hasHeader("content-length")) {
                reservation = admitBody(connection, request, bodyLength);
                if (!readRequestBody(*connection.inputStream, connection.limits, bodyLength, request.body)) return;
            }
        } catch (const HttpRequestRejected& e) {
            sendTextReply(connection, e.status, e.reason, e.what(), e.contentType);
            return;
        } catch (const HttpBadRequestException& e) {
            sendTextReply(connection, 400, "Bad Request", e.what());
            return;
        }

        runAnswered(connection, response, [&] {
            connection.handle(connection, request, response);
            return true;
        });

        // A stream that was begun and never ended cannot be followed by another reply.
        if (connection.chunkedOpen) return;
        if (!keepAliveRequested(request)) return;
    }
}

void HttpServ(Peer* peer, const HttpSite& site) {
    WebAppSettings web = site.webApp ? site.webApp() : WebAppSettings{};

    logLine(LogLevel::Debug, "[HttpServ] client(id:%d, ip:%s) connected", peer->id(), peer->remoteAddress().c_str());
    auto handler = std::make_unique<SiteRequestHandler>(site, web, peer, peer->inputStream(), peer->outputStream());

    auto sst = std::make_shared<SSTProcessor>(web.documentRoot);
    sst->setVariable("APP_VERSION", kAppVersion);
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
    handler.reset();
    peer->finishAndClose(kCloseDrainMs);
}

}  // namespace ostrel
