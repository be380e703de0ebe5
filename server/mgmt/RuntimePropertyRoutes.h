// The runtime properties file over the management API: read every key (credentials left out)
// and rewrite given keys, updating the live settings and the tunnel with them.
#pragma once

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// GET "/mgmt-api/runtime_properties": {"properties":{key: value}} without OSTREL_API_KEY and
// OSTREL_TOKEN; {} when the file cannot be read.
void handleMgmtRuntimePropertiesGet(HttpRequestHandler& connection, const Request& request, Response& response);

// PATCH "/mgmt-api/runtime_properties" with a JSON object {key: value}: every pair is checked
// first (400 "bad_request", nothing written), then the file is rewritten in one atomic step
// under the runtime-properties lock, the live settings follow, and the tunnel starts or stops
// when the export flag changed. {"status":"updated"}.
void handleMgmtRuntimePropertiesPatch(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
