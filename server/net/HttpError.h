// The one error a request handler throws to answer with a JSON error: status, code and
// message. Each API turns it into its own error body in one place ("/v1/": api's
// runApiHandler; "/mgmt-api/": the management router). It must be thrown before the reply
// has begun; a streaming reply reports failures in its own events.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

class HttpError : public std::runtime_error {
public:
    HttpError(int32_t httpStatus, std::string errorCode, const std::string& text)
        : std::runtime_error(text), status(httpStatus), code(std::move(errorCode)), message(text) {}

    int32_t status;
    std::string code;
    std::string message;
};

// Runs `step` and returns its result; a failure other than an HttpError is thrown on as
// HttpError(status, code, prefix + its text). A document refused as too deep to store is the
// request's doing: 400 "bad_request" with its text.
template <typename Step>
auto failAs(int32_t status, const char* code, const std::string& prefix, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const HttpError&) {
        throw;
    } catch (const JsonTooDeepToStore& e) {
        throw HttpError(400, "bad_request", e.what());
    } catch (const std::exception& e) {
        throw HttpError(status, code, prefix + e.what());
    }
}

}  // namespace ostrel
