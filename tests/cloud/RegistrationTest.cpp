// Registration and reset against the fake cloud over real TLS, in a temporary working folder:
// what is sent, what each reply writes (or does not), and that no credential is logged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "foundation/LogCapture.h"
#include "server/cloud/Registration.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "support/FakeCloud.h"
#include "support/ShortDeadlines.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;

// Drives registerOstrel and ostrelReset against a fake cloud that answers with canned replies. The
// fixture moves the process into a temporary folder, writes this text as the properties file,
// loads it and points the live settings at the fake. A test then installs a reply for a path,
// makes the call and compares the returned result, the request the fake kept, the properties file
// and the captured log. The working directory and the settings belong to the whole process, so the
// order of steps in the set-up matters. This starting text is also the yardstick for calls that
// must write nothing: the file is compared with it byte for byte.
constexpr const char* kStart = "APP_ID = app-1\nOSTREL_EXPORT = false\nRTS_HOST = old.rts\n";

// TearDown runs before the members are destroyed, so the process has already left dir_ when its
// destructor runs. Members are built in order of declaration, so trust_ sets the certificate
// variable before cloud_ is constructed and well before a test body connects.
class Registration : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test works on the real
    // working directory after a failed chdir.
    void SetUp() override {
        // getcwd returns the buffer it was given, or null on failure, so this compares two
        // pointers and not two path texts.
        ASSERT_EQ(::getcwd(savedDir_, sizeof savedDir_), savedDir_);
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        // The paths from here on are relative, so they land in the temporary folder only because
        // the chdir came first.
        fs::create_directories("work");
        ::chmod("work", 0700);
        writeFile("work/.runtime.properties", kStart);
        ::chmod("work/.runtime.properties", 0600);
        // The load must follow the write, and the settings are changed after the load so that the
        // values below are the ones in force when the test body starts.
        loadRuntimeProperties();
        updateSettings([&](ServerSettings& s) {
            s.CLOUD_API_HOST = cloud_.hostSetting();
            s.SERV_PORT = 9123;
            s.SERV_IP = "127.0.0.1";
            s.OSTREL_API_KEY = "";
        });
    }
    void TearDown() override { ASSERT_EQ(::chdir(savedDir_), 0); }

    // The body is captured by value because the handler runs later, when a request arrives, and
    // the caller's string may be gone by then. Tests call this again for the same path to change
    // the answer between two calls.
    void replyWith(const std::string& path, const std::string& body) {
        cloud_.on(path, [body](const FakeRequest&) { return FakeReply::http(200, body); });
    }
    std::string props() const { return readFile("work/.runtime.properties"); }

    char savedDir_[4096] = {};
    TempDir dir_;
    EnvOverride trust_{"SSL_CERT_FILE", testCa().caFile.string()};
    FakeCloud cloud_;
};

