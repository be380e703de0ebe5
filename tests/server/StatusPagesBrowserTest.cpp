// The status and product pages in a real browser: headless Chromium loads them from the real
// server, runs their scripts, and the rendered DOM must show the server's own values.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "server/V1TestSupport.h"

namespace ostrel::test {
namespace {

// The first of the usual Chromium program names found on PATH; empty when none is.
std::string findChromium() {
    // An unset PATH gives the same empty result as a PATH without a browser, and the tests turn
    // that into a skip.
    const char* path = std::getenv("PATH");
    if (!path) return "";
    // The name is the outer loop, so the whole PATH is searched for "chromium" before
    // "chromium-browser" is tried. A chromium in the last directory wins over a google-chrome in
    // the first.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        std::string dirs = path;
        size_t start = 0;
        // The `<=` lets the last entry through: "/a:/b" has 5 characters, its entries start at 0
        // and 3, and start = 6 ends the loop. An empty entry, as after a trailing colon, leaves
        // the bare name, which is looked up in the current directory.
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            start = end + 1;
        }
    }
    return "";
}

// The DOM of `url` after its scripts ran (Chromium's --dump-dom after a virtual-time budget).
std::string renderedDom(const std::string& chromium, const std::string& url, const fs::path& profile) {
    // The program path comes first because execv takes it from argv[0] and does not search PATH.
    // The strings are built before the fork, and the child merely points into them.
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--user-data-dir=" + profile.string(),
                                     "--virtual-time-budget=8000",
                                     "--dump-dom",
                                     url};
    // Chromium will not start as root with its sandbox on. Position 1 puts the switch right after
    // the program path, which must stay first.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    int out[2];
    // Close-on-exec removes both original pipe ends from the browser. The copy that dup2 puts on
    // its stdout does not inherit the flag and survives. The parent also has to close its own
    // write end, or its read would never see the end of the output.
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    // The browser's messages go to a file in the profile folder, so they cannot mix with the DOM
    // text on stdout.
    const fs::path errLog = profile / "stderr.log";
    pid_t pid = ::fork();
    // The child leads a new process group whose id is its own pid, which is what the later kill of
    // -pid relies on. If exec fails, _exit ends it without running the test program's exit
    // handlers, and the parent reads an empty DOM.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], STDOUT_FILENO);
        int err = ::open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        std::vector<char*> argv;
        // execv wants writable char pointers and a null at the end. They stay valid because args
        // is not changed after this point.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string dom;
    // This limit is real time and independent of the virtual-time budget above, which counts the
    // page's own clock. It keeps a hanging browser from blocking the test run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waiting at most half a second per turn lets the loop look at the deadline even when the
        // browser writes nothing. A timeout and an interrupted poll both just go round again.
        if (::poll(&p, 1, 500) <= 0) continue;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // Zero means that the last holder of the pipe's write end has closed it, so the DOM is
        // complete. A read error ends the loop the same way.
        if (n <= 0) break;
        dom.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    ::kill(-pid, SIGKILL);  // the browser and its helpers, in their own process group
    // The child is reaped here so that no zombie stays behind. Its exit status is not looked at.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // After a timeout or a failed start this is partial or empty text, so callers check for the
    // page's data-loaded marker before they trust any value.
    return dom;
}

// The text of the first element matched by `pattern`'s first group; empty when none.
std::string match(const std::string& dom, const std::string& pattern) {
    // The match refers into dom, and the return makes a string of its own from the group. In this
    // regex syntax "." does not match a line break, so patterns with (.*?) find an element only
    // when its markup stands on one line.
    std::smatch m;
    if (!std::regex_search(dom, m, std::regex(pattern))) return "";
    return m[1];
}

// Turns H:MM:SS into seconds: "1:02:03" gives 3600 + 120 + 3 = 3723. Hours may have more than two
// digits. Text of another form, including the empty string of a failed match, gives -1, which
// fails a comparison with a real uptime.
int64_t secondsOf(const std::string& hms) {
    std::smatch m;
    if (!std::regex_match(hms, m, std::regex(R"((\d+):(\d\d):(\d\d))"))) return -1;
    return std::stoll(m[1]) * 3600 + std::stoll(m[2]) * 60 + std::stoll(m[3]);
}

