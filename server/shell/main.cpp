// Process entry of ostrelsrv.
#include "server/shell/ProcessEntry.h"

int main(int argc, char** argv) {
    return ostrel::runProcess(argc, argv);
}
