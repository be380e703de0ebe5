// What a hostile or broken cloud peer sends, through the real server: reply heads and JSON
// bodies past their bounds, nesting too deep, resets after and inside a reply, files longer
// than declared. Every case ends in a clear answer, and the server goes on answering with its
// files as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FakeCloud.h"
#include "support/ServerPeers.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;

// Puts a fake cloud behind the server, bends its replies in one way at a time, and checks the
// answers, the files on disk and how much the cloud could send. The table tests cross reply makers
// with management routes: a maker gets the route's good JSON text and returns the reply served in
// its place. The fixture writes the properties before the server starts and takes its file
// snapshot afterwards, so a later difference comes from the requests. Downloads and updates run on
// after their request is answered, so those tests poll until the work has ended.
constexpr int64_t kMiB = 1024 * 1024;
// A box with an identity and the service off, so that the reset route asks the cloud.
constexpr const char* kProperties = "APP_ID = hostile\nOSTREL_EXPORT = false\nOSTREL_ID = box-1\nOSTREL_TOKEN = tok\n";

// A management route that asks the cloud, with a reply the route reads whole and a text of
// what it answers then.
struct CloudRoute {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string cloudPath;
    Json reply;
    int status;          // the answer to the reply read whole
    std::string answer;  // a text in that answer's body
    int failedStatus;    // the answer when the exchange fails
    bool passesThrough = false;  // the reply is handed on as it came, not read
};

const std::vector<CloudRoute>& cloudRoutes() {
    static const std::vector<CloudRoute> routes = {
        {"catalog pass-through", "GET", "/mgmt-api/modelCatalog?q=1", "", "/ostrel/api/modelCatalog",
         {{"retcode", 0}, {"data", {{"models", {"passed-through"}}}}}, 200, "passed-through", 502, true},
        {"catalog lookup", "POST", "/mgmt-api/models/download", R"({"modelId":"m"})", "/ostrel/api/modelCatalog",
         {{"retcode", 404}, {"retdesc", "nope"}}, 404, "modelId not in catalog: m", 502},
        {"update check", "GET", "/mgmt-api/app/updateAvailable", "", "/ostrel/api/checkAppUpdate",
         {{"retcode", 0}, {"data", {{"latestVersion", "9.8.7"}}}}, 200, "9.8.7", 502},
        {"update manifest", "POST", "/mgmt-api/app/updateDownload", R"({"targetVersion":"2.0.0"})",
         "/ostrel/api/appUpdateManifest", {{"retcode", 3}, {"retdesc", "unknown version"}}, 502, "unknown version", 502},
        {"registration", "POST", "/mgmt-api/cli/up", "", "/ostrel/api/registerOstrel",
         {{"retcode", 5}, {"retdesc", "approve"}, {"data", {{"auth", {{"type", "web"}, {"url", "https://approve.example/x"}}}}}},
         403, "https://approve.example/x", 409},
        {"reset", "POST", "/mgmt-api/cli/reset", "", "/ostrel/api/ostrelReset",
         {{"retcode", 9}, {"retdesc", "declined by the cloud"}}, 409, "declined by the cloud", 409},
    };
    return routes;
}

// How a hostile reply is made from a route's good one, and whether the route must fail with
// it (with `error` in its answer, when that is not empty) or answer as to the good reply.
struct HostileReply {
    std::string name;
    // Takes the good body as text, so that a maker can pad, cut or nest it without knowing the
    // route.
    std::function<FakeReply(const std::string& body)> make;
    bool fails;
    std::string error;
};

FakeReply streamed(const std::string& head, const std::string& body, const std::string& filler, int64_t fillerBytes) {
    FakeReply reply;
    // The caller writes the head by hand and so decides whether a length is declared and whether
    // the head ends at all. If it has no blank line, the filler counts as further header lines
    // instead of body.
    reply.pieces = {head + body};
    reply.filler = filler;
    reply.fillerBytes = fillerBytes;
    return reply;
}

class HostileCloud : public ::testing::Test {
protected:
    HostileCloud() : server_(cloudServerOptions(cloud_)) {}
    void SetUp() override {
        writeFile(server_.dir() / "work/.runtime.properties", kProperties);
        ASSERT_TRUE(server_.start()) << server_.stderrText() << server_.log();
        before_ = filesUnder(server_.dir());
    }

