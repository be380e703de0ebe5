// Points the process-wide logger at a temporary file for one test and restores the
// threshold, the switch and standard output afterwards.
#pragma once

#include <cstdio>
#include <string>

#include "server/foundation/Logger.h"

namespace ostrel::test {

class LogCapture {
public:
    explicit LogCapture(int threshold = 9) : savedThreshold_(logThreshold()) {
        file_ = std::tmpfile();
        setLogOutput(file_);
        setLogEnabled(true);
        setLogLevel(threshold);
    }
    ~LogCapture() {
        setLogOutput(stdout);
        setLogLevel(savedThreshold_);
        setLogEnabled(true);
        if (file_) std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    FILE* file_ = nullptr;
    int savedThreshold_;
};

}  // namespace ostrel::test
