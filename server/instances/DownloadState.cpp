/*
 * Defines the two download maps and the mutex guarding each.
 */
#include "server/instances/DownloadState.h"

namespace ostrel {

std::map<std::string, DownloadState> downloadStates;
std::mutex downloadMutex;

std::map<std::string, AppUpdateState> appUpdateStates;
std::mutex appUpdateMutex;

}  // namespace ostrel
