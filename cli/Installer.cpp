#include "cli/Installer.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cli/HttpClient.h"
#include "cli/Process.h"
#include "cli/Reply.h"
#include "cli/TerminalText.h"
#include "platform/ProcessLauncher.h"

namespace ostrel::cli {
namespace {

// The messages in applyUpdate spell out both limits as seconds, so they change together.
constexpr int kStopLimitMs = 15000;
constexpr int kAnswerLimitMs = 30000;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How the service is switched on again after the restart, decided before the shutdown (which
// writes the export flag off): a registered box whose tunnel ran registers again; a box whose
// export flag was on without it (a local box) gets the flag back.
enum class Reactivation { None, Registration, ExportFlag };

bool tunnelWasUp(const ServerAddress& address) {
    try {
        nlohmann::json reply = getJson(address.host, address.port, "/mgmt-api/cli/status");
        std::string gateway = textMember(objectMember(reply, "process"), "gatewayStatus", "unregistered");
        return gateway == "connecting" || gateway == "connected" || gateway == "disconnected";
    } catch (const std::exception&) {
        return false;
    }
}

// OSTREL_EXPORT of the runtime properties, read by the server's own rule ("true" or "1").
bool exportFlagWasOn(const ServerAddress& address) {
    try {
        nlohmann::json reply = getJson(address.host, address.port, "/mgmt-api/runtime_properties");
        std::string flag = textMember(objectMember(reply, "properties"), "OSTREL_EXPORT");
        return flag == "true" || flag == "1";
    } catch (const std::exception&) {
        return false;
    }
}

Reactivation reactivationBeforeShutdown(const ServerAddress& address) {
    if (tunnelWasUp(address)) return Reactivation::Registration;
    return exportFlagWasOn(address) ? Reactivation::ExportFlag : Reactivation::None;
}

// Up to 20 attempts, each 500 ms after the last; the first JSON reply ends them and is returned.
std::optional<nlohmann::json> firstJsonReply(const std::function<nlohmann::json()>& attempt) {
    for (int i = 0; i < 20; ++i) {
        sleepMs(500);
        try {
            return attempt();
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

void reactivate(const ServerAddress& address, Reactivation how) {
    out("Reactivating (was up before the update)...\n");
    flushOut();
    if (how == Reactivation::Registration) {
        firstJsonReply([&] { return postJson(address.host, address.port, "/mgmt-api/cli/up", "{}"); });
        return;
    }
    std::optional<nlohmann::json> reply = firstJsonReply([&] {
        return patchJson(address.host, address.port, "/mgmt-api/runtime_properties", R"({"OSTREL_EXPORT":"true"})");
    });
    if (!reply || textMember(*reply, "status") != "updated")
        err("Warning: the inference API could not be switched on again; set OSTREL_EXPORT to true with "
            "PATCH /mgmt-api/runtime_properties.\n");
}

// A registry folder of the configuration, relative to the installation folder; empty when
// it lies outside it.
fs::path insideFolder(const fs::path& folder, const std::string& configured) {
    fs::path dir = fs::path(configured).is_absolute() ? fs::path(configured) : folder / configured;
    // Compared as text, without resolving links. With folder /opt/ostrel, "sub/../nuvik" gives
    // "nuvik", while "../data" gives "../data" and is refused below.
    fs::path rel = dir.lexically_normal().lexically_relative(folder.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return {};
    // The installation folder itself also gives the empty path, so registryDirs drops it; walking
    // it would take in work/_rollback.new, where the copies are being written.
    return rel == "." ? fs::path() : rel;
}

std::vector<fs::path> registryDirs(const fs::path& folder, const std::string& confPath) {
    ConfMap conf = readConf(confPath);
    std::vector<fs::path> dirs;
    for (auto [key, fallback] : {std::pair{"DIR_NUVIK", "nuvik"}, std::pair{"DIR_MODELS", "models"}}) {
        auto it = conf.find(key);
        // A key with an empty value counts as absent and takes the fallback.
        fs::path rel = insideFolder(folder, it == conf.end() || it->second.empty() ? fallback : it->second);
        if (!rel.empty()) dirs.push_back(rel);
    }
    return dirs;
}

void copyJsonFiles(const fs::path& folder, const fs::path& relDir, const fs::path& backup) {
    fs::path root = folder / relDir;
    if (!fs::is_directory(root)) return;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() || it->path().extension() != ".json") continue;
        // The path below the installation folder is kept, so nuvik/a/b.json lands at
        // nuvik/a/b.json in the backup.
        copyIfExists(it->path(), backup / it->path().lexically_relative(folder));
    }
}

// Appends to the full name and keeps the extension: a.json becomes a.json.old or
// a.json.ostrel-new, in the same folder.
fs::path withSuffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }
fs::path withOld(const fs::path& p) { return withSuffix(p, ".old"); }
fs::path staged(const fs::path& target) { return withSuffix(target, ".ostrel-new"); }

void warnNotPutBack(const fs::path& target, const std::string& reason) {
    err("Warning: could not put back " + printable(target.string()) + ": " + reason + "\n");
}

// One all-or-nothing install of a set of files: each is first copied beside its target, then
// the targets are swapped by renames. Until commit(), the destructor puts back whatever was
// done: replaced files return from their ".old" names, new files and copies are removed, and
// so are the folders made for them.
class TreeSwap {
public:
    explicit TreeSwap(FileOps& ops) : ops_(ops) {}
    ~TreeSwap() {
        if (!committed_) undo();
    }
    TreeSwap(const TreeSwap&) = delete;
    TreeSwap& operator=(const TreeSwap&) = delete;

    // Leaves the target itself untouched, so a full disk or an unreadable source shows up before
    // anything is replaced. Call it for every file before swapIn.
    void stage(const fs::path& source, const fs::path& target) {
        makeParents(target.parent_path());
        Entry entry{target, staged(target)};
        std::error_code ignored;
        // A leftover link would be followed by the copy and its destination overwritten. A folder
        // of that name stays, and the copy then fails.
        if (!fs::is_directory(fs::symlink_status(entry.copy, ignored))) fs::remove(entry.copy, ignored);  // a leftover
        try {
            ops_.copyFile(source, entry.copy);
        } catch (...) {
            // The entry is not in entries_ yet, so undo would not find this partial copy.
            if (!fs::is_directory(fs::symlink_status(entry.copy, ignored))) fs::remove(entry.copy, ignored);
            throw;
        }
        entries_.push_back(std::move(entry));
    }

    // Sets the flags of an entry right after each rename, because undo relies on them to tell how
    // far that file got when a later step throws.
    void swapIn(RenameFailure onRenameFailure) {
        for (Entry& e : entries_) {
            // The status of the link itself is asked, so a dangling link is also moved aside and
            // can be put back.
            if (fs::exists(fs::symlink_status(e.target))) {
                e.hadTarget = true;
                try {
                    ops_.rename(e.target, withOld(e.target));
                    e.keptOld = true;
                } catch (const fs::filesystem_error& failure) {
                    std::string text = "기존 파일 교체 실패(" + e.target.string() + "): " + failure.code().message();
                    if (onRenameFailure == RenameFailure::Stop) throw std::runtime_error(text);
                    err("Warning: " + printable(text) + "\n");
                }
            }
            // Reached in Warn mode even when the target kept its name; the rename then replaces it
            // and no .old copy of it exists.
            ops_.rename(e.copy, e.target);
            e.inPlace = true;
        }
    }

    void commit() { committed_ = true; }

private:
    struct Entry {
        fs::path target;
        fs::path copy;
        bool hadTarget = false;
        bool keptOld = false;  // the replaced file stands at its ".old" name
        bool inPlace = false;  // the new file stands at the target
    };

    // Collects the missing folders from the deepest up, then creates them from the top. For a/b/c
    // with only a present, missing holds a/b/c and a/b, and a/b is made first. Each is recorded
    // once it exists, so a failure halfway still lets undo remove the earlier ones.
    void makeParents(const fs::path& dir) {
        std::vector<fs::path> missing;
        for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path())
            missing.push_back(p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            ops_.createDirectory(*it);
            made_.push_back(*it);
        }
    }

    // Runs from the destructor, possibly while another exception is in flight, so file errors
    // become warnings and the remaining entries are still handled.
    void undo() noexcept {
        for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
            std::error_code ec;
            if (!e->inPlace) {
                fs::remove(e->copy, ec);
                // A copy that cannot be deleted must not keep the old file from returning to its
                // place below.
                ec.clear();
            } else if (e->hadTarget && !e->keptOld) {
                warnNotPutBack(e->target, "it was replaced without an .old copy");
                continue;
            } else {
                fs::remove(e->target, ec);
            }
            // Covers both a finished swap and one that stopped between its two renames, where the
            // target is absent and only the .old name holds the file.
            if (!ec && e->keptOld) fs::rename(withOld(e->target), e->target, ec);
            if (ec) warnNotPutBack(e->target, ec.message());
        }
        // Children were recorded after their parents, so the reverse order empties each folder
        // first. The remove fails on a folder that holds anything else, which then stays.
        for (auto dir = made_.rbegin(); dir != made_.rend(); ++dir) {
            std::error_code ignored;
            fs::remove(*dir, ignored);
        }
    }

    FileOps& ops_;
    std::vector<Entry> entries_;
    std::vector<fs::path> made_;
    bool committed_ = false;
};

}  // namespace

bool requestShutdown(const ServerAddress& address) {
    try {
        postJson(address.host, address.port, "/mgmt-api/cli/shutdown", "{}");
        return true;
    } catch (const std::exception& e) {
        printFailure(e);
        return false;
    }
}

// Probes before looking at the limit, so even a limit of 0 checks once. A connection that closes
// without a reply still counts as answering here, unlike in waitForServerAnswer.
bool waitForServerStop(const ServerAddress& address, const fs::path& folder, int limitMs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool answers = true;
        try {
            httpGet(address.host, address.port, "/mgmt-api/cli/status");
        } catch (const std::exception&) {
            answers = false;
        }
        // The port can close while the process is still finishing, so both must be gone before its
        // files are copied and replaced.
        if (!answers && !programRunning(folder / kServerProgram)) return true;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (elapsed.count() >= limitMs) return false;
        sleepMs(300);
    }
}

