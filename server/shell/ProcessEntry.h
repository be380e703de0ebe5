// The process body: runs the server thread and maps its result to the exit code.
#pragma once

namespace ostrel {

int runProcess(int argc, char** argv);

}  // namespace ostrel
