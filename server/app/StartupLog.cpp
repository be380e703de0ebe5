/*
 * Holds log lines back from construction until it is known whether this run may replace the log,
 * then releases them with the file opened accordingly. After begin an existing logs/ostrel.log is
 * emptied; without begin, the destructor may only create a file that is missing. Paths are
 * relative, so the working folder must be set beforehand.
 */
#include "server/app/StartupLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

constexpr const char* kLogDir = "logs";
constexpr const char* kLogFile = "logs/ostrel.log";

// logs/ostrel.log opened for appending with `extraFlags`, unbuffered; null when it cannot be.
FILE* openLogFile(int extraFlags) {
    const int fd = ::open(kLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0666);
    if (fd < 0) return nullptr;
    FILE* log = ::fdopen(fd, "a");
    if (!log) {
        ::close(fd);
        return nullptr;
    }
    std::setvbuf(log, nullptr, _IONBF, 0);
    return log;
}

}  // namespace

StartupLog::StartupLog() {
    ::mkdir(kLogDir, 0755);
    holdLogLines();
}

StartupLog::~StartupLog() {
    // O_EXCL makes the open fail when the file exists, so null is passed on and the earlier log
    // keeps its contents.
    if (!begun_) releaseHeldLogLines(openLogFile(O_EXCL));
}

void StartupLog::begin() {
    if (begun_) return;
    // Set first, so that neither a second call nor the destructor releases the lines again.
    begun_ = true;
    releaseHeldLogLines(openLogFile(O_TRUNC));
}

}  // namespace ostrel
