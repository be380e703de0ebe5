// The tunnel client against the fake tunnel server over real TLS: verification, the login,
// reconnect waits, commands on the control connection, data channels and stopping.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "CloudTestSupport.h"
#include "server/net/TunnelPorts.h"
#include "support/WaitUntil.h"

namespace ostrel::test {
namespace {

// Runs the tunnel client on its own thread against a fake tunnel server in the same process, with
// a small local peer in place of the HTTP server where data channels need one. A test chooses the
// fake's behaviour, adjusts the config, starts the client and then waits for events at the fake or
// for text in the log, because the client works asynchronously. The client is declared after the
// log, tunnel and peer it uses, so it is stopped and joined before they go away. The descriptor
// count includes the directory entries "." and ".." and the handle used for reading, so only
// differences between two counts mean something.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++n;
        ::closedir(dir);
    }
    return n;
}

TEST(RtcClient, UnverifiedServersAreRefusedBeforeAnyByte) {
    // Each cause is appended to the common prefix, and the log must contain the joined text. Only
    // the expired certificate has its full reason pinned; for the self-signed and wrong-host ones
    // the start of the message is enough.
    const struct {
        TunnelCert cert;
        const char* cause;
    } cases[] = {
        {TunnelCert::SelfSigned, "certificate verify failed: "},
        {TunnelCert::WrongHost, "certificate verify failed: "},
        {TunnelCert::Expired, "certificate verify failed: certificate has expired"},
        {TunnelCert::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cert));
        TunnelLog log(5);
        FakeTunnel tunnel(tunnelWith([&](TunnelBehaviour& b) { b.cert = c.cert; }));
        TunnelSetup setup(tunnel, closedLocalPort());
        // The client copies or takes over the config here and starts at once, so changes to the
        // setup belong before this line.
        RunningClient client(setup.config);
        const std::string prefix = "connect_tls_failed: (localhost/" + std::to_string(tunnel.port()) + ")";
        ASSERT_TRUE(waitForText(log, prefix + c.cause)) << log.text();
        // Joining first makes the two checks below final: no client thread is left that could
        // still send a byte.
        client.stopAndJoin();
        EXPECT_EQ(tunnel.bytesReceived(), 0u);
        EXPECT_TRUE(tunnel.hellos().empty());
        // The client gives up when it rejects the certificate; the fake's accept ends a moment later.
        EXPECT_TRUE(waitUntil([&] { return tunnel.handshakeFailures() >= 1; }));
    }
}

TEST(RtcClient, LoginSendsHelloAndTheSignedChallenge) {
    TunnelLog log(5);
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, closedLocalPort());
    // The value is expected back unchanged as the last field of the hello line.
    setup.config.deviceSpecs = "e30=";
    // Both the list and its mutex are declared before the client because the callback refers to
    // them until the client has been joined.
    std::vector<int> states;
    std::mutex statesMu;
    setup.config.onState = [&](rtc::RtcState s) {
        std::lock_guard<std::mutex> guard(statesMu);
        states.push_back(static_cast<int>(s));
    };
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1)) << log.text();
    EXPECT_EQ(tunnel.hellos().at(0),
              "AUTH_HELLO uuid=box-1 local_port=" + std::to_string(setup.config.localPort) +
                  " local_hostname=host-a local_access_token=tok device_specs=e30=");
    // The digest is a fixed text, so it holds only while the token from the setup and the fake's
    // default challenge stay the same. Changing either one calls for a new value here.
    EXPECT_EQ(tunnel.responses().at(0),
              "AUTH_RESPONSE hmac=eb8fad816bc78108cb4b7f3e56c153d0e889ba837736356f9d84b892968a4199");
    ASSERT_TRUE(waitForText(log, "event=CONTROL_AUTH_OK msg=ok"));
    EXPECT_NE(log.text().find("event=HELLO msg=PARAMETER uuid=box-1 local_port="), std::string::npos);
    EXPECT_EQ(log.text().find("tok "), std::string::npos) << "the token is never logged";
    EXPECT_EQ(log.text().find("local_access_token"), std::string::npos);
    // The client is still running, so the list must be read under the lock. The guard is declared
    // after the client and is therefore released before the client is joined; the other way round,
    // a callback waiting for this mutex could block the join for good.
    std::lock_guard<std::mutex> guard(statesMu);
    // Exactly two state changes are expected up to a completed login, so a repeated or extra
    // report fails as well.
    EXPECT_EQ(states, (std::vector<int>{0, 1}));
}

