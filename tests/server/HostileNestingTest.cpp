// JSON bodies nested past the bound, the nesting hidden behind a comment in each form the JSON
// library ends one, on every route of both APIs that reads a JSON body (known and unknown
// instances), locally and through a tunnel data channel. Each body deeper than 128 levels gets
// its route's "invalid JSON" answer with every file as it was; the server answers after each
// row and reads back every file it keeps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/V1TestSupport.h"
#include "support/ServerPeers.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxDepth = 128;

// A route that reads a JSON body: the body up to the value that nests (one object around it),
// whether the route skips comments, and the text of its invalid-JSON answer.
struct BodyRoute {
    std::string method;
    std::string path;
    std::string before;
    bool skipsComments;
    std::string invalidText;
};

std::vector<BodyRoute> v1Routes() {
    const std::string turn = R"({"conversationId":"c","messages":[{"role":"user","content":"hi"}],)";
    std::vector<BodyRoute> routes = {
        {"POST", "/v1/nuvik", R"({"x":)", false, "invalid JSON"},
        {"POST", "/v1/nuvik/nobody/messages", turn + R"("options":)", true, "Invalid JSON"},
        {"POST", "/v1/nuvik/nobody/messages", turn + R"("tools":)", true, "Invalid JSON"},
        {"POST", "/v1/nuvik/chat/messages", R"({"tools":)", true, "Invalid JSON"},
        {"POST", "/v1/nuvik/nobody/choice", R"({"choices":["yes","no"],"query":)", true, "Invalid JSON"},
        {"POST", "/v1/nuvik/chat/choice", R"({"choices":["yes","no"],"query":)", true, "Invalid JSON"},
    };
    for (const char* id : {"nobody", "chat"}) {
        for (const char* route : {"rawPromptStream", "imageGenerate", "tokenize", "stop", "switch-conversation"})
            routes.push_back({"POST", std::string("/v1/nuvik/") + id + "/" + route, R"({"x":)", true, "Invalid JSON"});
    }
    return routes;
}

std::vector<BodyRoute> mgmtRoutes() {
    return {
        {"POST", "/mgmt-api/models/registerLocal", R"({"x":)", true, "invalid JSON"},
        {"POST", "/mgmt-api/models/download", R"({"x":)", true, "invalid JSON"},
        {"PATCH", "/mgmt-api/models/random/properties", R"({"x":)", true, "invalid JSON"},
        {"PATCH", "/mgmt-api/models/nobody/properties", R"({"x":)", true, "invalid JSON"},
        {"POST", "/mgmt-api/nuvikCreate", R"({"x":)", false, "invalid JSON"},
        {"PATCH", "/mgmt-api/nuvik/chat/properties", R"({"x":)", false, "invalid JSON"},
        {"PATCH", "/mgmt-api/nuvik/nobody/properties", R"({"x":)", false, "invalid JSON"},
        {"PATCH", "/mgmt-api/runtime_properties", R"({"x":)", false, "invalid JSON"},
        {"POST", "/mgmt-api/app/updateLocal", R"({"x":)", false, "invalid JSON"},
        {"POST", "/mgmt-api/app/updateDownload", R"({"x":)", false, "invalid JSON"},
    };
}

// No comment, and a comment ended by a line feed, a carriage return, NUL, and "*/". The
// brackets inside are text.
const std::string kComments[] = {"", "// [[\n", "// [[\r", std::string("// [[\0", 6), "/* [[ */"};
const size_t kDepths[] = {kMaxDepth, kMaxDepth + 1, 300000};

std::string errorMessage(const HttpReply& reply) {
    const Json body = Json::parse(reply.body, nullptr, false);
    if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return "";
    return body["error"].value("message", "");
}

class HostileNesting : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(server_.dir() / "work/.runtime.properties", registeredBoxProperties("nesting-tests", tunnel_));
        server_.start();
        if (HasFatalFailure()) return;
        server_.create("chat", "scripted");
        ASSERT_TRUE(tunnel_.waitForLogins(1, 60s)) << server_.process().log();
    }

    std::string requestText(const BodyRoute& route, const std::string& body) const {
        return route.method + " " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    HttpReply local(const std::string& request) { return rawExchange(server_.port(), request, 60s); }

    HttpReply throughTunnel(const std::string& request) {
        if (!tunnel_.sendControl("NEW_DATA_CONNECTION request_id=" + std::to_string(++requestId_) + "\n")) return {};
        std::unique_ptr<TunnelData> data = tunnel_.acceptData();
        if (!data || !data->send(request)) return {};
        data->readToEnd();
        return parseReply(data->received());
    }

    // The server reads back every document it keeps.
    void expectFilesRead() {
        for (const char* path : {"/mgmt-api/models", "/mgmt-api/nuvikList", "/mgmt-api/models/random/properties",
                                 "/mgmt-api/nuvik/chat/properties", "/mgmt-api/runtime_properties"})
            EXPECT_EQ(server_.get(path).status, 200) << path;
    }

    void runTable(const std::vector<BodyRoute>& routes, const std::function<HttpReply(const std::string&)>& send) {
        for (const BodyRoute& route : routes) {
            for (const std::string& comment : kComments) {
                for (size_t levels : kDepths) {
                    SCOPED_TRACE(route.method + " " + route.path + " " + testing::PrintToString(comment) + " " +
                                 std::to_string(levels) + " levels");
                    const std::string body = comment + route.before + std::string(levels - 1, '[') +
                                             std::string(levels - 1, ']') + "}";
                    const bool refused = levels > kMaxDepth || (!comment.empty() && !route.skipsComments);
                    const auto before = filesUnder(server_.dir());
                    const HttpReply reply = send(requestText(route, body));
                    ASSERT_TRUE(reply.ok) << "no reply; the server " << (server_.process().running() ? "runs" : "has ended");
                    const bool invalid = reply.status == 400 && errorMessage(reply) == route.invalidText;
                    EXPECT_EQ(invalid, refused) << reply.raw.substr(0, 300);
                    ASSERT_EQ(server_.get("/v1/nuvikes").status, 200) << "the server stopped answering";
                    if (refused) EXPECT_EQ(filesUnder(server_.dir()), before);
                    else expectFilesRead();
                }
            }
        }
    }

    EnvOverride trust_{"SSL_CERT_FILE", testCa().caFile.string()};
    FakeTunnel tunnel_;
    V1Server server_;
    int requestId_ = 0;
};

TEST_F(HostileNesting, EveryJsonBodyRouteBoundsTheNesting) {
    runTable(v1Routes(), [this](const std::string& request) { return local(request); });
    if (HasFatalFailure()) return;
    runTable(mgmtRoutes(), [this](const std::string& request) { return local(request); });
}

TEST_F(HostileNesting, TunnelChannelsBoundTheNesting) {
    runTable(v1Routes(), [this](const std::string& request) { return throughTunnel(request); });
}

}  // namespace
}  // namespace ostrel::test
