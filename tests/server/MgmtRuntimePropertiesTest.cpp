// The runtime properties over the management API: what the GET shows, the PATCH's line layout,
// the live export flag with the tunnel following it, and refusals that leave everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ChatTestSupport.h"
#include "MgmtTestSupport.h"

namespace ostrel::test::mgmt {
namespace {

// Three things have to agree after each request: the properties file on disk, the GET's view of it
// and the server's live settings. Tests write the file directly or through PATCH, then compare its
// raw text, the parsed reply and whether the inference API answers. The server starts with export
// off, so a refused PATCH that also carries OSTREL_EXPORT true would give itself away by switching
// inference on.
const char* kProps = "/mgmt-api/runtime_properties";

class MgmtRuntimeProperties : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before start(), so that the server comes up with export off.
        writeProps("APP_ID = rp-test\nOSTREL_EXPORT = false\n");
        ASSERT_TRUE(server_.start()) << server_.process().log();
    }
    fs::path propsPath() const { return server_.dir() / "work/.runtime.properties"; }
    void writeProps(const std::string& text) { writeFile(propsPath(), text); }
    std::string props() const { return readFile(propsPath()); }
    HttpReply patch(const std::string& body) { return call(server_.port(), "PATCH", kProps, body); }
    // The inference API answers only while the export flag is on.
    bool inferenceOn() { return call(server_.port(), "GET", "/v1/nuvikList").status == 200; }
    // Counts what is in the log at this moment without waiting, so call it after waitForLog has
    // seen the first occurrence.
    size_t logCount(const std::string& text) { return countOf(server_.process().log(), text); }

    chat::ChatServer server_;
};

TEST_F(MgmtRuntimeProperties, GetReadsTheLinesAndHidesTheCredentials) {
    // Written while the server runs, so the GET must read the file afresh. Only A and C survive:
    // "#B" is a comment line, the last two lines lack a key or an equals sign, and the credentials
    // stay hidden despite leading spaces or a CRLF ending. A "#" inside a value belongs to the
    // value.
    writeProps("A=1\n#B=2\nC = x # note\nOSTREL_API_KEY = secret-key\n  OSTREL_TOKEN=secret-token\r\n=novalue\nnoequals\n");
    HttpReply reply = call(server_.port(), "GET", kProps);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"properties":{"A":"1","C":"x # note"}})");
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);

    // A missing file counts as an empty set of properties, not as an error.
    fs::remove(propsPath());
    EXPECT_EQ(call(server_.port(), "GET", kProps).body, R"({"properties":{}})");

    // The byte 0xFF never occurs in valid UTF-8, so this value cannot be put into a JSON reply.
    // The request must end in a 500.
    writeProps("A=\xff\n");
    HttpReply bad = call(server_.port(), "GET", kProps);
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bodyOf(bad)["error"]["code"], "internal_error");
}