TEST(RtcClient, HelloWithoutDeviceSpecsEndsAfterTheToken) {
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, 9);
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForHellos(1));
    // The whole line is compared, so an empty device_specs field left at the end would fail.
    EXPECT_EQ(tunnel.hellos().at(0), "AUTH_HELLO uuid=box-1 local_port=9 local_hostname=host-a local_access_token=tok");
}

TEST(RtcClient, ReconnectWaitsDoubleUpToFiveSeconds) {
    TunnelLog log(5);
    FakeTunnel tunnel;
    const int port = closedLocalPort();  // nothing listens there: every connect fails
    TunnelSetup setup(tunnel, 9);
    // The setup fills in the fake's port, so it has to be replaced before the client gets the
    // config.
    setup.config.rtsPort = port;
    RunningClient client(setup.config);
    // The hook records each wait and returns at once. Really waiting would take 22.75 seconds for
    // these eight.
    ASSERT_TRUE(waitUntil([&] { return setup.recordedWaits().size() >= 8; }));
    client.stopAndJoin();
    const std::vector<int32_t> waits = setup.recordedWaits();
    // Each wait doubles the one before it, from 250 up to 4000; the next would be 8000 and is held
    // at 5000.
    const std::vector<int32_t> expected = {250, 500, 1000, 2000, 4000, 5000, 5000, 5000};
    // Only the first eight are compared, since the client may have recorded more before it
    // stopped.
    EXPECT_EQ(std::vector<int32_t>(waits.begin(), waits.begin() + 8), expected);
    EXPECT_NE(log.text().find("connect_tls_failed: (localhost/" + std::to_string(port) + ")connect timeout/failure: "),
              std::string::npos);
}

TEST(RtcClient, ThreeRefusalsGiveUpAndASuccessResetsTheCount) {
    TunnelLog log(5);
    FakeTunnel tunnel(tunnelWith([&](TunnelBehaviour& b) { b.refusals = 2; }));
    TunnelSetup setup(tunnel, 9);
    {
        RunningClient client(setup.config);
        ASSERT_TRUE(tunnel.waitForLogins(1)) << log.text();  // two refusals, then a login
        // The new behaviour must be in place before the connection is dropped, or the client could
        // reconnect and log in again without meeting a refusal.
        tunnel.setBehaviour(tunnelWith([&](TunnelBehaviour& b) { b.refusals = 3; }));
        tunnel.dropControl();
        // The client must end by itself here: waitForEnd doesn't ask it to stop.
        ASSERT_TRUE(client.waitForEnd()) << log.text();
    }
    const std::string text = log.text();
    // Counts 1 and 2 appear twice, once in each round. Without the reset at login, the first
    // refusal of the second round would be the third overall and would end the client too early.
    EXPECT_EQ(countOf(text, "event=AUTH_BACKOFF msg=fail_count=1 wait_ms=1000"), 2u) << text;
    EXPECT_EQ(countOf(text, "event=AUTH_BACKOFF msg=fail_count=2 wait_ms=1000"), 2u);
    EXPECT_EQ(countOf(text, "event=AUTH_GIVE_UP msg=fail_count=3 stopping"), 1u);
    // Two refusals before the login and three after it make five.
    EXPECT_EQ(countOf(text, "event=CONTROL_AUTH_FAIL msg=AUTH_FAIL denied"), 5u);
}

