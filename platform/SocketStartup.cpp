#include "platform/SocketStartup.h"

#include "platform/PosixSocket.h"

namespace ostrel {

bool startSocketLayer() {
    platform::ignoreBrokenPipe();
    return true;
}

}  // namespace ostrel