// Googletest builds a new fixture for each test, so each one has its own server, instances and
// browser profile.
class StatusPagesInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        chromium_ = findChromium();
        // The skip returns from SetUp at once: the server is not started and the test body does
        // not run.
        if (chromium_.empty()) GTEST_SKIP() << "no chromium on PATH; the page test needs Debian's chromium package";
        server_.start();
    }

    // The page must begin with a slash, since it is appended directly to the port. The server has
    // to be started already for the port to be of use.
    std::string render(const std::string& page) {
        return renderedDom(chromium_, "http://127.0.0.1:" + std::to_string(server_.port()) + page, profile_.path());
    }

    std::string chromium_;
    TempDir profile_;
    V1Server server_;
};

// One instance runs a prompt and the other is merely created, so the page has to show a loaded and
// an unloaded row side by side. The JSON is fetched before the page and serves as the expected
// value for it.
TEST_F(StatusPagesInBrowser, RuntimeStatusShowsTheServersValues) {
    server_.create("browser-demo", "scripted");
    server_.create("idle-one", "random");
    ASSERT_EQ(server_.rawStream("browser-demo", kChatPrompt).status, 200);
    HttpReply reply = server_.get("/mgmt-api/systemStatus");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const Json status = Json::parse(reply.body);
    // The indexes 0 and 1 used below rely on the list keeping the order of creation.
    ASSERT_EQ(status["nuvikList"].size(), 2u) << status.dump();
    const Json& loaded = status["nuvikList"][0];
    ASSERT_EQ(loaded["nuvikId"], "browser-demo");
    ASSERT_EQ(loaded["isLoaded"], true) << loaded.dump();

    const std::string dom = render("/runtime_status.html");
    // Checked before the single values, so that a page whose scripts did not finish fails here
    // once, with its whole DOM in the message.
    ASSERT_NE(dom.find("data-loaded=\"status\""), std::string::npos) << "scripts did not finish:\n" << dom;

    // A fixed text, unlike the endpoint and gateway checks that compare with the JSON, so it has
    // to change together with the server's version.
    EXPECT_EQ(match(dom, R"(id="server-version">([^<]*)<)"), "1.0.11");
    EXPECT_EQ(match(dom, R"(id="server-endpoint">([^<]*)<)"), status["server"]["endpoint"]);
    EXPECT_EQ(match(dom, R"(id="server-status">([^<]*)<)"), "Running");
    // The page is rendered after the JSON was read, so its uptime can be equal or later but not
    // earlier. With 3 seconds in the JSON, 3 to 123 pass, which leaves room for a slow browser
    // start.
    const int64_t shown = secondsOf(match(dom, R"(id="server-uptime">([^<]*)<)"));
    const int64_t before = status["server"]["uptimeSec"];
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, before + 120) << "the uptime shown is the server's";
    // The raw string needs its own delimiter because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(match(dom, R"re(id="server-gateway" data-status="([^"]*)")re"), status["server"]["gatewayStatus"]);

    // The lazy group stops at the first closing tr, so the checks on row cannot be met by text
    // from another instance's row.
    const std::string row = match(dom, R"(<tr data-nuvik-id="browser-demo">(.*?)</tr>)");
    ASSERT_FALSE(row.empty()) << dom;
    EXPECT_NE(row.find("browser-demo instance"), std::string::npos) << row;
    EXPECT_NE(row.find("scripted model"), std::string::npos) << row;
    EXPECT_NE(row.find("data-status=\"idle\">Idle<"), std::string::npos) << row;
    // Nothing generates between the JSON request and the rendering, so the exact figures can be
    // expected in the form "used / size".
    const std::string context = std::to_string(loaded["contextUsed"].get<int64_t>()) + " / " +
                                std::to_string(loaded["contextSize"].get<int64_t>());
    EXPECT_NE(row.find(context), std::string::npos) << row;
    const std::string other = match(dom, R"(<tr data-nuvik-id="idle-one">(.*?)</tr>)");
    // Created but never run: in memory without an engine.
    ASSERT_EQ(status["nuvikList"][1]["isLoaded"], false);
    EXPECT_NE(other.find("data-status=\"" + status["nuvikList"][1]["status"].get<std::string>() + "\""),
              std::string::npos)
        << other;
    // Without an engine there is no context to measure, and the cell holds a dash instead of "0 /
    // 0".
    EXPECT_NE(other.find("<td class=\"context\">—</td>"), std::string::npos) << other;
    EXPECT_NE(dom.find("id=\"usage-no-gpu\""), std::string::npos) << "no NVIDIA GPU here";
    // Window buttons belong to the desktop program's windows, not to a browser tab.
    EXPECT_EQ(dom.find("data-window"), std::string::npos);
}

