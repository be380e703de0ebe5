// The server's one tunnel client: started from the live settings, run on its own thread,
// stopped on request; the process-wide gateway status follows it.
//
// startRtcClient and stopRtcClient hold one lifecycle mutex, so two starts never make two
// clients and a stop never races a start. Neither may be called from the client thread or a
// data-channel thread.
#pragma once

#include <string>

#include "server/cloud/RtcClient.h"

namespace ostrel {

// (Re)starts the client: a running one is stopped and joined first. Without a tunnel host
// (RTS_HOST, "host" or "host:port"; port rtsPort when absent) nothing starts and the status
// is "unregistered".
void startRtcClient();
// Stops and joins the client when one runs; a stop the user asked for marks the tunnel down.
void stopRtcClient(bool userRequested);
// True from a successful start until the client thread ends or the client is stopped.
bool rtcClientRunning();

// What the client of startRtcClient is built from (tests inspect it).
rtc::RtcConfig rtcConfigFromSettings();
// The compact JSON {"devices":[...],"os":...,"ram_gb":...} (before base64).
std::string deviceDescriptionJson();

}  // namespace ostrel
