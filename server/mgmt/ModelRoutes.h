// The model library routes: list, register a local model, read and patch a model's
// properties, open its folder on the desktop, delete it with its files, download and linked
// instances. Each handler sends exactly one reply.
#pragma once

#include <string>

#include "server/models/ModelLibraryError.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// The reply of these routes to an outcome of the model library: one table for all of them.
HttpError modelRouteError(const ModelLibraryError& error);

// GET "/mgmt-api/models": {"models":[entry with "status" and "fileSize", without "downloading"]}.
void handleListModels(HttpRequestHandler& connection, const Request& request, Response& response);

// POST "/mgmt-api/models/registerLocal" {modelId, name, filename, storagePath, format?,
// engineType?}: a downloaded entry for a file already on disk.
void handleRegisterLocal(HttpRequestHandler& connection, const Request& request, Response& response);

// GET and PATCH (RFC 7396 merge patch) "/mgmt-api/models/<id>/properties".
void handleGetModelProperties(HttpRequestHandler& connection, const Request& request, Response& response,
                              const std::string& modelId);
void handlePatchModelProperties(HttpRequestHandler& connection, const Request& request, Response& response,
                                const std::string& modelId);

// POST "/mgmt-api/models/<id>/openFolder": the model's folder (DIR_MODELS when it is gone)
// opened by the desktop (platform::openWithDesktop with a file:// URI).
void handleOpenFolder(HttpRequestHandler& connection, const Request& request, Response& response,
                      const std::string& modelId);

// POST "/mgmt-api/models/<id>/delete": deleteModel (server/models/ModelDeletion.h), the
// instances on the model force-deleted.
void handleDeleteModel(HttpRequestHandler& connection, const Request& request, Response& response,
                       const std::string& modelId);

}  // namespace ostrel