TEST_F(StatusPagesInBrowser, RuntimeStatusCountsGpuLayersFromThePlacement) {
    server_.create("on-cpu", "scripted");
    ASSERT_EQ(server_.rawStream("on-cpu", kChatPrompt).status, 200);
    const Json status = Json::parse(server_.get("/mgmt-api/systemStatus").body);
    const Json& entry = status["nuvikList"][0];
    ASSERT_EQ(entry["isLoaded"], true) << entry.dump();
    // A precondition of the "0 of N" text below: on a machine where layers are placed on a GPU,
    // the test stops here.
    ASSERT_EQ(entry["gpuLayersActual"], 0) << "this machine has no GPU";

    const std::string dom = render("/runtime_status.html");
    ASSERT_NE(dom.find("data-loaded=\"status\""), std::string::npos) << "scripts did not finish:\n" << dom;
    const std::string row = match(dom, R"(<tr data-nuvik-id="on-cpu">(.*?)</tr>)");
    // The search runs on the row and not on the whole DOM, so the cell is sure to be this
    // instance's.
    EXPECT_EQ(match(row, R"(<td class="layers">([^<]*)</td>)"),
              "0 of " + std::to_string(entry["totalLayers"].get<int64_t>()))
        << row;
    // The check above ties the page to the JSON; this one ties the JSON to the scripted model's
    // fixed count, so the page must have read "0 of 2".
    EXPECT_EQ(entry["totalLayers"], 2);
    EXPECT_NE(dom.find("id=\"usage-no-gpu\""), std::string::npos);
}

// While an answer streams, the page shows the context filling: past what the loaded idle
// instance held, and at least what the server reported when the first piece arrived.
TEST(RuntimeStatusInBrowser, ContextFigureFollowsARunningGeneration) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH; the page test needs Debian's chromium package";
    // This test needs its own model library, so it starts a server itself instead of using the
    // fixture, and repeats the fixture's skip.
    V1Server server(std::vector<LibraryModel>{{"loop", "qwen3-scripted-loop.gguf"}});
    server.start();
    // The scripted answer repeats itself until its length limit: it streams for a long while.
    server.create("looper", "loop", {{"n_predict", 8000}, {"n_ctx", 8192}});
    // Loading comes before the idle reading. The figure to beat is then that of a loaded instance
    // at rest, not of one without an engine.
    ASSERT_EQ(server.post("/mgmt-api/nuvik/looper/start", "").status, 200);
    // Index 0 is enough because this server has a single instance. The status check is an EXPECT
    // since an ASSERT cannot return from a lambda that yields a value.
    auto looperEntry = [&server] {
        HttpReply reply = server.get("/mgmt-api/systemStatus");
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return Json::parse(reply.body)["nuvikList"][0];
    };
    const int64_t idle = looperEntry()["contextUsed"];

    const Json turn = {{"conversationId", "c1"},
                       {"messages", Json::array({Json{{"role", "user"}, {"content", "Go round"}}})},
                       {"options", {{"stream", true}}}};
    StreamClient stream(server.port(), "POST", "/v1/nuvik/looper/messages", turn.dump());
    // Returns at the first piece and leaves the connection open, so the generation goes on while
    // the browser starts and loads the page.
    ASSERT_TRUE(stream.readUntil("event: message.delta")) << stream.received();
    const Json entry = looperEntry();
    ASSERT_EQ(entry["status"], "running") << entry.dump();
    const int64_t atFirstPiece = entry["contextUsed"];

    TempDir profile;
    const std::string dom =
        renderedDom(chromium, "http://127.0.0.1:" + std::to_string(server.port()) + "/runtime_status.html", profile.path());
    ASSERT_NE(dom.find("data-loaded=\"status\""), std::string::npos) << "scripts did not finish:\n" << dom;
    const std::string row = match(dom, R"(<tr data-nuvik-id="looper">(.*?)</tr>)");
    ASSERT_NE(row.find("data-status=\"running\">Running<"), std::string::npos) << "read while it generates: " << row;
    // 8192 is the n_ctx given at creation. The group takes digits alone, so a dash in the cell
    // gives an empty string and fails the next check.
    const std::string shown = match(row, R"(<td class="context">(\d+) / 8192<)");
    ASSERT_FALSE(shown.empty()) << row;
    // Strictly more than idle shows that the figure moved at all. Against the first piece equality
    // is enough, because the page is merely known to be read later.
    EXPECT_GT(std::stoll(shown), idle) << "the context figure stood still: " << row;
    EXPECT_GE(std::stoll(shown), atFirstPiece) << row;

    // Ends the answer rather than waiting for up to 8000 tokens; the stream is then read to its
    // end before the server goes away.
    EXPECT_EQ(server.post("/v1/nuvik/looper/stop", "{}").status, 200);
    stream.readToEnd();
}

