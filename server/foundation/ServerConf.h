// The server's configuration file: a key=value text with "#" comments
// ("conf/serv.conf", else "conf/runtime.conf").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server/foundation/ServerSettings.h"

namespace ostrel {

using ConfMap = std::map<std::string, std::string>;

struct LoadedConf {
    std::string text;
    std::string path;  // empty when no file could be read
};

// Reads "conf/serv.conf", else "conf/runtime.conf" (relative to the working folder). The
// first file that can be read wins, even when empty.
LoadedConf loadServerConf();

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

// True for "/x", "C:\x", "C:/x" and "\\server"; everything else is relative.
bool isAbsolutePath(std::string_view path);

// SERV_PORT as the standard string-to-int conversion reads it (leading blanks and a sign,
// digits up to the first other character). Throws std::runtime_error when there is no
// leading number or the port is outside 1..65535.
int32_t parseServPort(std::string_view value);

// Applies the server's keys (SERV_IP, SERV_PORT, DIR_NUVIK, DIR_MODELS, DIR_LOGS,
// WEBAPP_FILE_PATH, WEBAPP_PUBLIC_PATH, MAX_CONNECTIONS, REQUEST_HEAD_TIMEOUT_SEC,
// CLOUD_API_HOST, CATALOG_PROXY_HOST) with their defaults for missing keys. Throws before
// changing anything when SERV_PORT is invalid or a count is not a positive whole number.
void applyServerConf(const ConfMap& conf, ServerSettings& settings);

}  // namespace ostrel
