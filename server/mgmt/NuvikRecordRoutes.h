// Instances as records over the management API: create, list with live state, read and
// merge-patch the properties file, and delete an idle instance with its folder.
#pragma once

#include <string>

#include "server/foundation/Json.h"
#include "server/instances/InstanceStore.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// The reply of these routes to an outcome of the instance store about `nuvikId`: one table
// for all of them, and unknownNuvik for an instance without a folder.
HttpError nuvikRecordError(const InstanceStoreError& error, const std::string& nuvikId);

// POST "/mgmt-api/nuvikCreate": {"nuvikId","status":"created","properties"}.
void handleMgmtNuvikCreate(HttpRequestHandler& connection, const Request& request, Response& response);
// GET "/mgmt-api/nuvikList": every entry of "nuvik.json" in file order with its properties
// and live state ("not_loaded" for an entry that is not registered in memory); an element
// that is not an object is skipped with a warning.
void handleMgmtNuvikList(HttpRequestHandler& connection, const Request& request, Response& response);
// The three routes with an id answer an id that no registry holds (InstanceStore::isKnown)
// with 404 "nuvik_not_found" before they touch a file.
//
// GET "/mgmt-api/nuvik/{id}/properties": {"nuvikId","properties"}.
void handleMgmtNuvikPropertiesGet(HttpRequestHandler& connection, const Request& request, Response& response,
                                  const std::string& nuvikId);
// PATCH "/mgmt-api/nuvik/{id}/properties" with a JSON merge patch (an object):
// {"nuvikId","status":"updated","reloadRequired":true}. The running instance sees the change
// after a reload.
void handleMgmtNuvikPropertiesPatch(HttpRequestHandler& connection, const Request& request, Response& response,
                                    const std::string& nuvikId);
// POST "/mgmt-api/nuvik/{id}/delete": {"nuvikId","status":"deleted"}; 409 while in use.
void handleMgmtNuvikDelete(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId);

}  // namespace ostrel
