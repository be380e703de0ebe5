// The installation harness itself: a server start whose picked port another process holds is
// retried on a new port, which the folder's settings then name.
#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "support/LoopbackListener.h"

namespace ostrel::test {
namespace {

TEST(CliHarness, AStartWhosePortWasTakenMovesToANewPort) {
    Installation inst;
    inst.script({{"GET /mgmt-api/cli/status",
                  {{{"json", {{"process", {{"port", 1}, {"gatewayStatus", "down"}}}, {"inference", nullptr}}}}}}});
    inst.installFake("");
    writeFile(inst / "prepared.txt", "as the test left it");
    const int picked = inst.port();
    const LoopbackListener taken(picked);  // the port is gone before the server binds it

    ASSERT_TRUE(inst.startServer());
    EXPECT_NE(inst.port(), picked);
    EXPECT_NE(readFile(inst / "conf" / "serv.conf").find("SERV_PORT=" + std::to_string(inst.port()) + "\n"),
              std::string::npos);
    EXPECT_EQ(readFile(inst / "prepared.txt"), "as the test left it");
    const ToolRun status = inst.run({"status"});
    EXPECT_NE(status.out.find("  Status     : running\n"), std::string::npos) << status.out << status.err;
}

}  // namespace
}  // namespace ostrel::test