// Follows one successful registration through the request, the file, the live settings and the
// log, in that order.
TEST_F(Registration, SuccessWritesTheCredentialsOnceAndMakesThemLive) {
    LogCapture log(9);
    replyWith("/ostrel/api/registerOstrel",
              R"({"retcode":0,"retdesc":"ok","data":{"ostrelId":"box-1","ostrelName":"Box","apiBase":"https://api.x",)"
              R"("ostrel_api_key":"KEY-SECRET","ostrelToken":"TOKEN-SECRET","rtsHost":"rts.example:7000","expiresDays":30}})");
    RegistrationResult r = registerOstrel();
    EXPECT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(r.code, "");

    // This is fatal because back() on an empty list of requests would be undefined behaviour.
    ASSERT_EQ(cloud_.count("/ostrel/api/registerOstrel"), 1);
    const FakeRequest request = cloud_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("host"), "localhost");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
    // The body is parsed so that the field checks don't depend on key order or spacing; the layout
    // gets its own check further down.
    const Json sent = Json::parse(request.body);
    EXPECT_EQ(sent["appId"], "app-1");
    EXPECT_EQ(sent["programId"], defaultDeviceName());
    EXPECT_EQ(sent["version"], "1.0.11");
    // The port travels as a JSON number: comparing it with 9123 would fail if it were sent as the
    // string "9123".
    EXPECT_EQ(sent["local_port"], 9123);
    EXPECT_EQ(sent["local_bindaddr"], "127.0.0.1");
    EXPECT_EQ(sent["local_hostname"], machineHostName());
    EXPECT_FALSE(sent.contains("ostrel_api_key"));
    EXPECT_EQ(request.body.find('\n'), std::string::npos) << "compact JSON";

    // The file is read back through parseProperties, so these checks see what a later load would
    // see rather than the raw text.
    const PropertyMap stored = parseProperties(props());
    EXPECT_EQ(stored.at("OSTREL_ID"), "box-1");
    EXPECT_EQ(stored.at("OSTREL_NAME"), "Box");
    EXPECT_EQ(stored.at("API_BASE"), "https://api.x");
    EXPECT_EQ(stored.at("OSTREL_API_KEY"), "KEY-SECRET");
    EXPECT_EQ(stored.at("OSTREL_TOKEN"), "TOKEN-SECRET");
    // The starting file says false here, so a successful registration has to switch the export on.
    EXPECT_EQ(stored.at("OSTREL_EXPORT"), "true");
    // The stored date must equal the one that was sent, which rules out reading the clock a second
    // time between the request and the write.
    EXPECT_EQ(stored.at("FIRST_AUTH_AT"), sent["requestDate"]);
    // The reply carries the number 30 and the file holds its decimal text.
    EXPECT_EQ(stored.at("EXPIRES_DAYS"), "30");
    EXPECT_EQ(stored.at("RTS_HOST"), "rts.example:7000");
    // A key that the reply doesn't mention survives the rewrite of the file.
    EXPECT_EQ(stored.at("APP_ID"), "app-1");
    // The mask keeps all permission bits, so a group or other bit left by the rewrite would fail
    // the comparison along with a missing owner bit.
    EXPECT_EQ(fs::status("work/.runtime.properties").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The snapshot is taken without another load, so it shows that the call changes the running
    // settings as well as the file.
    const ServerSettings s = settingsSnapshot();
    EXPECT_EQ(s.OSTREL_ID, "box-1");
    EXPECT_EQ(s.OSTREL_TOKEN, "TOKEN-SECRET");
    EXPECT_TRUE(s.OSTREL_EXPORT);
    EXPECT_EQ(s.RTS_HOST, "rts.example:7000");

    // The two positive searches show that logging was on, so the missing credentials below are not
    // just the result of a silent log.
    const std::string text = log.text();
    EXPECT_NE(text.find("[register] completed: OSTREL_ID=box-1 API_BASE=https://api.x RTS_HOST=rts.example:7000"),
              std::string::npos);
    EXPECT_NE(text.find("[https] POST localhost/ostrel/api/registerOstrel -> HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(text.find("KEY-SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("TOKEN-SECRET"), std::string::npos) << text;
}

TEST_F(Registration, StoredApiKeyIsSentAndAnEmptyRtsHostKeepsTheStoredOne) {
    updateSettings([](ServerSettings& s) { s.OSTREL_API_KEY = "old-key"; });
    replyWith("/ostrel/api/registerOstrel",
              R"({"retcode":0,"data":{"ostrelId":"b","ostrel_api_key":"k","ostrelToken":"t","rtsHost":""}})");
    EXPECT_TRUE(registerOstrel().ok);
    // The key set in the live settings goes into the request, although the properties file never
    // held it.
    EXPECT_EQ(Json::parse(cloud_.requests().back().body)["ostrel_api_key"], "old-key");
    const PropertyMap stored = parseProperties(props());
    EXPECT_EQ(stored.at("RTS_HOST"), "old.rts");
    // The reply has no expiresDays, and the missing number is stored as 0 rather than left out of
    // the file.
    EXPECT_EQ(stored.at("EXPIRES_DAYS"), "0");
}

TEST_F(Registration, RepliesThatWriteNothing) {
    // Retcode 5 means that approval is pending; without details the message falls back to
    // "authentication required" and the type to "web". A missing retcode counts as a failure, not
    // as 0. When required fields are missing, the message shows the id but reports each credential
    // only as OK or MISSING. A retcode sent as the string "0" isn't converted: the JSON library's
    // type error becomes the message.
    const struct {
        const char* body;
        const char* code;
        const char* message;
        const char* authType;
        const char* authUrl;
    } cases[] = {
        {R"({"retcode":5,"retdesc":"approve it","data":{"auth":{"type":"qr","url":"https://approve/1"}}})",
         "pending_approval", "approve it", "qr", "https://approve/1"},
        {R"({"retcode":5})", "pending_approval", "authentication required", "web", ""},
        {R"({"retcode":7,"retdesc":"banned"})", "registration_failed", "banned", "", ""},
        {R"({"retdesc":"x"})", "registration_failed", "x", "", ""},
        {R"({})", "registration_failed", "unknown error", "", ""},
        {R"({"retcode":0,"data":{"ostrelId":"b-2","ostrel_api_key":"k"}})", "internal_error",
         "Invalid server response: missing required fields (ostrelId=b-2 ostrel_api_key=OK ostrelToken=MISSING)", "",
         ""},
        {R"({"retcode":0,"data":{}})", "internal_error",
         "Invalid server response: missing required fields (ostrelId= ostrel_api_key=MISSING ostrelToken=MISSING)", "",
         ""},
        {R"({"retcode":"0","data":{"ostrelId":"b","ostrel_api_key":"k","ostrelToken":"t"}})", "internal_error",
         "[json.exception.type_error.302] type must be number, but is string", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        replyWith("/ostrel/api/registerOstrel", c.body);
        RegistrationResult r = registerOstrel();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.authType, c.authType);
        EXPECT_EQ(r.authUrl, c.authUrl);
        // The comparison covers the whole text, so even a partly accepted reply, such as the one
        // with an id and a key but no token, must not leave a trace.
        EXPECT_EQ(props(), kStart);
    }
}

TEST_F(Registration, BodiesThatAreNotJsonAreLoggedMaskedAndCut) {
    const std::string parseFailed = "Failed to parse localhost response.";
    // An HTML error page, whatever its status.
    cloud_.on("/ostrel/api/registerOstrel",
              [](const FakeRequest&) { return FakeReply::http(502, "<html>Bad gateway</html>"); });
    // The capture starts after the handler is installed and stays active for the rest of the test,
    // so the searches further down also cover the earlier replies.
    LogCapture log(9);
    RegistrationResult r = registerOstrel();
    EXPECT_EQ(r.code, "internal_error");
    // The 502 status plays no part in the result: the code and message are the ones for an
    // unreadable body.
    EXPECT_EQ(r.message, parseFailed);
    EXPECT_NE(log.text().find("[register] JSON 파싱 실패 — 원본 응답: (24 bytes) <html>Bad gateway</html>"),
              std::string::npos)
        << log.text();

    // A reply cut off inside its credentials never shows them.
    const std::string cut = R"({"retcode":0,"data":{"ostrelId":"b","ostrelToken":"TOKEN-SECRET","ostrel_api_key":"KEY-SEC)";
    // The last value has no closing quote, so masking can't rely on finding the end of a string.
    replyWith("/ostrel/api/registerOstrel", cut);
    r = registerOstrel();
    EXPECT_EQ(r.message, parseFailed);
    EXPECT_EQ(log.text().find("TOKEN-SECRET"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("KEY-SEC"), std::string::npos) << log.text();
    // Finding the mask shows that the body was logged at all, which gives the two negative
    // searches their meaning.
    EXPECT_NE(log.text().find(R"("ostrelToken":"***")"), std::string::npos) << log.text();

    // A reply without a blank line is taken whole, and so is not JSON either.
    cloud_.on("/ostrel/api/registerOstrel", [](const FakeRequest&) {
        FakeReply reply;
        reply.pieces = {"HTTP/1.0 200 OK\r\n{\"retcode\":0}"};
        return reply;
    });
    EXPECT_EQ(registerOstrel().message, parseFailed);
    EXPECT_EQ(props(), kStart);
}

TEST_F(Registration, MaskingCoversEveryCredentialForm) {
    // The escaped quote must not end the value early, or the b after it would show. The number 12
    // is replaced by a quoted mask too. The count is taken before masking: the original has 47
    // bytes, the masked text 49.
    EXPECT_EQ(maskedReplyForLog(R"({"token" : "a\"b", "x":"y","ostrel_api_key":12})"),
              R"((47 bytes) {"token" : "***", "x":"y","ostrel_api_key":"***"})");
    const std::string longBody(1000, 'a');
    // Of 1000 bytes the first 256 are kept and three dots mark the cut, while the count still
    // gives the full length.
    EXPECT_EQ(maskedReplyForLog(longBody), "(1000 bytes) " + std::string(256, 'a') + "...");
}

