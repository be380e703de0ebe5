// A real server wired to the fake peers: the options that make ostrelsrv trust the test CA and
// ask the fake cloud, and the runtime properties of a box that is registered and exported,
// whose tunnel host is the fake tunnel server.
//
//   FakeCloud cloud;
//   ServerProcess server(cloudServerOptions(cloud, {"--verbose"}));
//
//   FakeTunnel tunnel;
//   writeFile(server.dir() / "work/.runtime.properties", registeredBoxProperties("my-tests", tunnel));
//   ASSERT_TRUE(server.start());
//   ASSERT_TRUE(tunnel.waitForLogins(1, 60s));   // logged in as kBoxId with kBoxToken
#pragma once

#include <string>
#include <vector>

#include "support/FakeCloud.h"
#include "support/FakeTunnel.h"
#include "support/TestEnv.h"

namespace ostrel::test {

// The identity of the registered box in registeredBoxProperties.
inline constexpr const char* kBoxId = "box-1";
inline constexpr const char* kBoxToken = "tok";

// `args` on the command line, SSL_CERT_FILE naming the test CA, and CLOUD_API_HOST and
// CATALOG_PROXY_HOST naming the fake cloud.
ServerProcess::Options cloudServerOptions(const FakeCloud& cloud, std::vector<std::string> args = {});

// "work/.runtime.properties" of a box registered as kBoxId with kBoxToken, the inference
// service on and `tunnel` as its tunnel host.
std::string registeredBoxProperties(const std::string& appId, const FakeTunnel& tunnel);

}  // namespace ostrel::test
