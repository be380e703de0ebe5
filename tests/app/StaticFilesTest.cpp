// Pages of the web app through the real server: routing rows, containment, content types,
// and page templates on a connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "support/FilePermissionsBind.h"

namespace ostrel {
namespace {

using LiveServer = apptest::SiteServer;
using nettest::TestClient;
using nettest::wireReply;

// Each test gets its own web root, with known files inside and beside it, and a server started on
// it. Tests may add files while the server runs, but those that change settings stop it first and
// start another.
class StaticFiles : public nettest::WebAppTest {
protected:
    void SetUp() override {
        WebAppTest::SetUp();
        writeWeb("index.html", "home");
        writeWeb("test/index.html", "test-index");
        writeWeb("admin/index.html", "admin-index");
        writeWeb("app/index.html", "app-index");
        // Holds two variables, so the expected "status 1.0.11 1" shows both were filled in.
        writeWeb("runtime_status.html", "status <%= APP_VERSION %> <%= DEBUG_CHAT %>");
        writeWeb("product_info.html", "product");
        writeWeb("assets/app.js", "let a = 1;");
        writeWeb("assets/style.css", "p{}");
        writeWeb("assets/LOGO.PNG", "png?");
        // Sets x and prints it, so the body is "htm" only when .htm files are expanded as
        // templates. The text file below carries a tag and a CRLF that must both come through
        // untouched.
        writeWeb("assets/page.htm", "<%x=\"htm\"%><%= x %>");
        writeWeb("assets/note.txt", "<%= APP_VERSION %>\r\nraw");
        // The length is given because the data starts with a zero byte, at which a plain literal
        // would end and leave an empty file.
        writeWeb("assets/data.bin", std::string("\0\1\2", 3));
        writeWeb("x.js", "top-level");
        // This file and webapp2 lie beside the web root: from /assets, one ".." reaches the root
        // and a second one leaves it.
        test::writeFile(dir_.path() / "secret.txt", "secret");
        // The name begins with "webapp", so for a root of that name a containment check on bare
        // text prefixes would take this folder for part of it.
        std::filesystem::create_directories(dir_.path() / "webapp2");
        test::writeFile(dir_.path() / "webapp2" / "x.txt", "sibling");
        live_ = std::make_unique<LiveServer>();
    }
    void TearDown() override {
        live_.reset();
        WebAppTest::TearDown();
    }
    // Opens a new connection for every call, so nothing kept per connection carries over between
    // fetches. The target is sent exactly as given, with dot segments and query intact.
    test::HttpReply fetch(const std::string& target, const std::string& method = "GET") {
        TestClient client(live_->port());
        client.send(method + " " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        return client.readReply();
    }
    std::unique_ptr<LiveServer> live_;
};

// A null body marks a target that must get 404; the others must match status line and body
// exactly.
TEST_F(StaticFiles, RowsServeTheirPages) {
    struct Case {
        const char* target;
        const char* body;
    };
    const Case cases[] = {
        {"/", "home"},
        {"/test", "test-index"},
        {"/test/", "test-index"},
        {"/test/index.html", "test-index"},
        {"/admin", "admin-index"},
        {"/admin/", "admin-index"},
        {"/app", "app-index"},
        {"/app/", "app-index"},
        {"/product_info.html", "product"},
        {"/runtime_status.html", "status 1.0.11 1"},
        {"/assets/app.js", "let a = 1;"},
        {"/index.html?x=1", nullptr},  // not a row: only "/" serves the home page
    };
    for (const Case& c : cases) {
        test::HttpReply r = fetch(c.target);
        if (!c.body) {
            EXPECT_EQ(r.status, 404) << c.target;
            continue;
        }
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

// The first three targets only begin like a routed path, and /index.html exists on disk without a
// row of its own. The JSON body tells an unrouted path from a routed one whose file is missing,
// which gets plain text.
TEST_F(StaticFiles, OtherPathsAndMethodsAreNotRouted) {
    for (const char* target : {"/testing", "/adminx", "/assetsx", "/index.html"}) {
        test::HttpReply r = fetch(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "{\"error\":{\"code\":\"not_found\",\"httpStatus\":404,\"message\":\"Unknown endpoint: " +
                              std::string(target) + "\"}}");
    }
    // The rows take GET only: POST and HEAD on paths that GET serves are unknown endpoints.
    EXPECT_EQ(fetch("/", "POST").header("content-type"), "application/json");
    EXPECT_EQ(fetch("/", "POST").status, 404);
    EXPECT_EQ(fetch("/assets/app.js", "HEAD").status, 404);
}

// LOGO.PNG gets the fallback type because the upper-case extension is not folded to lower case.
// For "/" the type comes from the page served, as the target has no extension.
TEST_F(StaticFiles, ContentTypesFollowTheExtensionAsWritten) {
    struct Case {
        const char* target;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"/assets/app.js", "application/javascript", "let a = 1;"},
        {"/assets/style.css", "text/css", "p{}"},
        {"/assets/LOGO.PNG", "application/octet-stream", "png?"},
        {"/assets/page.htm", "text/html; charset=utf-8", "htm"},
        {"/assets/note.txt", "text/plain; charset=utf-8", "<%= APP_VERSION %>\r\nraw"},
        {"/assets/data.bin", "application/octet-stream", std::string("\0\1\2", 3)},
        {"/", "text/html; charset=utf-8", "home"},
    };
    for (const Case& c : cases) {
        TestClient client(live_->port());
        client.send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        // The whole reply is compared, so a changed header fails here too, not just a wrong type.
        EXPECT_EQ(client.readReplyBytes(), wireReply("HTTP/1.1 200 OK", c.type, c.body)) << c.target;
    }
}

// A file that exists outside the root gives 403, but a missing one gives 404 even when its path
// leads outside. The messages repeat the target as it was sent, not the resolved path.
TEST_F(StaticFiles, PathsOutsideTheWebRootAreRefused) {
    struct Case {
        std::string target;
        std::string statusLine;
        std::string body;
    };
    const Case cases[] = {
        {"/assets/../../secret.txt", "HTTP/1.1 403 Forbidden", "Access denied: /assets/../../secret.txt"},
        {"/assets/../../webapp2/x.txt", "HTTP/1.1 403 Forbidden", "Access denied: /assets/../../webapp2/x.txt"},
        {"/assets/missing.js", "HTTP/1.1 404 Not Found", "File not found: /assets/missing.js"},
        {"/assets/../../nothing.txt", "HTTP/1.1 404 Not Found", "File not found: /assets/../../nothing.txt"},
        // A folder is not a page.
        {"/assets", "HTTP/1.1 404 Not Found", "File not found: /assets"},
        {"/assets/", "HTTP/1.1 404 Not Found", "File not found: /assets/"},
        {"/assets/..", "HTTP/1.1 404 Not Found", "File not found: /assets/.."},
    };
    for (const Case& c : cases) {
        TestClient client(live_->port());
        // No "Connection: close" here, unlike in fetch, because the same connection is used again
        // below.
        client.send("GET " + c.target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.readReplyBytes(), wireReply(c.statusLine, "text/plain", c.body)) << c.target;
        // The connection stays open after these answers.
        client.send("GET /assets/app.js HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.readReply().status, 200) << c.target;
    }
}

// The request path stays inside /assets, so only following the link to its real target can reveal
// that it leads out.
TEST_F(StaticFiles, LinksLeadingOutOfTheWebRootAreRefused) {
    std::filesystem::create_symlink(dir_.path() / "secret.txt", webRoot() / "assets" / "link.txt");
    test::HttpReply r = fetch("/assets/link.txt");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.body, "Access denied: /assets/link.txt");
}

// Opening a pipe for reading normally blocks until a writer appears, and none does here. A server
// that simply opened these paths would hang instead of answering.
TEST_F(StaticFiles, FilesThatAreNotRegularAreNotFound) {
    ASSERT_EQ(::mkfifo((webRoot() / "assets" / "pipe.js").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((webRoot() / "test" / "pipe.html").c_str(), 0644), 0);
    writeWeb("test/with-pipe.html", "[<%@ include file='pipe.html' %>]");
    EXPECT_EQ(fetch("/assets/pipe.js").body, "File not found: /assets/pipe.js");
    EXPECT_EQ(fetch("/test/pipe.html").body, "File not found: /test/pipe.html");
    // The outer brackets belong to the page and the inner "[! ... ]" is the include's error text.
    // The page itself is still served, with the failed include marked in place.
    EXPECT_EQ(fetch("/test/with-pipe.html").body, "[[! include file not found: test/pipe.html ]]");
}

TEST_F(StaticFiles, UnreadableFilesAreNotFound) {
    // A server started now reads files as a thread that permissions bind, root's too.
    test::FilePermissionsBind bound;
    ASSERT_TRUE(bound.active());
    // The server from SetUp was started before the permissions took hold, so it is replaced by one
    // started under them.
    live_.reset();
    live_ = std::make_unique<LiveServer>();
    writeWeb("assets/locked.js", "x");
    writeWeb("locked.html", "x");
    // Taken away after writing, since the file must exist with content and yet not be readable.
    std::filesystem::permissions(webRoot() / "assets" / "locked.js", std::filesystem::perms::none);
    std::filesystem::permissions(webRoot() / "locked.html", std::filesystem::perms::none);
    EXPECT_EQ(fetch("/assets/locked.js").body, "File not found: /assets/locked.js");
    writeWeb("test/locked.html", "x");
    std::filesystem::permissions(webRoot() / "test" / "locked.html", std::filesystem::perms::none);
    EXPECT_EQ(fetch("/test/locked.html").statusLine, "HTTP/1.1 404 Not Found");
}

// The prefix is stripped before the file is looked up, so /app/x.js is x.js at the top of the web
// root. A path without it is not found even though its file exists. The "/" row turns into
// /index.html first and then lacks the prefix too.
TEST_F(StaticFiles, PublicPathPrefixesEveryPage) {
    live_.reset();
    // Changed while no server runs; the one made next starts with the new value.
    updateSettings([](ServerSettings& s) { s.WEBAPP_PUBLIC_PATH = "/app"; });
    live_ = std::make_unique<LiveServer>();
    EXPECT_EQ(fetch("/app/x.js").body, "top-level");
    test::HttpReply outside = fetch("/assets/app.js");
    EXPECT_EQ(outside.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(outside.body, "File not found: /assets/app.js");
    EXPECT_EQ(fetch("/").body, "File not found: /index.html");
}

// Both requests share one connection, so the second page sees what the first one set. The last
// fetch comes on a new connection, where the unset variable prints as nothing.
TEST_F(StaticFiles, TemplateVariablesLiveAsLongAsTheConnection) {
    writeWeb("test/set.html", "<% who = \"first page\" %>set");
    writeWeb("test/show.html", "[<%= who %>]");
    TestClient client(live_->port());
    client.send("GET /test/set.html HTTP/1.1\r\n\r\nGET /test/show.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReply().body, "set");
    EXPECT_EQ(client.readReply().body, "[first page]");
    EXPECT_EQ(fetch("/test/show.html").body, "[]");
}

// The page in test/ includes partials/head.html, which sets title and includes nav.html. That name
// resolves to test/nav.html, giving "<nav>Status</nav>", then DEBUG_CHAT picks "debug", and the
// missing include leaves its marker with the path test/missing.html.
TEST_F(StaticFiles, PagesExpandIncludesConditionalsAndSubstitutions) {
    writeWeb("partials/head.html", "<% title = 'Status' %><%@ include file=\"nav.html\" %>");
    writeWeb("test/nav.html", "<nav><%= title %></nav>");
    writeWeb("test/page.html",
             "<%@ include file=\"../partials/head.html\" %>"
             "<% if DEBUG_CHAT %>debug<% else %>plain<% endif %> "
             "<%@ include file=\"missing.html\" %>");
    // Includes resolve against the page's folder, also those inside included files.
    writeWeb("partials/nav.html", "wrong folder");
    test::HttpReply r = fetch("/test/page.html");
    EXPECT_EQ(r.body, "<nav>Status</nav>debug [! include file not found: test/missing.html ]");
}

TEST(ShippedWebApp, EveryPageRendersWholly) {
    // There is no fixture here to put the settings back, so they are saved by hand and restored at
    // the end. The checks in between are EXPECT, because a failed ASSERT would return before the
    // restore.
    ServerSettings saved = settingsSnapshot();
    updateSettings([](ServerSettings& s) {
        s.WEBAPP_FILE_PATH = (test::sourceDir() / "webapp").string();
        s.WEBAPP_PUBLIC_PATH = "";
    });
    {
        // The enclosing block ends this server before the settings are restored below it.
        LiveServer live;
        for (const char* page : {"/", "/runtime_status.html", "/product_info.html", "/test/", "/admin/"}) {
            TestClient client(live.port());
            client.send(std::string("GET ") + page + " HTTP/1.1\r\n\r\n");
            test::HttpReply r = client.readReply();
            EXPECT_EQ(r.status, 200) << page;
            EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << page;
            // The pages must show this version, so the text here has to change together with the
            // version they print.
            EXPECT_NE(r.body.find("v1.0.11"), std::string::npos) << page;
            // A leftover "<%" means a tag was not expanded, "[!" is how a failed include shows,
            // and the closing html tag proves the page was not cut short.
            EXPECT_EQ(r.body.find("<%"), std::string::npos) << page;
            EXPECT_EQ(r.body.find("[!"), std::string::npos) << page;
            EXPECT_NE(r.body.find("</html>"), std::string::npos) << page;
        }
        for (const char* asset : {"/assets/app.css", "/assets/app.js"}) {
            TestClient client(live.port());
            client.send(std::string("GET ") + asset + " HTTP/1.1\r\n\r\n");
            EXPECT_EQ(client.readReply().status, 200) << asset;
        }
    }
    updateSettings([&saved](ServerSettings& s) { s = saved; });
}

}  // namespace
}  // namespace ostrel
