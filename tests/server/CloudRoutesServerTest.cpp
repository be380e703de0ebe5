// The model library and catalog routes through the real server, with a fake cloud.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/FakeCloud.h"
#include "support/ServerPeers.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;

// Starts a real server, sends it management requests over HTTP and checks the status codes and
// JSON it returns. The first test points the server at a fake cloud, checks the exact request that
// reaches that cloud, then registers a local file and reads it back from the model list. The
// second test leaves the cloud hosts unset.
TEST(CloudRoutesServer, CatalogAndModelRoutesAnswerOverTheWire) {
    FakeCloud cloud;
    cloud.addCatalogModel("m1", {{"name", "One"}});
    ServerProcess server(cloudServerOptions(cloud));
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();

    HttpReply r = httpRequest(server.port(), "GET", "/mgmt-api/modelCatalog?modelId=m1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(Json::parse(r.body)["data"]["model"]["name"], "One");
    // The path prefix changes from /mgmt-api to /ostrel/api on the way to the cloud, while the
    // query string is kept.
    EXPECT_EQ(cloud.requests().back().raw, "GET /ostrel/api/modelCatalog?modelId=m1 HTTP/1.0\r\nHost: localhost\r\n\r\n");

    // These 7 bytes are the fileSize expected below; the registration request does not state a
    // size.
    writeFile(server.dir() / "local/w.gguf", "weights");
    r = httpRequest(server.port(), "POST", "/mgmt-api/models/registerLocal",
                    Json{{"modelId", "w"}, {"name", "W"}, {"filename", "w.gguf"}, {"storagePath", "local"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    r = httpRequest(server.port(), "GET", "/mgmt-api/models");
    ASSERT_EQ(r.status, 200);
    Json models = Json::parse(r.body)["models"];
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["fileSize"], 7);
    EXPECT_EQ(models[0]["status"], "downloaded");
}

TEST(CloudRoutesServer, UnsetCloudHostsFailAtOnceNamingTheSetting) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    // The 5 second limit makes a server that hangs on the missing host fail the test.
    HttpReply r = httpRequest(server.port(), "GET", "/mgmt-api/modelCatalog?q=1", "", {}, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(Json::parse(r.body)["error"]["message"],
              "failed to fetch catalog: CATALOG_PROXY_HOST is not set in conf/serv.conf");
}

}  // namespace
}  // namespace ostrel::test
