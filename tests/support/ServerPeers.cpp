/*
 * Builds the options and properties text that point a server under test at the fake cloud and the
 * fake tunnel, taking the addresses from each fake's hostSetting().
 */
#include "support/ServerPeers.h"

#include <utility>

namespace ostrel::test {

ServerProcess::Options cloudServerOptions(const FakeCloud& cloud, std::vector<std::string> args) {
    ServerProcess::Options options;
    options.args = std::move(args);
    // Applied to the child process alone; the test's environment stays as it is.
    options.env["SSL_CERT_FILE"] = testCa().caFile.string();
    options.extraConf = "CLOUD_API_HOST=" + cloud.hostSetting() + "\nCATALOG_PROXY_HOST=" + cloud.hostSetting() + "\n";
    return options;
}

std::string registeredBoxProperties(const std::string& appId, const FakeTunnel& tunnel) {
    return "APP_ID = " + appId + "\nOSTREL_EXPORT = true\nOSTREL_ID = " + kBoxId + "\nOSTREL_TOKEN = " + kBoxToken +
           "\nRTS_HOST = " + tunnel.hostSetting() + "\n";
}

}  // namespace ostrel::test
