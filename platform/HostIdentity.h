// This machine's own names on the network: its host name and the addresses of its interfaces.
#pragma once

#include <string>
#include <vector>

namespace ostrel::platform {

// The host name (gethostname), lower case; empty when it cannot be read.
std::string hostName();

// The address texts of every interface that is up: dotted IPv4 and IPv6 without brackets or
// scope (as "fe80::1"). Empty when they cannot be read.
std::vector<std::string> interfaceAddresses();

}  // namespace ostrel::platform
