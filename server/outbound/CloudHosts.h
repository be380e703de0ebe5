// The two cloud endpoints of the server's settings: the cloud API host (registration, the
// model catalog, updates) and the catalog proxy host (the catalog pass-through only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

struct HostPort {
    std::string host;
    int32_t port = 443;
};

// "host" or "host:port" (port 443 when absent). Throws std::runtime_error naming `setting`
// when the text is empty, the host is empty or holds a blank or control byte, or the port is
// not a number in 1..65535.
HostPort parseHostSetting(std::string_view text, const char* setting);

// The current settings' CLOUD_API_HOST and CATALOG_PROXY_HOST; an empty one throws
// "CLOUD_API_HOST is not set in conf/serv.conf" (or the other name) before any connection.
HostPort cloudApiHost();
HostPort catalogProxyHost();

}  // namespace ostrel
