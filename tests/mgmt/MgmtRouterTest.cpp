/*
 * Checks how management requests find their handler and which bytes their replies put on the wire.
 * The real route table is only searched, through findMgmtRoute, so none of its handlers run.
 * Dispatching uses small tables built inside the tests, whose handlers either record their call in
 * gSeen or throw. Connections run on memory streams, which lets a test compare the complete
 * output, or show that nothing was written.
 */
#include <gtest/gtest.h>

#include "server/mgmt/Replies.h"
#include "server/mgmt/MgmtRouter.h"
#include "server/net/HttpError.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

// Keeps path free of the query and joins the two only in target, as a request line would carry
// them. Version, headers and body keep their defaults.
Request makeRequest(const std::string& method, const std::string& path, const std::string& query = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.query = query;
    r.target = query.empty() ? path : path + "?" + query;
    return r;
}

// Exact paths refuse a trailing slash, while some rows match by prefix, so
// "/mgmt-api/productInfoExtra/more" still reaches productInfo. An id is the text between a fixed
// prefix and suffix: it may contain slashes ("a/b") but may not be empty. In
// "/mgmt-api/models/delete" one slash would have to end the prefix and begin the suffix, so no
// route matches. Methods are case-sensitive.
TEST(MgmtRoutes, TableMatchesMethodThenPath) {
    struct Case {
        const char* method;
        const char* path;
        const char* name;  // nullptr: no route
        const char* id;
    };
    const Case cases[] = {
        {"GET", "/mgmt-api/models", "handleListModels", ""},
        {"GET", "/mgmt-api/models/", nullptr, ""},
        {"get", "/mgmt-api/models", nullptr, ""},
        {"POST", "/mgmt-api/models/download", "handleStartDownload", ""},
        {"GET", "/mgmt-api/models/download", "handleListDownloads", ""},
        {"DELETE", "/mgmt-api/models/download", nullptr, ""},
        {"POST", "/mgmt-api/models/m1/delete", "handleDeleteModel", "m1"},
        {"POST", "/mgmt-api/models/delete", nullptr, ""},
        {"POST", "/mgmt-api/models//delete", nullptr, ""},
        {"PATCH", "/mgmt-api/models/m1/properties", "handlePatchModelProperties", "m1"},
        {"PUT", "/mgmt-api/models/m1/properties", nullptr, ""},
        {"POST", "/mgmt-api/nuvik/a/b/start", "handleMgmtNuvikStart", "a/b"},
        {"POST", "/mgmt-api/nuvik//start", nullptr, ""},
        {"GET", "/mgmt-api/nuvik/n/start", nullptr, ""},
        {"GET", "/mgmt-api/nuvik/n/layerTensors", "handleMgmtNuvikLayerTensors", "n"},
        {"POST", "/mgmt-api/nuvik/n/delete", "handleMgmtNuvikDelete", "n"},
        {"GET", "/mgmt-api/productInfo", "productInfo", ""},
        {"GET", "/mgmt-api/productInfoExtra/more", "productInfo", ""},
        {"POST", "/mgmt-api/productInfo", nullptr, ""},
        {"GET", "/mgmt-api/systemStatus/x", "handleMgmtSystemStatus", ""},
        {"GET", "/mgmt-api/events", "handleMgmtEvents", ""},
        {"GET", "/mgmt-api/events/", nullptr, ""},
        {"POST", "/mgmt-api/events/clear", "handleMgmtEventsClear", ""},
        {"POST", "/mgmt-api/events/clear/delete", "handleMgmtEventDelete", "clear"},
        {"GET", "/mgmt-api/modelCatalog?x", "handleModelCatalog", ""},
        {"GET", "/mgmt-api/runtime_properties", "handleMgmtRuntimePropertiesGet", ""},
        {"PATCH", "/mgmt-api/runtime_properties", "handleMgmtRuntimePropertiesPatch", ""},
        {"PUT", "/mgmt-api/runtime_properties", nullptr, ""},
        {"GET", "/mgmt-api/cli/status", "handleMgmtCliStatus", ""},
        {"POST", "/mgmt-api/cli/status", nullptr, ""},
        {"POST", "/mgmt-api/cli/shutdown", "handleMgmtCliShutdown", ""},
        {"POST", "/mgmt-api/app/updateDownload", "handleMgmtAppUpdateDownloadStart", ""},
        {"GET", "/mgmt-api/app/updateDownload", "handleMgmtAppUpdateDownloadStatus", ""},
        {"POST", "/mgmt-api/app/triggerUpdate", "handleMgmtAppTriggerUpdate", ""},
    };
    for (const Case& c : cases) {
        MgmtRouteMatch m = findMgmtRoute(mgmtRoutes(), c.method, c.path, true);
        if (!c.name) {
            // The streamed message is evaluated only when the check fails, so m.route->name is not
            // read through a null pointer on success.
            EXPECT_EQ(m.route, nullptr) << c.method << " " << c.path << " -> " << m.route->name;
            continue;
        }
        // Must be an ASSERT, as the lines below dereference route.
        ASSERT_NE(m.route, nullptr) << c.method << " " << c.path;
        // Compares the characters; EXPECT_EQ on two const char* values would compare addresses.
        EXPECT_STREQ(m.route->name, c.name) << c.path;
        EXPECT_EQ(m.id, c.id) << c.path;
    }
}

