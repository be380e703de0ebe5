/*
 * Turns Response objects, stream pieces and errors into HTTP bytes on the connection's output
 * stream. A reply is either whole, through sendResponse, or chunked: beginChunked, then writeChunk
 * as often as needed, then endChunked. These calls keep responseSent and chunkedOpen up to date,
 * which the connection loop reads after the handler returns.
 */
#include "server/net/HttpReplies.h"

#include <cstdio>
#include <stdexcept>

#include "server/foundation/Json.h"

namespace ostrel {
namespace {

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A CR or LF in a value would end its line early, and the rest would be read as another header or
// as the body. Both senders call this before their first write, so a refused reply leaves the
// stream untouched.
void checkHeadText(const Response& response) {
    if (holdsLineBreak(response.version) || holdsLineBreak(response.reason))
        throw std::invalid_argument("status line holds a line break");
    for (const auto& [name, value] : response.headers) {
        if (holdsLineBreak(name) || holdsLineBreak(value))
            throw std::invalid_argument("header holds a line break");
    }
}

std::string headText(const Response& response) {
    std::string head;
    head.reserve(256);
    head += response.version;
    head += ' ';
    head += std::to_string(response.status);
    head += ' ';
    head += response.reason;
    head += "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    return head;
}

void writeAll(HttpRequestHandler& connection, std::string_view bytes) {
    connection.outputStream->write(bytes.data(), bytes.size());
}

}  // namespace

void sendResponse(HttpRequestHandler& connection, const Response& response) {
    checkHeadText(response);
    std::string head = headText(response);
    // Covers a response whose body was never set through setBody. Even an empty body needs
    // "Content-Length: 0", or the client could not tell where the reply ends on a connection that
    // stays open.
    if (response.headers.find("Content-Length") == response.headers.end()) {
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    head += "Connection: keep-alive\r\n\r\n";
    writeAll(connection, head);
    if (!response.body.empty()) writeAll(connection, response.body);
    connection.outputStream->flush();
    connection.responseSent = true;
}

// The response's body is not sent. Call it with a response that has had no setBody, since a
// "Content-Length" in the map would be written beside "Transfer-Encoding".
void beginChunked(HttpRequestHandler& connection, const Response& response) {
    checkHeadText(response);
    std::string head = headText(response);
    head += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    writeAll(connection, head);
    connection.outputStream->flush();
    connection.responseSent = true;
    connection.chunkedOpen = true;
}

void writeChunk(HttpRequestHandler& connection, const char* data, size_t length) {
    // A chunk of size zero is the end mark of a chunked body, so writing one here would finish the
    // stream early.
    if (length == 0) return;
    char size[32];
    // The size is in hexadecimal and counts the data without its closing CRLF: 26 bytes give
    // "1a\r\n".
    int n = std::snprintf(size, sizeof size, "%zx\r\n", length);
    connection.outputStream->write(size, static_cast<size_t>(n));
    connection.outputStream->write(data, length);
    connection.outputStream->write("\r\n", 2);
    connection.outputStream->flush();
}

void writeChunk(HttpRequestHandler& connection, std::string_view text) {
    writeChunk(connection, text.data(), text.size());
}

void endChunked(HttpRequestHandler& connection) {
    writeAll(connection, "0\r\n\r\n");
    connection.outputStream->flush();
    connection.chunkedOpen = false;
}

// `data` must be a single line, because a line break in it would start a new field of the event.
std::string sseEvent(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

std::string buildErrorBody(const std::string& code, const std::string& message, int32_t status) {
    Json inner = Json::object();
    inner["code"] = code;
    if (status > 0) inner["httpStatus"] = status;
    inner["message"] = message;
    Json body = Json::object();
    body["error"] = std::move(inner);
    return body.dump();
}

void sendJsonError(HttpRequestHandler& connection, Response& response, int32_t status, const std::string& code,
                   const std::string& message) {
    response.status = status;
    // The body is built before anything is written, so if the JSON library refuses a text,
    // responseSent is still false and the caller can answer in another way.
    response.setBody(buildErrorBody(code, message, status));
    response.headers["Content-Type"] = "application/json";
    sendResponse(connection, response);
}

}  // namespace ostrel
