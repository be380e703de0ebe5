#include "server/shell/ShellPages.h"

#include <stdexcept>

#include "server/foundation/Text.h"
#include "server/outbound/CloudHosts.h"

namespace ostrel {
namespace {

// The origin a browser shows for the host setting: the host in lower case, ":443" left out.
// Empty when the setting is empty or not a host the cloud client would use.
std::string cloudOriginFor(const std::string& setting) {
    if (setting.empty()) return {};
    try {
        const HostPort cloud = parseHostSetting(setting, "CLOUD_API_HOST");
        std::string origin = "https://" + lowerAscii(cloud.host);
        // The page tests compare plain text and a web view leaves out the default https port, so
        // an origin ending in ":443" would match no cloud page.
        if (cloud.port != 443) origin += ":" + std::to_string(cloud.port);
        return origin;
    } catch (const std::runtime_error&) {
        return {};
    }
}

}  // namespace

std::string webOriginOf(const std::string& uri) {
    // 0 also stands for "no known scheme", since a scheme that matches sets 7 or 8.
    size_t authority = 0;
    for (const char* scheme : {"http://", "https://"})
        if (startsWith(uri, scheme)) authority = std::string(scheme).size();
    if (authority == 0) return {};
    const size_t end = uri.find_first_of("/?#", authority);
    const std::string hostPort = uri.substr(authority, end == std::string::npos ? std::string::npos : end - authority);
    if (hostPort.empty() || hostPort[0] == ':' || hostPort.find('@') != std::string::npos) return {};
    return uri.substr(0, authority) + hostPort;
}

// "http://localhost:90800/" is not under "http://localhost:9080".
bool isUnderOrigin(const std::string& uri, const std::string& origin) {
    // The strict size test keeps the index below in range; the bare origin without a slash is
    // therefore not under itself.
    return !origin.empty() && uri.size() > origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
           uri[origin.size()] == '/';
}

ShellPages::ShellPages(int32_t servPort, const std::string& cloudHost)
    : localOrigin_("http://localhost:" + std::to_string(servPort)),
      cloudOrigin_(cloudOriginFor(cloudHost)) {}

std::string ShellPages::runtimeStatus() const { return localOrigin_ + "/runtime_status.html"; }
std::string ShellPages::productInfo() const { return localOrigin_ + "/product_info.html"; }
std::string ShellPages::cloudRegister() const { return cloudOrigin_ + "/ostrel/register"; }
std::string ShellPages::apiConsole() const { return cloudOrigin_ + "/mypage"; }
std::string ShellPages::apiPlayground() const { return cloudOrigin_ + "/mypage/playground"; }

bool ShellPages::isOwnPage(const std::string& uri) const { return isUnderOrigin(uri, localOrigin_); }
bool ShellPages::isCloudPage(const std::string& uri) const { return isUnderOrigin(uri, cloudOrigin_); }

}  // namespace ostrel
