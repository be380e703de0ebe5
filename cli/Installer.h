// The update installer: stops the server, backs the installation up into work/_rollback,
// installs the staged tree work/_update_ready/<component> over the installation folder all or
// nothing (each replaced file kept under its name + ".old"), starts the server again and,
// when the service was on before, switches it on again. The rollback uses the same stop,
// install and restart steps and leaves the service off.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/Conf.h"

namespace ostrel::cli {

namespace fs = std::filesystem;

inline constexpr const char* kServerProgram = "ostrelsrv";
inline constexpr const char* kToolProgram = "ostrel";

enum class InstallOutcome { Installed, NothingToApply, Failed };

// Installs work/_update_ready/<component> of `folder`. `confPath` names the configuration
// whose DIR_NUVIK and DIR_MODELS registries go into the backup. After the restart it
// reactivates a service that was up: POST /mgmt-api/cli/up when the tunnel ran, else, when the
// export flag OSTREL_EXPORT was on (a local box), the runtime-properties PATCH that sets it
// again. Prints its progress and failures.
InstallOutcome applyUpdate(const ServerAddress& address, const fs::path& folder, const std::string& component,
                           const std::string& confPath);

// POST /mgmt-api/cli/shutdown; true for any JSON reply. A failure is printed.
bool requestShutdown(const ServerAddress& address);
// True once the server neither answers on its port nor runs from `folder`'s program file;
// false when `limitMs` passed first. Polls every 300 ms.
bool waitForServerStop(const ServerAddress& address, const fs::path& folder, int limitMs);
// True once the server answers GET /mgmt-api/cli/status (any reply), within `limitMs`.
bool waitForServerAnswer(const ServerAddress& address, int limitMs);
// Starts `folder`/ostrelsrv detached in `folder` (platform's launchDetached: a new session,
// default signal dispositions); prints the warning and returns false when it cannot be started.
bool restartServer(const fs::path& folder);

// APP_VERSION of work/.runtime.properties read as readConf reads (the last line with the key
// wins); empty when absent.
std::string readAppVersion(const fs::path& folder);

// Writes a complete new backup beside the last one (work/_rollback.new) and only then swaps
// it in: the programs, conf/, work/.runtime.properties (kept 0600), the ".json" files below
// each of `registryDirs` (folders inside `folder`), each of `replaced` (paths relative to
// `folder`: the files an install is about to replace; absent ones are left out) and
// APP_VERSION.txt when `version` is known. Throws the file system's error.
void backupForRollback(const fs::path& folder, const std::vector<fs::path>& registryDirs, const std::string& version,
                       const std::vector<fs::path>& replaced);

// Copies a file or a whole folder over the destination; nothing when the source is absent.
void copyIfExists(const fs::path& source, const fs::path& destination);

// The files of `tree` (not its folders), relative to it; top-level names in `skip` left out.
std::vector<fs::path> treeFiles(const fs::path& tree, const std::set<std::string>& skip = {});

// The steps by which an install changes the installation folder, each throwing
// fs::filesystem_error; a test hands in one that fails where it chooses.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual void createDirectory(const fs::path& dir);
    virtual void copyFile(const fs::path& from, const fs::path& to);  // replaces an existing file
    virtual void rename(const fs::path& from, const fs::path& to);    // replaces an existing file
};
FileOps& systemFileOps();

enum class RenameFailure {
    Stop,   // a target that cannot get its ".old" name fails the whole install
    Warn,   // print the warning and rename the new file over the target
};
// Installs every file of `tree` at the same place below `destination`, all or nothing. First
// each file is copied beside its target (its name + ".ostrel-new"), creating missing folders;
// then, file by file, the target is renamed to its name + ".old" (replacing an earlier one)
// and the copy renamed into its place. Any failure puts back every file moved so far, removes
// the copies and the folders made for them, and throws: fs::filesystem_error from a copy or
// rename, std::runtime_error "기존 파일 교체 실패(<target>): <reason>" for a target that cannot
// get its ".old" name under RenameFailure::Stop. Top-level names in `skip` are left out.
// Returns the number of files installed.
int copyTreeReplacing(const fs::path& tree, const fs::path& destination, RenameFailure onRenameFailure,
                      const std::set<std::string>& skip = {}, FileOps& ops = systemFileOps());

}  // namespace ostrel::cli
