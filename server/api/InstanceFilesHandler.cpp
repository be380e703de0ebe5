/*
 * Serves an instance's stored files over HTTP. handleFiles finds the instance, picks the operation
 * from the method and from whether a file name is present, and passes the instance to one helper,
 * which works through its file store and sends the reply. Store failures travel up as
 * FileStoreException and become HTTP errors in one place, so the helpers do not translate them.
 */
#include "server/api/InstanceFilesHandler.h"

#include <memory>
#include <vector>

#include "server/api/ContentBlocks.h"
#include "server/api/InstanceApiSupport.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Utf8.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"

namespace ostrel {
namespace {

void upload(HttpRequestHandler& connection, const Request& request, Response& response, Nuvik& nuvik,
            const std::string& nuvikId) {
    if (request.body.empty()) {
        throw HttpError(400, "bad_request", "empty body");
    }
    // The limit itself is allowed: 52428800 bytes pass and 52428801 are refused.
    if (request.body.size() > kMaxUploadBytes) {
        throw HttpError(400, "bad_request", kUploadTooLargeMessage);
    }
    const std::string contentType = request.header("content-type");
    // The type decides the extension, and an empty extension marks a type that is not accepted.
    // Nothing has been stored at that point.
    const std::string extension = extensionForMime(contentType);
    if (extension.empty()) {
        // The header value may hold any bytes; the JSON body carries it as valid UTF-8.
        throw HttpError(400, "bad_request", "unsupported Content-Type: " + toValidUtf8(contentType));
    }
    // The store returns the name it saved under; the log line, the reference and the MIME type are
    // taken from that name, not from the request.
    const std::string name = nuvik.fileStore().save("upload", extension, request.body);
    logLine(LogLevel::Info, "[files] 업로드 %s/%s (%zu bytes)", nuvikId.c_str(), name.c_str(), request.body.size());
    OrderedJson reply;
    reply["nuvikId"] = nuvikId;
    reply["file"] = toFileRef(name);
    reply["size"] = request.body.size();
    reply["mime"] = mimeForName(name);
    sendJsonReply(connection, response, 200, reply);
}

void download(HttpRequestHandler& connection, Response& response, Nuvik& nuvik, const std::string& name) {
    // Read before any field of the response is set, so a missing file or a refused name still gets
    // its own error reply.
    const std::string bytes = nuvik.fileStore().read(name);  // refuses invalid names first
    response.status = 200;
    response.setBody(bytes);
    response.headers["Content-Type"] = mimeForName(name);
    response.headers["Content-Disposition"] = "inline; filename=\"" + name + "\"";
    sendResponse(connection, response);
}

void listFiles(HttpRequestHandler& connection, Response& response, Nuvik& nuvik, const std::string& nuvikId) {
    OrderedJson files = OrderedJson::array();
    for (const FileEntry& entry : nuvik.fileStore().list()) {
        OrderedJson item;
        item["name"] = toFileRef(entry.name);
        item["size"] = entry.size;
        item["mime"] = entry.mime;
        item["createdAt"] = entry.mtime;
        files.push_back(std::move(item));
    }
    OrderedJson reply;
    reply["nuvikId"] = nuvikId;
    reply["files"] = std::move(files);
    sendJsonReply(connection, response, 200, reply);
}

void deleteFile(HttpRequestHandler& connection, Response& response, Nuvik& nuvik, const std::string& nuvikId,
                const std::string& name) {
    // False means there was no such file. That case is answered here, while exceptions from the
    // store are translated by handleFiles.
    if (!nuvik.fileStore().remove(name)) {  // refuses invalid names first
        throw HttpError(404, "file_not_found", "File not found: " + name);
    }
    logLine(LogLevel::Info, "[files] 삭제 %s/%s", nuvikId.c_str(), name.c_str());
    OrderedJson reply;
    reply["ok"] = true;
    reply["nuvikId"] = nuvikId;
    reply["file"] = toFileRef(name);
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace

HttpError fileStoreError(const FileStoreException& error) {
    // Messages of invalid names quote the name from the request path, which may hold any bytes.
    const std::string message = toValidUtf8(error.what());
    // Kinds other than the two named ones are answered as server errors, so a kind added later
    // becomes a 500 until it gets a case here.
    switch (error.kind) {
        case FileStoreException::kInvalidName:
            return HttpError(400, "bad_request", message);
        case FileStoreException::kNotFound:
            return HttpError(404, "file_not_found", message);
        default:
            return HttpError(500, "internal_error", message);
    }
}

// For callers that must answer at once instead of throwing; status, code and text match what
// handleFiles would throw.
void sendFileStoreError(HttpRequestHandler& connection, Response& response, const FileStoreException& error) {
    const HttpError reply = fileStoreError(error);
    sendJsonError(connection, response, reply.status, reply.code, reply.message);
}

void handleFiles(HttpRequestHandler& connection, const Request& request, Response& response,
                 const std::string& method, const std::string& nuvikId, const std::string& fileName) {
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);
    try {
        // The order of the tests matters. POST without a name uploads and POST with a name
        // downloads, as GET does. The third test can then ignore the name, because a GET that gets
        // there has none. DELETE without a name falls through to the 400, so it cannot be taken as
        // a request to delete the whole folder.
        if (method == "POST" && fileName.empty()) {
            upload(connection, request, response, *nuvik, nuvikId);
        } else if ((method == "POST" || method == "GET") && !fileName.empty()) {
            download(connection, response, *nuvik, fileName);
        } else if (method == "GET") {
            listFiles(connection, response, *nuvik, nuvikId);
        } else if (method == "DELETE" && !fileName.empty()) {
            deleteFile(connection, response, *nuvik, nuvikId, fileName);
        } else {
            throw HttpError(400, "bad_request", "unsupported method for files API: " + toValidUtf8(method));
        }
    } catch (const FileStoreException& e) {
        throw fileStoreError(e);
    }
}

}  // namespace ostrel
