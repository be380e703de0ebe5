/*
 * Answers requests for a site at the two points where a connection calls it. answerHead runs on
 * the head alone and returns true once a reply has ended the request, so refusals cost no body
 * read; handle then runs the route with the full request. Both wrap their work in answering, which
 * turns an escaped exception into a reply, and both share answerNotFound for requests that nothing
 * takes.
 */
#include "server/net/HttpSite.h"

#include "server/foundation/Logger.h"
#include "server/net/HttpExceptions.h"
#include "server/net/HttpReplies.h"

namespace ostrel {

namespace {

void answerNotFound(HttpRequestHandler& connection, const Request& request, Response& response) {
    logLine(LogLevel::Debug, "[HTTP] Unknown Endpoint: %s", request.path.c_str());
    response.status = 404;
    response.reason = "Not Found";
    response.setBody(buildErrorBody("not_found", "Unknown endpoint: " + request.path, 404));
    response.headers["Content-Type"] = "application/json";
    sendResponse(connection, response);
}

}  // namespace

SiteRequestHandler::SiteRequestHandler(const HttpSite& site, WebAppSettings settings, Peer* connectionPeer,
                                       InputStream* input, OutputStream* output)
    : HttpRequestHandler(std::move(settings), connectionPeer, input, output), site_(site) {
    limits = site.limits;
}

// The three HTTP exceptions are caught first and rethrown unchanged, because the std::exception
// clause would otherwise turn them into a 500. Once a reply has begun, a second one would corrupt
// the stream, so the error is only logged. True here means the request has been dealt with.
template <typename Step>
bool SiteRequestHandler::answering(HttpRequestHandler& connection, Response& response, Step&& step) {
    try {
        return step();
    } catch (const HttpBadRequestException&) {
        throw;
    } catch (const HttpNotFoundException&) {
        throw;
    } catch (const HttpForbiddenException&) {
        throw;
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[HTTP] Unhandled exception: %s", e.what());
        if (connection.responseSent) return true;
        response.status = 500;
        response.reason = "Internal Server Error";
        response.setBody(buildErrorBody("internal_error", e.what(), 500));
        response.headers["Content-Type"] = "application/json";
        sendResponse(connection, response);
        return true;
    }
}

bool SiteRequestHandler::answerHead(HttpRequestHandler& connection, const Request& head, Response& response) {
    return answering(connection, response, [&] {
        // A NUL byte would cut a file path short: no route or file has one.
        if (head.path.find('\0') != std::string::npos) {
            answerNotFound(connection, head, response);
            return true;
        }
        for (const SiteStep& step : site_.preRoute) {
            if (step(connection, head, response)) return true;
        }
        if (site_.hasRoute && !site_.hasRoute(head)) {
            answerNotFound(connection, head, response);
            return true;
        }
        return false;
    });
}

void SiteRequestHandler::handle(HttpRequestHandler& connection, const Request& request, Response& response) {
    answering(connection, response, [&] {
        // The fallback relies on the SiteStep rule that false means nothing was written. The
        // lambda's true only satisfies answering; handle drops it.
        if (!site_.route || !site_.route(connection, request, response)) answerNotFound(connection, request, response);
        return true;
    });
}

}  // namespace ostrel
