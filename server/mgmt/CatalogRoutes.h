// The model catalog routes: the pass-through of catalog queries for the web app, and the
// refresh of a downloaded model's registry entry and properties from the catalog.
#pragma once

#include <string>

#include "server/models/ModelLibraryError.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// GET "/mgmt-api/modelCatalog...": the client's query (bytes a query may not hold encoded)
// sent to the catalog proxy host; the cloud's body comes back verbatim with status 200 and
// "Access-Control-Allow-Origin: *", whatever the cloud's status. 502 "catalog_fetch_failed"
// when the exchange fails or the body is larger or nests deeper than a JSON reply may.
void handleModelCatalog(HttpRequestHandler& connection, const Request& request, Response& response);

// The refresh's reply to an outcome of the model library.
HttpError catalogRouteError(const ModelLibraryError& error);

// POST "/mgmt-api/models/<id>/refreshCatalog": the entry's descriptive members and the
// model's "properties.json" replaced from the catalog. Answers {"modelId","model","properties"}.
void handleRefreshCatalog(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& modelId);

}  // namespace ostrel
