// The server's configuration file: a key=value text with "#" comments
// ("conf/serv.conf", else "conf/runtime.conf").
#pragma once

#include <string>
#include <string_view>

#include "server/foundation/KeyValueText.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {

struct LoadedConf {
    std::string text;
    std::string path;  // empty when no file could be read
};

// Reads "conf/serv.conf", else "conf/runtime.conf" (relative to the working folder). The
// first file that can be read wins, even when empty.
LoadedConf loadServerConf();

// True for "/x", "C:\x", "C:/x" and "\\server"; everything else is relative.
bool isAbsolutePath(std::string_view path);

// Applies the server's keys (SERV_IP, SERV_PORT, DIR_NUVIK, DIR_MODELS, DIR_LOGS,
// WEBAPP_FILE_PATH, WEBAPP_PUBLIC_PATH, MAX_CONNECTIONS, REQUEST_HEAD_TIMEOUT_SEC,
// REQUEST_BODY_WINDOW_SEC, REQUEST_BODY_MIN_BYTES, REQUEST_BODY_BUDGET_MB, CLOUD_API_HOST,
// CATALOG_PROXY_HOST) with their defaults for missing keys. Throws before
// changing anything when SERV_PORT is invalid or a count is not a positive whole number.
void applyServerConf(const ConfMap& conf, ServerSettings& settings);

}  // namespace ostrel
