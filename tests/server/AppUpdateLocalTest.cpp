// Staging a local update archive and starting the update tool, against a real server:
// entry names that would leave the folder, the exact digest, the swap of the ready tree,
// and what the started tool inherits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "ChatTestSupport.h"
#include "MgmtTestSupport.h"
#include "support/ZipFixture.h"

namespace ostrel::test::mgmt {
namespace {

const char* kLocal = "/mgmt-api/app/updateLocal";
// The raw string needs the delimiter j because the text itself contains a closing bracket followed
// by a quote, which would end a plain R"( )" literal early.
const std::string kApplied = R"j({"success":{"message":"local update applied (work/_update_ready is ready)"}})j";

// Most tests here stage a small good archive first and then send a bad request, so that they can
// show the ready tree is unchanged. The archives lie in their own temporary folder, so whatever
// appears under dir() was put there by the server.
class AppUpdateLocal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.process().log(); }
    fs::path dir() const { return server_.dir(); }
    fs::path ready() const { return dir() / "work/_update_ready/ostrelsrv"; }

    // An archive in its own folder outside the server's.
    fs::path archive(const std::string& name, const std::vector<ZipEntry>& entries) {
        const fs::path path = zips_ / name;
        // A non-fatal check, because GoogleTest's fatal assertions work only in functions that
        // return void.
        EXPECT_TRUE(makeZip(path, entries));
        return path;
    }
    // Sends no component, so these requests rely on the server's default, which is the ostrelsrv
    // folder that ready() names.
    HttpReply apply(const fs::path& zip, const std::string& digest) {
        return call(server_.port(), "POST", kLocal, Json{{"zipPath", zip.string()}, {"sha256", digest}}.dump());
    }
    // Sends the archive's true digest, so a refusal must come from something other than a
    // mismatch.
    HttpReply apply(const fs::path& zip) { return apply(zip, sha256Of(zip)); }

    TempDir zips_;
    chat::ChatServer server_;
};

TEST_F(AppUpdateLocal, StagesTheTreeKeepsTheArchiveAndReplacesAnEarlierTreeWhole) {
    // The third field is a Unix mode in octal: 040755 is a directory with 0755, 0100750 a regular
    // file with 0750, and 0 carries no permissions at all. The folder c has no entry of its own,
    // so it must be created for c/d.txt.
    const fs::path first = archive("first.zip", {{"bin/", "", 040755},
                                                 {"bin/a.txt", "A1"},
                                                 {"c/d.txt", "D"},
                                                 {"ostrelsrv", "#!", 0},
                                                 {"tool.sh", "#!", 0100750},
                                                 {"only-first.txt", "x"}});
    HttpReply reply = apply(first);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, kApplied);
    EXPECT_EQ(readFile(ready() / "bin/a.txt"), "A1");
    EXPECT_EQ(readFile(ready() / "c/d.txt"), "D");
    // The entry had mode 0 and still comes out as 0755, while c/d.txt gets 0644: the program has
    // to be executable even when the archive does not say so. The mask leaves only the nine
    // permission bits to compare.
    EXPECT_EQ(fs::status(ready() / "ostrelsrv").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(ready() / "c/d.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    EXPECT_EQ(fs::status(ready() / "tool.sh").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
    EXPECT_FALSE(fs::exists(dir() / "work/_update_dn/ostrelsrv"));
    // The archive belongs to the caller, so it stays after a success, unlike a downloaded one.
    EXPECT_TRUE(fs::exists(first));

    // The entry's name holds one backslash, which counts as a folder separator: the file must land
    // in bin/a.txt and not under a name with a backslash in it.
    const fs::path second = archive("second.zip", {{"bin\\a.txt", "A2"}});
    ASSERT_EQ(apply(second).body, kApplied);
    EXPECT_EQ(readFile(ready() / "bin/a.txt"), "A2");
    // Files that only the first archive had are gone, so the new tree replaces the old one and is
    // not merged into it.
    EXPECT_FALSE(fs::exists(ready() / "only-first.txt"));
    EXPECT_FALSE(fs::exists(ready() / "c"));

    // An archive without entries is accepted and leaves an empty ready folder, so the tree from
    // the second archive goes as well.
    const fs::path empty = archive("empty.zip", {});
    ASSERT_EQ(apply(empty).body, kApplied);
    EXPECT_TRUE(fs::is_directory(ready()));
    EXPECT_TRUE(fs::is_empty(ready()));
}

TEST_F(AppUpdateLocal, NamesThatLeaveTheFolderRefuseTheWholeArchive) {
    ASSERT_EQ(apply(archive("good.zip", {{"keep.txt", "kept"}})).body, kApplied);
    // A climb with slashes, a climb with backslashes, two absolute paths, a drive prefix and a
    // symbolic link. In the second name one ".." cancels the "a" and the other leaves the folder.
    const char* refused[] = {"../evil.txt", "a\\..\\..\\evil.txt", "/abs-evil.txt", "\\abs-evil.txt", "C:evil.txt",
                             "link"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        const bool link = std::string(name) == "link";
        // A harmless entry comes first, so an extractor that stops at the bad one has already had
        // the chance to write something. Mode 0120777 marks a symbolic link, whose content is its
        // target.
        const fs::path zip = archive("bad.zip", {{"first.txt", "written?"},
                                                 {name, link ? "/etc/passwd" : "evil", link ? 0120777 : 0}});
        HttpReply reply = apply(zip);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody("apply_failed", std::string("failed to extract zip entry: ") + name));
        EXPECT_EQ(readFile(ready() / "keep.txt"), "kept");
        EXPECT_FALSE(fs::exists(ready() / "first.txt"));
        EXPECT_FALSE(fs::exists(dir() / "work/_update_dn/ostrelsrv"));
        // One, two and three levels above the unpack folder work/_update_dn/ostrelsrv, and the
        // root: the places where these names could have landed.
        for (const fs::path& outside : {dir() / "evil.txt", dir() / "work/evil.txt", dir() / "work/_update_dn/evil.txt",
                                        fs::path("/abs-evil.txt")}) {
            EXPECT_FALSE(fs::exists(outside)) << outside;
        }
    }
}

