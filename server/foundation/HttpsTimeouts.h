// The time-outs and deadlines of one outgoing HTTPS exchange, with their defaults. The HTTPS
// client (server/outbound/HttpsClient.h) takes them with every call; the server's own calls
// take the copy in its settings (ServerSettings::httpsTimeouts), which tests shorten.
#pragma once

#include <cstdint>

namespace ostrel {

struct HttpsTimeouts {
    int32_t connectMs = 10000;    // TCP connect, all addresses together
    int32_t handshakeMs = 10000;  // each wait of the TLS handshake
    int32_t readMs = 60000;       // each wait for a byte to read or for room to send
    int32_t exchangeMs = 30000;   // a whole JSON exchange; a file transfer up to its reply head
    int32_t progressWindowMs = 60000;  // a file body must bring progressBytes in every window
    int64_t progressBytes = 256 * 1024;
};

}  // namespace ostrel
