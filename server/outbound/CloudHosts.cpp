#include "server/outbound/CloudHosts.h"

#include <stdexcept>

#include "server/foundation/Text.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {
namespace {

bool plainHost(const std::string& host) {
    if (host.empty()) return false;
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '@') return false;
    }
    return true;
}

}  // namespace

HostPort parseHostSetting(std::string_view text, const char* setting) {
    const std::string value = trimWhitespace(text);
    if (value.empty()) throw std::runtime_error(std::string(setting) + " is not set in conf/serv.conf");
    HostPort out;
    size_t colon = value.rfind(':');
    out.host = colon == std::string::npos ? value : value.substr(0, colon);
    if (!plainHost(out.host) || out.host.find(':') != std::string::npos)
        throw std::runtime_error(std::string(setting) + " is not a host or host:port: " + value);
    if (colon != std::string::npos) {
        const std::string port = value.substr(colon + 1);
        int32_t number = 0;
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port) {
            if (c < '0' || c > '9') digits = false;
            else number = number * 10 + (c - '0');
        }
        if (!digits || number < 1 || number > 65535)
            throw std::runtime_error(std::string(setting) + " has an invalid port: " + value);
        out.port = number;
    }
    return out;
}

HostPort cloudApiHost() { return parseHostSetting(settingsSnapshot().CLOUD_API_HOST, "CLOUD_API_HOST"); }

HostPort catalogProxyHost() {
    return parseHostSetting(settingsSnapshot().CATALOG_PROXY_HOST, "CATALOG_PROXY_HOST");
}

}  // namespace ostrel
