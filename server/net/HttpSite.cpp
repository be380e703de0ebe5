/*
 * Serves a request by trying the site's pre-route steps in order and then its route, and answers
 * in JSON when none of them did or when one threw. The site is held by reference and shared by its
 * connections, while the limits are copied into each handler.
 */
#include "server/net/HttpSite.h"

#include "server/foundation/Logger.h"
#include "server/net/HttpExceptions.h"
#include "server/net/HttpReplies.h"

namespace ostrel {

SiteRequestHandler::SiteRequestHandler(const HttpSite& site, WebAppSettings settings, Peer* connectionPeer,
                                       InputStream* input, OutputStream* output)
    : HttpRequestHandler(std::move(settings), connectionPeer, input, output), site_(site) {
    limits.checkBodyLength = site.checkBodyLength;
}

bool SiteRequestHandler::dispatch(HttpRequestHandler& connection, const Request& request, Response& response) {
    for (const SiteStep& step : site_.preRoute) {
        if (step(connection, request, response)) return true;
    }
    // An unset route is tested first, since calling an empty std::function throws
    // std::bad_function_call.
    return site_.route && site_.route(connection, request, response);
}

void SiteRequestHandler::handle(HttpRequestHandler& connection, const Request& request, Response& response) {
    try {
        // A NUL byte would cut a file path short: no route or file has one.
        if (request.path.find('\0') == std::string::npos && dispatch(connection, request, response)) return;
        logLine(LogLevel::Debug, "[HTTP] Unknown Endpoint: %s", request.path.c_str());
        response.status = 404;
        response.reason = "Not Found";
        response.setBody(buildErrorBody("not_found", "Unknown endpoint: " + request.path, 404));
        response.headers["Content-Type"] = "application/json";
        sendResponse(connection, response);
    } catch (const HttpBadRequestException&) {
        // The HTTP exceptions also derive from std::exception, so without these clauses the last
        // one would turn a 400, 403 or 404 into a 500.
        throw;
    } catch (const HttpNotFoundException&) {
        throw;
    } catch (const HttpForbiddenException&) {
        throw;
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[HTTP] Unhandled exception: %s", e.what());
        // A reply already begun cannot be replaced. If it was an unfinished chunked one,
        // ioProcessingHandler sees chunkedOpen and ends the connection.
        if (connection.responseSent) return;
        response.status = 500;
        response.reason = "Internal Server Error";
        response.setBody(buildErrorBody("internal_error", e.what(), 500));
        response.headers["Content-Type"] = "application/json";
        sendResponse(connection, response);
    }
}

}  // namespace ostrel
