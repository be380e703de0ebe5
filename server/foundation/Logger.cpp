/*
 * Turns a printf-style call into one coloured string and passes it to writeWhole, the step that
 * sends it to the output stream or, while lines are held, appends it to a memory buffer. The level
 * test reads atomics and takes no lock, so a line that is switched off costs little. Formatting is
 * finished before gWriteMutex is taken, so threads wait for each other during the write alone. The
 * same mutex guards the hold flag and the buffer, which lets a release empty the buffer and change
 * the output as one step.
 */
#include "server/foundation/Logger.h"

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/Mutex.h"

namespace ostrel {
namespace {

std::atomic<bool> gEnabled{true};
std::atomic<int32_t> gThreshold{2};
std::atomic<FILE*> gOutput{nullptr};
// Held for each write to the output, so that one call's text stays together.
Mutex gWriteMutex;
bool gHolding OSTREL_GUARDED_BY(gWriteMutex) = false;
std::string gHeld OSTREL_GUARDED_BY(gWriteMutex);

constexpr std::string_view kReset = "\33[0m";

const char* colourFor(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "\33[1;31m";
        case LogLevel::Warn: return "\33[1;33m";
        case LogLevel::Summary: return "\33[1;32m";
        case LogLevel::Startup: return "\33[1;35m";
        case LogLevel::Library: return "\33[1;36m";
        case LogLevel::Trace: return "\33[38;5;205m";
        case LogLevel::Debug: return "\33[0;36m";
        default: return "\33[0;37m";
    }
}

// Null stands for standard output and is resolved at each use, so logging works before
// setLogOutput has been called.
FILE* output() {
    FILE* out = gOutput.load(std::memory_order_acquire);
    return out ? out : stdout;
}

void writeWhole(std::string_view text, bool flush) {
    MutexLock lock(gWriteMutex);
    if (gHolding) {
        // A text that would pass the cap is dropped whole, never cut, so a shorter one after it
        // may still fit.
        if (gHeld.size() + text.size() <= kMaxHeldLogBytes) gHeld.append(text);
        return;
    }
    FILE* out = output();
    std::fwrite(text.data(), 1, text.size(), out);
    if (flush && gEnabled.load(std::memory_order_relaxed)) std::fflush(out);
}

// Formats one call's text with its colour and writes it whole; returns the formatted length,
// or 0 when nothing was written.
int32_t writeFormatted(LogLevel level, const char* format, va_list args, bool wholeLine) {
    if (!logEnabledFor(level)) return 0;
    // A va_list is used up by vsnprintf, so the measuring pass runs on a copy and args stays fresh
    // for the second pass.
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return 0;
    const std::string_view colour = colourFor(level);
    std::string line;
    // The extra byte is room for the NUL that vsnprintf writes, and the second resize cuts it off
    // again. For "abc" at level Error the colour takes 7 bytes, so the string is sized to 11, cut
    // to 10, and ends at 15 with the 4-byte reset and the line feed.
    line.resize(colour.size() + static_cast<size_t>(length) + 1);
    line.replace(0, colour.size(), colour);
    std::vsnprintf(line.data() + colour.size(), static_cast<size_t>(length) + 1, format, args);
    line.resize(colour.size() + static_cast<size_t>(length));
    line += kReset;
    if (wholeLine) line += '\n';
    writeWhole(line, wholeLine);
    return length;
}

}  // namespace

int32_t logLine(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = writeFormatted(level, format, args, true);
    va_end(args);
    return n;
}

int32_t logText(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = writeFormatted(level, format, args, false);
    va_end(args);
    return n;
}

void logWrite(const char* text) {
    writeWhole(text, false);
}

void logFlush() {
    if (!gEnabled.load(std::memory_order_relaxed)) return;
    MutexLock lock(gWriteMutex);
    std::fflush(output());
}

void setLogEnabled(bool enabled) { gEnabled.store(enabled); }
void setLogLevel(int32_t threshold) { gThreshold.store(threshold); }

void setLogOutput(FILE* stream) {
    if (stream) gOutput.store(stream, std::memory_order_release);
}

void holdLogLines() {
    MutexLock lock(gWriteMutex);
    gHolding = true;
}

void releaseHeldLogLines(FILE* stream) {
    MutexLock lock(gWriteMutex);
    if (stream) gOutput.store(stream, std::memory_order_release);
    FILE* out = output();
    std::fwrite(gHeld.data(), 1, gHeld.size(), out);
    std::fflush(out);
    gHeld.clear();
    // clear alone would keep the capacity, which may have grown to megabytes while holding.
    gHeld.shrink_to_fit();
    gHolding = false;
}

void writeLevelColour(LogLevel level) {
    if (static_cast<int32_t>(level) > gThreshold.load(std::memory_order_relaxed)) return;
    logWrite(colourFor(level));
}

bool logEnabledFor(LogLevel level) {
    return gEnabled.load(std::memory_order_relaxed) &&
           static_cast<int32_t>(level) <= gThreshold.load(std::memory_order_relaxed);
}

int32_t logThreshold() { return gThreshold.load(std::memory_order_relaxed); }

}  // namespace ostrel