TEST_F(Registration, UnreachableCloudIsAnInternalError) {
    // This needs port 1 on the local host to have no listener. The setting holds host and port,
    // but the expected message names the host alone.
    updateSettings([](ServerSettings& s) { s.CLOUD_API_HOST = "localhost:1"; });
    RegistrationResult r = registerOstrel();
    EXPECT_EQ(r.code, "internal_error");
    EXPECT_EQ(r.message, "HTTPS connection failed: localhost");
    EXPECT_EQ(props(), kStart);
}

TEST_F(Registration, ResetAsksTheCloudOnlyWithAnIdentity) {
    LogCapture log(9);
    // The starting file has no id and no token, so the reset succeeds without a single connection.
    EXPECT_TRUE(ostrelReset().ok);
    EXPECT_EQ(cloud_.connections(), 0);
    EXPECT_NE(log.text().find("[ostrelReset] OSTREL_ID/OSTREL_TOKEN empty -> skip server reset"), std::string::npos);

    updateSettings([](ServerSettings& s) {
        s.OSTREL_ID = "box-3";
        s.OSTREL_TOKEN = "TOKEN-SECRET";
    });
    replyWith("/ostrel/api/ostrelReset", R"({"retcode":0})");
    EXPECT_TRUE(ostrelReset().ok);
    // The parsed comparison checks the content, and the next line pins the exact bytes, including
    // the compact layout.
    EXPECT_EQ(Json::parse(cloud_.requests().back().body), (Json{{"ostrelId", "box-3"}, {"ostrelToken", "TOKEN-SECRET"}}));
    EXPECT_EQ(cloud_.requests().back().body, R"({"ostrelId":"box-3","ostrelToken":"TOKEN-SECRET"})");

    // As with registration, a reply without a retcode is a failure, and its retdesc becomes the
    // message.
    replyWith("/ostrel/api/ostrelReset", R"({"retdesc":"no such box"})");
    RegistrationResult r = ostrelReset();
    EXPECT_EQ(r.code, "ostrel_reset_failed");
    EXPECT_EQ(r.message, "no such box");
    replyWith("/ostrel/api/ostrelReset", "oops");
    EXPECT_EQ(ostrelReset().message, "Failed to parse localhost response.");
    EXPECT_EQ(props(), kStart) << "a reset leaves the runtime properties alone";
    EXPECT_EQ(log.text().find("TOKEN-SECRET"), std::string::npos);
}