    HttpReply call(const CloudRoute& route) {
        return httpRequest(server_.port(), route.method, route.target, route.body, {{"Content-Type", "application/json"}});
    }

    // Runs every route against every reply of the table; the server answers afterwards and
    // no file has changed.
    void runTable(const std::vector<HostileReply>& replies) {
        for (const HostileReply& hostile : replies) {
            for (const CloudRoute& route : cloudRoutes()) {
                SCOPED_TRACE(hostile.name + " / " + route.name);
                const FakeReply reply = hostile.make(route.reply.dump());
                cloud_.on(route.cloudPath, [reply](const FakeRequest&) { return reply; });
                const HttpReply r = call(route);
                if (!hostile.fails) {
                    EXPECT_EQ(r.status, route.status) << r.body;
                    EXPECT_NE(r.body.find(route.answer), std::string::npos) << r.body;
                } else {
                    EXPECT_EQ(r.status, route.failedStatus) << r.body;
                    EXPECT_EQ(r.body.find(route.answer), std::string::npos) << r.body;
                    EXPECT_NE(r.body.find(hostile.error), std::string::npos) << r.body;
                }
            }
        }
        EXPECT_EQ(httpRequest(server_.port(), "GET", "/mgmt-api/models").status, 200);
        EXPECT_EQ(filesUnder(server_.dir()), before_);
    }

    // Declared before server_, whose options are made from it. Members are built in this order and
    // destroyed in reverse, so the cloud outlives the server that talks to it.
    FakeCloud cloud_;
    ServerProcess server_;
    std::map<std::string, std::string> before_;
};

// Ends the head without a Content-Length. The body then runs until the connection closes, and no
// declared size can warn the reader of what is coming.
const std::string kStreamHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

TEST_F(HostileCloud, ReplyHeadsPastTheirBoundFail) {
    runTable({
        {"a head just within the bound", [](const std::string& body) {
             // The padding is 61440 bytes, which leaves 4096 of the 65536 for the status line and
             // the other headers.
             return FakeReply::http(200, body, {{"X-Pad", std::string(60 * 1024, 'h')}});
         }, false, ""},
        {"one long header line", [](const std::string& body) {
             // Here the value alone has 81920 bytes, so a single line passes the bound.
             return FakeReply::http(200, body, {{"X-Pad", std::string(80 * 1024, 'h')}});
         }, true, "HTTPS reply head larger than 65536 bytes: localhost"},
        {"a head that never ends", [](const std::string&) {
             // Each filler line is short, 17 bytes with its line end, so the sum has to be bounded
             // and not just the line. About 3855 lines reach 65536 bytes, far less than the 64 MiB
             // on offer.
             return streamed("HTTP/1.1 200 OK\r\n", "", "X-Pad: hhhhhhhh\r\n", 64 * kMiB);
         }, true, "HTTPS reply head larger than 65536 bytes: localhost"},
    });
}

TEST_F(HostileCloud, JsonRepliesPastSixteenMebibytesFail) {
    // Trailing blanks keep the body valid JSON, so only the size can refuse it.
    runTable({
        {"by its Content-Length", [](const std::string& body) {
             // The blanks alone are exactly 16777216 bytes, so the JSON text in front of them is
             // what takes the reply past the bound.
             return FakeReply::http(200, body + std::string(16 * kMiB, ' '));
         }, true, "HTTPS reply larger than 16777216 bytes: localhost"},
        {"streamed to the end of the stream", [](const std::string& body) {
             // With no length declared, the reader must count what arrives. 256 fillers of 64 KiB
             // already make 16 MiB, and the body before them tips the sum over.
             return streamed(kStreamHead, body, std::string(64 * 1024, ' '), 17 * kMiB);
         }, true, "HTTPS reply larger than 16777216 bytes: localhost"},
    });
}

// A reply's body with one more member, nested `levels` deep with the object around it.
std::string nested(const std::string& body, size_t levels) {
    // Drops the closing brace, adds the member and closes the object again. With 3 levels, {"a":1}
    // becomes {"a":1,"deep":[[]]}: the object and two arrays. The body must be an object with at
    // least one member, because of the comma, and `levels` must be at least 1, as the unsigned
    // subtraction would wrap at zero.
    return body.substr(0, body.size() - 1) + ",\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
}

