// Replies a hostile or broken server could send: control characters in every field the tool
// prints, replies nested too deep or never ending. The tool prints them escaped and fails
// cleanly, never raw and never by a signal.
#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "cli/TerminalText.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

// Screen clear, window title, clipboard write (OSC 52), a C1 CSI in UTF-8, DEL and CR.
const std::string kHostile = "a\x1b[2J\x1b]0;t\x07\x1b]52;c;aGk=\x07\xc2\x9b" "6n\x7f\rz\t.";
const std::string kShown = "a\\x1b[2J\\x1b]0;t\\x07\\x1b]52;c;aGk=\\x07\\u009b6n\\x7f\\x0dz\t.";
// A body that is not JSON, with bytes that are not UTF-8 (0x9b alone is a C1 CSI to some terminals).
const std::string kHostileBody = "<b>\x1b[2J\x9b\xff</b>";
const std::string kShownBody = "<b>\\x1b[2J\\x9b\\xff</b>";

// The port comes from the scripted reply and not from the installation, which listens on a free
// port of its own.
const std::string kHead = "\n=== Ostrel Status ===\n\n[Process]\n  Status     : running\n  Port       : 9080\n";
// What `status` prints, with exit code 1, when the reply is too deep or too long. It treats an
// unusable reply like an absent server and shows no parse error.
const std::string kNotRunning =
    "\n=== Ostrel Status ===\n\n[Process]\n  Status     : not running\n\n"
    "[Inference Service]\n  (unavailable — ostrelsrv is not running)\n\n";
// The reader's own message, passed on by app_update_available. `up` reports the same failure in
// its own words and adds the raw body.
const std::string kTooDeep = "Error: [json.exception.parse_error.112] parse error: JSON nested more than 128 levels\n";
// Comes without a raw response, unlike a body that `up` or `down` could not parse.
const std::string kTooLong = "Error: ostrelsrv's reply is larger than 16 MiB\n";

json reply(const json& body) { return {{"json", body}}; }
// The text is given as a string and not as a JSON value, so a case can send a document nested
// deeper than the tool accepts.
json body(const std::string& text) { return {{"body", text}}; }

// `routes` maps "METHOD TARGET" to a list of replies. `out` and `err` are compared in full, so a
// message on the wrong stream fails as well.
struct Case {
    const char* label;
    std::vector<std::string> args;
    json routes;
    int exitCode;
    std::string out;
    std::string err;
};

// Runs `args` against a stand-in that answers `routes`, in a folder with a staged update.
ToolRun runAgainst(const json& routes, const std::vector<std::string>& args) {
    // A new folder and server for each case, so that no file or reply is left over from the one
    // before.
    Installation inst;
    inst.script(routes);
    inst.installFake("");
    // The scripted server only answers and stages nothing itself. With this folder in place,
    // app_update_local gets past its staging step and on to the shutdown request that its case is
    // about.
    fs::create_directories(inst / "work" / "_update_ready" / "ostrelsrv");
    // The empty result has exit code -1, which no case expects, so a server that does not start
    // shows up as a failed case.
    if (!inst.startServer()) return {};
    return inst.run(args);
}

// The checks do not stop at a failure, and the label tells which case broke.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        ToolRun r = runAgainst(c.routes, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_EQ(r.err, c.err) << c.label;
    }
}