TEST_F(Registration, DrippingCloudEndsAtTheDeadlineAndFreesTheLock) {
    // The short deadlines must stay in force until all three calls have ended, so this object is
    // declared before the futures.
    ScopedHttpsTimeouts deadlines(shortDeadlines(300));
    updateSettings([](ServerSettings& s) {
        s.OSTREL_ID = "box-3";
        s.OSTREL_TOKEN = "tok";
    });
    const FakeReply approved = FakeReply::json(
        {{"retcode", 0}, {"data", {{"ostrelId", "b"}, {"ostrel_api_key", "k"}, {"ostrelToken", "t"}}}});
    // The same approval is served in both forms, so only the pace of delivery separates the
    // failing calls from the last one.
    const FakeReply dripped = approved.dripped(20);
    cloud_.on("/ostrel/api/registerOstrel", [dripped](const FakeRequest&) { return dripped; });
    cloud_.on("/ostrel/api/ostrelReset", [dripped](const FakeRequest&) { return dripped; });
    // Three calls at once: each waits for the lock behind the others and still ends.
    auto first = std::async(std::launch::async, registerOstrel);
    auto second = std::async(std::launch::async, registerOstrel);
    auto reset = std::async(std::launch::async, ostrelReset);
    // The list is built before the loop body runs, so all three calls have finished when the first
    // result is checked.
    for (RegistrationResult r : {first.get(), second.get(), reset.get()}) {
        EXPECT_EQ(r.code, "internal_error");
        EXPECT_EQ(r.message, "HTTPS exchange deadline passed: localhost");
    }
    EXPECT_EQ(props(), kStart);

    // Success here shows two things: the calls that timed out released the lock, and the reply was
    // acceptable once it arrived in time.
    cloud_.on("/ostrel/api/registerOstrel", [approved](const FakeRequest&) { return approved; });
    EXPECT_TRUE(registerOstrel().ok);
}

// Needs no fixture, as it touches neither the cloud nor the folder. A host called "den" would give
// "os-den"; without a host name the result is the bare word "ostrel".
TEST(DeviceName, IsTheHostNameWithAPrefix) {
    const std::string host = machineHostName();
    EXPECT_EQ(defaultDeviceName(), host.empty() ? "ostrel" : "os-" + host);
}

}  // namespace
}  // namespace ostrel::test
