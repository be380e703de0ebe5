// The tool's command line, configuration and service commands, run as a process against the
// scripted stand-in (and the real server where it answers).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "support/LoopbackListener.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

// The argument test compares this with the start of standard error, so whatever usage text follows
// it can change without touching the test.
const std::string kUsageHead = "Usage: ostrel <command> [--conf <path>]\n";
// The complete standard output of status when it gets no usable report. It is compared whole,
// blank lines included, and it is expected for a reply that is not JSON as well as for a port
// where nothing listens.
const std::string kNotRunning =
    "\n=== Ostrel Status ===\n\n[Process]\n  Status     : not running\n\n"
    "[Inference Service]\n  (unavailable — ostrelsrv is not running)\n\n";

// Builds one scripted reply with the report as its JSON body. Port 9080 is fixed and not taken
// from the installation, so 9080 in the output shows that the tool prints what the server reports,
// not what it dialled. gatewayConnected stays false even for "connected", because the expected
// texts follow gatewayStatus. rows and count are independent, so the caller keeps them in step.
json statusReply(const std::string& gateway, const json& rows, int count, const std::string& id = "box-1") {
    return {{"json",
             {{"process", {{"port", 9080}, {"ostrelId", id}, {"gatewayStatus", gateway}, {"gatewayConnected", false}}},
              {"inference", {{"activeNuvikCount", count}, {"nuvikes", rows}}}}}};
}

class CliTest : public ::testing::Test {
protected:
    void serve(const json& routes) {
        inst.script(routes);
        inst.installFake("");
        ASSERT_TRUE(inst.startServer());
    }
    Installation inst;
};

TEST_F(CliTest, ArgumentsAndCommandNames) {
    serve({{"GET /mgmt-api/cli/status", {statusReply("down", json::array(), 0)}}});
    writeFile(inst / "other" / "my.conf", "SERV_PORT=" + std::to_string(inst.port()) + "\n");
    writeFile(inst / "conf" / "serv.conf", "SERV_PORT=1\n");  // only the --conf file reaches the server
    // The rows pin down that command names are case-sensitive, that --conf may stand before or
    // after the command, that the last of two --conf options wins, and that a surplus argument
    // such as "extra" is ignored. A known command with too few arguments prints its own usage line
    // instead of the general one.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errStart;
    } cases[] = {
        {{}, 1, kUsageHead},
        {{"STATUS"}, 1, kUsageHead},
        {{"--conf"}, 1, kUsageHead},
        {{"--conf", "other/my.conf", "status"}, 0, ""},
        {{"status", "--conf", "other/my.conf", "extra"}, 0, ""},
        {{"--conf", "conf/serv.conf", "status", "--conf", "other/my.conf"}, 0, ""},
        {{"app_update_local", "only.zip"}, 1, "Usage: ostrel app_update_local <zip경로> <sha256>\n"},
    };
    for (const Case& c : cases) {
        ToolRun r = inst.run(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0] + "...";
        EXPECT_EQ(r.exitCode, c.exitCode) << label;
        // Just as many characters as errStart has are compared. For the rows that succeed this is
        // substr(0, 0), which equals "" whatever the tool wrote to standard error.
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << label;
        if (c.exitCode == 0) EXPECT_NE(r.out.find("  Status     : running\n"), std::string::npos) << label;
        else EXPECT_EQ(r.out, "") << label;
    }
    // A trailing --conf is a positional argument: the default file is read (port 1: nothing there).
    ToolRun trailing = inst.run({"status", "--conf"});
    EXPECT_EQ(trailing.exitCode, 1);
    EXPECT_EQ(trailing.out, kNotRunning);
}

