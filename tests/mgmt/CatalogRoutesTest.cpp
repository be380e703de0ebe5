/*
 * Sends management requests for the catalog pass-through and for a single model's catalog refresh,
 * with two fake HTTPS hosts standing behind them. The pass-through reaches the proxy host and the
 * refresh reaches the API host, so request counts and raw request text show which one was asked
 * and how. Refresh tests also read models.json and properties.json back from the working folders,
 * to tell changed fields from kept ones. Refused refreshes must leave models.json byte for byte as
 * it was.
 */
#include <gtest/gtest.h>

#include "instances/InstancesTestSupport.h"
#include "mgmt/MgmtTestSupport.h"
#include "support/FakeCloud.h"

namespace ostrel {
namespace {

using test::callMgmt;
using test::FakeCloud;
using test::FakeReply;

class CatalogRoutes : public ::testing::Test {
protected:
    test::WorkingFolders folders_;
    FakeCloud api_;
    FakeCloud proxy_;
    // SSL_CERT_FILE names the test CA, so the client accepts certificates which that CA signed.
    test::EnvOverride trust_{"SSL_CERT_FILE", test::testCa().caFile.string()};
    // Declared after both fakes because it reads their host settings; members are built in this
    // order and destroyed in reverse.
    test::CloudHostSettings hosts_{api_.hostSetting(), proxy_.hostSetting()};
};

TEST_F(CatalogRoutes, PassThroughSendsTheQueryAsItCameAndTheBodyVerbatim) {
    // The uneven spacing and the byte 0xff, which is not valid UTF-8, would not survive parsing
    // and writing the JSON again.
    const std::string body = "{ \"retcode\" : 9,\n \"odd\":\"\xff\" }";
    proxy_.on("/ostrel/api/modelCatalog", [&](const test::FakeRequest&) { return FakeReply::http(500, body); });
    struct Case {
        const char* query;
        const char* requestLine;
    };
    for (Case c : {Case{"", "GET /ostrel/api/modelCatalog HTTP/1.0"},
                   Case{"q=a%20b&page=2", "GET /ostrel/api/modelCatalog?q=a%20b&page=2 HTTP/1.0"},
                   Case{"q=\"x\"|{y}", "GET /ostrel/api/modelCatalog?q=%22x%22%7C%7By%7D HTTP/1.0"}}) {
        test::MgmtReply r = callMgmt("GET", "/mgmt-api/modelCatalog", "", c.query);
        // The upstream replied 500, yet the route answers 200: the body is passed on, the upstream
        // status is not.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.http.body, body);
        EXPECT_EQ(r.http.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.http.header("content-type"), "application/json");
        // The whole raw request is compared, so an added header would fail too. Quotes, bars and
        // braces are escaped (`|` becomes %7C), while the %20 already present is not escaped again
        // to %2520.
        EXPECT_EQ(proxy_.requests().back().raw, std::string(c.requestLine) + "\r\nHost: localhost\r\n\r\n");
    }
    EXPECT_EQ(api_.requests().size(), 0u);
}

TEST_F(CatalogRoutes, PassThroughFailuresAre502) {
    // A self-signed certificate does not chain to the test CA, so the connection fails before any
    // HTTP reply.
    proxy_.setCertMode(test::CertMode::SelfSigned);
    test::MgmtReply r = callMgmt("GET", "/mgmt-api/modelCatalog", "", "a=1");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.errorCode(), "catalog_fetch_failed");
    EXPECT_EQ(r.errorMessage(), "failed to fetch catalog: HTTPS connection failed: localhost");

    // Laid over hosts_ until the test ends; only the proxy host is emptied, and the error names
    // that setting.
    test::CloudHostSettings unset(api_.hostSetting(), "");
    r = callMgmt("GET", "/mgmt-api/modelCatalog");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.errorMessage(), "failed to fetch catalog: CATALOG_PROXY_HOST is not set in conf/serv.conf");
}