// Written by the recording handlers and shared between calls, so a test clears it before checking
// that no handler ran.
std::string gSeen;
void recordPlain(HttpRequestHandler&, const Request& r, Response&) { gSeen = "plain " + r.path; }
void recordId(HttpRequestHandler&, const Request& r, Response&, const std::string& id) { gSeen = "id " + id; }

// A row without a handler is passed over and the search goes on: the first two rows have the same
// pattern, and the call lands in the second. When no later row fits, as for "gone", dispatch
// returns false.
TEST(MgmtRoutes, DispatchCallsTheFirstPresentRow) {
    // The plain handler comes before the id handler in a row, so an Id row passes nullptr for the
    // first.
    const std::vector<MgmtRoute> routes = {
        {"POST", MgmtPathKind::Id, "/mgmt-api/x/", "/go", "absent"},
        {"POST", MgmtPathKind::Id, "/mgmt-api/x/", "/go", "present", nullptr, recordId},
        {"GET", MgmtPathKind::Exact, "/mgmt-api/ping", "", "ping", recordPlain},
        {"GET", MgmtPathKind::Exact, "/mgmt-api/gone", "", "gone"},
    };
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler conn(WebAppSettings{}, nullptr, &in, &out);
    Response response;

    gSeen.clear();
    // Removing "/mgmt-api/x/" and "/go" from the path leaves the id "a/b".
    EXPECT_TRUE(dispatchMgmtRoute(routes, conn, makeRequest("POST", "/mgmt-api/x/a/b/go"), response));
    EXPECT_EQ(gSeen, "id a/b");
    EXPECT_TRUE(dispatchMgmtRoute(routes, conn, makeRequest("GET", "/mgmt-api/ping"), response));
    EXPECT_EQ(gSeen, "plain /mgmt-api/ping");

    gSeen.clear();
    // The three refusals differ in cause: a row without a handler, a known path with the wrong
    // method, and an empty id.
    EXPECT_FALSE(dispatchMgmtRoute(routes, conn, makeRequest("GET", "/mgmt-api/gone"), response));
    EXPECT_FALSE(dispatchMgmtRoute(routes, conn, makeRequest("POST", "/mgmt-api/ping"), response));
    EXPECT_FALSE(dispatchMgmtRoute(routes, conn, makeRequest("POST", "/mgmt-api/x//go"), response));
    EXPECT_EQ(gSeen, "");
    // A false result leaves the connection untouched, so the caller can still send a reply of its
    // own.
    EXPECT_EQ(out.bytes, "");
    EXPECT_FALSE(conn.responseSent);
}

void refuse(HttpRequestHandler&, const Request&, Response&) { throw HttpError(409, "nuvik_occupied", "in use"); }
// Replies first and throws afterwards. By then bytes are on the stream, and an error body would be
// a second reply to the same request.
void refuseAfterReply(HttpRequestHandler& connection, const Request&, Response& response) {
    sendJson(connection, response, Json::object());
    throw HttpError(500, "internal_error", "late");
}