TEST_F(CliTest, ConfigurationLines) {
    serve({{"GET /mgmt-api/cli/status", {statusReply("down", json::array(), 0)}}});
    std::string port = std::to_string(inst.port());
    // The first row has two SERV_PORT lines: 1, then the real port with blanks, a comment and CR
    // LF around it. Had the first one won, the run would end in "not running". In the row with
    // "00" and ".5 9" around the port, the leading zeros do not matter and reading stops at the
    // dot, which leaves the real port.
    struct Case {
        std::string conf;
        int exitCode;
        std::string out;  // start of standard output
        std::string err;
    } cases[] = {
        // blanks around "=", a comment, CR LF, "=x" and lines without "="; the last SERV_PORT wins
        {"SERV_PORT=1\n=5\ngarbage\n SERV_PORT = " + port + " # ours\r\n", 0, "\n=== Ostrel Status ===", ""},
        {"SERV_IP=localhost\nSERV_PORT=" + port + "\n", 0, "\n=== Ostrel Status ===", ""},
        {"SERV_IP=\nSERV_PORT=" + port + "\n", 1, kNotRunning, ""},
        {"SERV_PORT=abc\n", 1, "", "Error: SERV_PORT must be a number from 1 to 65535, not \"abc\"\n"},
        {"SERV_PORT=70000\n", 1, "", "Error: SERV_PORT must be a number from 1 to 65535, not \"70000\"\n"},
        {"SERV_PORT=0\n", 1, "", "Error: SERV_PORT must be a number from 1 to 65535, not \"0\"\n"},
        // read as the server reads it: a sign, then the digits up to the first other character
        {"SERV_PORT=+" + port + "\n", 0, "\n=== Ostrel Status ===", ""},
        {"SERV_PORT=" + port + "x\n", 0, "\n=== Ostrel Status ===", ""},
        {"SERV_PORT=00" + port + ".5 9\n", 0, "\n=== Ostrel Status ===", ""},
        {"SERV_PORT=-" + port + "\n", 1, "", "Error: SERV_PORT must be a number from 1 to 65535, not \"-" + port + "\"\n"},
        {"SERV_PORT=x" + port + "\n", 1, "", "Error: SERV_PORT must be a number from 1 to 65535, not \"x" + port + "\"\n"},
        {"SERV_PORT=99999999999999999999\n", 1, "",
         "Error: SERV_PORT must be a number from 1 to 65535, not \"99999999999999999999\"\n"},
        {"SERV_PORT=\n", 1, "", "Error: SERV_PORT must be a number from 1 to 65535, not \"\"\n"},
    };
    for (const Case& c : cases) {
        writeFile(inst / "conf" / "serv.conf", c.conf);
        ToolRun r = inst.run({"status"});
        // The exit code carries the verdict here: the heading expected of a successful run is also
        // how the not-running report begins, so the output prefix alone could not tell them apart.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.conf;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.conf;
        // Standard error is compared whole, unlike standard output, so a successful run must also
        // be silent there.
        EXPECT_EQ(r.err, c.err) << c.conf;
    }
    // A command that changes something has to reject the port as status does, and before sending
    // anything: the request log must show no call of the up route.
    writeFile(inst / "conf" / "serv.conf", "SERV_PORT=abc\n");
    ToolRun up = inst.run({"up"});
    EXPECT_EQ(up.exitCode, 1);
    EXPECT_EQ(up.err, "Error: SERV_PORT must be a number from 1 to 65535, not \"abc\"\n");
    EXPECT_EQ(inst.requests().find("/cli/up"), std::string::npos);
}