TEST_F(StatusPagesInBrowser, ProductInfoShowsConclusionsAndDiagnostics) {
    HttpReply reply = server_.get("/mgmt-api/productInfo");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const Json report = Json::parse(reply.body);

    const std::string dom = render("/product_info.html");
    ASSERT_NE(dom.find("data-loaded=\"product\""), std::string::npos) << "scripts did not finish:\n" << dom;

    for (const Json& c : report["conclusion"]) {
        const std::string id = c["id"];
        // The id is put into the pattern unescaped, so it must not contain characters with a
        // meaning in a regex.
        const std::string item = match(dom, "<li [^>]*data-id=\"" + id + "\"[^>]*>([^<]*)</li>");
        ASSERT_FALSE(item.empty()) << id << "\n" << dom;
        EXPECT_NE(item.find(c["status"] == "ok" ? ": available" : ": unavailable ("), std::string::npos) << item;
        // Found as one literal piece of text, so the page must write the three attributes next to
        // each other and in this order.
        EXPECT_NE(dom.find("data-id=\"" + id + "\" data-status=\"" + c["status"].get<std::string>() +
                           "\" data-reason=\"" + c["reason"].get<std::string>() + "\""),
                  std::string::npos)
            << id;
    }
    EXPECT_EQ(match(dom, R"(data-id="cpu_offload"[^>]*>([^<]*)<)"), "Inference on the processor: available");
    // An empty diagnostics list passes. Otherwise the message must occur in the rendered HTML
    // exactly as the JSON spells it.
    for (const Json& d : report["diagnostics"]) {
        const std::string item = match(dom, "<li [^>]*data-code=\"" + d["code"].get<std::string>() + "\"[^>]*>(.*?)</li>");
        EXPECT_NE(item.find(d["message"].get<std::string>()), std::string::npos) << d["code"] << "\n" << item;
        EXPECT_NE(item.find("class=\"advice\""), std::string::npos) << "each diagnostic has its advice: " << item;
    }
    const std::string llama = match(dom, R"(<tr data-id="llama_cpp">(.*?)</tr>)");
    // Index 2 assumes that llama_cpp is the third component of the report; a changed order there
    // needs a change here.
    EXPECT_NE(llama.find(report["components"][2]["version"].get<std::string>()), std::string::npos) << llama;
    EXPECT_NE(llama.find("CPU: "), std::string::npos) << llama;
    // dump() gives the number as JSON writes it, so the page has to show it without rounding or
    // extra digits.
    EXPECT_NE(dom.find("Main memory</dt><dd>" + std::string(report["capacity"]["ramGB"].dump())), std::string::npos)
        << "capacity shown";
}

}  // namespace
}  // namespace ostrel::test
