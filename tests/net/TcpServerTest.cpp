/*
 * Runs the TCP server on loopback ports and talks to it through real client sockets. A handler
 * gets a Peer and uses its input and output streams, while the test thread plays the client and
 * checks what arrives. Handlers run apart from the test thread, so their findings come back
 * through promises and atomics. The tests cover the order of listen, start and stop, line reading,
 * time-outs, the peer list and the accept loop when descriptors run out.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "NetTestSupport.h"
#include "platform/PosixSocket.h"
#include "server/net/IOException.h"
#include "server/net/TcpServer.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

using nettest::LiveServer;
using nettest::TestClient;

// A server on a free loopback port (in `port`) that `open` (listen or start) succeeded on;
// null when none could be had.
std::unique_ptr<TcpServer> serverOnAFreePort(void (TcpServer::*open)(), int& port) {
    // A port found free can be taken before open binds it, so each round picks another port and
    // builds a new server. After a null result `port` holds only the last number tried, so callers
    // check the pointer first.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = test::freeLoopbackPort();
        std::unique_ptr<TcpServer> server = TcpServer::create("127.0.0.1", static_cast<uint16_t>(port));
        try {
            (server.get()->*open)();
            return server;
        } catch (const std::exception&) {
            // taken meanwhile: pick again
        }
    }
    return nullptr;
}

TEST(TcpServer, SecondStartFailsAndTheListenerKeepsRunning) {
    // The connection is closed once the handler returns, which is what lets readUntilClose come to
    // an end.
    LiveServer live([](Peer* peer) { peer->outputStream()->write("hi", 2); });
    try {
        live.server().start();
        FAIL() << "second start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Server already started");
    }
    TestClient client(live.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.readUntilClose(), "hi");
}

// listen takes the port at once, but serves nobody: a connection made before start waits in the
// backlog and is served once start runs.
TEST(TcpServer, ListenHoldsThePortAndConnectionsWaitForStart) {
    int port = 0;
    std::unique_ptr<TcpServer> server = serverOnAFreePort(&TcpServer::listen, port);
    ASSERT_NE(server, nullptr);
    // Creating the rival does not touch the port; only its listen call binds, and so only that
    // call fails.
    auto rival = TcpServer::create("127.0.0.1", static_cast<uint16_t>(port));
    try {
        rival->listen();
        FAIL() << "a second listener on the port";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // text after the prefix is left open.
        EXPECT_EQ(std::string(e.what()).rfind("bind() failed: ", 0), 0u) << e.what();
    }
    try {
        server->listen();
        FAIL() << "listened twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Server already listening");
    }

    std::atomic<int> served{0};
    // The handler may still be set after listen, because no connection is handed out before start.
    server->setPeerHandler([&served](Peer* peer) {
        ++served;
        peer->outputStream()->write("hi", 2);
    });
    TestClient early(port);
    // The kernel completes the TCP connection for a listening socket, so the client is connected
    // although nobody has accepted it yet.
    ASSERT_TRUE(early.connected());
    EXPECT_EQ(served.load(), 0);
    server->start();
    EXPECT_EQ(early.readUntilClose(), "hi");
    EXPECT_EQ(served.load(), 1);
    server->stop();
    // The rival's earlier failure must not have used it up: the same object can listen once the
    // port is free.
    EXPECT_NO_THROW(rival->listen()) << "the stopped server still holds the port";
    rival->stop();
}

TEST(TcpServer, StopWithoutStartOrTwiceDoesNothing) {
    auto server = TcpServer::create("127.0.0.1", static_cast<uint16_t>(test::freeLoopbackPort()));
    // There is nothing to stop yet, and neither call may throw or block.
    server->stop();
    server->stop();
    LiveServer live([](Peer*) {});
    live.server().stop();
    live.server().stop();
    // With the listener gone, a new connection to the port has to fail.
    EXPECT_FALSE(TestClient(live.port()).connected());
}

TEST(TcpServer, HostNameIsNotAnAddress) {
    // The name is not resolved. It passes create and surfaces in start as a bind failure.
    auto server = TcpServer::create("localhost", static_cast<uint16_t>(test::freeLoopbackPort()));
    server->setPeerHandler([](Peer*) {});
    try {
        server->start();
        FAIL() << "bound to a host name";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind() failed: ", 0), 0u) << e.what();
    }
    // The failed start leaves the server startable.
    server->stop();
}

TEST(TcpServer, WithoutPeerHandlerConnectionsAreClosedAtOnce) {
    int port = 0;
    std::unique_ptr<TcpServer> server = serverOnAFreePort(&TcpServer::start, port);
    ASSERT_NE(server, nullptr);
    TestClient client(port);
    // The connect succeeds in the kernel. The server then closes the accepted socket and must not
    // leave an entry in the peer list.
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.closedByServer(3000));
    EXPECT_TRUE(server->peers().empty());
    server->stop();
}

// What a peer handler saw when it read one line.
struct LineResult {
    // Characters kept in `text`, or a negative value when no line could be read.
    int count = 0;
    std::string text;
};

TEST(TcpServer, ReadLineDropsCarriageReturnsAndReportsEndOfStream) {
    struct Case {
        std::string sent;
        bool closeAfter;
        int count;
        std::string text;
    };
    // The count covers the text without line ending, so "GET /x HTTP/1.1" gives 15. A carriage
    // return inside the line is dropped too: "A\rB" gives 2. At the end of the stream, unfinished
    // text still counts as a line ("abc" gives 3), and only an empty rest gives -1.
    const Case cases[] = {
        {"GET /x HTTP/1.1\r\n", false, 15, "GET /x HTTP/1.1"},
        {"GET / HTTP/1.1\r\n", false, 14, "GET / HTTP/1.1"},
        {"A\rB\n", false, 2, "AB"},
        {"", true, -1, ""},
        {"abc", true, 3, "abc"},
    };
    for (const Case& c : cases) {
        // Declared before the server so that it is destroyed after it, since the handler holds a
        // reference to it.
        std::promise<LineResult> seen;
        LiveServer live([&seen](Peer* peer) {
            LineResult r;
            r.count = peer->inputStream()->readLine(r.text);
            seen.set_value(r);
        });
        TestClient client(live.port());
        client.send(c.sent);
        // Closing only the sending side gives the server its end of stream. Without it, readLine
        // would go on waiting for a newline in the last two cases.
        if (c.closeAfter) client.shutdownSending();
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.sent;
        LineResult r = future.get();
        EXPECT_EQ(r.count, c.count) << c.sent;
        EXPECT_EQ(r.text, c.text) << c.sent;
    }
}

TEST(TcpServer, ReadLineStopsAtItsLimit) {
    std::promise<int> seen;
    LiveServer live([&seen](Peer* peer) {
        std::string text;
        // Nine characters come before the newline and the limit is 8, so the special result is
        // returned in place of a count.
        seen.set_value(peer->inputStream()->readLine(text, 8));
    });
    TestClient client(live.port());
    client.send("123456789\n");
    EXPECT_EQ(seen.get_future().get(), InputStream::kLineTooLong);
}

TEST(TcpServer, IdleReadFailsWithTheTimeOutError) {
    std::promise<int> code;
    TcpServerOptions options;
    // The client connects and sends nothing, so the handler's readLine has to run into this limit.
    options.receiveTimeoutMs = 200;
    LiveServer live(
        [&code](Peer* peer) {
            std::string text;
            try {
                peer->inputStream()->readLine(text);
                // Zero stands for a read that returned normally. It is no time-out code, so the
                // check below would fail.
                code.set_value(0);
            } catch (const IOException& e) {
                code.set_value(e.code);
            }
        },
        options);
    TestClient client(live.port());
    auto future = code.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(platform::isTimeoutError(future.get()));
    EXPECT_TRUE(client.closedByServer(3000));
}

TEST(TcpServer, WriteToAClientThatStopsReadingFailsWithTheTimeOutError) {
    std::promise<int> code;
    TcpServerOptions options;
    options.sendTimeoutMs = 200;
    LiveServer live(
        [&code](Peer* peer) {
            const std::string block(64 * 1024, 'x');
            try {
                // Up to 100000 blocks of 64 KiB, over 6 GB, far more than the socket buffers on
                // both sides hold. The writes must block at some point, and the send time-out then
                // ends the loop by an exception.
                for (int i = 0; i < 100000; ++i) peer->outputStream()->write(block.data(), block.size());
                code.set_value(0);
            } catch (const IOException& e) {
                code.set_value(e.code);
            }
        },
        options);
    TestClient client(live.port());  // never reads
    auto future = code.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(platform::isTimeoutError(future.get()));
}

TEST(TcpServer, StopClosesEveryOpenConnection) {
    std::atomic<int> running{0}, ended{0};
    LiveServer live([&](Peer* peer) {
        ++running;
        std::string text;
        // Both ways out count as an ended connection: a negative result at the end of the stream,
        // or an IOException from the socket.
        try {
            while (peer->inputStream()->readLine(text) >= 0) {
            }
        } catch (const IOException&) {
        }
        ++ended;
    });
    TestClient a(live.port()), b(live.port()), c(live.port());
    // A successful connect does not mean that the handler has started. The peer count is compared
    // only once all three handlers are known to run.
    ASSERT_TRUE(test::waitUntil([&] { return running.load() == 3; }));
    EXPECT_EQ(live.server().peers().size(), 3u);
    live.server().stop();
    EXPECT_TRUE(live.server().peers().empty());
    EXPECT_TRUE(a.closedByServer());
    EXPECT_TRUE(b.closedByServer());
    EXPECT_TRUE(c.closedByServer());
    // The handlers may notice the closed sockets a little later than the clients do, so their end
    // is polled for.
    EXPECT_TRUE(test::waitUntil([&] { return ended.load() == 3; }));
}

TEST(TcpServer, FinishedConnectionsLeaveThePeerList) {
    LiveServer live([](Peer* peer) { peer->outputStream()->write("x", 1); });
    for (int i = 0; i < 5; ++i) {
        TestClient client(live.port());
        EXPECT_EQ(client.readUntilClose(), "x");
    }
    // A client can see the close before the server has taken the peer off its list, so this waits
    // for the list to empty.
    EXPECT_TRUE(test::waitUntil([&] { return live.server().peers().empty(); }));
}

TEST(TcpServer, StreamsOfAClosedPeerKeepTheirOwnHandle) {
    std::promise<std::string> report;
    LiveServer live([&report](Peer* peer) {
        std::string r;
        // The second close must do nothing.
        peer->close();
        peer->close();
        char buffer[8];
        // The peer's streams still hold their view: the read meets the shut-down socket.
        r += std::to_string(peer->inputStream()->read(buffer, sizeof buffer)) + ";";
        try {
            peer->outputStream()->write("x", 1);
            r += "written;";
        } catch (const IOException& e) {
            // Only the prefix is reported, so the expected string does not depend on the rest of
            // the message.
            r += std::string(e.what()).rfind("write failed: ", 0) == 0 ? "write failed;" : e.what();
        }
        // From here on the stream itself is closed. Its read throws a fixed message with code -1,
        // whereas the read before it returned -1.
        peer->inputStream()->close();
        try {
            peer->inputStream()->read(buffer, sizeof buffer);
        } catch (const IOException& e) {
            r += std::string(e.what()) + "," + std::to_string(e.code);
        }
        report.set_value(r);
    });
    TestClient client(live.port());
    auto future = report.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), "-1;write failed;already closed socket,-1");
}

TEST(TcpServer, PeerReportsBothEnds) {
    std::promise<std::string> seen;
    LiveServer live([&seen](Peer* peer) {
        seen.set_value(peer->remoteAddress() + " " + std::to_string(peer->remotePort()) + " " +
                       std::to_string(peer->localPort()));
    });
    TestClient client(live.port());
    // The peer's remote port is the client's own local port, and its local port is the one the
    // server listens on.
    EXPECT_EQ(seen.get_future().get(), "127.0.0.1 " + std::to_string(client.localPort()) + " " +
                                           std::to_string(live.port()));
}

TEST(TcpServer, HandlerExceptionEndsOnlyItsConnection) {
    std::atomic<int> calls{0};
    LiveServer live([&calls](Peer* peer) {
        // Only the first connection sees 1 here, so that one throws and later ones are answered.
        if (++calls == 1) throw std::runtime_error("boom");
        peer->outputStream()->write("ok", 2);
    });
    TestClient first(live.port());
    // Seeing the first connection closed before the second is opened fixes the order of the two
    // handler calls.
    EXPECT_TRUE(first.closedByServer());
    TestClient second(live.port());
    EXPECT_EQ(second.readUntilClose(), "ok");
}

// The number the next descriptor will get (the lowest free one).
int nextDescriptor() {
    // dup returns the lowest free descriptor, and closing it at once makes that number free again.
    // The answer holds only until something else in the process opens a descriptor.
    int probe = ::dup(0);
    ::close(probe);
    return probe;
}

// User plus system time of the whole process. Threads that sleep add next to nothing, while a
// spinning thread adds about one second per second.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(TcpServer, RunningOutOfDescriptorsDoesNotSpinAndRecovers) {
    std::atomic<int> served{0};
    LiveServer live([&served](Peer* peer) {
        ++served;
        peer->outputStream()->write("x", 1);
    });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for the client's own socket only: the server's accept fails with EMFILE.
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If the next descriptor is 9, a limit of
    // 10 lets the client have 9 and leaves none for the server's accept.
    tight.rlim_cur = static_cast<rlim_t>(nextDescriptor() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    TestClient client(live.port());
    // The results are only stored here and checked after the limit is restored. A failing ASSERT
    // returns at once and would leave the tight limit on for later tests.
    bool connected = client.connected();
    double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double spent = cpuSeconds() - before;
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_EQ(served.load(), 0);
    // An accept loop that retries without a pause would use close to a full second of CPU time
    // during the sleep.
    EXPECT_LT(spent, 0.5) << "the accept loop spun";
    // Once descriptors are free again the waiting connection is served.
    EXPECT_EQ(client.readUntilClose(), "x");
}

}  // namespace
}  // namespace ostrel
