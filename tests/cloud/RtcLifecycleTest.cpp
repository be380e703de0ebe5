// The server's one tunnel client: start and stop from the settings, the gateway status that
// follows it, and the machine description sent at login.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CloudTestSupport.h"
#include "server/cloud/RtcLifecycle.h"
#include "server/cloud/GatewayStatus.h"
#include "server/foundation/ServerSettings.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;

// Polls the shared status every 5 ms, because the client changes it while the test waits. A value
// that comes and goes between two polls is missed, so wait only for states that last.
bool waitForStatus(int32_t status, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (gatewayStatus.load() != status) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Points the settings at a fake tunnel before the test body runs. They must be in place by then,
// since startRtcClient takes its host from them.
class RtcLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        updateSettings([&](ServerSettings& s) {
            s.RTS_HOST = tunnel_.hostSetting();
            s.OSTREL_ID = "box-1";
            s.OSTREL_TOKEN = "tok";
            s.SERV_PORT = 9;
        });
    }
    // Runs before the members are destroyed, so the client ends while tunnel_ and the certificate
    // override still exist.
    void TearDown() override { stopRtcClient(true); }

    EnvOverride trust_{"SSL_CERT_FILE", testCa().caFile.string()};
    FakeTunnel tunnel_;
};

TEST_F(RtcLifecycle, StatusFollowsTheClientFromStartToStop) {
    TunnelLog log(5);
    startRtcClient();
    EXPECT_TRUE(rtcClientRunning());
    ASSERT_TRUE(tunnel_.waitForLogins(1)) << log.text();
    // The tunnel counts the login on its side and the client sets the status on its own, so the
    // first wait does not cover the second.
    ASSERT_TRUE(waitForStatus(kGatewayConnected));
    EXPECT_NE(log.text().find("[RTC] 클라이언트 기동: localhost:" + std::to_string(tunnel_.port()) + " uuid=box-1"),
              std::string::npos);

    tunnel_.dropControl();
    // The count is cumulative, so 2 means one login after the drop. It is awaited before the
    // status, which may still read connected from the old connection.
    ASSERT_TRUE(tunnel_.waitForLogins(2)) << "a dropped connection is made again";
    ASSERT_TRUE(waitForStatus(kGatewayConnected));

    stopRtcClient(true);
    // Read without polling: the status must already be down when stopRtcClient(true) returns.
    EXPECT_EQ(gatewayStatus.load(), kGatewayDown);
    EXPECT_FALSE(rtcClientRunning());
    EXPECT_NE(log.text().find("[RTC] 클라이언트 중지 요청"), std::string::npos);
    EXPECT_NE(log.text().find("[RTC] 클라이언트 스레드 종료"), std::string::npos);
}

TEST_F(RtcLifecycle, WithoutATunnelHostNothingRuns) {
    TunnelLog log(5);
    startRtcClient();
    ASSERT_TRUE(tunnel_.waitForLogins(1));
    updateSettings([](ServerSettings& s) { s.RTS_HOST = ""; });
    startRtcClient();  // stops the running client first
    // A start without a host ends in a status of its own, distinct from the one an explicit stop
    // leaves.
    EXPECT_EQ(gatewayStatus.load(), kGatewayUnregistered);
    EXPECT_FALSE(rtcClientRunning());
    EXPECT_NE(log.text().find("[RTC] startRtcClient: rts_host 가 비어 있어 기동 불가"), std::string::npos);

    stopRtcClient(true);
    EXPECT_EQ(gatewayStatus.load(), kGatewayDown);
    // Two stops have been asked for, one inside startRtcClient and one here, yet just one
    // completion line may appear.
    EXPECT_EQ(countOf(log.text(), "[RTC] 클라이언트 중지 완료"), 1u);
}

TEST_F(RtcLifecycle, GivingUpEndsTheThreadAndANewStartCountsAfresh) {
    TunnelLog log(5);
    tunnel_.setBehaviour(tunnelWith([&](TunnelBehaviour& b) { b.refusals = 3; }));
    startRtcClient();
    ASSERT_TRUE(waitForText(log, "event=AUTH_GIVE_UP msg=fail_count=3 stopping", 30s)) << log.text();
    // The give-up line comes before the thread has ended, so the end line is awaited too before
    // the status and the running flag are read.
    ASSERT_TRUE(waitForText(log, "[RTC] 클라이언트 스레드 종료"));
    EXPECT_EQ(gatewayStatus.load(), kGatewayDisconnected);
    EXPECT_FALSE(rtcClientRunning());

    // Two refusals stay one below the limit of three. Had the earlier three been carried over, the
    // next refusal would make the client give up again instead of reaching a login.
    tunnel_.setBehaviour(tunnelWith([&](TunnelBehaviour& b) { b.refusals = 2; }));
    startRtcClient();
    ASSERT_TRUE(tunnel_.waitForLogins(1, 30s)) << log.text();
    ASSERT_TRUE(waitForStatus(kGatewayConnected));
    EXPECT_EQ(countOf(log.text(), "AUTH_GIVE_UP"), 1u);
}

TEST_F(RtcLifecycle, ConfigComesFromTheSettings) {
    updateSettings([](ServerSettings& s) { s.RTS_HOST = "rts.example"; });
    rtc::RtcConfig plain = rtcConfigFromSettings();
    EXPECT_EQ(plain.rtsHost, "rts.example");
    // A host setting without a port falls back to this one; "rts.example:7001" below is split at
    // the colon into host and port.
    EXPECT_EQ(plain.rtsPort, 10815);
    EXPECT_EQ(plain.key, rtc::sha256Bytes("tok"));
    EXPECT_EQ(plain.localAccessToken, "tok");
    EXPECT_EQ(plain.localPort, 9);
    EXPECT_EQ(plain.timeoutMs, 5000);
    EXPECT_FALSE(plain.insecure);
    EXPECT_EQ(plain.caFile, "");
    // The description is built a second time here, so two calls must give the same text.
    EXPECT_EQ(plain.deviceSpecs, rtc::base64Encode(deviceDescriptionJson()));

    updateSettings([](ServerSettings& s) { s.RTS_HOST = "rts.example:7001"; });
    rtc::RtcConfig withPort = rtcConfigFromSettings();
    EXPECT_EQ(withPort.rtsHost, "rts.example");
    EXPECT_EQ(withPort.rtsPort, 7001);
}

TEST(DeviceDescription, DevicesOsAndMemoryInThatOrder) {
    const std::string text = deviceDescriptionJson();
    EXPECT_EQ(text.rfind(R"({"devices":[)", 0), 0u) << text;
    const Json description = Json::parse(text);
    EXPECT_TRUE(description["devices"].is_array());
    EXPECT_EQ(description["os"].get<std::string>().rfind("Linux ", 0), 0u) << text;
    EXPECT_GT(description["ram_gb"].get<double>(), 0.0);
    // Order is checked on the raw text, because nlohmann::json sorts the keys of a parsed object
    // and would hide it.
    EXPECT_LT(text.find("\"os\""), text.find("\"ram_gb\""));
}

}  // namespace
}  // namespace ostrel::test
