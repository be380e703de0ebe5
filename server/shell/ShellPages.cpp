#include "server/shell/ShellPages.h"

#include <utility>

namespace ostrel {
namespace {

// `uri` starts with `origin` followed by "/", so "http://localhost:90800/" is not port 9080's.
bool underOrigin(const std::string& uri, const std::string& origin) {
    return !origin.empty() && uri.size() > origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
           uri[origin.size()] == '/';
}

}  // namespace

ShellPages::ShellPages(int32_t servPort, std::string cloudHost)
    : localOrigin_("http://localhost:" + std::to_string(servPort)),
      cloudOrigin_(cloudHost.empty() ? std::string() : "https://" + std::move(cloudHost)) {}

std::string ShellPages::runtimeStatus() const { return localOrigin_ + "/runtime_status.html"; }
std::string ShellPages::productInfo() const { return localOrigin_ + "/product_info.html"; }
std::string ShellPages::cloudRegister() const { return cloudOrigin_ + "/ostrel/register"; }
std::string ShellPages::apiConsole() const { return cloudOrigin_ + "/mypage"; }
std::string ShellPages::apiPlayground() const { return cloudOrigin_ + "/mypage/playground"; }

bool ShellPages::isOwnPage(const std::string& uri) const { return underOrigin(uri, localOrigin_); }
bool ShellPages::isCloudPage(const std::string& uri) const { return underOrigin(uri, cloudOrigin_); }

}  // namespace ostrel
