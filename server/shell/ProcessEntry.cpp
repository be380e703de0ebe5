#include "server/shell/ProcessEntry.h"

#include <cstdio>

namespace ostrel {

int runProcess(int argc, char** argv) {
    std::fprintf(stderr, "ostrelsrv: start-up is not built yet\n");
    return 9999;
}

}  // namespace ostrel
