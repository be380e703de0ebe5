// The log file logs/ostrel.log of one start. A start begins a new log only once it holds its
// port: until then the logger keeps its lines in memory, so a start that fails (the port
// taken, perhaps by a server that runs in this same folder and writes this very file) leaves
// an existing log whole. The file is written in append mode, so a server whose log another
// process cut keeps writing at the new end instead of leaving a run of NUL bytes.
#pragma once

namespace ostrel {

class StartupLog {
public:
    // Creates the folder "logs" (a failure is ignored) and holds the logger's lines.
    StartupLog();
    // For a start that ended before begin(): the held lines go to a new log file when there is
    // none, else to standard output; an existing log is left as it is.
    ~StartupLog();
    StartupLog(const StartupLog&) = delete;
    StartupLog& operator=(const StartupLog&) = delete;

    // The start holds its port: the log is created anew (an existing one truncated), gets the
    // held lines and becomes the logger's unbuffered output. When it cannot be opened, the
    // lines go to standard output.
    void begin();

private:
    bool begun_ = false;
};

}  // namespace ostrel
