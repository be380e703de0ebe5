/*
 * Delegates to ignoreBrokenPipe and reports success unconditionally.
 */
#include "platform/SocketStartup.h"

#include "platform/PosixSocket.h"

namespace ostrel::platform {

bool startSocketLayer() {
    platform::ignoreBrokenPipe();
    return true;
}

}  // namespace ostrel::platform