TEST(RtcClient, ChallengeFaultsReconnect) {
    // The counted flag says whether the fault goes towards the limit on failed logins, seen as an
    // AUTH_BACKOFF line. Missing fields and a time-out only cause a reconnect, while a line of the
    // wrong kind also counts. The last row isn't a fault: extra words after AUTH_OK don't spoil
    // the login.
    const struct {
        TunnelBehaviour behaviour;
        const char* event;
        bool counted;
        bool reconnects;
    } cases[] = {
        {tunnelWith([](TunnelBehaviour& b) { b.challengeLine = "AUTH_CHALLENGE ts=1\n"; }),
         "msg=bad_challenge_fields", false, true},
        {tunnelWith([](TunnelBehaviour& b) { b.challengeLine = "HELLO_AGAIN nonce=a ts=1\n"; }),
         "msg=bad_challenge_line: HELLO_AGAIN nonce=a ts=1", true, true},
        {tunnelWith([](TunnelBehaviour& b) { b.stallBeforeChallenge = true; }), "msg=missing_challenge: timed out",
         false, true},
        {tunnelWith([](TunnelBehaviour& b) { b.okLine = "AUTH_OK and more words"; }), "event=CONTROL_AUTH_OK msg=ok",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        TunnelLog log(5);
        FakeTunnel tunnel(c.behaviour);
        TunnelSetup setup(tunnel, 9);
        // The stalled row produces its event only when this time-out runs out, so a short one
        // keeps the test quick.
        setup.config.timeoutMs = 300;
        RunningClient client(setup.config);
        ASSERT_TRUE(waitForText(log, c.event)) << log.text();
        if (c.reconnects) {
            // A second hello can only come after the first fault was dealt with, so a missing
            // AUTH_BACKOFF line below isn't merely late.
            ASSERT_TRUE(tunnel.waitForHellos(2)) << "the client reconnects";
        }
        client.stopAndJoin();
        EXPECT_EQ(log.text().find("AUTH_BACKOFF") != std::string::npos, c.counted) << log.text();
    }
}

TEST(RtcClient, StalledHandshakeTimesOut) {
    TunnelLog log(5);
    // The fake stalls before the TLS handshake, so the limit has to cover that phase too and not
    // only the TCP connect.
    FakeTunnel tunnel(tunnelWith([&](TunnelBehaviour& b) { b.stallBeforeHandshake = true; }));
    TunnelSetup setup(tunnel, 9);
    setup.config.timeoutMs = 300;
    RunningClient client(setup.config);
    ASSERT_TRUE(waitForText(log, "connect_tls_failed: (localhost/" + std::to_string(tunnel.port()) +
                                     ")handshake timed out"))
        << log.text();
}

TEST(RtcClient, CommandPhaseLines) {
    TunnelLog log(5);
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, closedLocalPort());
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1));
    // Four lines arrive in one send, so the client must split them itself. The first two lack a
    // request_id and the third is unknown; none of them may open a channel or end the connection.
    // The fourth is still a PING despite its extra word.
    ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION\nNEW_DATA_CONNECTION other=1\nWHATEVER\nPING x\n"));
    ASSERT_TRUE(tunnel.waitForControlLine("PONG"));
    EXPECT_EQ(tunnel.controlLines(), std::vector<std::string>{"PONG"});
    // The PONG answers the last of the four lines, so the earlier ones have already been read and
    // this check isn't too early.
    EXPECT_EQ(log.text().find("event=NEW_DATA_CONNECTION"), std::string::npos);

    // 8193 bytes are two lines: the first 8192 and one more "P" + "ING" ... read as its own line.
    ASSERT_TRUE(tunnel.sendControl(std::string(8192, 'x') + "PING\n"));
    // The 8192 x characters fill one line up to the limit, and the rest, "PING", is read as the
    // next line and answered. If the overlong line were dropped up to its newline, the second PONG
    // would never come.
    ASSERT_TRUE(waitUntil([&] { return tunnel.controlLines().size() == 2; }));
    EXPECT_EQ(tunnel.controlLines(), (std::vector<std::string>{"PONG", "PONG"}));
    EXPECT_EQ(tunnel.logins(), 1) << "the connection stayed up";
}