// A handler's HttpError becomes the management error body; one thrown after the reply began
// is passed on.
TEST(MgmtRoutes, AnHttpErrorIsAnsweredInTheManagementForm) {
    const std::vector<MgmtRoute> routes = {
        {"POST", MgmtPathKind::Exact, "/mgmt-api/busy", "", "busy", refuse},
        {"POST", MgmtPathKind::Exact, "/mgmt-api/late", "", "late", refuseAfterReply},
    };
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler conn(WebAppSettings{}, nullptr, &in, &out);
    Response response;
    EXPECT_TRUE(dispatchMgmtRoute(routes, conn, makeRequest("POST", "/mgmt-api/busy"), response));
    const std::string body = R"({"error":{"code":"nuvik_occupied","message":"in use"}})";
    // Compares the whole reply, so header order and the blank line count too. Content-Length
    // covers the body alone.
    EXPECT_EQ(out.bytes, "HTTP/1.1 409 Conflict\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n" + body);

    Response second;
    EXPECT_THROW(dispatchMgmtRoute(routes, conn, makeRequest("POST", "/mgmt-api/late"), second), HttpError);
}

// Any text containing "refresh=1" counts, so "refresh=10" asks for a refresh as well.
TEST(MgmtRoutes, ProductInfoRefreshIsASubstringOfTheQuery) {
    EXPECT_TRUE(productInfoRefreshRequested(makeRequest("GET", "/mgmt-api/productInfo", "refresh=1")));
    EXPECT_TRUE(productInfoRefreshRequested(makeRequest("GET", "/mgmt-api/productInfo", "x=1&refresh=10")));
    EXPECT_FALSE(productInfoRefreshRequested(makeRequest("GET", "/mgmt-api/productInfo", "refresh=0")));
    EXPECT_FALSE(productInfoRefreshRequested(makeRequest("GET", "/mgmt-api/productInfo")));
}

// conn_ holds pointers to in_ and out_, so both must stay declared before it: members are built in
// this order and destroyed in reverse. Each TEST_F gets a new fixture and with it an empty out_.
class MgmtReplies : public ::testing::Test {
protected:
    std::string head(const std::string& statusLine, size_t length) {
        return statusLine + "\r\nContent-Length: " + std::to_string(length) +
               "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n";
    }
    MemoryInputStream in_{""};
    MemoryOutputStream out_;
    HttpRequestHandler conn_{WebAppSettings{}, nullptr, &in_, &out_};
};

TEST_F(MgmtReplies, SendJsonIsCompactSortedUtf8) {
    Response r;
    // The preset 404 must not survive: sendJson answers with 200 OK whatever the Response held
    // before.
    r.status = 404;
    r.reason = "Not Found";
    sendJson(conn_, r, Json{{"zeta", 1}, {"alpha", "모델"}, {"mid", {{"b", true}, {"a", nullptr}}}});
    const std::string body = "{\"alpha\":\"모델\",\"mid\":{\"a\":null,\"b\":true},\"zeta\":1}";
    EXPECT_EQ(out_.bytes, head("HTTP/1.1 200 OK", body.size()) + body);
}

// The status number is passed through unchanged even where no phrase of its own exists: 502 and
// 403 go out with "Internal Server Error".
TEST_F(MgmtReplies, SendErrorReasonPhrases) {
    struct Case {
        int status;
        const char* reason;
    };
    for (Case c : {Case{404, "Not Found"}, Case{409, "Conflict"}, Case{400, "Bad Request"},
                   Case{500, "Internal Server Error"}, Case{502, "Internal Server Error"},
                   Case{403, "Internal Server Error"}}) {
        // All rounds write to the same stream, so the previous reply has to go first.
        out_.bytes.clear();
        Response r;
        sendError(conn_, r, c.status, "bad_request", "invalid JSON");
        const std::string body = "{\"error\":{\"code\":\"bad_request\",\"message\":\"invalid JSON\"}}";
        EXPECT_EQ(out_.bytes, head("HTTP/1.1 " + std::to_string(c.status) + " " + c.reason, body.size()) + body);
    }
}

// The byte ff cannot occur in UTF-8, and c3 starts a two-byte character that the string's end cuts
// off. Serializing has to finish before the status line is written; otherwise the throw would
// leave half a reply on the connection.
TEST_F(MgmtReplies, InvalidUtf8IsRefusedBeforeAnythingIsWritten) {
    Response r;
    EXPECT_ANY_THROW(sendJson(conn_, r, Json{{"name", "bad \xff"}}));
    EXPECT_ANY_THROW(sendError(conn_, r, 400, "bad_request", "bad \xc3"));
    EXPECT_EQ(out_.bytes, "");
    // With the flag still false, a caller that catches the exception can answer with another
    // error.
    EXPECT_FALSE(conn_.responseSent);
    EXPECT_EQ(successBody("done").dump(), "{\"success\":{\"message\":\"done\"}}");
}

}  // namespace
}  // namespace ostrel