// Well-formed printable UTF-8 passes, a C1 control is shown by code point, and bytes that form no
// valid character are escaped one at a time. In "\xe2\x80z" the third byte is missing, so two
// escapes are followed by a plain z. A lax decoder would read the overlong pair c0 9b as 0x1b,
// which is ESC, so overlong forms must count as stray bytes.
TEST(TerminalText, ControlCharactersAreEscaped) {
    const struct {
        std::string in, shown;
    } cases[] = {
        {"plain, 가 and \xf0\x9f\x98\x80, newline\n and\ttab", "plain, 가 and \xf0\x9f\x98\x80, newline\n and\ttab"},
        {"C:\\m\\x1b \\u009b", "C:\\m\\x1b \\u009b"},  // backslashes stay as they are
        {"\x1b[31m\x07", "\\x1b[31m\\x07"},
        {std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
        {"\r\x08\x0b\x0c\x7f", "\\x0d\\x08\\x0b\\x0c\\x7f"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},  // C1 as code points; U+00A0 is printable
        {"\x9b" "31m\x80", "\\x9b31m\\x80"},                      // stray bytes
        {"\xc2", "\\xc2"},                                       // cut sequences
        {"\xe2\x80z", "\\xe2\\x80z"},
        {"\xc0\x9b\xe0\x80\x9b", "\\xc0\\x9b\\xe0\\x80\\x9b"},   // overlong forms of ESC
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                     // a surrogate
        {"\xf4\x90\x80\x80\xff", "\\xf4\\x90\\x80\\x80\\xff"},   // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::printable(c.in), c.shown) << c.shown;
        // This holds because the escapes are plain ASCII and a backslash is not escaped itself.
        // The price is that a text which already contained "\x1b" as four characters looks the
        // same as an escaped ESC.
        EXPECT_EQ(cli::printable(c.shown), c.shown) << c.shown;  // an escaped text stays as it is
    }
}

// Each field of each reply form that the tool prints, holding control characters.
TEST(CliHostile, ControlCharactersInEveryPrintedField) {
    // The table shows the model without its folder, and pads the escaped text: "\x1b[2J.gguf"
    // takes 12 characters, so 16 spaces fill the column of 28. Counting the raw 9 characters would
    // shift the rest of the line. A name or status wider than its column is not cut, so the next
    // value follows it directly. The context size and token counts are absent here and print as 0.
    json row = {{"name", kHostile}, {"modelPath", "m/\x1b[2J.gguf"}, {"status", kHostile}};
    // Used by both app_update_available and app_update_dn, which ask the same address for the
    // version.
    json available = reply({{"updateAvailable", true}, {"latestVersion", kHostile}, {"releaseNotes", kHostile}});
    std::vector<Case> cases = {
        {"status: id and link state",
         {"status"},
         {{"GET /mgmt-api/cli/status",
           {reply({{"process", {{"port", 9080}, {"ostrelId", kHostile}, {"gatewayStatus", kHostile}}}})}}},
         0,
         kHead + "  Ostrel ID  : " + kShown + "\n\n[Inference Service: " + kShown + "]\n  Active nuvikes: 0\n\n",
         ""},
        {"status: instance table",
         {"status"},
         {{"GET /mgmt-api/cli/status",
           {reply({{"process", {{"port", 9080}, {"ostrelId", "box"}, {"gatewayStatus", "connected"}}},
                   {"inference", {{"activeNuvikCount", 1}, {"nuvikes", {row}}}}})}}},
         0,
         kHead + "  Ostrel ID  : box\n\n[Inference Service: connected]\n  Active nuvikes: 1\n\n"
                 "  NAME            MODEL                       CTX    STATUS    IN / OUT tokens\n  " +
             std::string(75, '-') + "\n  " + kShown + "\\x1b[2J.gguf" + std::string(16, ' ') + "0      " + kShown +
             "0 / 0\n\n",
         ""},
        {"status: a reply without a status",
         {"status"},
         {{"GET /mgmt-api/cli/status", {reply({{"x", kHostile}})}}},
         1,
         "",
         "Error: ostrelsrv answered without a status.\nRaw response: "
         "{\"x\":\"a\\u001b[2J\\u001b]0;t\\u0007\\u001b]52;c;aGk=\\u0007\\u009b6n\\x7f\\rz\\t.\"}\n"},
        {"up: approval address",
         {"up"},
         {{"POST /mgmt-api/cli/up",
           {{{"status", 403},
             {"json", {{"error", {{"code", "pending_approval"}, {"auth", {{"url", kHostile}}}}}}}}}}},
         1,
         "",
         "\n[Ostrel Registration Required]\nOpen the URL below in a browser to register this Ostrel:\n\n" + kShown +
             "\n\nAfter registering, run `ostrel up` again.\n\n"},
        {"up: error code and message",
         {"up"},
         {{"POST /mgmt-api/cli/up", {reply({{"error", {{"code", kHostile}, {"message", kHostile}}}})}}},
         1,
         "",
         "ERROR:\n\"code\"    : " + kShown + "\n\"message\" : " + kShown + "\n"},
        {"up: success message",
         {"up"},
         {{"POST /mgmt-api/cli/up", {reply({{"success", {{"message", kHostile}}}})}}},
         0,
         "SUCCESS:\n\"message\": " + kShown + "\n",
         ""},
        {"down: a reply printed whole",
         {"down"},
         {{"POST /mgmt-api/cli/down", {reply({{"k", "\x7f\xc2\x9b\x1b"}})}}},
         0,
         "{\n  \"k\": \"\\x7f\\u009b\\u001b\"\n}\n",
         ""},
        {"down: a body that is not JSON",
         {"down"},
         {{"POST /mgmt-api/cli/down", {bytesReply(kHostileBody)}}},
         1,
         "",
         "Error: could not parse ostrelsrv response.\nRaw response: " + kShownBody + "\n"},
        {"app_update_available: version and release notes",
         {"app_update_available"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {available}}},
         0,
         "Update available: " + kShown + "\n" + kShown + "\n",
         ""},
        {"app_update_available: latest version",
         {"app_update_available"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv",
           {reply({{"updateAvailable", false}, {"latestVersion", kHostile}})}}},
         0,
         "No update available. (latest: " + kShown + ")\n",
         ""},
        {"app_update_available: the reader's message quotes the body",
         {"app_update_available"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {bytesReply("\x9b\x1b[2J")}}},
         1,
         "",
         "Error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
         "value - invalid literal; last read: '\\x9b'\n"},
        {"app_update_dn: version and download failure",
         {"app_update_dn"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {available}},
          {"POST /mgmt-api/app/updateDownload", {reply({{"success", {{"message", "started"}}}})}},
          {"GET /mgmt-api/app/updateDownload?component=ostrelsrv",
           {reply({{"status", "failed"}, {"errorMessage", kHostile}})}}},
         1,
         "Downloading ostrelsrv " + kShown + " ...\n",
         "\nUpdate download failed: " + kShown + "\n"},
        {"app_update_dn: a status word without a message",
         {"app_update_dn"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv",
           {reply({{"updateAvailable", true}, {"latestVersion", "1.1.0"}})}},
          {"POST /mgmt-api/app/updateDownload", {reply({{"success", {{"message", "started"}}}})}},
          {"GET /mgmt-api/app/updateDownload?component=ostrelsrv", {reply({{"status", kHostile}})}}},
         1,
         "Downloading ostrelsrv 1.1.0 ...\n",
         "\nUpdate download failed: " + kShown + "\n"},
        {"app_update_local: the installer's shutdown request",
         {"app_update_local", "x.zip", "00"},
         {{"GET /mgmt-api/cli/status", {reply({{"process", {{"gatewayStatus", "down"}}}})}},
          {"POST /mgmt-api/app/updateLocal", {reply({{"success", {{"message", "staged"}}}})}},
          {"POST /mgmt-api/cli/shutdown", {bytesReply(kHostileBody)}}},
         1,
         "Applying local zip: x.zip\nwork/_update_ready 준비 완료.\nStopping ostrelsrv...\n",
         "Error: could not parse ostrelsrv response.\nRaw response: " + kShownBody + "\n"},
    };
    runCases(cases);
}