TEST_F(CatalogRoutes, RefreshUpdatesTheEntryAndWritesTheFilesRoles) {
    // The entry starts with a quantization and a format that the catalog record lacks, and the
    // properties with a key it does not know.
    folders_.addModel("my model", Json{{"local", true}}, "a.gguf", {{"quantization", "Q4_K"}, {"format", "old"}});
    api_.addCatalogModel("my model", {{"name", "New name"},
                                      {"engineType", "v2"},
                                      {"maxContextSize", 8192},
                                      {"params", {{"assembler", "qwen3"}}},
                                      {"files",
                                       {{{"filename", "a.gguf"}, {"role", "model"}},
                                        {{"filename", "b.gguf"}, {"role", "mmproj"}},
                                        {{"filename", "c.txt"}}}}});
    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/my model/refreshCatalog", "ignored");
    ASSERT_EQ(r.status, 200) << r.http.body;
    // The space in the id arrives raw in the route's path and must leave as %20 in the query.
    EXPECT_EQ(api_.requests().back().raw,
              "GET /ostrel/api/modelCatalog?modelId=my%20model HTTP/1.0\r\nHost: localhost\r\n\r\n");
    // Built from params plus a role-to-filename map. c.txt has no role and is left out, and the
    // old "local" key is gone: the file is replaced, not merged.
    const Json properties = {{"assembler", "qwen3"}, {"files", {{"model", "a.gguf"}, {"mmproj", "b.gguf"}}}};
    EXPECT_EQ(r.body["properties"], properties);
    EXPECT_EQ(folders_.readJson(folders_.models() / "my model/properties.json"), properties);
    const Json entry = folders_.readJson(folders_.models() / "models.json")["models"][0];
    EXPECT_EQ(r.body["model"], entry);
    EXPECT_EQ(entry["name"], "New name");
    EXPECT_EQ(entry["engineType"], "v2");
    EXPECT_EQ(entry["maxContextSize"], 8192);
    EXPECT_EQ(entry["quantization"], "Q4_K");  // the catalog has none: kept
    EXPECT_EQ(entry["format"], "old");
    EXPECT_EQ(entry["downloadedAt"], "2024-01-01T00:00:00Z");
}

TEST_F(CatalogRoutes, RefreshWithEmptyParamsLeavesThePropertiesFile) {
    folders_.addModel("m1", Json{{"local", true}});
    api_.addCatalogModel("m1", {{"name", "Catalog"}, {"params", Json::object()}});
    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/m1/refreshCatalog");
    ASSERT_EQ(r.status, 200) << r.http.body;
    // With empty params and no files there is nothing to write, so the old properties stay while
    // the registry entry still takes the new name.
    EXPECT_EQ(folders_.readJson(folders_.models() / "m1/properties.json"), (Json{{"local", true}}));
    EXPECT_EQ(folders_.readJson(folders_.models() / "models.json")["models"][0]["name"], "Catalog");
}

TEST_F(CatalogRoutes, RefreshRefusals) {
    folders_.addModel("m1");
    // A null downloadedAt is what makes this entry count as not downloaded.
    folders_.addModel("pending", nullptr, "p.gguf", {{"downloadedAt", nullptr}});
    api_.setCatalogReply("m1", "{\"retcode\":0,\"data\":{}}");
    api_.setCatalogReply("m2", "not json");
    folders_.addModel("m2");
    folders_.addModel("m3");
    // Taken after the last addModel, since each of those changes the registry.
    const std::string registryBefore = test::readFile(folders_.models() / "models.json");
    struct Case {
        const char* id;
        int status;
        const char* code;
        const char* message;
    };
    // "nope" is missing from the registry and m3 only from the catalog: same status and code, told
    // apart by the message.
    for (Case c : {Case{"nope", 404, "model_not_found", "unknown modelId: nope"},
                   Case{"pending", 409, "model_not_downloaded", "refreshCatalog applies only to downloaded models: pending"},
                   Case{"m3", 404, "model_not_found", "modelId not in catalog: m3"},
                   Case{"m1", 502, "catalog_fetch_failed", "failed to fetch catalog: catalog reply without"},
                   Case{"m2", 502, "catalog_fetch_failed", "failed to fetch catalog: "}}) {
        test::MgmtReply r = callMgmt("POST", std::string("/mgmt-api/models/") + c.id + "/refreshCatalog");
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.errorCode(), c.code) << c.id;
        // rfind from position 0 is a prefix test, so the parser's own wording after the m2 prefix
        // is not pinned.
        EXPECT_EQ(r.errorMessage().rfind(c.message, 0), 0u) << r.errorMessage();
    }
    test::CloudHostSettings unset("", proxy_.hostSetting());
    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/m3/refreshCatalog");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.errorMessage(), "failed to fetch catalog: CLOUD_API_HOST is not set in conf/serv.conf");
    EXPECT_EQ(test::readFile(folders_.models() / "models.json"), registryBefore);
}

}  // namespace
}  // namespace ostrel