// Only a regular file is read for the digest: a device would stream for ever and a FIFO would
// hold the request, so anything else is refused before a byte is read.
TEST_F(AppUpdateLocal, OnlyARegularFileIsRead) {
    ASSERT_EQ(apply(archive("good.zip", {{"keep.txt", "kept"}})).body, kApplied);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a server that simply opened it would hang.
    ASSERT_EQ(::mkfifo((zips_ / "fifo.zip").c_str(), 0600), 0);
    fs::create_directory(zips_ / "folder.zip");
    // The link's own name looks like an ordinary archive, so the kind of file has to be judged by
    // what the link leads to.
    fs::create_symlink("/dev/zero", zips_ / "zero.zip");
    const fs::path paths[] = {zips_ / "folder.zip", zips_ / "fifo.zip", "/dev/zero", zips_ / "zero.zip",
                              "/dev/null"};
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        // A made-up digest of the right length. Calling sha256Of() here would make the test itself
        // read the endless device or wait on the FIFO.
        HttpReply reply = apply(path, std::string(64, 'a'));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody("apply_failed", "failed to open file (SHA256): " + path.string()));
        EXPECT_EQ(readFile(ready() / "keep.txt"), "kept");
        EXPECT_FALSE(fs::exists(dir() / "work/_update_dn/ostrelsrv"));
    }
    // The refused FIFO is still in place and has not been replaced or removed.
    EXPECT_EQ(fs::status(zips_ / "fifo.zip").type(), fs::file_type::fifo);
    EXPECT_EQ(call(server_.port(), "GET", "/mgmt-api/runtime_properties").status, 200) << "the server still answers";
}