// As nested, with the member inside the reply's "data" when it has one, where the routes take
// their values from.
std::string nestedInData(const Json& reply, size_t levels) {
    if (!reply.contains("data")) return nested(reply.dump(), levels);
    Json marked = reply;
    marked["data"]["deep"] = "@deep@";
    std::string text = marked.dump();
    text.replace(text.find("\"@deep@\""), 8, std::string(levels - 2, '[') + std::string(levels - 2, ']'));
    return text;
}

TEST_F(HostileCloud, JsonNestedTooDeepFails) {
    // The failure texts differ by route (parse errors, the nesting bound): the status and the
    // missing answer show the refusal.
    runTable({
        {"128 levels", [](const std::string& body) { return FakeReply::http(200, nested(body, 128)); }, false, ""},
        {"129 levels", [](const std::string& body) { return FakeReply::http(200, nested(body, 129)); }, true, ""},
        {"100000 levels", [](const std::string& body) { return FakeReply::http(200, nested(body, 100000)); }, true, ""},
    });
}

// A comment before the nesting, in each form the JSON library ends one. A reply of an outside
// peer is read as strict JSON, so every route that reads the reply refuses it, however shallow;
// the pass-through hands it on as it came unless a reader that skips comments would go deeper
// than the bound.
TEST_F(HostileCloud, CommentedRepliesAreRefusedAtAnyDepth) {
    const std::string comments[] = {"//\n", "//\r", std::string("//\0", 3), "/**/"};
    for (const std::string& comment : comments) {
        for (size_t levels : {size_t{128}, size_t{129}, size_t{300000}}) {
            for (const CloudRoute& route : cloudRoutes()) {
                SCOPED_TRACE(testing::PrintToString(comment) + " " + std::to_string(levels) + " / " + route.name);
                const std::string body = comment + nestedInData(route.reply, levels);
                cloud_.on(route.cloudPath, [body](const FakeRequest&) { return FakeReply::http(200, body); });
                const HttpReply r = call(route);
                if (route.passesThrough && levels <= 128) {
                    EXPECT_EQ(r.status, 200);
                    EXPECT_TRUE(r.body == body) << r.body.substr(0, 200);
                } else {
                    EXPECT_EQ(r.status, route.failedStatus) << r.body.substr(0, 300);
                    EXPECT_EQ(r.body.find(route.answer), std::string::npos) << r.body.substr(0, 300);
                }
                ASSERT_EQ(httpRequest(server_.port(), "GET", "/mgmt-api/models").status, 200);
            }
        }
    }
    EXPECT_EQ(filesUnder(server_.dir()), before_);
}

TEST_F(HostileCloud, AResetAfterAReplyCompleteByItsLengthDoesNotMatter) {
    // Once the declared number of body bytes has arrived the reply is complete, so neither a reset
    // nor surplus bytes may turn it into a failure.
    runTable({
        {"reset after the whole reply", [](const std::string& body) {
             FakeReply reply = FakeReply::json(Json::parse(body));
             reply.resetAtEnd = true;
             return reply;
         }, false, ""},
        {"reset after the whole reply and bytes past it", [](const std::string& body) {
             FakeReply reply = FakeReply::json(Json::parse(body));
             // Added after the reply was built from its JSON, so the declared length does not
             // cover this piece.
             reply.pieces.push_back("trailing bytes the reply does not count");
             reply.resetAtEnd = true;
             return reply;
         }, false, ""},
    });
}

TEST_F(HostileCloud, RepliesCutShortFail) {
    // Both replies lack their last 3 bytes and differ in how the connection ends. A reset surfaces
    // as a read error, an orderly close as an end that comes too early, and each has its own
    // message.
    runTable({
        {"reset inside the body", [](const std::string& body) {
             FakeReply reply = FakeReply::json(Json::parse(body));
             const std::string text = reply.text();
             // Cut from the finished text, so the head still declares the full length. The JSON
             // bodies are longer than 3 bytes, which keeps the cut inside the body.
             reply.pieces = {text.substr(0, text.size() - 3)};
             reply.resetAtEnd = true;
             return reply;
         }, true, "HTTPS read failed: localhost"},
        {"closed inside the body", [](const std::string& body) {
             FakeReply reply = FakeReply::json(Json::parse(body));
             const std::string text = reply.text();
             reply.pieces = {text.substr(0, text.size() - 3)};
             return reply;
         }, true, "HTTPS reply cut short: localhost"},
    });
}

