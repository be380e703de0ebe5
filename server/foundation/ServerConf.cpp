/*
 * Finds the configuration text and turns its parsed map into settings, filling in defaults for
 * absent keys. The numeric values are converted and checked before the first setting is assigned,
 * so a bad number throws with the settings unchanged.
 */
#include "server/foundation/ServerConf.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "server/foundation/Files.h"
#include "server/foundation/Logger.h"

namespace ostrel {

LoadedConf loadServerConf() {
    // The first file that can be read wins and the two are never merged. When neither can be read,
    // the result is an empty LoadedConf and no exception.
    for (const char* path : {"conf/serv.conf", "conf/runtime.conf"}) {
        try {
            LoadedConf found{readFileToString(path), path};
            logLine(LogLevel::Summary, "[conf] loaded: %s", path);
            return found;
        } catch (const std::exception&) {
            // try the next name
        }
    }
    return {};
}

bool isAbsolutePath(std::string_view p) {
    if (p.empty()) return false;
    if (p[0] == '/') return true;
    // Windows forms count on every platform. "C:\x" and "C:/x" are absolute, while "C:" and "C:x"
    // are not, as the separator after the colon is required.
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
        return true;
    return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

int32_t parsePositiveSetting(const ConfMap& conf, const char* key, int32_t fallback) {
    auto it = conf.find(key);
    if (it == conf.end() || it->second.empty()) return fallback;
    const std::string& text = it->second;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long long n = std::strtoll(begin, &end, 10);
    // The whole text must be a number: "30s" stops at the "s" and is refused. The wider type lets
    // 3000000000 be read and then rejected by the range test instead of wrapping.
    if (end == begin || *end != '\0' || errno == ERANGE || n < 1 || n > INT32_MAX)
        throw std::runtime_error(std::string(key) + " is not a positive number: \"" + text + "\"");
    return static_cast<int32_t>(n);
}

void applyServerConf(const ConfMap& conf, ServerSettings& settings) {
    auto value = [&](const char* key, const char* fallback) {
        auto it = conf.find(key);
        // A key that is present with no value gives an empty string, not the fallback: "DIR_LOGS="
        // yields "". The numeric settings differ, since parsePositiveSetting treats empty as
        // absent.
        return it == conf.end() ? std::string(fallback) : it->second;
    };
    auto port = conf.find("SERV_PORT");
    // The default applies when the key is absent; a value that is present has to read as a port or
    // parseServPort throws.
    int32_t servPort = port == conf.end() ? 9080 : parseServPort(port->second);
    const int32_t maxConnections = parsePositiveSetting(conf, "MAX_CONNECTIONS", 512);
    const int32_t headTimeout = parsePositiveSetting(conf, "REQUEST_HEAD_TIMEOUT_SEC", 30);
    const int32_t bodyWindow = parsePositiveSetting(conf, "REQUEST_BODY_WINDOW_SEC", 20);
    const int32_t bodyMinBytes = parsePositiveSetting(conf, "REQUEST_BODY_MIN_BYTES", 65536);
    const int32_t bodyBudget = parsePositiveSetting(conf, "REQUEST_BODY_BUDGET_MB", 256);
    settings.SERV_IP = value("SERV_IP", "127.0.0.1");
    settings.SERV_PORT = servPort;
    settings.DIR_NUVIK = value("DIR_NUVIK", "nuvik");
    settings.DIR_MODELS = value("DIR_MODELS", "models");
    settings.DIR_LOGS = value("DIR_LOGS", "logs");
    settings.WEBAPP_FILE_PATH = value("WEBAPP_FILE_PATH", "webapp");
    settings.WEBAPP_PUBLIC_PATH = value("WEBAPP_PUBLIC_PATH", "");
    settings.MAX_CONNECTIONS = maxConnections;
    settings.REQUEST_HEAD_TIMEOUT_SEC = headTimeout;
    settings.REQUEST_BODY_WINDOW_SEC = bodyWindow;
    settings.REQUEST_BODY_MIN_BYTES = bodyMinBytes;
    settings.REQUEST_BODY_BUDGET_MB = bodyBudget;
    settings.CLOUD_API_HOST = value("CLOUD_API_HOST", "");
    settings.CATALOG_PROXY_HOST = value("CATALOG_PROXY_HOST", "");
}

}  // namespace ostrel
