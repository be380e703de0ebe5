// The process body: runs the server thread and maps its result to the exit code.
//
// Without a desktop the process runs headless: start-up errors are reported on standard
// error, SIGTERM, SIGINT and SIGHUP end the process (log flushed, _exit), and static
// destructors never run while server threads live.
#pragma once

namespace ostrel {

// Never returns: the process ends through endProcess.
int runProcess(int argc, char** argv);

}  // namespace ostrel