TEST(RtcClient, DataChannelRelaysExactBytesBothWays) {
    TunnelLog log(5);
    const size_t size = 1 << 20;
    std::string request(size, '\0');
    // Multiplying by an odd number makes each run of 256 bytes contain every byte value, zero
    // included, so text handling or a stop at a zero byte would show. The reply uses another
    // pattern, so mixed-up directions would show too.
    for (size_t i = 0; i < size; ++i) request[i] = static_cast<char>(i * 7 + 3);
    std::string reply(size, '\0');
    for (size_t i = 0; i < size; ++i) reply[i] = static_cast<char>(i * 13 + 1);
    std::string gotLocally;
    std::atomic<int> seenPort{0};
    std::atomic<int> localPort{0};
    std::atomic<bool> registered{false};
    // The handler writes to the variables above by reference. They are declared first because the
    // peer's destructor joins its worker threads before they go away.
    LocalPeer local([&](int fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        // The peer port seen from the accepted socket is the port the client connected from, which
        // is half of the key for the record.
        seenPort = ntohs(peer.sin_port);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        localPort = ntohs(peer.sin_port);
        // The client records its port before it connects: the accept finds the record.
        registered = tunnelPorts::claim(seenPort, localPort);
        // The reply starts only after the whole request has arrived, so the worker has finished
        // writing gotLocally before the test can see the reply.
        if (LocalPeer::readExactly(fd, gotLocally, size)) LocalPeer::sendAll(fd, reply);
    });
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, local.port());
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1));
    // The id is sent in hexadecimal and comes back in decimal: 0x1F is 1 * 16 + 15 = 31.
    ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=0x1F\n"));
    std::unique_ptr<TunnelData> data = tunnel.acceptData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->initLine, "DATA_CHANNEL_INIT request_id=31");
    ASSERT_TRUE(data->send(request));
    ASSERT_TRUE(data->readToEnd());
    // A plain truth check keeps a failure from printing a megabyte of binary data; the received
    // size is shown instead.
    EXPECT_TRUE(data->received() == reply) << data->received().size();
    EXPECT_TRUE(gotLocally == request);
    EXPECT_TRUE(registered) << "the connection is recorded as a tunnel one when it is accepted";
    // Both counters must reach 1 << 20 = 1048576. The reason is the local end because the peer
    // closes its socket after the reply while the tunnel side is still open.
    ASSERT_TRUE(waitForText(log, "event=DATA_CHANNEL_DONE msg=rid=31 bytes_local_to_tls=1048576 "
                                 "bytes_tls_to_local=1048576 reason=local_eof"))
        << log.text();
    EXPECT_FALSE(tunnelPorts::claim(seenPort, localPort)) << "a record is taken once";
    EXPECT_NE(log.text().find("event=NEW_DATA_CONNECTION msg=request_id=0x1F"), std::string::npos);
}

TEST(RtcClient, TunnelSideEndStillCarriesTheLocalReply) {
    TunnelLog log(5);
    LocalPeer local([&](int fd) {
        std::string got;
        char buffer[4096];
        // The loop ends only when the relay passes the end of the stream on to the local socket.
        // If it didn't, the peer would wait here and never reply.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
        LocalPeer::sendAll(fd, "reply to " + got);  // after the end of the request stream
    });
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, local.port());
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1));
    ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=5\n"));
    std::unique_ptr<TunnelData> data = tunnel.acceptData();
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->send("question"));
    // Closes the sending direction only, so the reply can still come back on the same connection.
    data->halfClose();
    ASSERT_TRUE(data->readToEnd());
    EXPECT_EQ(data->received(), "reply to question");
    // "reply to question" has 17 bytes and "question" has 8. The reason names the side that ended
    // first, here the tunnel.
    ASSERT_TRUE(waitForText(log, "msg=rid=5 bytes_local_to_tls=17 bytes_tls_to_local=8 reason=tls_eof")) << log.text();
}

// A tunnel end that breaks (bytes that are no TLS record, a TCP reset) is a read error that
// ends the channel at once, not the clean end after which the local reply is still carried.
TEST(RtcClient, ABrokenTunnelEndIsAReadErrorNotAnEnd) {
    TunnelLog log(5);
    std::atomic<int> pings{0};
    LocalPeer local([&](int fd) {
        std::string got;
        if (LocalPeer::readExactly(fd, got, 4)) ++pings;
        char c = 0;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    });
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, local.port());
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1));
    int id = 40;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "a TCP reset" : "bytes that are no TLS record");
        const std::string rid = std::to_string(++id);
        ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=" + rid + "\n"));
        std::unique_ptr<TunnelData> data = tunnel.acceptData();
        ASSERT_TRUE(data);
        const int before = pings.load();
        ASSERT_TRUE(data->send("ping"));
        ASSERT_TRUE(waitUntil([&] { return pings.load() > before; }));
        if (reset) data->reset();
        else ASSERT_TRUE(data->sendRaw("not a TLS record\r\n\r\n"));
        ASSERT_TRUE(waitForText(log, "msg=rid=" + rid +
                                         " bytes_local_to_tls=0 bytes_tls_to_local=4 reason=tls_read_error"))
            << log.text();
    }
}

TEST(RtcClient, LocalFailuresLeaveTheControlConnectionUp) {
    TunnelLog log(5);
    LocalPeer resetter([](int fd) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, closedLocalPort());
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1));
    ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=7\n"));
    // The data connection to the tunnel is made even though the local port refuses, so the fake
    // must accept it before the failure can be seen from its side.
    std::unique_ptr<TunnelData> refused = tunnel.acceptData();
    ASSERT_TRUE(refused);
    ASSERT_TRUE(waitForText(log, "event=DATA_CHANNEL_FAIL msg=connect_local_failed: ")) << log.text();
    ASSERT_TRUE(refused->readToEnd()) << "the tunnel side learns of it from the closed connection";
    ASSERT_TRUE(tunnel.sendControl("PING\n"));
    ASSERT_TRUE(tunnel.waitForControlLine("PONG"));
    // One login in total shows that the PONG came over the original control connection and not
    // over a new one.
    EXPECT_EQ(tunnel.logins(), 1);
}

