// The reverse-tunnel client's start-up entry.
#pragma once

namespace ostrel {

// Starts the tunnel client when a tunnel host is known and records the tunnel status.
void startRtcClient();

}  // namespace ostrel
