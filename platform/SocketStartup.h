// Process-wide start-up of the socket layer.
#pragma once

namespace ostrel::platform {

// Prepares the process for sockets: a send on a dead peer must fail with EPIPE instead of
// killing the process, so SIGPIPE is ignored process-wide. Returns false on failure.
bool startSocketLayer();

}  // namespace ostrel::platform
