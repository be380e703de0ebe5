// Key=value texts (the configuration file, the runtime properties) and the SERV_PORT rule.
// Pure text work with no other dependency, shared by the server and the command-line tool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ostrel {

using ConfMap = std::map<std::string, std::string>;

// Where a "#" begins a comment in a key=value text.
enum class CommentRule {
    FromHash,   // from the first "#" of any line to its end
    WholeLine,  // only a line whose first non-blank character is "#"
};

// Lines split at LF; comments dropped by `rule`; lines without '=' or with an empty key
// ignored; key (before the first '=') and value trimmed; a later key wins.
ConfMap parseKeyValueText(std::string_view text, CommentRule rule);
// The configuration file's rule: parseKeyValueText with CommentRule::FromHash.
ConfMap parseConfText(std::string_view text);

// How a SERV_PORT value reads: the standard string-to-int conversion (leading blanks and a
// sign, digits up to the first other character), then the range 1..65535.
struct ServPortReading {
    enum class Kind { Port, NotANumber, OutOfRange };
    Kind kind = Kind::NotANumber;
    int32_t port = 0;  // set for Kind::Port
};
ServPortReading readServPort(std::string_view value);

// readServPort, or std::runtime_error naming the value when it gives no port.
int32_t parseServPort(std::string_view value);

}  // namespace ostrel
