// The cloud's application-update questions: is there a newer version of a component, and
// where is the archive of a target version.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

// The cloud's reply envelope.
struct UpdateCloudReply {
    int64_t retcode = -1;             // absent: -1
    std::string retdesc;              // absent: "server response error"
    Json data;                        // absent: {}
};

// GET "/ostrel/api/checkAppUpdate" for the component against this program's version on the
// cloud API host. Throws on a connection, TLS, parse or type failure.
UpdateCloudReply checkAppUpdate(const std::string& component);

// Where the archive of a target version is, from "/ostrel/api/appUpdateManifest".
struct UpdateManifest {
    std::string zipUrl;
    std::string zipSha256;
    int64_t zipSize = 0;  // always positive
};

// Asks for the manifest. Throws HttpError: 502 "manifest_fetch_failed" for a failed exchange, a
// refusal (the cloud's retdesc) or no positive "zipSize", 502 "no_download_url" without a
// "zipUrl".
UpdateManifest fetchUpdateManifest(const std::string& component, const std::string& targetVersion);

}  // namespace ostrel
