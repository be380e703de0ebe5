// The engines' exception: a numeric code and a formatted message.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>

namespace ostrel {

// printf-style formatting into a string: the length is measured first, then exactly that many
// characters are kept. A null format or a failed measurement gives an empty string.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args);

class NuvikException : public std::exception {
public:
    // Codes, in the order callers map them to statuses.
    static constexpr int32_t kModelNotLoaded = 1;      // "model is not loaded"
    static constexpr int32_t kInputTooLong = 2;        // input too long or empty
    static constexpr int32_t kInvalidArgument = 3;     // invalid argument, or not supported by this engine
    static constexpr int32_t kContextFailed = 4;       // context creation failed
    static constexpr int32_t kModelInvalid = 5;        // model files or model metadata invalid
    static constexpr int32_t kRuntimeFailure = 6;      // run-time failure
    static constexpr int32_t kStateSaveFailed = 7;     // saving the context state failed
    static constexpr int32_t kStateRestoreFailed = 8;  // restoring the context state failed

    // The message is `format` filled with the arguments (see formatString).
    NuvikException(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    const char* what() const noexcept override { return message.c_str(); }

    int32_t code;
    std::string message;
};

}  // namespace ostrel
