// The update installer: stops the server, backs the installation up into work/_rollback,
// copies the staged tree work/_update_ready/<component> over the installation folder
// (each replaced file kept under its name + ".old"), and starts the server again. The
// rollback uses the same stop, copy and restart steps.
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
// whose DIR_NUVIK and DIR_MODELS registries go into the backup. Prints its progress and
// failures.
InstallOutcome applyUpdate(const ServerAddress& address, const fs::path& folder, const std::string& component,
                           const std::string& confPath);

// POST /mgmt-api/cli/shutdown; true for any JSON reply. A failure is printed.
bool requestShutdown(const ServerAddress& address);
// True once the server neither answers on its port nor runs from `folder`'s program file;
// false when `limitMs` passed first. Polls every 300 ms.
bool waitForServerStop(const ServerAddress& address, const fs::path& folder, int limitMs);
// True once the server answers GET /mgmt-api/cli/status (any reply), within `limitMs`.
bool waitForServerAnswer(const ServerAddress& address, int limitMs);
// Starts `folder`/ostrelsrv detached in `folder`; prints the warning and returns false when
// it cannot be started.
bool restartServer(const fs::path& folder);

// APP_VERSION of work/.runtime.properties (first line with the key wins); empty when absent.
std::string readAppVersion(const fs::path& folder);

// Writes a complete new backup beside the last one (work/_rollback.new) and only then swaps
// it in: the programs, conf/, work/.runtime.properties (kept 0600), the ".json" files below
// each of `registryDirs` (folders inside `folder`) and APP_VERSION.txt when `version` is
// known. Throws the file system's error.
void backupForRollback(const fs::path& folder, const std::vector<fs::path>& registryDirs, const std::string& version);

// Copies a file or a whole folder over the destination; nothing when the source is absent.
void copyIfExists(const fs::path& source, const fs::path& destination);

enum class RenameFailure {
    Stop,   // throw before any file is copied, after putting back the renamed ones
    Warn,   // print the warning and copy over the file
};
// Copies every file of `tree` to the same place below `destination`, first moving each file
// it replaces to its name + ".old" (an earlier ".old" is deleted). Top-level names in `skip`
// are left out. Returns the number of files copied.
int copyTreeReplacing(const fs::path& tree, const fs::path& destination, RenameFailure onRenameFailure,
                      const std::set<std::string>& skip = {});

}  // namespace ostrel::cli
