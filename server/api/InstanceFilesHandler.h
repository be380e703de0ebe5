// "/v1/nuvik/" + id + "/files" and ".../files/" + name: upload (POST, no name), download (GET
// or POST with a name), list (GET, no name) and delete (DELETE with a name) of the files in the
// instance's file store. Works on every instance, loaded or not, and never touches the engine.
//
// Names from the path are checked by the store (isValidFileName) before they are joined to its
// folder, so nothing outside the instance's files folder is read or written.
#pragma once

#include <cstddef>
#include <string>

#include "server/engines/FileStore.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// The largest upload, 50 MB. The request reader refuses a longer body on this route before
// reading it (checkRouteBodyLength, Router.h).
inline constexpr size_t kMaxUploadBytes = 52428800;
// The refusal of an upload over kMaxUploadBytes.
inline constexpr const char* kUploadTooLargeMessage = "file too large (max 50MB)";

void handleFiles(HttpRequestHandler& connection, const Request& request, Response& response,
                 const std::string& method, const std::string& nuvikId, const std::string& fileName);

// Kind 0 (invalid name) 400 "bad_request", kind 1 (not found) 404 "file_not_found", any other
// 500 "internal_error"; the message is the exception's text (invalid UTF-8 replaced).
HttpError fileStoreError(const FileStoreException& error);
// fileStoreError sent as the JSON error.
void sendFileStoreError(HttpRequestHandler& connection, Response& response, const FileStoreException& error);

}  // namespace ostrel