// `depth` times `open`, then `inside`, then `depth` times `close`.
std::string nested(size_t depth, const std::string& open, const std::string& inside, char close) {
    std::string text;
    // `open` may be several characters long, so it is added in a loop, while `close` is a single
    // character that the string constructor can repeat.
    for (size_t i = 0; i < depth; ++i) text += open;
    return text + inside + std::string(depth, close);
}
// nestedArrays(3) gives "[[[]]]", so the innermost array is empty and counts as a level.
std::string nestedArrays(size_t depth) { return nested(depth, "[", "", ']'); }
// nestedObjects(2) gives {"a":{"a":1}}. The number inside makes the innermost object complete and
// adds no level.
std::string nestedObjects(size_t depth) { return nested(depth, "{\"a\":", "1", '}'); }

// Nesting is bounded at 128 levels and a reply at 16 MiB, whichever route reads it.
TEST(CliHostile, DeepAndEndlessReplies) {
    // Each copy of this text opens an array and an object, so the body gets deeper as it gets
    // longer. `up` and the update commands must still report the size and not the depth, which
    // means the size limit has to act while the reply is being read, before it is parsed.
    const json endless = {{"endless", "[{\"a\":"}};
    // 50000 levels of arrays take 100000 bytes, far below 16 MiB, so the depth limit alone
    // decides. A parser that recursed once per level could run out of stack on such a text.
    const std::string deep = nestedArrays(50000);
    // 128 and 129 levels sit on either side of the limit. At 128 the arrays parse but hold no
    // updateAvailable field, so the tool reports no update and an empty version. The 128 objects
    // given to `up` hold neither success nor error, so they are printed whole with an indent of
    // two. In the last case the endless reply comes only at the progress request, after the
    // download line has been printed, so both streams have text.
    std::vector<Case> cases = {
        {"status, 50000 deep", {"status"}, {{"GET /mgmt-api/cli/status", {body(deep)}}}, 1, kNotRunning, ""},
        {"up, 50000 deep",
         {"up"},
         {{"POST /mgmt-api/cli/up", {body(deep)}}},
         1,
         "",
         "Error: could not parse ostrelsrv response.\nRaw response: " + deep + "\n"},
        {"app_update_available, objects 50000 deep",
         {"app_update_available"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {body(nestedObjects(50000))}}},
         1,
         "",
         kTooDeep},
        {"app_update_available, 129 deep",
         {"app_update_available"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {body(nestedArrays(129))}}},
         1,
         "",
         kTooDeep},
        {"app_update_available, 128 deep",
         {"app_update_available"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {body(nestedArrays(128))}}},
         0,
         "No update available. (latest: )\n",
         ""},
        {"up, objects 128 deep",
         {"up"},
         {{"POST /mgmt-api/cli/up", {body(nestedObjects(128))}}},
         0,
         json::parse(nestedObjects(128)).dump(2) + "\n",
         ""},
        {"status, endless", {"status"}, {{"GET /mgmt-api/cli/status", {endless}}}, 1, kNotRunning, ""},
        {"up, endless", {"up"}, {{"POST /mgmt-api/cli/up", {endless}}}, 1, "", kTooLong},
        {"app_update_available, endless",
         {"app_update_available"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {endless}}},
         1,
         "",
         kTooLong},
        {"app_update_dn, endless progress",
         {"app_update_dn"},
         {{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv",
           {reply({{"updateAvailable", true}, {"latestVersion", "1.1.0"}})}},
          {"POST /mgmt-api/app/updateDownload", {reply({{"success", {{"message", "started"}}}})}},
          {"GET /mgmt-api/app/updateDownload?component=ostrelsrv", {endless}}},
         1,
         "Downloading ostrelsrv 1.1.0 ...\n",
         kTooLong},
    };
    runCases(cases);
}

}  // namespace
}  // namespace ostrel::test
