// The registration side of the service routes, with the registration hook stubbed: the
// hand-built approval reply of cli/up, refusals, and what registerOstrel shows.
#include <gtest/gtest.h>

#include <string>

#include "server/cloud/Registration.h"
#include "server/foundation/ServerSettings.h"
#include "server/mgmt/MgmtRouter.h"
#include "server/mgmt/ServiceControlRoutes.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

// Sends requests straight to the management router and reads the raw bytes it writes, so status
// line, headers and body can all be checked without a socket.
class ServiceRegistrationRoutes : public ::testing::Test {
protected:
    // The whole reply of one POST to `path` with the registration answering `result`.
    std::string post(const std::string& path, const RegistrationResult& result) {
        // The stub holds for this scope only, so it has to stay alive until handleMgmtApi returns.
        ScopedRegistrationAnswer answer([result] { return result; });
        MemoryInputStream in("");
        MemoryOutputStream out;
        HttpRequestHandler conn(WebAppSettings{}, nullptr, &in, &out);
        Request request;
        request.method = "POST";
        request.path = request.target = path;
        Response response;
        EXPECT_TRUE(handleMgmtApi(conn, request, response));
        return out.bytes;
    }
    // Needs a complete reply: the 4 skips the blank line that ends the headers.
    static std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
    static std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
};

TEST_F(ServiceRegistrationRoutes, UpAnswersPendingApprovalWithTheApprovalAddress) {
    const std::string reply =
        post("/mgmt-api/cli/up", {false, "pending_approval", "Approve this box first.", "web", "https://cloud/approve?x=1"});
    // The same code answers 409 on registerOstrel; only cli/up turns a pending approval into a 403
    // that carries the address to visit.
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(reply),
              R"({"error":{"auth":{"type":"web","url":"https://cloud/approve?x=1"},"code":"pending_approval",)"
              R"("message":"Approve this box first."}})");
}

TEST_F(ServiceRegistrationRoutes, RefusalsAreConflictsWithTheRegistrationsCode) {
    struct Case {
        const char* path;
        RegistrationResult result;
        const char* body;
    };
    // The second case carries an approval address, yet its expected body has no "auth" part:
    // registerOstrel passes on code and message alone.
    const Case cases[] = {
        {"/mgmt-api/cli/up", {false, "registration_failed", "declined", "", ""},
         R"({"error":{"code":"registration_failed","message":"declined"}})"},
        {"/mgmt-api/registerOstrel", {false, "pending_approval", "wait", "web", "https://cloud/a"},
         R"({"error":{"code":"pending_approval","message":"wait"}})"},
        {"/mgmt-api/registerOstrel", {false, "internal_error", "no cloud", "", ""},
         R"({"error":{"code":"internal_error","message":"no cloud"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string reply = post(c.path, c.result);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 409 Conflict");
        EXPECT_EQ(bodyOf(reply), c.body);
    }
}

TEST_F(ServiceRegistrationRoutes, SuccessesShowTheIdentityButNoCredential) {
    // Both credentials begin with "secret", so one search can find either of them in a reply.
    updateSettings([](ServerSettings& s) {
        s.OSTREL_ID = "box-7";
        s.API_BASE = "https://cloud.test";
        s.OSTREL_API_KEY = "secret-key";
        s.OSTREL_TOKEN = "secret-token";
    });
    // All texts are empty, so whatever the success replies say comes from the routes and the
    // settings, not from the registration result.
    const RegistrationResult ok{true, "", "", "", ""};
    const std::string registered = post("/mgmt-api/registerOstrel", ok);
    EXPECT_EQ(statusLine(registered), "HTTP/1.1 200 OK");
    // Comparing the whole body also proves that neither credential was added to it.
    EXPECT_EQ(bodyOf(registered), R"({"apiBase":"https://cloud.test","ostrelId":"box-7","status":"registered"})");

    const std::string up = post("/mgmt-api/cli/up", ok);
    EXPECT_EQ(bodyOf(up), R"({"success":{"message":"Ostrel is registered and started."}})");
    // Searches the complete reply, headers included.
    EXPECT_EQ(up.find("secret"), std::string::npos);
    // The settings are shared by the whole process; without this reset, later tests would run as a
    // registered box-7. The checks above are EXPECTs, which do not end the test, so a failing one
    // still reaches this line.
    updateSettings([](ServerSettings& s) { s = ServerSettings{}; });
}

}  // namespace
}  // namespace ostrel
