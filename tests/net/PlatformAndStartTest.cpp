#include <gtest/gtest.h>

#include <filesystem>

#include "NetTestSupport.h"
#include "platform/ExecutablePath.h"
#include "server/foundation/ServerSettings.h"
#include "server/net/HttpServer.h"

namespace ostrel {
namespace {

TEST(ExecutablePath, IsTheFolderOfTheRunningProgram) {
    std::string dir = executableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(std::filesystem::path(dir), std::filesystem::canonical("/proc/self/exe").parent_path());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "net_tests"));
}

TEST(ExecutablePath, UnreadableLinkGivesNoFolder) {
    EXPECT_EQ(executableDirFrom("/nonexistent/link"), "");
    EXPECT_EQ(executableDirFrom("/proc/self"), executableDirFrom("/proc/self")) << "must not throw";
}

TEST(HttpServerStart, FailuresBecomeStartUpErrors) {
    struct Case {
        std::string ip;
        int port;
        std::string prefix;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, "TcpServer::create failed: invalid port 0"},
        {"127.0.0.1", 70000, "TcpServer::create failed: invalid port 70000"},
        {"localhost", test::freeLoopbackPort(), "TcpServer::start failed: bind() failed: "},
    };
    for (const Case& c : cases) {
        try {
            startHttpServer(c.ip, c.port);
            FAIL() << c.ip << ":" << c.port;
        } catch (const AppInitException& e) {
            EXPECT_EQ(e.code, 1302);
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
    tcpServer.reset();
}

TEST(HttpServerStart, ListensWithTheHttpHandler) {
    int port = test::freeLoopbackPort();
    startHttpServer("127.0.0.1", port);
    ASSERT_NE(tcpServer, nullptr);
    test::HttpReply r = test::httpRequest(port, "GET", "/nope");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    tcpServer->stop();
    tcpServer.reset();
}

}  // namespace
}  // namespace ostrel
