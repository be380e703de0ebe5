/*
 * Checks the way from configuration text to server settings: parseConfText turns the text into a
 * key/value map, and applyServerConf turns that map into a ServerSettings. The path test and the
 * port parser are also called on their own, with tables of accepted and refused input. Bad values
 * must surface as std::runtime_error, and the settings passed in must then be as they were before
 * the call. Tests build their own settings, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "server/foundation/ServerConf.h"

namespace ostrel {
namespace {

TEST(ServerConf, ParseRules) {
    struct Case {
        const char* text;
        // Compared as a whole map, so an unexpected extra key fails a case just as a missing one
        // does.
        ConfMap want;
    };
    const Case cases[] = {
        {"SERV_PORT=9090\n", {{"SERV_PORT", "9090"}}},
        {"  SERV_IP \t=  10.0.0.1 \r\n", {{"SERV_IP", "10.0.0.1"}}},             // trimmed, CRLF
        {"SERV_PORT=9090 # the port\n", {{"SERV_PORT", "9090"}}},                // comment after a value
        {"A=x#y\n", {{"A", "x"}}},                                               // '#' inside a value cuts it
        {"# A=1\nB=2", {{"B", "2"}}},                                            // comment line, no final LF
        {"K=a=b\n", {{"K", "a=b"}}},                                             // two '='
        {"=v\n", {}},                                                            // empty key
        {"  =v\nnoequals\n\n", {}},
        {"K=1\nK=2\n", {{"K", "2"}}},                                            // later wins
        {"k=1\nK=2\n", {{"k", "1"}, {"K", "2"}}},                                // case-sensitive
        {"EMPTY=\n", {{"EMPTY", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseConfText(c.text), c.want) << c.text;
}

TEST(ServerConf, AbsolutePaths) {
    // Windows and POSIX forms are expected from the same build. A drive letter counts only with a
    // separator after the colon, so "C:logs" is relative, and a single leading backslash is not
    // enough either.
    const std::pair<const char*, bool> cases[] = {
        {"/var/lib", true}, {"C:\\logs", true}, {"d:/logs", true},  {"\\\\server\\share", true},
        {"\\\\", true},     {"\\logs", false},  {"logs", false},    {"", false},
        {"C:", false},      {"C:logs", false},  {"1:\\x", false},   {"./logs", false},
    };
    for (const auto& [path, absolute] : cases) EXPECT_EQ(isAbsolutePath(path), absolute) << path;
}

TEST(ServerConf, PortParsing) {
    // Only the leading number counts: "8080abc" gives 8080. Zeros in front do not switch to octal,
    // so "0443" is 443 and not 291.
    const std::pair<const char*, int32_t> good[] = {
        {"9080", 9080}, {"+80", 80}, {" 8080", 8080}, {"8080abc", 8080}, {"1", 1}, {"65535", 65535}, {"0443", 443},
    };
    for (const auto& [text, port] : good) EXPECT_EQ(parseServPort(text), port) << text;
    // 0 and 65536 sit just outside the accepted range, 2147483648 is one above the int32_t
    // maximum, and the last value does not fit 64 bits. A std::out_of_range from a standard
    // conversion would fail here, because it is a logic_error.
    for (const char* bad : {"", "abc", "-", "x80", "0", "-1", "65536", "70000", "2147483648", "99999999999999999999"})
        EXPECT_THROW(parseServPort(bad), std::runtime_error) << bad;
}

TEST(ServerConf, ApplyUsesDefaultsForMissingKeys) {
    ServerSettings s;
    // Set to something other than the defaults, so that the checks below prove a missing key
    // resets its member instead of leaving it alone.
    s.SERV_IP = "changed";
    s.DIR_LOGS = "changed";
    // DIR_NUVIK is present but empty and must stay empty; the default is for absent keys only.
    // OTHER is an unknown key and causes no error.
    applyServerConf(parseConfText("SERV_PORT=9191 # local\nDIR_NUVIK=\nWEBAPP_PUBLIC_PATH=/app\nOTHER=1\n"), s);
    EXPECT_EQ(s.SERV_IP, "127.0.0.1");
    EXPECT_EQ(s.SERV_PORT, 9191);
    EXPECT_EQ(s.DIR_NUVIK, "");
    EXPECT_EQ(s.DIR_MODELS, "models");
    EXPECT_EQ(s.DIR_LOGS, "logs");
    EXPECT_EQ(s.WEBAPP_FILE_PATH, "webapp");
    EXPECT_EQ(s.WEBAPP_PUBLIC_PATH, "/app");
}

TEST(ServerConf, BadPortChangesNothing) {
    ServerSettings s;
    s.SERV_IP = "10.1.1.1";
    EXPECT_THROW(applyServerConf(parseConfText("SERV_IP=1.2.3.4\nSERV_PORT=abc\n"), s), std::runtime_error);
    EXPECT_EQ(s.SERV_IP, "10.1.1.1");
    EXPECT_EQ(s.SERV_PORT, 9080);
}

TEST(ServerConf, ConnectionLimits) {
    ServerSettings s;
    applyServerConf(parseConfText(""), s);
    EXPECT_EQ(s.MAX_CONNECTIONS, 512);
    EXPECT_EQ(s.REQUEST_HEAD_TIMEOUT_SEC, 30);
    applyServerConf(parseConfText("MAX_CONNECTIONS=64\nREQUEST_HEAD_TIMEOUT_SEC=5\n"), s);
    EXPECT_EQ(s.MAX_CONNECTIONS, 64);
    EXPECT_EQ(s.REQUEST_HEAD_TIMEOUT_SEC, 5);
    // Stricter than the port: "12x" is refused here, while "8080abc" passes as a port. Zero and
    // negative limits are refused too, and 99999999999 is beyond 32 bits.
    for (const char* bad : {"MAX_CONNECTIONS=0", "MAX_CONNECTIONS=-3", "MAX_CONNECTIONS=12x", "REQUEST_HEAD_TIMEOUT_SEC=soon",
                            "MAX_CONNECTIONS=99999999999"}) {
        // Fresh settings for each bad value, so that a change made by one round cannot show up in
        // the next.
        ServerSettings kept;
        kept.SERV_IP = "10.1.1.1";
        EXPECT_THROW(applyServerConf(parseConfText(std::string("SERV_IP=1.2.3.4\n") + bad), kept), std::runtime_error) << bad;
        EXPECT_EQ(kept.SERV_IP, "10.1.1.1") << bad;
        EXPECT_EQ(kept.MAX_CONNECTIONS, 512) << bad;
    }
}

TEST(ServerConf, RequestBodyLimits) {
    ServerSettings s;
    applyServerConf(parseConfText(""), s);
    EXPECT_EQ(s.REQUEST_BODY_WINDOW_SEC, 20);
    EXPECT_EQ(s.REQUEST_BODY_MIN_BYTES, 65536);
    EXPECT_EQ(s.REQUEST_BODY_BUDGET_MB, 256);
    // Small values are taken as given; nothing raises them to a higher minimum.
    applyServerConf(parseConfText("REQUEST_BODY_WINDOW_SEC=3\nREQUEST_BODY_MIN_BYTES=10\nREQUEST_BODY_BUDGET_MB=1\n"), s);
    EXPECT_EQ(s.REQUEST_BODY_WINDOW_SEC, 3);
    EXPECT_EQ(s.REQUEST_BODY_MIN_BYTES, 10);
    EXPECT_EQ(s.REQUEST_BODY_BUDGET_MB, 1);
    for (const char* bad : {"REQUEST_BODY_WINDOW_SEC=0", "REQUEST_BODY_MIN_BYTES=-1", "REQUEST_BODY_BUDGET_MB=lots"}) {
        ServerSettings kept;
        EXPECT_THROW(applyServerConf(parseConfText(bad), kept), std::runtime_error) << bad;
        EXPECT_EQ(kept.REQUEST_BODY_WINDOW_SEC, 20) << bad;
    }
}

}  // namespace
}  // namespace ostrel