// With no server, status still prints its report on standard output and leaves standard error
// empty, while the other commands print an error and no output. All of them exit with 1, so a
// script can rely on the code alone.
TEST(CliNoServer, NothingListening) {
    Installation inst;  // nothing started on its port
    ToolRun status = inst.run({"status"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_EQ(status.out, kNotRunning);
    EXPECT_EQ(status.err, "");
    for (const char* command : {"up", "down", "shutdown", "reset", "app_update_available"}) {
        ToolRun r = inst.run({command});
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_EQ(r.err, "Error: Could not connect to ostrelsrv — is running?\n") << command;
        EXPECT_EQ(r.out, "") << command;
    }
}

// A server that accepts and never answers ends the command with a time-out, not a hang.
TEST(CliNoServer, SilentServerTimesOut) {
    Installation inst;
    // The listener takes the very port the installation is configured for and has to outlive the
    // run below. Connecting then succeeds, which leads to the time-out message and not to "Could
    // not connect".
    const test::LoopbackListener silent(inst.port());
    ToolRun r = inst.run({"up"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: ostrelsrv did not answer within 30 seconds\n");
}

TEST_F(CliTest, StatusReports) {
    // Names over 27 bytes are cut to 24 bytes plus "...", which again makes 27. This one ends
    // after "x" in the table, and the 27-byte name below is the longest that is printed whole.
    std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD.gguf";  // 45 bytes
    std::string name27 = "model-exactly-27-bytes.gguf";
    // A cut after 24 bytes would split the first 가, so the expected text backs up to byte 23: 23
    // letters, "..." and one more blank of padding than usual.
    std::string multi = "aaaaaaaaaaaaaaaaaaaaaaa\xea\xb0\x80\xea\xb0\x80.gguf";  // 가 at bytes 23..25
    ASSERT_EQ(name27.size(), 27u);
    // The second row has no token counts and the third has just a path, which makes the table fall
    // back to 0 and "-". The Windows path checks that a backslash also separates folders when the
    // file name is taken.
    json rows = json::array({
        {{"name", "first"}, {"modelPath", "models/q/" + name40}, {"nCtx", 4096}, {"status", "idle"},
         {"inTokens", 12}, {"outTokens", 34}},
        {{"name", "a-name-longer-than-sixteen"}, {"modelPath", "C:\\m\\" + name27}, {"nCtx", 512},
         {"status", "not loaded"}},
        {{"modelPath", multi}},
    });
    // Eight replies for the eight runs below, used up one per run. Adding, removing or moving a
    // run means changing this list in the same place.
    serve({{"GET /mgmt-api/cli/status",
            {statusReply("connected", json::array(), 0), statusReply("connected", rows, 2, ""),
             statusReply("down", rows, 2), statusReply("connecting", json::array(), 0),
             {{"json", {{"unrelated", 1}}}},
             {{"json", {{"process", json::object()}}}},
             {{"status", 404}, {"json", {{"error", {{"code", "not_found"}, {"message", "Unknown endpoint"}}}}}},
             {{"body", "<html>oops</html>"}}}}});
    const std::string head = "\n=== Ostrel Status ===\n\n[Process]\n  Status     : running\n  Port       : ";

    ToolRun r = inst.run({"status"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, head + "9080\n  Ostrel ID  : box-1\n\n[Inference Service: connected]\n  Active nuvikes: 0\n\n");

    r = inst.run({"status"});
    EXPECT_EQ(r.exitCode, 0);
    // Columns are padded to 16, 28, 7 and 10 characters but not cut, the model name excepted. The
    // 26-character name therefore runs straight into its model, and "not loaded", exactly 10 long,
    // into its token counts.
    EXPECT_EQ(r.out, head + "9080\n  Ostrel ID  : (not registered)\n\n[Inference Service: connected]\n"
                            "  Active nuvikes: 2\n\n"
                            "  NAME            MODEL                       CTX    STATUS    IN / OUT tokens\n"
                            "  " + std::string(75, '-') + "\n"
                            "  first           abcdefghijklmnopqrstuvwx... 4096   idle      12 / 34\n"
                            "  a-name-longer-than-sixteenmodel-exactly-27-bytes.gguf 512    not loaded0 / 0\n"
                            "  -               aaaaaaaaaaaaaaaaaaaaaaa...  0      -         0 / 0\n\n");

    // The reply still carries two rows, yet no table is expected while the gateway is down.
    r = inst.run({"status"});
    EXPECT_EQ(r.out, head + "9080\n  Ostrel ID  : box-1\n\n[Inference Service: down]\n  (Run 'ostrel up' to activate)\n\n");
    r = inst.run({"status"});
    EXPECT_EQ(r.out, head + "9080\n  Ostrel ID  : box-1\n\n[Inference Service: connecting]\n"
                            "  (Connecting to Quendra APIGateway...)\n\n");

    r = inst.run({"status"});  // JSON that is no status
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: ostrelsrv answered without a status.\nRaw response: {\"unrelated\":1}\n");

    r = inst.run({"status"});  // empty process object: every default
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, head + "0\n  Ostrel ID  : (not registered)\n\n[Inference Service: unregistered]\n"
                            "  (Run 'ostrel up' to register and activate)\n\n");

    r = inst.run({"status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR:\n\"code\"    : not_found\n\"message\" : Unknown endpoint\n");

    // A body that cannot be parsed counts as no server at all, whereas the valid JSON without a
    // status above gave an error and no report.
    r = inst.run({"status"});  // not JSON
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kNotRunning);
}

TEST_F(CliTest, ServiceCommandReplies) {
    // The registration text is chosen by the code "pending_approval", not by the 403: the second
    // scripted reply has the code but neither that status nor a URL, and must give the same text
    // with a placeholder line.
    json pending = {{"status", 403},
                    {"json",
                     {{"error",
                       {{"auth", {{"type", "web"}, {"url", "https://cloud.example/approve?c=1"}}},
                        {"code", "pending_approval"},
                        {"message", "waiting"}}}}}};
    serve({{"POST /mgmt-api/cli/up",
            {pending, {{"json", {{"error", {{"code", "pending_approval"}}}}}},
             {{"json", {{"success", {{"message", "Ostrel activated."}}}}}}}},
           {"POST /mgmt-api/cli/down", {{{"body", "<html><body>500</body></html>"}}}},
           {"POST /mgmt-api/cli/shutdown", {{{"json", {{"zeta", 1}, {"alpha", {{"k", "가"}}}}}}}},
           {"POST /mgmt-api/cli/reset",
            {{{"json", {{"success", json::object()}}}}, {{"json", {{"error", "text"}, {"x", 1}}}},
             {{"json", {{"error", json::object()}, {"success", {{"message", "no"}}}}}}}}});

    ToolRun r = inst.run({"up"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\n[Ostrel Registration Required]\nOpen the URL below in a browser to register this Ostrel:\n\n"
                     "https://cloud.example/approve?c=1\n\nAfter registering, run `ostrel up` again.\n\n");
    r = inst.run({"up"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("\n\n(No URL received - check the server response)\n\n"), std::string::npos);
    r = inst.run({"up"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "SUCCESS:\n\"message\": Ostrel activated.\n");

    r = inst.run({"down"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: could not parse ostrelsrv response.\nRaw response: <html><body>500</body></html>\n");

    // An empty "success" object is still a success, printed with an empty message. The hint about
    // activating again belongs to reset and follows whatever a reset without an error prints.
    r = inst.run({"reset"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "SUCCESS:\n\"message\": \n\nRun the following to activate again.\n\n  ostrel up\n");
    r = inst.run({"reset"});  // "error" as a text is no error reply: printed whole
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\n  \"error\": \"text\",\n  \"x\": 1\n}\n\nRun the following to activate again.\n\n  ostrel up\n");
    r = inst.run({"reset"});  // both forms: the error wins, no hint
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR:\n\"code\"    : \n\"message\" : \n");
    EXPECT_EQ(r.out, "");

    EXPECT_NE(inst.requests().find("POST /mgmt-api/cli/up {}\n"), std::string::npos);

    r = inst.run({"shutdown"});  // neither form: printed whole, sorted, UTF-8 as is (the stand-in ends after it)
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\n  \"alpha\": {\n    \"k\": \"가\"\n  },\n  \"zeta\": 1\n}\n");
}

// The real server: status shows its report when the route answers, its error reply otherwise.
TEST(CliRealServer, StatusAgainstTheServer) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    writeFile(server.dir() / "tool.conf", "SERV_IP=127.0.0.1\nSERV_PORT=" + std::to_string(server.port()) + "\n");
    TempDir outputs;
    ToolRun r = runTool(OSTREL_CLI_BINARY, {"status", "--conf", "tool.conf"}, server.dir(), outputs.path());
    // The same route is asked directly to learn which of the two outcomes applies, so the test
    // holds whether or not the server can give a status where it runs.
    HttpReply direct = httpRequest(server.port(), "GET", "/mgmt-api/cli/status");
    if (direct.status == 200) {
        EXPECT_EQ(r.exitCode, 0);
        // rfind with position 0 finds the text at the very start or not at all, so this is a
        // prefix test. What follows the port depends on the server's state and is left open.
        EXPECT_EQ(r.out.rfind("\n=== Ostrel Status ===\n\n[Process]\n  Status     : running\n  Port       : " +
                                  std::to_string(server.port()) + "\n",
                              0),
                  0u)
            << r.out;
    } else {
        // The expected message is read from the server's own reply, so its wording can change
        // without breaking the test.
        std::string message = json::parse(direct.body)["error"]["message"];
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("\"message\" : " + message + "\n"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace ostrel::test
