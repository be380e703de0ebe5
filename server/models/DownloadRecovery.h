// Start-up recovery of model downloads that the end of the previous process interrupted.
#pragma once

namespace ostrel {

// Every "models.json" entry still marked "downloading" is cleared in the file and published in
// modelDownloads() as "failed" with "Interrupted by ostrelsrv restart" (bytesDownloaded: the
// size of the partial main file, kept for a resume). A registry that cannot be read is only
// logged and left as it is. Never throws a standard exception.
void recoverInterruptedDownloads();

}  // namespace ostrel
