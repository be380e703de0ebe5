// The reverse-tunnel client's start-up entry.
#pragma once

namespace ostrel {

// Starts the tunnel client when a tunnel host is known and records the tunnel status.
void startRtcClient();
// Stops the tunnel client when one runs; a stop the user asked for marks the tunnel down.
void stopRtcClient(bool userRequested);

}  // namespace ostrel
