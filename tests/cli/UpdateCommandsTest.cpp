// Update commands, the installer and the rollback in a temporary installation folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

json reply(const json& body) { return {{"json", body}}; }
json progress(const std::string& status, double percent) {
    return reply({{"status", status}, {"progressPercent", percent}});
}
const json kNoUpdate = reply({{"updateAvailable", false}, {"latestVersion", "1.0.11"}});
// With this status the installer finds nothing that was up, so tests using it expect no
// reactivation after the restart.
const json kDown = reply({{"process", {{"gatewayStatus", "down"}}}});
// The reply only claims that a tree was staged. The tests put the files below
// work/_update_ready/ostrelsrv themselves, and the archive names they pass need not exist.
const json kStaged = reply({{"success", {{"message", "staged"}}}});

// Fits only bodies that fail at their first character, or empty ones. A body that breaks later has
// another column in its message and needs the full text.
const std::string kNotJson = "Error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                             "while parsing value - ";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The stand-in binary with `marker` appended (binaries are not printed when they differ).
bool isFake(const fs::path& file, const std::string& marker) {
    return readFile(file) == readFile(fakeServerBinary()) + marker;
}

TEST(CliUpdate, DownloadProgressAndEnds) {
    Installation inst;
    // Replies are listed per route and handed out in order, one for each request. The update check
    // is asked three times here against two replies, so the last run relies on the final one being
    // served again.
    inst.script({{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv",
                  {reply({{"updateAvailable", true}, {"latestVersion", "1.1.0"}, {"releaseNotes", "Faster."}}),
                   reply({{"updateAvailable", true}, {"latestVersion", "1.1.0"}})}},
                 {"POST /mgmt-api/app/updateDownload", {reply({{"success", {{"message", "started"}}}})}},
                 {"GET /mgmt-api/app/updateDownload?component=ostrelsrv",
                  {progress("downloading", 42.27), progress("verifying", 100), progress("ready", 100),
                   reply({{"status", "none"}})}}});
    inst.installFake("");
    ASSERT_TRUE(inst.startServer());

    ToolRun r = inst.run({"app_update_available"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Update available: 1.1.0\nFaster.\n");

    r = inst.run({"app_update_dn"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // 42.27 is rounded to 42.3. Each progress text starts with a carriage return and overwrites
    // the one before it; the three trailing blanks matter because "[verifying] 100.0%" has 18
    // characters and "[downloading] 42.3%" has 19, so the old last character would otherwise stay
    // visible. The status "ready" ends the loop without a progress text of its own.
    EXPECT_EQ(r.out, "Downloading ostrelsrv 1.1.0 ...\n\r[downloading] 42.3%   \r[verifying] 100.0%   "
                     "\nDownload ready: work/_update_ready/ostrelsrv\n");
    // The target version is not typed by the user: it is the latestVersion of the update check
    // that app_update_dn makes first.
    EXPECT_TRUE(has(inst.requests(),
                    "POST /mgmt-api/app/updateDownload {\"component\":\"ostrelsrv\",\"targetVersion\":\"1.1.0\"}\n"));

    r = inst.run({"app_update_dn"});  // the server knows of no download
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "\nUpdate download failed: none\n");
}

TEST(CliUpdate, ErrorAndOddReplies) {
    Installation inst;
    // The three replies serve the three runs that ask for updates, in this order: a reported
    // error, no newer version, and a body that is not JSON. Moving a run changes which reply it
    // gets.
    inst.script({{"GET /mgmt-api/app/updateAvailable?component=ostrelsrv",
                  {reply({{"error", {{"code", "cloud_error"}, {"message", "no cloud"}}}}), kNoUpdate,
                   {{"body", "Bad Gateway"}}}},
                 {"POST /mgmt-api/app/updateLocal",
                  {reply({{"error", {{"code", "sha256_mismatch"}, {"message", "digest differs"}}}})}}});
    inst.installFake("");
    ASSERT_TRUE(inst.startServer());

    ToolRun r = inst.run({"app_update_available"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR:\n\"code\"    : cloud_error\n\"message\" : no cloud\n");

    // No newer version and nothing staged: no POST, and the installer has nothing to apply.
    r = inst.run({"app_update"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "No update available. (latest: 1.0.11)\nNothing to apply.\n");
    // The request log keeps growing, so this check must come before the app_update_local run
    // below, which does send a POST.
    EXPECT_FALSE(has(inst.requests(), "POST"));

    r = inst.run({"app_update_available"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kNotJson + "invalid literal; last read: 'B'\n");

    // A relative archive path reaches the server made absolute; a refusal installs nothing.
    fs::create_directories(inst / "work" / "_update_ready" / "ostrelsrv");
    // The command runs in work, so "../upd.zip" means a file directly in the installation folder.
    // The third argument checks that surplus words do no harm, and the --conf path is relative to
    // the same working folder.
    r = inst.run({"app_update_local", "../upd.zip", "abc123", "ignored", "--conf", "../conf/serv.conf"}, inst / "work");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Applying local zip: ../upd.zip\n");
    EXPECT_EQ(r.err, "ERROR:\n\"code\"    : sha256_mismatch\n\"message\" : digest differs\n");
    // Only the folder is made canonical, since fs::canonical throws for a path that does not exist
    // and upd.zip is never created.
    std::string zip = (fs::canonical(inst.dir()) / "upd.zip").string();
    EXPECT_TRUE(has(inst.requests(), "POST /mgmt-api/app/updateLocal {\"component\":\"ostrelsrv\",\"sha256\":\"abc123\","
                                     "\"zipPath\":\"" + zip + "\"}\n"))
        << inst.requests();
    // Stopping the server is the first visible step of an install, so a missing shutdown request
    // shows that the refusal ended the command before it.
    EXPECT_FALSE(has(inst.requests(), "/cli/shutdown"));
}

// A reply of the update routes that is not JSON is reported with the JSON reader's message.
TEST(CliUpdate, RepliesThatAreNotJson) {
    const std::string available = "GET /mgmt-api/app/updateAvailable?component=ostrelsrv";
    const json newer = reply({{"updateAvailable", true}, {"latestVersion", "1.1.0"}});
    const json started = reply({{"success", {{"message", "started"}}}});
    // The bodies fail at different places: at the first character, at once because the body is
    // empty, and in the middle. The truncated body has 23 characters, so the reader meets the end
    // of input at column 24. For app_update_dn both the update check and the later progress
    // request are covered.
    const struct {
        const char* command;
        json routes;
        std::string out;
        std::string err;
    } cases[] = {
        {"app_update_available", {{available, {{{"body", "Bad Gateway"}}}}}, "",
         kNotJson + "invalid literal; last read: 'B'\n"},
        {"app_update_available", {{available, {{{"body", ""}}}}}, "",
         kNotJson + "unexpected end of input; expected '[', '{', or a literal\n"},
        {"app_update_dn", {{available, {{{"body", "{\"updateAvailable\": tru"}}}}}, "",
         "Error: [json.exception.parse_error.101] parse error at line 1, column 24: syntax error while parsing "
         "value - invalid literal; last read: '\"updateAvailable\": tru'\n"},
        {"app_update_dn",
         {{available, {newer}},
          {"POST /mgmt-api/app/updateDownload", {started}},
          {"GET /mgmt-api/app/updateDownload?component=ostrelsrv", {{{"body", "<html>502</html>"}}}}},
         "Downloading ostrelsrv 1.1.0 ...\n", kNotJson + "invalid literal; last read: '<'\n"},
        {"app_update", {{available, {{{"body", "Bad Gateway"}}}}}, "", kNotJson + "invalid literal; last read: 'B'\n"},
    };
    for (const auto& c : cases) {
        Installation inst;
        inst.script(c.routes);
        inst.installFake("");
        // With the staged folder present, "Nothing to apply" cannot be the reason why no shutdown
        // is asked for; the unreadable reply has to stop app_update by itself.
        fs::create_directories(inst / "work" / "_update_ready" / "ostrelsrv");
        ASSERT_TRUE(inst.startServer());
        ToolRun r = inst.run({c.command});
        EXPECT_EQ(r.exitCode, 1) << c.command << " " << c.err;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_FALSE(has(inst.requests(), "/cli/shutdown")) << c.command;  // nothing installed
    }
}

// The installation's files, without the hand-over folders and the stand-in's request log.
std::map<std::string, std::string> installedFiles(const Installation& inst) {
    // The left-out paths change during any install or rollback, even a failed one, so comparing
    // them would hide whether the installation proper was touched.
    return treeSnapshot(inst.dir(), {"work/_rollback", "work/_update_ready", "fake-mgmt.log"});
}

// Each entry of `before` stands in `after` as it was.
void expectKept(const std::map<std::string, std::string>& after, const std::map<std::string, std::string>& before) {
    // The comparison goes one way: files found only in `after`, such as the .old copies, are
    // accepted. The bytes are compared inside EXPECT_TRUE so that a mismatch prints the path and
    // not a whole binary.
    for (const auto& [path, bytes] : before) {
        auto it = after.find(path);
        EXPECT_TRUE(it != after.end() && it->second == bytes) << path;
    }
}

// An installation with an old server, registries, runtime properties and a staged tree.
class CliInstall : public ::testing::Test {
protected:
    // Each file stands for a rule that the backup checks rely on: registries and properties are to
    // be saved, while the state below nuvik/n1, the weights and the deeper x.JSON are to be left
    // out. Tests add their own files before they start the server.
    void SetUp() override {
        inst.installFake("\nVERSION-OLD");
        // The blanks around the equals sign and the trailing remark are deliberate: the version
        // recorded in the backup must still come out as plain "1.2.0".
        writeFile(inst / "work" / ".runtime.properties", "OSTREL_EXPORT=false\nAPP_VERSION = 1.2.0 # installed\n");
        // Read and write for the owner alone; InstallThenRollBack checks that the backup copy has
        // the same permissions.
        fs::permissions(inst / "work" / ".runtime.properties", fs::perms::owner_read | fs::perms::owner_write);
        writeFile(inst / "nuvik" / "nuvik.json", "{\"nuviks\":[]}");
        writeFile(inst / "nuvik" / "n1" / "state.bin", "kv");
        writeFile(inst / "models" / "a" / "properties.json", "{}");
        writeFile(inst / "models" / "a" / "weights.gguf", "GGUF");
        writeFile(inst / "models" / "a" / "sub" / "x.JSON", "{}");
        writeFile(inst / "webapp" / "app.js", "old");
        ready = inst / "work" / "_update_ready" / "ostrelsrv";
        writeFile(ready / "webapp" / "index.html", "<html>new</html>");
        // An empty staged folder is neither counted as a replaced file nor created in the
        // installation.
        fs::create_directories(ready / "empty");
    }
    // The owner gets the execute right here, because the installed copy is started in place of the
    // old server.
    void stageServer(const std::string& bytes) {
        writeFile(ready / "ostrelsrv", bytes);
        fs::permissions(ready / "ostrelsrv", fs::perms::owner_all);
    }
    std::string fake(const std::string& marker) { return readFile(fakeServerBinary()) + marker; }

    Installation inst;
    fs::path ready;
};

TEST_F(CliInstall, InstallThenRollBack) {
    // The status "disconnected" still counts as up, unlike "down", so the installer is expected to
    // send POST /mgmt-api/cli/up after the restart.
    inst.script({{"GET /mgmt-api/cli/status", {reply({{"process", {{"gatewayStatus", "disconnected"}}}})}},
                 {"GET /mgmt-api/app/updateAvailable?component=ostrelsrv", {kNoUpdate}}});
    stageServer(fake("\nVERSION-NEW"));
    // A leftover .old file must not block the install: it is overwritten by the server that is
    // being replaced now.
    writeFile(inst / "ostrelsrv.old", "an earlier install");
    ASSERT_TRUE(inst.startServer());

    ToolRun r = inst.run({"app_update"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The two files are ostrelsrv and webapp/index.html. The count covers files that are new to
    // the installation too. The backup line stands after the stop and before the apply, which is
    // the order the failure tests below depend on.
    EXPECT_EQ(r.out, "No update available. (latest: 1.0.11)\nStopping ostrelsrv...\n"
                     "Backing up current files to work/_rollback...\nApplying update...\n  2 file(s) replaced.\n"
                     "Restarting ostrelsrv...\nReactivating (was up before the update)...\n"
                     "\nUpdate applied. Run 'ostrel app_update_rollback' if something is wrong.\n");
    EXPECT_TRUE(inst.serverEnded(std::chrono::seconds(10)));  // the old process is gone ...
    EXPECT_TRUE(portAccepts(inst.port()));                     // ... and a new one answers
    EXPECT_TRUE(has(inst.requests(), "POST /mgmt-api/cli/up {}\n"));
    EXPECT_FALSE(has(inst.requests(), "PATCH")) << "a registered box registers again";

    EXPECT_TRUE(isFake(inst / "ostrelsrv", "\nVERSION-NEW"));
    EXPECT_TRUE(isFake(inst / "ostrelsrv.old", "\nVERSION-OLD"));
    EXPECT_EQ(readFile(inst / "webapp" / "index.html"), "<html>new</html>");
    // index.html had no predecessor, so there was nothing to rename to .old.
    EXPECT_FALSE(fs::exists(inst / "webapp" / "index.html.old"));
    EXPECT_FALSE(fs::exists(inst / "empty"));
    // Only the inner ostrelsrv folder is gone; its parent work/_update_ready stays behind and is
    // what the first cleanup below counts.
    EXPECT_FALSE(fs::exists(ready));

    fs::path backup = inst / "work" / "_rollback";
    EXPECT_TRUE(isFake(backup / "ostrelsrv", "\nVERSION-OLD"));
    EXPECT_TRUE(readFile(backup / "ostrel") == readFile(inst / "ostrel"));
    EXPECT_TRUE(fs::exists(backup / "conf" / "serv.conf"));
    // The version is taken from APP_VERSION in the runtime properties at the time of the install.
    // The rollback prints it in its last line.
    EXPECT_EQ(readFile(backup / "APP_VERSION.txt"), "1.2.0");
    EXPECT_EQ(fs::status(backup / "work" / ".runtime.properties").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(backup / "nuvik" / "nuvik.json"));
    EXPECT_FALSE(fs::exists(backup / "nuvik" / "n1" / "state.bin"));
    EXPECT_TRUE(fs::exists(backup / "models" / "a" / "properties.json"));
    EXPECT_FALSE(fs::exists(backup / "models" / "a" / "weights.gguf"));
    EXPECT_FALSE(fs::exists(backup / "models" / "a" / "sub" / "x.JSON"));
    EXPECT_FALSE(fs::exists(inst / "work" / "_rollback.new"));

    r = inst.run({"app_update_rollback"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Stopping ostrelsrv...\nRestoring from work/_rollback...\n  6 file(s) restored.\n"
                     "Restarting ostrelsrv...\n\nRollback complete. (restored to version 1.2.0)\n");
    EXPECT_TRUE(isFake(inst / "ostrelsrv", "\nVERSION-OLD"));
    // The rollback renames what it replaces just as the install does, so the .old name now holds
    // the newer server.
    EXPECT_TRUE(isFake(inst / "ostrelsrv.old", "\nVERSION-NEW"));
    EXPECT_FALSE(fs::exists(inst / "APP_VERSION.txt"));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(portAccepts(inst.port()));

    // The first rollback used up the backup. The second one fails before it prints "Stopping
    // ostrelsrv...", so a missing backup does not cost a running server.
    r = inst.run({"app_update_rollback"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: work/_rollback 이 없습니다 — 복원할 내용이 없습니다.\n");
    EXPECT_EQ(r.out, "");

    r = inst.run({"app_update_cleanup"});  // the emptied work/_update_ready
    EXPECT_EQ(r.out, "1 directory(ies) cleaned up.\n");
    r = inst.run({"app_update_cleanup"});
    EXPECT_EQ(r.out, "0 directory(ies) cleaned up.\n");
    // Each existing folder counts once, whatever it holds. All three are made anew here because
    // the runs before have removed them.
    for (const char* name : {"_update_dn", "_update_ready", "_rollback"})
        writeFile(inst / "work" / name / "f", "x");
    r = inst.run({"app_update_cleanup"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "3 directory(ies) cleaned up.\n");
    EXPECT_TRUE(fs::exists(inst / "ostrelsrv.old"));
    // This .old file comes from the rollback, as the install replaced only two other files.
    // Cleanup leaves the .old files alone.
    EXPECT_TRUE(fs::exists(inst / "work" / ".runtime.properties.old"));
}

// The staged server is the real ostrelsrv: after the install it answers on the port.
TEST_F(CliInstall, RealServerAnswersAfterTheInstall) {
    inst.script({{"GET /mgmt-api/cli/status", {kDown}},
                 {"POST /mgmt-api/app/updateLocal", {kStaged}}});
    // Replaces the fixture's properties, so this installation has the export flag off and no
    // recorded version.
    writeFile(inst / "work" / ".runtime.properties", "OSTREL_EXPORT=false\n");
    stageServer(readFile(serverBinary()));
    // skip_existing lets the copy go on where the fixture has already put a file; without it
    // fs::copy reports an existing target as an error.
    fs::copy(sourceDir() / "webapp", inst / "webapp", fs::copy_options::recursive | fs::copy_options::skip_existing);
    ASSERT_TRUE(inst.startServer());

    ToolRun r = inst.run({"app_update_local", "upd.zip", "00"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "work/_update_ready 준비 완료.\n"));
    EXPECT_TRUE(has(r.out, "  2 file(s) replaced.\n"));
    EXPECT_FALSE(has(r.out, "Reactivating"));
    EXPECT_TRUE(has(r.out, "\nLocal update applied. Run 'ostrel app_update_rollback' if something is wrong.\n"));
    EXPECT_TRUE(inst.serverEnded(std::chrono::seconds(10)));
    // The staged binary carries no marker, so the new server is recognised by its answer to a
    // route that the script above does not contain.
    HttpReply answer = httpRequest(inst.port(), "GET", "/mgmt-api/systemStatus");
    EXPECT_EQ(answer.status, 200);
}

// A box that is not registered (no tunnel) gets its export flag back after the restart when
// it was on, by the server's rule for the value; a PATCH that is not answered "updated" is
// reported.
TEST(CliInstallLocalBox, ExportFlagThatWasOnIsSetAgain) {
    const std::string patch = "PATCH /mgmt-api/runtime_properties {\"OSTREL_EXPORT\":\"true\"}\n";
    const std::string warning = "Warning: the inference API could not be switched on again; set OSTREL_EXPORT to "
                                "true with PATCH /mgmt-api/runtime_properties.\n";
    // "true" and "1" count as on, "yes" does not. In the second case the PATCH is answered with
    // 500: the update itself is done by then, so the exit code stays 0 and only the warning tells
    // of the failure.
    const struct {
        const char* flag;
        json patchReply;
        bool reactivated;
        std::string err;
    } cases[] = {
        {"true", reply({{"status", "updated"}}), true, ""},
        {"1", {{"status", 500}, {"json", {{"error", {{"code", "internal_error"}, {"message", "x"}}}}}}, true, warning},
        {"yes", reply({{"status", "updated"}}), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        Installation inst;
        // An unregistered box has no up or down state to go by, so the export flag decides. It has
        // to be read from the old server before that is stopped.
        inst.script({{"GET /mgmt-api/cli/status", {reply({{"process", {{"gatewayStatus", "unregistered"}}}})}},
                     {"GET /mgmt-api/runtime_properties", {reply({{"properties", {{"OSTREL_EXPORT", c.flag}}}})}},
                     {"PATCH /mgmt-api/runtime_properties", {c.patchReply}},
                     {"POST /mgmt-api/app/updateLocal", {kStaged}}});
        inst.installFake("\nVERSION-OLD");
        // The staged tree holds no server binary: the restart and the reactivation happen for any
        // applied update.
        writeFile(inst / "work" / "_update_ready" / "ostrelsrv" / "notes.txt", "new");
        ASSERT_TRUE(inst.startServer());

        ToolRun r = inst.run({"app_update_local", "x.zip", "00"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(has(r.out, "Restarting ostrelsrv...\nReactivating (was up before the update)...\n"), c.reactivated)
            << r.out;
        // Compared with the expected value, so a PATCH that should not be sent fails the test too.
        // The value sent is "true" even where the flag was "1".
        EXPECT_EQ(has(inst.requests(), patch), c.reactivated) << inst.requests();
        EXPECT_FALSE(has(inst.requests(), "/cli/up")) << inst.requests();
    }
}

TEST_F(CliInstall, ServerThatDoesNotStop) {
    inst.script({{"GET /mgmt-api/cli/status", {kDown}}, {"POST /mgmt-api/app/updateLocal", {kStaged}}},
                {{"ignoreShutdown", true}});
    stageServer(fake("\nVERSION-NEW"));
    ASSERT_TRUE(inst.startServer());

    ToolRun r = inst.run({"app_update_local", "x.zip", "00"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "Error: ostrelsrv 가 15초 안에 종료되지 않았습니다.\n")) << r.err;
    // No backup folder exists because the backup is taken only after the server has ended. The
    // staged tree also stays, so the install can be tried again.
    EXPECT_FALSE(fs::exists(inst / "work" / "_rollback"));
    EXPECT_TRUE(isFake(inst / "ostrelsrv", "\nVERSION-OLD"));
    EXPECT_TRUE(fs::exists(ready / "ostrelsrv"));

    // A rollback refuses to copy over a running server.
    writeFile(inst / "work" / "_rollback" / "ostrelsrv", "backup");
    r = inst.run({"app_update_rollback"});
    EXPECT_EQ(r.exitCode, 1);
    // Matched as a part of the error text, since other messages may stand beside it.
    EXPECT_TRUE(has(r.err, "Error: ostrelsrv is still running; nothing was restored.")) << r.err;
    EXPECT_TRUE(isFake(inst / "ostrelsrv", "\nVERSION-OLD"));
    EXPECT_TRUE(fs::exists(inst / "work" / "_rollback" / "ostrelsrv"));
}

// With no server running and no version recorded, the rollback restores and starts one.
TEST_F(CliInstall, RollbackWithoutServerOrVersion) {
    fs::path backup = inst / "work" / "_rollback";
    writeFile(backup / "ostrelsrv", fake("\nVERSION-BACKUP"));
    fs::permissions(backup / "ostrelsrv", fs::perms::owner_all);
    // No server was started in this test, so the shutdown request finds nobody. The connection
    // error is printed, yet the rollback goes on and ends with 0.
    ToolRun r = inst.run({"app_update_rollback"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Error: Could not connect to ostrelsrv — is running?\n");
    // Without APP_VERSION.txt in the backup the last line names no version, although the
    // installation's own properties record 1.2.0.
    EXPECT_EQ(r.out, "Stopping ostrelsrv...\nRestoring from work/_rollback...\n  1 file(s) restored.\n"
                     "Restarting ostrelsrv...\n\nRollback complete.\n");
    EXPECT_TRUE(isFake(inst / "ostrelsrv", "\nVERSION-BACKUP"));
    EXPECT_TRUE(isFake(inst / "ostrelsrv.old", "\nVERSION-OLD"));
    EXPECT_TRUE(portAccepts(inst.port()));
}

TEST_F(CliInstall, FailedOldRenameChangesNothing) {
    inst.script({{"GET /mgmt-api/cli/status", {kDown}}, {"POST /mgmt-api/app/updateLocal", {kStaged}}});
    stageServer(fake("\nVERSION-NEW"));
    writeFile(ready / "webapp" / "app.js", "new");
    // A file cannot be renamed onto a folder, so moving app.js aside to app.js.old fails. That
    // needs the staged app.js above, because only files that already exist are renamed.
    writeFile(inst / "webapp" / "app.js.old" / "blocker", "a folder in the way of the .old name");
    writeFile(inst / "work" / "_rollback" / "ostrelsrv", "last good backup");
    ASSERT_TRUE(inst.startServer());

    ToolRun r = inst.run({"app_update_local", "x.zip", "00"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "Error: 기존 파일 교체 실패(" + (inst / "webapp" / "app.js").string() + "): ")) << r.err;
    EXPECT_TRUE(isFake(inst / "ostrelsrv", "\nVERSION-OLD"));
    // The server binary must be back under its own name with no .old copy left, whether or not it
    // had been renamed before app.js failed.
    EXPECT_FALSE(fs::exists(inst / "ostrelsrv.old"));
    EXPECT_EQ(readFile(inst / "webapp" / "app.js"), "old");
    EXPECT_FALSE(fs::exists(inst / "webapp" / "index.html"));
    EXPECT_TRUE(fs::exists(ready / "ostrelsrv"));
    // The backup is complete before the first file is replaced, so the earlier backup's content is
    // already gone when the install fails.
    EXPECT_TRUE(isFake(inst / "work" / "_rollback" / "ostrelsrv", "\nVERSION-OLD"));  // the new backup
}

// A file of the staged tree that cannot be copied (a pipe): the install fails with every file
// of the installation as it was, and the backup it took restores the same installation.
TEST_F(CliInstall, FailedCopyLeavesTheInstallationWhole) {
    inst.script({{"GET /mgmt-api/cli/status", {kDown}}, {"POST /mgmt-api/app/updateLocal", {kStaged}}});
    writeFile(inst / "libllama.so.0", "old library");
    stageServer(fake("\nVERSION-NEW"));
    writeFile(ready / "libllama.so.0", "new library");
    // std::filesystem does not copy a pipe as a regular file, which gives a copy error that does
    // not depend on permissions or on the user running the test.
    ASSERT_EQ(::mkfifo((ready / "zz.pipe").c_str(), 0600), 0);
    ASSERT_TRUE(inst.startServer());
    // Taken after the start, so that files the running server writes at its start are part of the
    // comparison.
    const auto before = installedFiles(inst);

    ToolRun r = inst.run({"app_update_local", "x.zip", "00"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.out, "Applying update...\n")) << r.out;
    EXPECT_FALSE(has(r.out, "file(s) replaced")) << r.out;
    EXPECT_TRUE(has(r.err, "Error: ") && has(r.err, "zz.pipe")) << r.err;
    // Full equality, stricter than expectKept(): a leftover .old or half-copied file would fail
    // here as well.
    EXPECT_EQ(installedFiles(inst), before);
    EXPECT_TRUE(fs::exists(ready / "libllama.so.0"));
    fs::path backup = inst / "work" / "_rollback";
    EXPECT_EQ(readFile(backup / "libllama.so.0"), "old library");
    EXPECT_TRUE(isFake(backup / "ostrelsrv", "\nVERSION-OLD"));

    r = inst.run({"app_update_rollback"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\nRollback complete. (restored to version 1.2.0)\n")) << r.out;
    // Here expectKept() is the right check, because a successful rollback leaves .old files that
    // `before` does not have.
    expectKept(installedFiles(inst), before);
}

// The backup holds every file an install replaces, the libraries too, and the rollback puts
// each back.
TEST_F(CliInstall, RollbackPutsBackEveryReplacedFile) {
    inst.script({{"GET /mgmt-api/cli/status", {kDown}}, {"POST /mgmt-api/app/updateLocal", {kStaged}}});
    writeFile(inst / "libllama.so.0", "old library");
    writeFile(inst / "lib" / "libggml.so", "old ggml");
    stageServer(fake("\nVERSION-NEW"));
    writeFile(ready / "libllama.so.0", "new library");
    writeFile(ready / "lib" / "libggml.so", "new ggml");
    ASSERT_TRUE(inst.startServer());
    const auto before = installedFiles(inst);

    ToolRun r = inst.run({"app_update_local", "x.zip", "00"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The four are ostrelsrv, the two libraries and webapp/index.html.
    EXPECT_TRUE(has(r.out, "  4 file(s) replaced.\n")) << r.out;
    EXPECT_EQ(readFile(inst / "libllama.so.0"), "new library");
    fs::path backup = inst / "work" / "_rollback";
    EXPECT_EQ(readFile(backup / "libllama.so.0"), "old library");
    EXPECT_EQ(readFile(backup / "lib" / "libggml.so"), "old ggml");
    EXPECT_FALSE(fs::exists(backup / "webapp" / "index.html"));  // new with the update: nothing replaced

    r = inst.run({"app_update_rollback"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The six files of a plain backup, as in InstallThenRollBack, and the two libraries that the
    // update replaced.
    EXPECT_TRUE(has(r.out, "  8 file(s) restored.\n")) << r.out;
    // webapp/index.html came with the update and has no backup, so this check does not ask for it
    // to be gone.
    expectKept(installedFiles(inst), before);
    EXPECT_TRUE(portAccepts(inst.port()));
}

// A backup file that cannot be copied: the rollback fails, the installation and the backup as
// they were, and "Rollback complete." is not printed.
TEST_F(CliInstall, FailedRestoreChangesNothing) {
    fs::path backup = inst / "work" / "_rollback";
    writeFile(backup / "ostrelsrv", fake("\nVERSION-BACKUP"));
    writeFile(backup / "webapp" / "app.js", "backup");
    writeFile(backup / "APP_VERSION.txt", "1.0.0");
    // The other backup files can be copied, so the pipe alone makes the restore fail, and the
    // files beside it must not have been put in place.
    ASSERT_EQ(::mkfifo((backup / "zz.pipe").c_str(), 0600), 0);
    const auto before = installedFiles(inst);
    const auto backupBefore = treeSnapshot(backup);

    ToolRun r = inst.run({"app_update_rollback"});
    EXPECT_EQ(r.exitCode, 1);
    // The output ends before the "file(s) restored" and "Restarting ostrelsrv..." lines, so the
    // failure stops the command at the restore step.
    EXPECT_EQ(r.out, "Stopping ostrelsrv...\nRestoring from work/_rollback...\n");
    EXPECT_TRUE(has(r.err, "zz.pipe")) << r.err;
    EXPECT_EQ(installedFiles(inst), before);
    // The backup has to survive a failed rollback, unlike a successful one, which removes it;
    // otherwise there would be nothing left to restore from.
    EXPECT_EQ(treeSnapshot(backup), backupBefore);
}

}  // namespace
}  // namespace ostrel::test
