#include "server/foundation/Logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <memory>

namespace ostrel {
namespace {

std::atomic<bool> gEnabled{true};
std::atomic<int32_t> gThreshold{2};
std::atomic<FILE*> gOutput{nullptr};

const char* kReset = "\33[0m";

const char* colourFor(int32_t level) {
    switch (level) {
        case 1: return "\33[1;31m";
        case 2: return "\33[1;33m";
        case 3: return "\33[1;32m";
        case 6: return "\33[1;35m";
        case 7: return "\33[1;36m";
        case 8: return "\33[38;5;205m";
        case 9: return "\33[0;36m";
        default: return "\33[0;37m";
    }
}

FILE* output() {
    FILE* out = gOutput.load(std::memory_order_acquire);
    return out ? out : stdout;
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// Formats and writes one piece; returns the length, or 0 when nothing was written.
int32_t writeFormatted(int32_t level, const char* format, va_list args, bool wholeLine) {
    if (!logEnabledFor(level)) return 0;
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return 0;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1)));
    if (!buffer) return 0;
    std::vsnprintf(buffer.get(), static_cast<size_t>(length) + 1, format, args);
    writeLevelColour(level);
    logWrite(buffer.get());
    logWrite(kReset);
    if (wholeLine) {
        logWrite("\n");
        logFlush();
    }
    return length;
}

}  // namespace

int32_t logLine(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = writeFormatted(level, format, args, true);
    va_end(args);
    return n;
}

int32_t logText(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = writeFormatted(level, format, args, false);
    va_end(args);
    return n;
}

void logWrite(const char* text) {
    std::fputs(text, output());
}

void logFlush() {
    if (gEnabled.load(std::memory_order_relaxed)) std::fflush(output());
}

void setLogEnabled(bool enabled) { gEnabled.store(enabled); }
void setLogLevel(int32_t threshold) { gThreshold.store(threshold); }

void setLogOutput(FILE* stream) {
    if (stream) gOutput.store(stream, std::memory_order_release);
}

void writeLevelColour(int32_t level) {
    if (level > gThreshold.load(std::memory_order_relaxed)) return;
    logWrite(colourFor(level));
}

bool logEnabledFor(int32_t level) {
    return gEnabled.load(std::memory_order_relaxed) && level <= gThreshold.load(std::memory_order_relaxed);
}

int32_t logThreshold() { return gThreshold.load(std::memory_order_relaxed); }

}  // namespace ostrel
