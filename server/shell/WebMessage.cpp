#include "server/shell/WebMessage.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "server/foundation/Text.h"
#include "server/foundation/UrlEncoding.h"

namespace ostrel {
namespace {

constexpr std::string_view kResize = "resize:";
constexpr std::string_view kOpenExternal = "openExternal:";
constexpr std::string_view kOpenFolder = "openFolder:";

bool hasControlBytes(std::string_view text) {
    // Read as unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative
    // and count as control bytes.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool isWebAddress(std::string_view address) {
    std::string lower;
    for (char c : address.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return (startsWith(lower, "http://") || startsWith(lower, "https://")) && !hasControlBytes(address);
}

bool isExistingFolder(const std::string& path) {
    if (path.empty() || path[0] != '/' || hasControlBytes(path)) return false;
    // With an error code, a path that cannot be examined gives false instead of an exception.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

WebMessage windowMessage(const std::string& text) {
    static constexpr std::pair<std::string_view, WebMessageKind> kPlain[] = {
        {"dragstart", WebMessageKind::DragStart},
        {"maximize", WebMessageKind::Maximize},
        {"minimize", WebMessageKind::Minimize},
        {"close", WebMessageKind::Close},
        {"navBack", WebMessageKind::NavBack},
        {"navForward", WebMessageKind::NavForward},
        {"registration_complete", WebMessageKind::RegistrationComplete},
    };
    for (const auto& [name, kind] : kPlain)
        if (text == name) return {kind, HitCode::Client, {}};
    if (startsWith(text, kResize)) {
        // An unknown edge name falls through to the Ignored result: "resize:left" resizes,
        // "resize:Left" does not.
        if (auto edge = edgeNamed(std::string_view(text).substr(kResize.size())))
            return {WebMessageKind::Resize, *edge, {}};
    }
    return {};
}

}  // namespace

WebMessage interpretWebMessage(const std::string& text, const WebMessageSender& sender, const ShellPages& pages,
                               const std::string& approvalOrigin) {
    if (!sender.topFrame) return {};
    const bool own = pages.isOwnPage(sender.uri);
    if (!own && !pages.isCloudPage(sender.uri)) {
        if (text == "registration_complete" && isUnderOrigin(sender.uri, approvalOrigin))
            return {WebMessageKind::RegistrationComplete, HitCode::Client, {}};
        return {};
    }
    if (startsWith(text, kOpenExternal)) {
        std::string address = text.substr(kOpenExternal.size());
        if (!own || !isWebAddress(address)) return {};
        return {WebMessageKind::OpenExternal, HitCode::Client, std::move(address)};
    }
    if (startsWith(text, kOpenFolder)) {
        std::string path = text.substr(kOpenFolder.size());
        if (!own || !isExistingFolder(path)) return {};
        return {WebMessageKind::OpenFolder, HitCode::Client, fileUri(path)};
    }
    return windowMessage(text);
}

}  // namespace ostrel
