#include "server/models/DownloadState.h"

namespace ostrel {

// Never destroyed, so that no job thread outlives its table.
JobTable<DownloadState>& modelDownloads() {
    static auto* table = new JobTable<DownloadState>();
    return *table;
}

}  // namespace ostrel
