/*
 * Turns printf-style arguments into strings; the free functions and the exception's constructor
 * share one routine that runs vsnprintf twice.
 */
#include "server/engines/NuvikException.h"

#include <cstdio>
#include <vector>

namespace ostrel {

std::string formatStringV(const char* format, va_list args) {
    if (format == nullptr) return {};
    // vsnprintf uses up the va_list it reads, so each pass gets its own copy and args is left for
    // the caller to end.
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return {};
    // One byte more for the terminator, which the result leaves out: "ab" measures 2 and needs 3.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    va_list fill;
    va_copy(fill, args);
    std::vsnprintf(buffer.data(), buffer.size(), format, fill);
    va_end(fill);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatStringV(format, args);
    va_end(args);
    return text;
}

NuvikException::NuvikException(int32_t errorCode, const char* format, ...) : code(errorCode) {
    va_list args;
    va_start(args, format);
    message = formatStringV(format, args);
    va_end(args);
}

}  // namespace ostrel
