/*
 * Runs the update commands against the local server and the program folder. The server checks,
 * downloads and stages a version while this code polls it; applyUpdate then installs what was
 * staged. A local archive skips the download but shares the install step. Rollback works on the
 * folder itself: it stops the server, copies the backup over the program files and starts the
 * server again.
 */
#include "cli/UpdateCommands.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "cli/Conf.h"
#include "cli/HttpClient.h"
#include "cli/Installer.h"
#include "cli/Reply.h"
#include "cli/TerminalText.h"

namespace ostrel::cli {
namespace {

constexpr const char* kComponent = "ostrelsrv";
// Limits the time without visible progress, not the whole download; followDownload restarts the
// count whenever its line changes.
constexpr auto kStallLimit = std::chrono::minutes(10);

double numberMember(const nlohmann::json& object, const char* key) {
    // For a value that is not an object, `it` is the end iterator itself, so the test below fails
    // and 0.0 is returned.
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool boolMember(const nlohmann::json& object, const char* key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string compact(const nlohmann::json& body) { return body.dump(); }  // throws on text that is not UTF-8

// The words that keep followDownload polling. Any other status ends it, including the empty one
// read from a reply without "status".
bool isProgress(const std::string& status) {
    return status == "downloading" || status == "verifying" || status == "extracting";
}

// Polls the download until it leaves the progress words; the final reply's status decides.
int followDownload(const ServerAddress& address, const std::string& component) {
    std::string last;
    // A steady clock, so setting the system time neither triggers nor delays the stall limit.
    auto lastChange = std::chrono::steady_clock::now();
    for (;;) {
        // Waiting before the request also puts half a second between the POST that started the
        // download and the first poll. An exception from getJson leaves the loop and is printed by
        // runUpdateDownload.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        nlohmann::json reply = getJson(address.host, address.port, "/mgmt-api/app/updateDownload?component=" + component);
        std::string status = textMember(reply, "status");
        if (!isProgress(status)) {
            if (status == "ready") {
                out("\nDownload ready: work/_update_ready/" + component + "\n");
                return 0;
            }
            // Without an errorMessage the status word itself is shown as the reason.
            err("\nUpdate download failed: " + printable(textMember(reply, "errorMessage", status)) + "\n");
            return 1;
        }
        // `status` is one of the three words of isProgress here, so it needs no escaping.
        std::string line = progressLine(status, numberMember(reply, "progressPercent"));
        out(line);
        flushOut();
        auto now = std::chrono::steady_clock::now();
        // Compares the formatted line, so a move from 42.31 to 42.34 percent counts as no progress
        // (both print 42.3), while a new status word restarts the limit.
        if (line != last) {
            last = line;
            lastChange = now;
        } else if (now - lastChange >= kStallLimit) {
            err("\nUpdate download failed: no progress for 10 minutes\n");
            return 1;
        }
    }
}

// An outcome other than Failed or Installed returns 0 without the closing text. Failed prints
// nothing here.
int finishInstall(InstallOutcome outcome, const char* closing) {
    if (outcome == InstallOutcome::Failed) return 1;
    if (outcome == InstallOutcome::Installed) out(closing);
    return 0;
}

}  // namespace

// The carriage return rewrites the current line, and the three trailing spaces blank what a
// slightly longer one left, as when 100.0% gives way to 99.9%. There is no newline, so the caller
// has to flush.
std::string progressLine(const std::string& status, double percent) {
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", percent);
    return "\r[" + status + "] " + number + "%   ";
}

int runUpdateAvailable(const std::string& confPath) {
    ServerAddress address = readServerAddress(confPath);
    try {
        nlohmann::json reply = getJson(address.host, address.port, "/mgmt-api/app/updateAvailable?component=ostrelsrv");
        if (printErrorReply(reply)) return 1;
        std::string latest = printable(textMember(reply, "latestVersion"));
        // A missing or non-boolean updateAvailable counts as false, and the latest version then
        // prints as whatever text the reply held, perhaps none.
        if (boolMember(reply, "updateAvailable")) {
            out("Update available: " + latest + "\n");
            std::string notes = textMember(reply, "releaseNotes");
            if (!notes.empty()) out(printable(notes) + "\n");
        } else {
            out("No update available. (latest: " + latest + ")\n");
        }
        return 0;
    } catch (const std::exception& e) {
        printFailure(e);
        return 1;
    }
}

int runUpdateDownload(const std::string& confPath, const std::string& component) {
    ServerAddress address = readServerAddress(confPath);
    try {
        // The check has to precede the download, since its reply supplies the targetVersion to
        // request.
        nlohmann::json available =
            getJson(address.host, address.port, "/mgmt-api/app/updateAvailable?component=" + component);
        if (printErrorReply(available)) return 1;
        // Kept raw because it goes back to the server in the request; it is escaped only where it
        // is printed.
        std::string latest = textMember(available, "latestVersion");
        if (!boolMember(available, "updateAvailable")) {
            out("No update available. (latest: " + printable(latest) + ")\n");
            return 0;
        }
        nlohmann::json started = postJson(address.host, address.port, "/mgmt-api/app/updateDownload",
                                          compact({{"component", component}, {"targetVersion", latest}}));
        if (printErrorReply(started)) return 1;
        out("Downloading " + component + " " + printable(latest) + " ...\n");
        // Shows the line before the first poll's wait, as it may otherwise sit in the buffer.
        flushOut();
        return followDownload(address, component);
    } catch (const std::exception& e) {
        printFailure(e);
        return 1;
    }
}

int runUpdate(const std::string& confPath) {
    ServerAddress address = readServerAddress(confPath);
    int code = runUpdateDownload(confPath, kComponent);
    // Code 0 also means that no newer version was offered, so applyUpdate is reached in that case
    // too and its outcome decides.
    if (code != 0) return code;
    return finishInstall(applyUpdate(address, exeDirectory(), kComponent, confPath),
                         "\nUpdate applied. Run 'ostrel app_update_rollback' if something is wrong.\n");
}

int runUpdateLocal(const std::string& confPath, const std::string& zipPath, const std::string& sha256) {
    ServerAddress address = readServerAddress(confPath);
    out("Applying local zip: " + zipPath + "\n");
    // Covers the path and the request body as well as the request: absolute() can throw, and so
    // can compact() on a path that is not UTF-8.
    try {
        // The server resolves paths against its own folder, not the caller's.
        std::string absolute = std::filesystem::absolute(zipPath).lexically_normal().string();
        nlohmann::json reply =
            postJson(address.host, address.port, "/mgmt-api/app/updateLocal",
                     compact({{"component", kComponent}, {"sha256", sha256}, {"zipPath", absolute}}));
        if (printErrorReply(reply)) return 1;
    } catch (const std::exception& e) {
        printFailure(e);
        return 1;
    }
    // Unlike the download, this request is not polled: its reply ends the staging step and the
    // install follows at once.
    out("work/_update_ready 준비 완료.\n");
    return finishInstall(applyUpdate(address, exeDirectory(), kComponent, confPath),
                         "\nLocal update applied. Run 'ostrel app_update_rollback' if something is wrong.\n");
}

int runUpdateRollback(const std::string& confPath) {
    ServerAddress address = readServerAddress(confPath);
    fs::path folder = exeDirectory();
    fs::path backup = folder / "work" / "_rollback";
    try {
        // Checked before the shutdown request, so a rollback with nothing to restore leaves the
        // server running.
        if (!fs::exists(backup)) {
            err("Error: work/_rollback 이 없습니다 — 복원할 내용이 없습니다.\n");
            return 1;
        }
        out("Stopping ostrelsrv...\n");
        flushOut();
        requestShutdown(address);
        // Nothing is copied until the server is seen to have stopped. On a timeout the backup is
        // still whole, so the command can be repeated.
        if (!waitForServerStop(address, folder, 15000)) {
            err("Error: ostrelsrv is still running; nothing was restored. Stop it and run the rollback again.\n");
            return 1;
        }
        std::string version;
        // Read now because the backup is removed before the closing message needs it. If the file
        // is absent, `version` stays empty and the message leaves it out.
        if (std::ifstream v(backup / "APP_VERSION.txt", std::ios::binary); v) std::getline(v, version);

        out("Restoring from work/_rollback...\n");
        int n = copyTreeReplacing(backup, folder, RenameFailure::Warn, {"APP_VERSION.txt"});
        out("  " + std::to_string(n) + " file(s) restored.\n");
        std::error_code ignored;
        // An exception from the copy skips this line and so keeps the backup for another attempt.
        // A failed removal does not turn the finished restore into an error.
        fs::remove_all(backup, ignored);

        out("Restarting ostrelsrv...\n");
        flushOut();
        // The wait happens only if restartServer reports success. A server that does not answer
        // causes a warning, and the rollback still returns 0.
        if (restartServer(folder) && !waitForServerAnswer(address, 30000))
            err("Warning: the restarted ostrelsrv did not answer within 30 seconds; start it by hand.\n");
        out("\nRollback complete.");
        if (!version.empty()) out(" (restored to version " + printable(version) + ")");
        out("\n");
        return 0;
    } catch (const std::exception& e) {
        printFailure(e);
        return 1;
    }
}

int runUpdateCleanup() {
    fs::path work = exeDirectory() / "work";
    int count = 0;
    try {
        // The rollback backup goes too, so runUpdateRollback finds nothing to restore afterwards.
        for (const char* name : {"_update_dn", "_update_ready", "_rollback"}) {
            fs::path p = work / name;
            if (!fs::exists(p)) continue;
            std::error_code ec;
            fs::remove_all(p, ec);
            // A folder that cannot be removed gives a warning and is left out of the count; the
            // loop goes on and the exit code stays 0.
            if (ec) err("Warning: " + p.string() + " 삭제 실패: " + ec.message() + "\n");
            else ++count;
        }
    } catch (const std::exception& e) {
        printFailure(e);
        return 1;
    }
    out(std::to_string(count) + " directory(ies) cleaned up.\n");
    return 0;
}

}  // namespace ostrel::cli
