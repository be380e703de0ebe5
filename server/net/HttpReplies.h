// The writers of every reply: whole replies, chunked streams, server-sent events and the
// JSON error body. All write through the connection's output stream and throw IOException
// when a write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// Status line, headers in map order, "Content-Length" when the map has no header of exactly
// that name, "Connection: keep-alive", an empty line; then the body. Sets responseSent.
// Throws std::invalid_argument, before writing, when the status line or a header holds CR or LF.
void sendResponse(HttpRequestHandler& connection, const Response& response);
// The head of a chunked reply ("Transfer-Encoding: chunked", "Connection: keep-alive").
void beginChunked(HttpRequestHandler& connection, const Response& response);
// One chunk; an empty one writes nothing.
void writeChunk(HttpRequestHandler& connection, const char* data, size_t length);
void writeChunk(HttpRequestHandler& connection, std::string_view text);
// The zero-length last chunk.
void endChunked(HttpRequestHandler& connection);

// "event: " + name + "\ndata: " + data + "\n\n".
std::string sseEvent(const std::string& name, const std::string& data);
// {"error":{"code":..,"httpStatus":..,"message":..}} compact; "httpStatus" only when status > 0.
// Throws the JSON library's error when a text is not valid UTF-8.
std::string buildErrorBody(const std::string& code, const std::string& message, int32_t status);
// Sets the status (the reason phrase stays as the response holds it), the error body and
// "Content-Type: application/json", and sends the reply.
void sendJsonError(HttpRequestHandler& connection, Response& response, int32_t status, const std::string& code,
                   const std::string& message);

}  // namespace ostrel
