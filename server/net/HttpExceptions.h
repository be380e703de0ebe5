// Exceptions that request handlers throw and the connection loop answers.
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel {

// Answered 400 "Bad Request" with the message as a text/plain body.
class HttpBadRequestException : public std::runtime_error {
public:
    explicit HttpBadRequestException(const std::string& message) : std::runtime_error(message) {}
};

// Answered 404 "Not Found" with the message as a text/plain body.
class HttpNotFoundException : public std::runtime_error {
public:
    explicit HttpNotFoundException(const std::string& message) : std::runtime_error(message) {}
    explicit HttpNotFoundException(const char* message) : std::runtime_error(message) {}
};

// Answered 403 "Forbidden" with the message as a text/plain body.
class HttpForbiddenException : public std::runtime_error {
public:
    explicit HttpForbiddenException(const std::string& message) : std::runtime_error(message) {}
};

// A request that breaks a limit of the request reader (line length, header count, body
// size, framing): answered with its own status and reason and the message as the body (of
// `contentType`), after which the connection ends.
class HttpRequestRejected : public HttpBadRequestException {
public:
    HttpRequestRejected(int httpStatus, std::string reasonPhrase, const std::string& message,
                        std::string bodyType = "text/plain")
        : HttpBadRequestException(message), status(httpStatus), reason(std::move(reasonPhrase)),
          contentType(std::move(bodyType)) {}
    int status;
    std::string reason;
    std::string contentType;
};

}  // namespace ostrel