// The download record of a model once it has ended, or null after a generous wait.
Json downloadEnded(int port, const std::string& modelId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const Json body = Json::parse(httpRequest(port, "GET", "/mgmt-api/models/download").body, nullptr, false);
        // A body that does not parse is a discarded value and no object, so the loop simply tries
        // again until the deadline.
        if (body.is_object()) {
            // Searched by id, because one server handles several models in a row and the list can
            // hold more than one record.
            for (const Json& record : body["downloads"])
                if (record["modelId"] == modelId && record["status"] != "downloading" && record["status"] != "verifying")
                    return record;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

Json updateEnded(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const Json status = Json::parse(httpRequest(port, "GET", "/mgmt-api/app/updateDownload").body, nullptr, false);
        // Any other state, "none" included, keeps the loop waiting. Null means that neither end
        // was reached within 60 seconds.
        if (status.is_object() && (status["status"] == "ready" || status["status"] == "failed")) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

TEST_F(HostileCloud, DownloadedFilesNeverPassTheirBound) {
    const std::string bytes = modelBytes(1000, 3);
    const std::string garbage(64 * 1024, 'g');
    struct Case {
        std::string name;
        bool declared;    // the catalog gives the file's size
        FakeReply reply;  // of the file
        std::string error;
    };
    const Case cases[] = {
        {"declared size, no Content-Length", true, streamed(kStreamHead, bytes, garbage, 64 * kMiB),
         "파일 크기 불일치: f.gguf (expected=1000 actual="},
        {"declared size, a longer Content-Length", true,
         streamed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(64 * kMiB + 1000) + "\r\n\r\n", bytes, garbage,
                  64 * kMiB),
         "파일 크기 불일치: f.gguf (expected=1000 actual="},
        {"no declared size: the Content-Length ends the file", false,
         streamed("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", bytes, garbage, 64 * kMiB), ""},
        {"a head past its bound", true,
         FakeReply::http(200, bytes, {{"X-Pad", std::string(80 * 1024, 'h')}}),
         "download failed: the reply head is larger than 65536 bytes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id for each case gives it its own folder, record and cloud path, so no case can
        // pick up another's file or add to its count of sent bytes.
        const std::string modelId = "m" + std::to_string(++n);
        Json entry = cloud_.serveModelFile(modelId, "f.gguf", bytes);
        // Without fileSize in the catalog entry, the reply's Content-Length is the only statement
        // of where the file ends.
        if (!c.declared) entry.erase("fileSize");
        const std::string filePath = "/files/" + modelId + "/f.gguf";
        // Replaces the plain file reply after serveModelFile has made the catalog entry, so the
        // entry describes the good file while the cloud sends the bent one.
        cloud_.on(filePath, [reply = c.reply](const FakeRequest&) { return reply; });
        cloud_.addCatalogModel(modelId, entry);
        ASSERT_EQ(httpRequest(server_.port(), "POST", "/mgmt-api/models/download", Json{{"modelId", modelId}}.dump()).status,
                  200);
        const Json record = downloadEnded(server_.port(), modelId);
        ASSERT_FALSE(record.is_null());
        const fs::path file = server_.dir() / "models" / modelId / "f.gguf";
        if (c.error.empty()) {
            EXPECT_EQ(record["status"], "completed") << record.dump();
            // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents.
            EXPECT_TRUE(readFile(file) == bytes) << "the file is not the declared bytes";
        } else {
            EXPECT_EQ(record["status"], "failed");
            // A search from position 0 that returns 0 means "starts with". The size texts stop at
            // "actual=", since the number after it depends on how much had been read.
            EXPECT_EQ(record.value("errorMessage", "").rfind(c.error, 0), 0u) << record.dump();
            EXPECT_FALSE(fs::exists(file));
        }
        // The server stopped reading long before the peer ran out of bytes.
        EXPECT_LT(cloud_.bytesSent(filePath), 32 * kMiB);
    }

    // An update archive never passes the size its manifest states.
    cloud_.publishAppUpdate("a.zip", bytes, "", 1000);
    struct ArchiveCase {
        std::string name;
        FakeReply reply;
        std::string error;
    };
    const ArchiveCase archives[] = {
        {"no Content-Length", streamed(kStreamHead, bytes, garbage, 64 * kMiB),
         "download failed: the archive is larger than its stated size of 1000 bytes"},
        {"a head past its bound", FakeReply::http(200, bytes, {{"X-Pad", std::string(80 * 1024, 'h')}}),
         "download failed: the reply head is larger than 65536 bytes"},
    };
    for (const ArchiveCase& c : archives) {
        SCOPED_TRACE(c.name);
        cloud_.on("/files/a.zip", [reply = c.reply](const FakeRequest&) { return reply; });
        ASSERT_EQ(httpRequest(server_.port(), "POST", "/mgmt-api/app/updateDownload", R"({"targetVersion":"2.0.0"})").status,
                  200);
        const Json status = updateEnded(server_.port());
        ASSERT_FALSE(status.is_null());
        EXPECT_EQ(status["status"], "failed");
        EXPECT_EQ(status["errorMessage"], c.error);
        const fs::path archive = server_.dir() / "work/_update_dn/ostrelsrv.zip";
        // The archive may be gone or left behind after the failure. If it is there, it must hold
        // no more than the stated 1000 bytes, which checks the writing itself and not just the
        // message.
        if (fs::exists(archive)) {
            EXPECT_LE(fs::file_size(archive), 1000u);
        }
    }
    EXPECT_LT(cloud_.bytesSent("/files/a.zip"), 32 * kMiB);

    EXPECT_EQ(httpRequest(server_.port(), "GET", "/mgmt-api/models").status, 200);
    const Json registry = Json::parse(readFile(server_.dir() / "models/models.json"));
    // Failed downloads keep their registry entry, so all four cases are counted, not just the
    // completed one.
    EXPECT_EQ(registry["models"].size(), 4u);
    // The full snapshot cannot be compared here, because the downloads rightly changed the models
    // folder. The properties must still be byte for byte the same.
    EXPECT_EQ(readFile(server_.dir() / "work/.runtime.properties"), before_.at("work/.runtime.properties"));
}

TEST_F(HostileCloud, AManifestWithoutAPositiveSizeIsRefused) {
    for (const Json& size : {Json(0), Json(-1), Json()}) {
        SCOPED_TRACE(size.dump());
        Json data = cloud_.publishAppUpdate("a.zip", modelBytes(1000));
        if (size.is_null()) data.erase("zipSize");
        else data["zipSize"] = size;
        cloud_.setAppUpdateManifestReply(FakeReply::json({{"retcode", 0}, {"data", data}}));
        const HttpReply r =
            httpRequest(server_.port(), "POST", "/mgmt-api/app/updateDownload", R"({"targetVersion":"2.0.0"})");
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, Json({{"error", {{"code", "manifest_fetch_failed"},
                                           {"message", "failed to fetch manifest: no positive zipSize in manifest"}}}})
                              .dump());
    }
    EXPECT_EQ(cloud_.count("/files/a.zip"), 0);
    EXPECT_EQ(Json::parse(httpRequest(server_.port(), "GET", "/mgmt-api/app/updateDownload").body),
              Json({{"status", "none"}}));
    EXPECT_EQ(filesUnder(server_.dir()), before_);
}

TEST(TlsSetUp, RegistrationAndTheHttpsClientEachKeepTheirFailureTexts) {
    // An OpenSSL configuration whose only provider is the null one: no TLS context can be made.
    TempDir openssl;
    writeFile(openssl / "null.cnf",
              "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n[null]\nactivate = 1\n");
    FakeCloud cloud;
    ServerProcess::Options options = cloudServerOptions(cloud);
    // Set in the options before the server process starts, because OpenSSL reads its configuration
    // when it initialises. The folder is declared before the server and so is removed after it.
    options.env["OPENSSL_CONF"] = (openssl / "null.cnf").string();
    ServerProcess server(options);
    writeFile(server.dir() / "work/.runtime.properties", kProperties);
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();

    HttpReply r = httpRequest(server.port(), "POST", "/mgmt-api/cli/up");
    EXPECT_EQ(r.status, 409);
    // The two routes word the same failure differently and wrap it in different codes and
    // statuses, so both bodies are compared whole.
    EXPECT_EQ(r.body, R"({"error":{"code":"internal_error","message":"Failed to create SSL_CTX"}})");
    r = httpRequest(server.port(), "GET", "/mgmt-api/modelCatalog?q=1");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":{"code":"catalog_fetch_failed","message":"failed to fetch catalog: SSL_CTX_new failed"}})");
    // The context is made before connecting, so neither route reached the cloud.
    EXPECT_EQ(cloud.connections(), 0);
}

}  // namespace
}  // namespace ostrel::test