TEST_F(AppUpdateLocal, RefusalsBeforeAnythingIsStaged) {
    ASSERT_EQ(apply(archive("good.zip", {{"keep.txt", "kept"}})).body, kApplied);
    // A good archive with a good digest, so that most of the cases below are wrong in one respect
    // only.
    const fs::path zip = archive("next.zip", {{"new.txt", "n"}});
    const std::string digest = sha256Of(zip);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const fs::path notZip = zips_ / "not.zip";
    // Sent with its own correct digest, so it passes the digest check and fails only when it is
    // opened as a zip.
    writeFile(notZip, "plain text");

    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // The absent gone.zip is reported as not found, so existence is settled before the digest. The
    // upper-case digest is refused although it names the same value, as for downloads.
    const Case cases[] = {
        {"{", 400, errorBody("bad_request", "invalid JSON")},
        {Json{{"zipPath", zip.string()}}.dump(), 400, errorBody("bad_request", "missing zipPath/sha256")},
        {Json{{"zipPath", zip.string()}, {"sha256", upper}}.dump(), 400,
         errorBody("apply_failed", "SHA256 mismatch (expected=" + upper + " actual=" + digest + ")")},
        {Json{{"zipPath", (zips_ / "gone.zip").string()}, {"sha256", digest}}.dump(), 400,
         errorBody("apply_failed", "zip file not found: " + (zips_ / "gone.zip").string())},
        {Json{{"zipPath", notZip.string()}, {"sha256", sha256Of(notZip)}}.dump(), 400,
         errorBody("apply_failed", "failed to open zip: " + notZip.string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply reply = call(server_.port(), "POST", kLocal, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(readFile(ready() / "keep.txt"), "kept");
        EXPECT_FALSE(fs::exists(ready() / "new.txt"));
    }
    // An empty component is refused, although leaving the field out is accepted, as apply() does.
    for (const char* component : {"..", "a/b", "c:d", ""}) {
        SCOPED_TRACE(component);
        HttpReply reply = call(server_.port(), "POST", kLocal,
                               Json{{"component", component}, {"zipPath", zip.string()}, {"sha256", digest}}.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyOf(reply)["error"]["code"], "bad_request");
    }
    EXPECT_TRUE(fs::exists(zip));
}

// A server run from its own program folder, beside a stand-in update tool.
class TriggerUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // The server runs from a copy so that each test decides what lies beside it: a working
        // tool, one that cannot be executed, or none.
        fs::copy_file(serverBinary(), program_.path() / "ostrelsrv");
        fs::permissions(program_.path() / "ostrelsrv", fs::perms::owner_all, fs::perm_options::add);
    }
    // The script writes its argument count and first argument, its working folder, and the target
    // of each open descriptor. It writes to a .tmp name and then renames it, so a test that sees
    // the report sees all of it.
    void writeStub() {
        const fs::path stub = program_.path() / "ostrel";
        writeFile(stub, "#!/bin/sh\n"
                        "{ echo \"$#:$1\"; pwd; for f in /proc/$$/fd/*; do readlink \"$f\"; done; } > \"" +
                            report().string() + ".tmp\"\n"
                            "mv \"" + report().string() + ".tmp\" \"" + report().string() + "\"\n");
        ::chmod(stub.c_str(), 0755);
    }
    fs::path report() const { return reportDir_.path() / "report.txt"; }
    ServerProcess::Options options() const {
        ServerProcess::Options o;
        o.args = {"--verbose"};
        o.binary = program_.path() / "ostrelsrv";
        return o;
    }

    TempDir program_;
    TempDir reportDir_;
};

TEST_F(TriggerUpdate, StartsTheToolDetachedFromTheProgramsFolder) {
    writeStub();
    ServerProcess server(options());
    ASSERT_TRUE(server.start()) << server.log();
    // The body is not JSON and the request still succeeds, so the route does not depend on it.
    HttpReply reply = call(server.port(), "POST", "/mgmt-api/app/triggerUpdate", "ignored");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"success":{"message":"update triggered."}})");

    // The tool runs on its own, so the reply may come before the report exists; hence the polling,
    // with a limit of 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(report()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(report()));
    const std::string text = readFile(report());
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "1:app_update");
    std::getline(lines, line);
    // Both sides must be real paths, since the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(fs::path(line), fs::canonical(program_.path()));
    // The remaining lines are the tool's open descriptors. An inherited listening socket would
    // keep the port in use after the server had gone, and an inherited instance lock could outlive
    // it in the same way. The lock is searched for anywhere in the line because a folder may
    // precede its name.
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("socket:", 0), std::string::npos) << text;
        EXPECT_EQ(line.find("Ostrel_SingleInstance"), std::string::npos) << text;
    }
    EXPECT_TRUE(server.running());
}

TEST_F(TriggerUpdate, AMissingToolIsA500NamingThePath) {
    // No writeStub() call here, so the folder holds the server alone.
    ServerProcess server(options());
    ASSERT_TRUE(server.start()) << server.log();
    HttpReply reply = call(server.port(), "POST", "/mgmt-api/app/triggerUpdate");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, errorBody("internal_error", "failed to trigger ostrel app_update"));
    // The client gets only the general message; the full path goes to the log.
    EXPECT_TRUE(server.waitForLog("ostrel.exe 를 찾을 수 없음: " + (fs::canonical(program_.path()) / "ostrel").string()));
}

TEST_F(TriggerUpdate, AToolThatCannotStartIsA500WithTheErrorNumber) {
    // The stub is written whole and then loses its execute bits, so the tool is found but starting
    // it fails with EACCES, even for root.
    writeStub();
    ::chmod((program_.path() / "ostrel").c_str(), 0644);
    ServerProcess server(options());
    ASSERT_TRUE(server.start()) << server.log();
    HttpReply reply = call(server.port(), "POST", "/mgmt-api/app/triggerUpdate");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, errorBody("internal_error", "failed to trigger ostrel app_update"));
    EXPECT_TRUE(server.waitForLog("[mgmt] triggerLocalUpdate: ostrel.exe 실행 실패 (GetLastError=" +
                                  std::to_string(EACCES) + ")"))
        << server.log();
    // No report means that the script never ran.
    EXPECT_FALSE(fs::exists(report()));
}

}  // namespace
}  // namespace ostrel::test::mgmt