TEST(RtcClient, LocalPeerResetEndsOnlyItsChannel) {
    TunnelLog log(5);
    LocalPeer resetter([](int fd) {
        std::string got;
        // Reading the four bytes first makes sure that the relay is carrying data when the reset
        // arrives.
        LocalPeer::readExactly(fd, got, 4);
        // Linger switched on with zero seconds makes the close that follows the handler send a
        // reset instead of an orderly end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, resetter.port());
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1));
    ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=8\n"));
    std::unique_ptr<TunnelData> data = tunnel.acceptData();
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->send("ping"));
    // The space after the number keeps the search from matching longer ids such as 80.
    ASSERT_TRUE(waitForText(log, "msg=rid=8 ")) << log.text();
    // The results are ignored because the channel may already be closed; what matters is that 20 *
    // 65536 = 1310720 late bytes don't disturb the client.
    for (int i = 0; i < 20; ++i) data->send(std::string(65536, 'z'));  // writes into the dead channel
    ASSERT_TRUE(tunnel.sendControl("PING\n"));
    ASSERT_TRUE(tunnel.waitForControlLine("PONG"));
}

TEST(RtcClient, ChannelsOverTheCapAreRefused) {
    TunnelLog log(5);
    LocalPeer holder([](int fd) {
        char byte;
        ::recv(fd, &byte, 1, 0);  // the channel stays open until the relay closes its side
    });
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, holder.port());
    setup.config.maxChannels = 2;
    RunningClient client(setup.config);
    ASSERT_TRUE(tunnel.waitForLogins(1));
    std::vector<std::unique_ptr<TunnelData>> open;
    for (int id = 1; id <= 2; ++id) {
        ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=" + std::to_string(id) + "\n"));
        open.push_back(tunnel.acceptData());
        ASSERT_TRUE(open.back());
    }
    ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=3\n"));
    ASSERT_TRUE(waitForText(log, "event=DATA_CHANNEL_FAIL msg=too_many_channels: rid=3")) << log.text();
    EXPECT_FALSE(tunnel.acceptData(300ms));  // a window in which no channel may come
    // Channels that end are joined at once and free their places.
    for (auto& channel : open) channel->halfClose();
    ASSERT_TRUE(waitForText(log, "msg=rid=1 "));
    ASSERT_TRUE(waitForText(log, "msg=rid=2 "));
    ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=4\n"));
    EXPECT_TRUE(tunnel.acceptData());
}

TEST(RtcClient, StopEndsBlockedReadsPromptlyAndClosesEverything) {
    const size_t baseline = openDescriptors();
    std::atomic<bool> relaying{false};
    LocalPeer idle([&](int fd) {
        relaying = true;
        char byte;
        ::recv(fd, &byte, 1, 0);  // until the relay closes its side
    });
    {
        TunnelLog log(5);
        FakeTunnel tunnel;
        TunnelSetup setup(tunnel, idle.port());
        // A wait that ended by its own time-out instead of the stop would take a minute.
        setup.config.timeoutMs = 60000;
        RunningClient client(setup.config);
        ASSERT_TRUE(tunnel.waitForLogins(1));
        ASSERT_TRUE(tunnel.sendControl("NEW_DATA_CONNECTION request_id=1\n"));
        std::unique_ptr<TunnelData> data = tunnel.acceptData();
        ASSERT_TRUE(data);
        ASSERT_TRUE(waitUntil([&] { return relaying.load(); }));  // both sides connected and idle: the relay waits
        std::atomic<bool> stopped{false};
        std::jthread stopper([&] {
            client.stopAndJoin();
            stopped = true;
        });
        EXPECT_TRUE(waitUntil([&] { return stopped.load(); }, 5s)) << "a stop wakes every blocked wait at once";
        if (!stopped) idle.endConnections();  // the relay's local end lets the client's threads end
        stopper.join();
        EXPECT_TRUE(waitForText(log, "msg=rid=1 "));
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= baseline + 1; })) << openDescriptors() << " vs " << baseline;
}

}  // namespace
}  // namespace ostrel::test
