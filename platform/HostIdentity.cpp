/*
 * Reads the machine's host name and its active interface addresses from the system; both functions
 * keep no state and answer empty on failure.
 */
#include "platform/HostIdentity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

namespace ostrel::platform {

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the array is offered, so a cut name still ends in a zero.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string text(name);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address, which must be ruled out before the family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
        } else if (family == AF_INET6) {
            // Only the address bytes are converted, so the scope id stays out of the text.
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return addresses;
}

}  // namespace ostrel::platform
