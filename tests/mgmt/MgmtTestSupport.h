// Shared pieces of the management route tests: one in-process exchange with the router, and
// settings that point the cloud hosts at fake clouds.
#pragma once

#include <string>

#include "server/foundation/Json.h"
#include "server/foundation/ServerSettings.h"
#include "server/mgmt/MgmtRouter.h"
#include "server/net/MemoryStreams.h"
#include "support/TestEnv.h"

namespace ostrel::test {

struct MgmtReply {
    bool routed = false;  // a route matched
    int status = 0;
    HttpReply http;
    Json body;  // parsed when the body is JSON
    std::string errorCode() const { return body.is_object() ? body["error"].value("code", "") : ""; }
    std::string errorMessage() const { return body.is_object() ? body["error"].value("message", "") : ""; }
};

// Sends one request through the management router on a memory connection.
inline MgmtReply callMgmt(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& query = "") {
    Request request;
    request.method = method;
    request.path = path;
    request.query = query;
    request.target = query.empty() ? path : path + "?" + query;
    request.version = "HTTP/1.1";
    request.body = body;
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
    Response response;
    MgmtReply reply;
    reply.routed = handleMgmtApi(connection, request, response);
    reply.http = parseReply(out.bytes);
    reply.status = reply.http.status;
    reply.body = Json::parse(reply.http.body, nullptr, false);
    return reply;
}

// Points CLOUD_API_HOST and CATALOG_PROXY_HOST at the given values; restores them.
class CloudHostSettings {
public:
    CloudHostSettings(const std::string& api, const std::string& proxy) : saved_(settingsSnapshot()) {
        updateSettings([&](ServerSettings& s) {
            s.CLOUD_API_HOST = api;
            s.CATALOG_PROXY_HOST = proxy;
        });
    }
    ~CloudHostSettings() {
        updateSettings([this](ServerSettings& s) {
            s.CLOUD_API_HOST = saved_.CLOUD_API_HOST;
            s.CATALOG_PROXY_HOST = saved_.CATALOG_PROXY_HOST;
        });
    }
    CloudHostSettings(const CloudHostSettings&) = delete;
    CloudHostSettings& operator=(const CloudHostSettings&) = delete;

private:
    ServerSettings saved_;
};

}  // namespace ostrel::test
