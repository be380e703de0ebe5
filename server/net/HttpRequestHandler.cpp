/*
 * Supplies the base behaviour of a connection's handler, which lets each head pass and answers
 * each request with a plain 404, and keeps the named attributes, which live as long as the handler
 * and so span its keep-alive requests.
 */
#include "server/net/HttpRequestHandler.h"

#include "server/net/HttpReplies.h"

namespace ostrel {

HttpRequestHandler::HttpRequestHandler(WebAppSettings settings, Peer* connectionPeer, InputStream* input, OutputStream* output)
    : peer(connectionPeer), inputStream(input), outputStream(output), webApp(std::move(settings)) {}

bool HttpRequestHandler::answerHead(HttpRequestHandler&, const Request&, Response&) { return false; }

void HttpRequestHandler::handle(HttpRequestHandler& connection, const Request& request, Response& response) {
    response.status = 404;
    response.reason = "Not Found";
    response.setBody("Not Found");
    response.headers["Content-Type"] = "text/plain";
    sendResponse(connection, response);
}

std::any& HttpRequestHandler::attribute(const std::string& name) { return attributes_.at(name); }

bool HttpRequestHandler::hasAttribute(const std::string& name) const { return attributes_.count(name) != 0; }

// Storing under an existing name destroys the old value, so pointers that attributeAs() gave out
// for it dangle.
void HttpRequestHandler::setAttribute(const std::string& name, std::any value) {
    attributes_[name] = std::move(value);
}

}  // namespace ostrel
