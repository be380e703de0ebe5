// The inference service across an install and a rollback, with the real ostrel and the real
// ostrelsrv before and after: a box whose service was on has it on again after the install (a
// local box through its export flag, a registered one through its registration), and a
// rollback leaves it off.
#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "support/ServerPeers.h"
#include "support/ZipFixture.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

HttpReply inference(int port) { return httpRequest(port, "GET", "/v1/nuvikes"); }

TEST(CliServiceAcrossUpdate, ServiceThatWasOnIsOnAfterTheInstallAndOffAfterTheRollback) {
    // The command decides where the archive comes from: app_update_local takes a path and a digest
    // as arguments, while app_update finds version and archive at the fake cloud.
    const struct {
        const char* name;
        const char* command;
        bool registered;
    } cases[] = {
        {"local box, app_update_local", "app_update_local", false},
        {"local box, app_update", "app_update", false},
        {"registered box, app_update", "app_update", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before any process starts, because a child takes over its environment at its start
        // and a later change would not reach it.
        EnvOverride trust("SSL_CERT_FILE", testCa().caFile.string());
        FakeCloud cloud;
        FakeTunnel tunnel;
        TempDir zips;
        Installation inst;
        // The cloud setting is appended, so that the settings already in the file stay.
        writeFile(inst / "conf" / "serv.conf",
                  readFile(inst / "conf" / "serv.conf") + "CLOUD_API_HOST=" + cloud.hostSetting() + "\n");
        fs::copy_file(serverBinary(), inst / "ostrelsrv");
        fs::permissions(inst / "ostrelsrv", fs::perms::owner_all);
        if (c.registered) {
            // The stored registration and the cloud's approval must both be in place before
            // startServer(), since the box is expected to log in to the tunnel without any further
            // command.
            writeFile(inst / "work" / ".runtime.properties", registeredBoxProperties("update-tests", tunnel));
            cloud.approveRegistration(kBoxId, kBoxToken, tunnel.hostSetting());
        }
        ASSERT_TRUE(inst.startServer());
        if (c.registered) {
            ASSERT_TRUE(tunnel.waitForLogins(1, 60s));
        } else {  // switched on as the README says
            ASSERT_EQ(httpRequest(inst.port(), "PATCH", "/mgmt-api/runtime_properties", R"({"OSTREL_EXPORT":"true"})")
                          .status,
                      200);
        }
        // Proves the starting state: without a 200 here, a 200 after the install would say nothing
        // about reactivation.
        ASSERT_EQ(inference(inst.port()).status, 200);

        const fs::path zip = zips / "v2.zip";
        ASSERT_TRUE(makeZip(zip, {{"notes.txt", "2.0.0"}}));
        std::vector<std::string> args{c.command};
        if (args[0] == "app_update") {
            cloud.offerAppUpdate("2.0.0");
            cloud.publishAppUpdate("v2.zip", readFile(zip));
        } else {
            args.insert(args.end(), {zip.string(), sha256Of(zip)});
        }
        ToolRun r = inst.run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(has(r.out, "Restarting ostrelsrv...\nReactivating (was up before the update)...\n")) << r.out;
        EXPECT_EQ(readFile(inst / "notes.txt"), "2.0.0");
        HttpReply on = inference(inst.port());
        EXPECT_EQ(on.status, 200) << on.body;
        if (c.registered) {
            // One registration call in the whole run belongs to the reactivation. The login count
            // is cumulative: login 1 came from the old server, so waiting for 2 waits for the new
            // one.
            EXPECT_EQ(cloud.count("/ostrel/api/registerOstrel"), 1);
            EXPECT_TRUE(tunnel.waitForLogins(2, 60s));
        }

        r = inst.run({"app_update_rollback"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_FALSE(has(r.out, "Reactivating")) << r.out;
        HttpReply off = inference(inst.port());
        // A 503 with this error code tells a running server whose service is off from a server
        // that did not come back at all.
        EXPECT_EQ(off.status, 503) << off.body;
        EXPECT_TRUE(has(off.body, "\"inference_service_down\"")) << off.body;
    }
}

}  // namespace
}  // namespace ostrel::test
