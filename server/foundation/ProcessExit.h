// Ending the process while other threads run.
//
// Static destructors must never run under live threads, so the process ends with _exit.
// File writers hold a FileWriteScope; endProcess waits for them, so that no file is left
// half-written.
#pragma once

namespace ostrel {

// Held while a file of the server is being written or replaced.
class FileWriteScope {
public:
    FileWriteScope();
    ~FileWriteScope();
    FileWriteScope(const FileWriteScope&) = delete;
    FileWriteScope& operator=(const FileWriteScope&) = delete;
};

// Waits (a few seconds at most) until no FileWriteScope is held and blocks new ones, flushes
// the log, standard output and standard error, and ends the process with `code`.
[[noreturn]] void endProcess(int code);

}  // namespace ostrel