bool waitForServerAnswer(const ServerAddress& address, int limitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        try {
            // An empty result means the connection closed without a body, which does not show a
            // working server.
            if (!httpGet(address.host, address.port, "/mgmt-api/cli/status").empty()) return true;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleepMs(300);
    }
}

// Success means only that the program was launched; applyUpdate follows with waitForServerAnswer
// to learn whether it serves.
bool restartServer(const fs::path& folder) {
    if (platform::launchDetached({(folder / kServerProgram).string()}, folder.string()) == 0) return true;
    err("Warning: ostrelsrv 자동 재시작 실패 — 수동으로 실행해주세요.\n");
    return false;
}

std::string readAppVersion(const fs::path& folder) {
    ConfMap properties = readConf((folder / "work" / ".runtime.properties").string());
    auto version = properties.find("APP_VERSION");
    return version == properties.end() ? "" : version->second;
}

// Folders are merged: files of the same name are overwritten, and files found only in the
// destination stay.
void copyIfExists(const fs::path& source, const fs::path& destination) {
    if (!fs::exists(fs::symlink_status(source))) return;
    fs::create_directories(destination.parent_path());
    if (fs::is_directory(source))
        fs::copy(source, destination,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    else
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
}

void FileOps::createDirectory(const fs::path& dir) { fs::create_directory(dir); }
void FileOps::copyFile(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}
void FileOps::rename(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

FileOps& systemFileOps() {
    static FileOps ops;
    return ops;
}

std::vector<fs::path> treeFiles(const fs::path& tree, const std::set<std::string>& skip) {
    // Walking from an absolute, normalized root lets lexically_relative give plain paths such as
    // conf/a.json for each entry.
    fs::path root = fs::absolute(tree).lexically_normal();
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Only the top level is matched, so skipping "conf" leaves sub/conf in the list. Without
        // the disabled recursion the files inside a skipped folder would still be listed.
        if (it.depth() == 0 && skip.count(it->path().filename().string())) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // A link to a folder is neither listed nor entered, because is_directory follows it and
        // the iterator does not.
        if (!it->is_directory()) files.push_back(it->path().lexically_relative(root));
    }
    return files;
}

void backupForRollback(const fs::path& folder, const std::vector<fs::path>& dirs, const std::string& version,
                       const std::vector<fs::path>& replaced) {
    fs::path work = folder / "work";
    fs::path backup = work / "_rollback";
    fs::path fresh = work / "_rollback.new";
    fs::path previous = work / "_rollback.prev";
    // An interrupted earlier run may have left a partial backup, whose files would otherwise mix
    // with the new ones.
    fs::remove_all(fresh);
    fs::create_directories(fresh);
    // Narrowed to the owner before the configuration is copied in.
    fs::permissions(fresh, fs::perms::owner_all);

    copyIfExists(folder / kServerProgram, fresh / kServerProgram);
    copyIfExists(folder / kToolProgram, fresh / kToolProgram);
    copyIfExists(folder / "conf", fresh / "conf");
    fs::path properties = fresh / "work" / ".runtime.properties";
    copyIfExists(work / ".runtime.properties", properties);
    if (fs::exists(properties)) fs::permissions(properties, fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& dir : dirs) copyJsonFiles(folder, dir, fresh);
    // Files the update adds have no current version and are passed over. One already copied above,
    // such as the server program, is just written again.
    for (const fs::path& rel : replaced) copyIfExists(folder / rel, fresh / rel);
    if (!version.empty()) {
        std::ofstream v(fresh / "APP_VERSION.txt", std::ios::binary | std::ios::trunc);
        v << version;
    }

    // The last good backup stays until the new one is complete.
    fs::remove_all(previous);
    // A rename cannot replace a folder that has content, so the last backup is moved aside first.
    // If the process stops between the two renames, it survives as _rollback.prev.
    if (fs::exists(backup)) fs::rename(backup, previous);
    fs::rename(fresh, backup);
    std::error_code ignored;
    // The new backup is already in place, so failing to delete the older one is no failure of the
    // backup.
    fs::remove_all(previous, ignored);
}

int copyTreeReplacing(const fs::path& tree, const fs::path& destination, RenameFailure onRenameFailure,
                      const std::set<std::string>& skip, FileOps& ops) {
    fs::path root = fs::absolute(tree).lexically_normal();
    std::vector<fs::path> files = treeFiles(root, skip);
    TreeSwap swap(ops);
    // Staging and swapping are separate passes: an error while copying leaves all targets as they
    // were.
    for (const fs::path& rel : files) swap.stage(root / rel, destination / rel);
    swap.swapIn(onRenameFailure);
    // Nothing may leave the function successfully before this call, or the destructor would revert
    // the install. The .old files remain afterwards.
    swap.commit();
    return static_cast<int>(files.size());
}

InstallOutcome applyUpdate(const ServerAddress& address, const fs::path& folder, const std::string& component,
                           const std::string& confPath) {
    try {
        fs::path ready = folder / "work" / "_update_ready" / component;
        if (!fs::exists(ready)) {
            out("Nothing to apply.\n");
            return InstallOutcome::NothingToApply;
        }
        const Reactivation reactivation = reactivationBeforeShutdown(address);

        out("Stopping ostrelsrv...\n");
        flushOut();
        if (!requestShutdown(address)) return InstallOutcome::Failed;
        if (!waitForServerStop(address, folder, kStopLimitMs)) {
            err("Error: ostrelsrv 가 15초 안에 종료되지 않았습니다.\n");
            return InstallOutcome::Failed;
        }

        std::string version = readAppVersion(folder);
        out("Backing up current files to work/_rollback...\n");
        backupForRollback(folder, registryDirs(folder, confPath), version, treeFiles(ready));

        out("Applying update...\n");
        int n = copyTreeReplacing(ready, folder, RenameFailure::Stop);
        out("  " + std::to_string(n) + " file(s) replaced.\n");
        std::error_code ignored;
        fs::remove_all(ready, ignored);

        out("Restarting ostrelsrv...\n");
        flushOut();
        if (!restartServer(folder)) return InstallOutcome::Failed;
        if (!waitForServerAnswer(address, kAnswerLimitMs)) {
            err("Error: the restarted ostrelsrv did not answer within 30 seconds; start it by hand or run "
                "'ostrel app_update_rollback'.\n");
            return InstallOutcome::Failed;
        }
        if (reactivation != Reactivation::None) reactivate(address, reactivation);
        return InstallOutcome::Installed;
    } catch (const std::exception& e) {
        printFailure(e);
        return InstallOutcome::Failed;
    }
}

}  // namespace ostrel::cli
