// status, up, down, shutdown and reset: one management request each, printed for a terminal.
// Each returns the process exit code (0 or 1).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::cli {

int runStatus(const std::string& confPath);
int runUp(const std::string& confPath);
int runDown(const std::string& confPath);
int runShutdown(const std::string& confPath);
int runReset(const std::string& confPath);

// The status report for a reply of GET /mgmt-api/cli/status that holds the "process" object.
std::string statusReport(const nlohmann::json& reply);
// The model column: the file name of `modelPath`, cut to 27 bytes ("..." after at most 24
// bytes that end on a UTF-8 character boundary).
std::string modelColumn(const std::string& modelPath);

}  // namespace ostrel::cli
