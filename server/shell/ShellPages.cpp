#include "server/shell/ShellPages.h"

#include <stdexcept>

#include "server/foundation/Text.h"
#include "server/net/CloudHosts.h"

namespace ostrel {
namespace {

// The origin a browser shows for the host setting: the host in lower case, ":443" left out.
// Empty when the setting is empty or not a host the cloud client would use.
std::string cloudOriginFor(const std::string& setting) {
    if (setting.empty()) return {};
    try {
        const HostPort cloud = parseHostSetting(setting, "CLOUD_API_HOST");
        std::string origin = "https://" + lowerAscii(cloud.host);
        if (cloud.port != 443) origin += ":" + std::to_string(cloud.port);
        return origin;
    } catch (const std::runtime_error&) {
        return {};
    }
}

// `uri` starts with `origin` followed by "/", so "http://localhost:90800/" is not port 9080's.
bool underOrigin(const std::string& uri, const std::string& origin) {
    return !origin.empty() && uri.size() > origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
           uri[origin.size()] == '/';
}

}  // namespace

ShellPages::ShellPages(int32_t servPort, const std::string& cloudHost)
    : localOrigin_("http://localhost:" + std::to_string(servPort)),
      cloudOrigin_(cloudOriginFor(cloudHost)) {}

std::string ShellPages::runtimeStatus() const { return localOrigin_ + "/runtime_status.html"; }
std::string ShellPages::productInfo() const { return localOrigin_ + "/product_info.html"; }
std::string ShellPages::cloudRegister() const { return cloudOrigin_ + "/ostrel/register"; }
std::string ShellPages::apiConsole() const { return cloudOrigin_ + "/mypage"; }
std::string ShellPages::apiPlayground() const { return cloudOrigin_ + "/mypage/playground"; }

bool ShellPages::isOwnPage(const std::string& uri) const { return underOrigin(uri, localOrigin_); }
bool ShellPages::isCloudPage(const std::string& uri) const { return underOrigin(uri, cloudOrigin_); }

}  // namespace ostrel
