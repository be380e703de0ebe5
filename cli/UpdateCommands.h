// Update commands: check for a newer version, have the server download and stage it with
// progress, install the staged tree, install a local archive; roll back and clean up.
// Each returns the process exit code (0 or 1).
#pragma once

#include <string>

namespace ostrel::cli {

int runUpdateAvailable(const std::string& confPath);
int runUpdateDownload(const std::string& confPath, const std::string& component);
int runUpdate(const std::string& confPath);
int runUpdateLocal(const std::string& confPath, const std::string& zipPath, const std::string& sha256);
int runUpdateRollback(const std::string& confPath);
int runUpdateCleanup();

// "\r[status] 42.3%   ": one progress line, overwriting the one before.
std::string progressLine(const std::string& status, double percent);

}  // namespace ostrel::cli
