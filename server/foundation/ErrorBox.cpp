/*
 * Shows an error through one replaceable function pointer; while that is null, the error goes as a
 * single line to standard error and the log.
 */
#include "server/foundation/ErrorBox.h"

#include <atomic>
#include <cstdio>

#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

std::atomic<ErrorBoxHandler> gHandler{nullptr};

void writeToConsole(const std::string& caption, const std::string& text) {
    std::string line = errorBoxLine(caption, text);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    logLine(LogLevel::Error, "%s", line.c_str());
}

}  // namespace

std::string errorBoxLine(const std::string& caption, const std::string& text) {
    std::string line = "[" + caption + "] ";
    bool pendingBreak = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            pendingBreak = true;
            continue;
        }
        // A run of breaks becomes one blank, written only when more text follows: "a\r\n\nb" gives
        // "a b", and a break at the end leaves nothing.
        if (pendingBreak) line += ' ';
        pendingBreak = false;
        line += c;
    }
    return line;
}

void showErrorBox(const std::string& caption, const std::string& text) {
    ErrorBoxHandler handler = gHandler.load();
    (handler ? handler : writeToConsole)(caption, text);
}

void setErrorBoxHandler(ErrorBoxHandler handler) { gHandler.store(handler); }

}  // namespace ostrel
