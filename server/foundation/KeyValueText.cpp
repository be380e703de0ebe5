/*
 * Splits key=value text into a sorted map in one pass over the lines, and reads a port number from
 * a value. The comment rule decides whether a "#" inside a value survives. readServPort classifies
 * the value without throwing, and parseServPort turns its two failure kinds into exceptions.
 */
#include "server/foundation/KeyValueText.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "server/foundation/Text.h"

namespace ostrel {

ConfMap parseKeyValueText(std::string_view text, CommentRule rule) {
    ConfMap out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without LF ends at the text's size; pos then becomes size + 1, which stops
        // the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (rule == CommentRule::FromHash) {
            // Without a "#", find gives npos and substr keeps the whole line. "a=b#c" yields "b"
            // here, but "b#c" under WholeLine.
            line = line.substr(0, line.find('#'));
        } else {
            const size_t first = line.find_first_not_of(" \t\r");
            if (first != std::string_view::npos && line[first] == '#') continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = trimWhitespace(line.substr(0, eq));
        if (key.empty()) continue;
        out[key] = trimWhitespace(line.substr(eq + 1));
    }
    return out;
}

ConfMap parseConfText(std::string_view text) { return parseKeyValueText(text, CommentRule::FromHash); }

ServPortReading readServPort(std::string_view value) {
    // strtoll needs a terminating NUL, which a string_view does not promise.
    std::string text(value);
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    long long n = std::strtoll(begin, &end, 10);
    // No digits were consumed, as with "abc" or an empty value; "8080x" still reads as 8080.
    if (end == begin) return {};
    if (errno == ERANGE || n < 1 || n > 65535) return {ServPortReading::Kind::OutOfRange, 0};
    return {ServPortReading::Kind::Port, static_cast<int32_t>(n)};
}

int32_t parseServPort(std::string_view value) {
    const ServPortReading reading = readServPort(value);
    if (reading.kind == ServPortReading::Kind::NotANumber)
        throw std::runtime_error("SERV_PORT is not a number: \"" + std::string(value) + "\"");
    if (reading.kind == ServPortReading::Kind::OutOfRange)
        throw std::runtime_error("SERV_PORT out of range (1-65535): \"" + std::string(value) + "\"");
    return reading.port;
}

}  // namespace ostrel
