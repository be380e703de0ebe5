/*
 * Drives startHttpServer with real sockets: a bad port or an address that cannot be bound must end
 * in an AppInitException, and a good one must leave a listening server in tcpServer. That variable
 * is shared, so both tests reset it at their end.
 */
#include <gtest/gtest.h>

#include "server/app/HttpServer.h"
#include "server/foundation/ServerSettings.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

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
            // Finding the prefix at position 0 means the text starts with it; the system's own
            // reason after "bind() failed: " is left open.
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