TEST_F(MgmtRuntimeProperties, PatchRewritesLinesInPlaceAndAppendsNewKeys) {
    // The sample mixes compact and spaced lines, a CRLF ending, a duplicate key, a comment and a
    // last line without a newline.
    writeProps("APP_ID=rp-test\nOSTREL_EXPORT = false\nSHORTKY=old\r\n# kept\nSHORTKY = dup\nLAST=1");
    HttpReply reply = patch(R"({"SHORTKY":"n","NEWKEY7":"v","OSTREL_EXPORT":true,"A_VERY_LONG_KEY_NAME_X":5})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    // Rewritten keys are padded to 20 columns before the equals sign: the 7 letters of SHORTKY get
    // 13 spaces, while the 22-character key gets just one. Both SHORTKY lines take the new value,
    // since changing only one would leave two values for one key. Lines not named in the PATCH
    // keep their layout, and new keys are appended in alphabetical order, not in the order of the
    // request.
    EXPECT_EQ(props(),
              "APP_ID=rp-test\n"
              "OSTREL_EXPORT       = true\n"
              "SHORTKY             = n\n"
              "# kept\n"
              "SHORTKY             = n\n"
              "LAST=1\n"
              "A_VERY_LONG_KEY_NAME_X = 5\n"
              "NEWKEY7             = v\n");
    // The file holds credentials, so only its owner may read and write it. The mask leaves just
    // the permission bits for the comparison.
    EXPECT_EQ(fs::status(propsPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Counts the keys in the PATCH, not the lines written, which are five here because SHORTKY
    // occurs twice.
    EXPECT_TRUE(server_.process().waitForLog("[mgmt] .runtime.properties 수정: 4 항목"));
}

TEST_F(MgmtRuntimeProperties, TheExportFlagAndTheTunnelFollowThePatch) {
    ASSERT_FALSE(inferenceOn());
    const std::string started = "OSTREL_EXPORT=true → RTC 클라이언트 기동";
    const std::string stopped = "OSTREL_EXPORT=false → RTC 클라이언트 중지";

    ASSERT_EQ(patch(R"({"OSTREL_EXPORT":true})").status, 200);
    EXPECT_TRUE(inferenceOn());
    ASSERT_TRUE(server_.process().waitForLog(started));
    EXPECT_TRUE(server_.process().waitForLog("[RTC] startRtcClient"));  // the tunnel client was asked
    // The string "true" means the same as the boolean, so this is no change of the flag.
    ASSERT_EQ(patch(R"({"OSTREL_EXPORT":"true"})").status, 200);  // no change: nothing starts again
    EXPECT_EQ(logCount(started), 1u);

    // A value other than true is stored as it was sent but counts as off.
    ASSERT_EQ(patch(R"({"OSTREL_EXPORT":"yes"})").status, 200);
    EXPECT_FALSE(inferenceOn());
    EXPECT_TRUE(server_.process().waitForLog(stopped));
    EXPECT_TRUE(server_.process().waitForLog("[RTC] 클라이언트 중지 완료"));
    EXPECT_NE(props().find("OSTREL_EXPORT       = yes\n"), std::string::npos);
}

TEST_F(MgmtRuntimeProperties, RefusedPatchesWriteNothingAndChangeNothingLive) {
    const std::string before = props();
    struct Case {
        const char* body;
        const char* message;  // nullptr: only the code is checked
    };
    // Two bodies do not parse, three parse but are not objects, and the rest pair a valid export
    // flag with one bad entry. The \n and \r are JSON escapes, so the server sees real line
    // breaks, which would split a property over two lines. Ports 0 and 65536 lie just outside the
    // range, and "80x" has a valid number in front.
    const Case cases[] = {
        {"{", "invalid JSON"},
        {"", "invalid JSON"},
        {"null", nullptr},
        {"[1,2]", nullptr},
        {"5", nullptr},
        {R"({"OSTREL_EXPORT":true,"NOTE":"two\nlines"})", nullptr},
        {R"({"OSTREL_EXPORT":true,"NOTE":"a\rb"})", nullptr},
        {R"({"OSTREL_EXPORT":true,"BAD\nKEY":"x"})", nullptr},
        {R"({"OSTREL_EXPORT":true,"":"x"})", nullptr},
        {R"({"OSTREL_EXPORT":true,"SERV_PORT":"abc"})", "SERV_PORT must be an integer from 1 to 65535"},
        {R"({"OSTREL_EXPORT":true,"SERV_PORT":0})", "SERV_PORT must be an integer from 1 to 65535"},
        {R"({"OSTREL_EXPORT":true,"SERV_PORT":65536})", "SERV_PORT must be an integer from 1 to 65535"},
        {R"({"OSTREL_EXPORT":true,"SERV_PORT":"80x"})", "SERV_PORT must be an integer from 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply reply = patch(c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyOf(reply)["error"]["code"], "bad_request");
        if (c.message) {
            EXPECT_EQ(reply.body, errorBody("bad_request", c.message));
        }
        // Checked after each case, because all cases share one server and a leak would otherwise
        // be blamed on a later body.
        EXPECT_EQ(props(), before);
        EXPECT_FALSE(inferenceOn());
    }
    // The highest valid port, one below the refused 65536, is accepted.
    EXPECT_EQ(patch(R"({"SERV_PORT":65535})").status, 200);
    EXPECT_NE(props().find("SERV_PORT           = 65535\n"), std::string::npos);
}

// What the PATCH stores reads back identical, "#" included; what could not is refused whole.
TEST_F(MgmtRuntimeProperties, ValuesReadBackAsTheyWereWritten) {
    for (const char* value : {"to#ken", "#start", "end#", "a # b", "x=#=y", "", "\xEA\xB0\x80#1"}) {
        SCOPED_TRACE(value);
        // OSTREL_ID is set along with NOTE because cli/status shows its live value, so the file
        // and the running setting can both be compared.
        ASSERT_EQ(patch(Json{{"NOTE", value}, {"OSTREL_ID", value}}.dump()).status, 200);
        const Json properties = bodyOf(call(server_.port(), "GET", kProps))["properties"];
        EXPECT_EQ(properties["NOTE"], value);
        EXPECT_EQ(properties["OSTREL_ID"], value);
        EXPECT_EQ(bodyOf(call(server_.port(), "GET", "/mgmt-api/cli/status"))["process"]["ostrelId"], value)
            << "the live setting";
    }
    const std::string before = props();
    // None of these could read back unchanged: a line break ends the line, and blanks around a
    // value are not kept. They are refused, not silently trimmed.
    for (const char* value : {"a\nb", "a\r", " lead", "trail ", "\t"}) {
        SCOPED_TRACE(value);
        HttpReply reply = patch(Json{{"OSTREL_EXPORT", true}, {"OSTREL_TOKEN", value}}.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyOf(reply)["error"]["code"], "bad_request");
        EXPECT_EQ(props(), before);
        EXPECT_FALSE(inferenceOn());
    }
}

// Many keys in one PATCH: every key is written once, in one pass over the file.
TEST_F(MgmtRuntimeProperties, APatchOfManyKeysKeepsEveryKey) {
    const auto lines = [this] {
        const std::string text = props();
        return std::count(text.begin(), text.end(), '\n');
    };
    const auto linesBefore = lines();
    Json body = Json::object();
    for (int i = 0; i < 16000; ++i) body["K" + std::to_string(i)] = std::to_string(i);
    ASSERT_EQ(patch(body.dump()).status, 200);
    // The second PATCH repeats all 16000 keys and adds one, so it has to replace 16000 lines in
    // place and append a single new one.
    body["NEXT"] = "1";
    ASSERT_EQ(patch(body.dump()).status, 200);
    const Json properties = bodyOf(call(server_.port(), "GET", kProps))["properties"];
    for (const auto& [key, value] : body.items()) EXPECT_EQ(properties[key], value) << key;
    EXPECT_EQ(properties["APP_ID"], "rp-test");
    // 16000 keys from the first PATCH plus NEXT. Appending the repeated keys again would give
    // about twice as many lines.
    EXPECT_EQ(lines(), linesBefore + 16001) << "one line per key";
}

TEST_F(MgmtRuntimeProperties, AFileThatCannotBeReadIsNeverReplaced) {
    fs::remove(propsPath());
    // A directory fails to read as a file even for root, whom removed permission bits would not
    // stop.
    fs::create_directory(propsPath());  // exists, cannot be read as a file
    HttpReply reply = patch(R"({"OSTREL_EXPORT":true})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(bodyOf(reply)["error"]["code"], "internal_error");
    EXPECT_TRUE(fs::is_directory(propsPath()));
    // The live flag must not run ahead of the file: when the file cannot be updated, export stays
    // off.
    EXPECT_FALSE(inferenceOn());
}

}  // namespace
}  // namespace ostrel::test::mgmt
