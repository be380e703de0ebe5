// The addresses the desktop shell opens, and which pages count as its own or the cloud's.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

class ShellPages {
public:
    // `cloudHost`: the cloud API host setting ("host" or "host:port"); empty when none is
    // configured. Cloud addresses use its origin as a browser shows it (lower case, no ":443");
    // a setting the cloud client would refuse counts as none.
    ShellPages(int32_t servPort, const std::string& cloudHost);

    std::string runtimeStatus() const;  // http://localhost:PORT/runtime_status.html
    std::string productInfo() const;    // http://localhost:PORT/product_info.html
    std::string cloudRegister() const;  // https://HOST/ostrel/register
    std::string apiConsole() const;     // https://HOST/mypage
    std::string apiPlayground() const;  // https://HOST/mypage/playground

    // A usable cloud API host is configured.
    bool hasCloud() const { return !cloudOrigin_.empty(); }
    // The address is one of this server's pages: it starts with "http://localhost:PORT/".
    bool isOwnPage(const std::string& uri) const;
    // The address is on the cloud API host: it starts with "https://HOST/".
    bool isCloudPage(const std::string& uri) const;

private:
    std::string localOrigin_;  // "http://localhost:PORT"
    std::string cloudOrigin_;  // "https://HOST", empty without a host
};

// The origin of an http or https address as a web view reports it (scheme and host in lower
// case, no default port): everything before its path, query or fragment. Empty for any other
// address, and for one without a host or with user information.
std::string webOriginOf(const std::string& uri);
// The address starts with `origin` followed by "/"; never for an empty origin.
bool isUnderOrigin(const std::string& uri, const std::string& origin);

}  // namespace ostrel
