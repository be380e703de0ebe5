#include "server/mgmt/appupdate/UpdateManifest.h"

#include <stdexcept>

#include "server/foundation/ServerSettings.h"
#include "server/foundation/UrlEncoding.h"
#include "server/net/HttpError.h"
#include "server/outbound/CloudEnvelope.h"
#include "server/outbound/CloudHosts.h"
#include "server/outbound/HttpsClient.h"

namespace ostrel {

namespace {

constexpr const char* kPlatform = "linux";

std::string currentVersion() {
    // A version in the settings takes precedence over the built-in kAppVersion, and is looked up
    // again at each check.
    const std::string version = settingsSnapshot().APP_VERSION;
    return version.empty() ? kAppVersion : version;
}

// One GET to the cloud API; throws on a connection, TLS, parse or type failure.
UpdateCloudReply cloudGet(const std::string& path) {
    const HostPort cloud = cloudApiHost();
    const Json body = parseCloudReply(httpsGet(cloud.host, cloud.port, path, "", settingsSnapshot().httpsTimeouts));
    if (!body.is_object()) throw std::runtime_error("the reply is not a JSON object");
    UpdateCloudReply reply;
    reply.retcode = cloudRetcode(body);
    reply.retdesc = cloudRetdesc(body, "server response error");
    reply.data = cloudData(body);
    return reply;
}

}  // namespace

UpdateCloudReply checkAppUpdate(const std::string& component) {
    return cloudGet("/ostrel/api/checkAppUpdate?component=" + percentEncode(component) +
                    "&currentVersion=" + percentEncode(currentVersion()) + "&platform=" + kPlatform);
}

UpdateManifest fetchUpdateManifest(const std::string& component, const std::string& targetVersion) {
    UpdateManifest manifest;
    // Encoding keeps a version such as "1&platform=x" one value instead of letting it add a query
    // parameter.
    const std::string path = "/ostrel/api/appUpdateManifest?component=" + percentEncode(component) +
                             "&targetVersion=" + percentEncode(targetVersion) + "&platform=" + kPlatform;
    try {
        const UpdateCloudReply reply = cloudGet(path);
        if (reply.retcode != 0) throw HttpError(502, "manifest_fetch_failed", reply.retdesc);
        // An absent zipUrl or zipSize becomes empty or 0 here, which the checks after the try
        // block refuse.
        manifest.zipUrl = reply.data.value("zipUrl", std::string());
        manifest.zipSha256 = reply.data.value("zipSha256", std::string());
        manifest.zipSize = reply.data.value("zipSize", int64_t{0});
    } catch (const HttpError&) {
        // Rethrown ahead of the general handler, so that the cloud's own retdesc does not get the
        // "failed to fetch manifest" prefix.
        throw;
    } catch (const std::exception& e) {
        throw HttpError(502, "manifest_fetch_failed", std::string("failed to fetch manifest: ") + e.what());
    }
    if (manifest.zipUrl.empty()) throw HttpError(502, "no_download_url", "no zipUrl in manifest");
    // The stated size bounds the archive: without one the transfer would have no limit.
    if (manifest.zipSize <= 0)
        throw HttpError(502, "manifest_fetch_failed", "failed to fetch manifest: no positive zipSize in manifest");
    return manifest;
}

}  // namespace ostrel
