#include "server/net/TunnelPorts.h"

#include <map>
#include <mutex>

namespace ostrel::tunnelPorts {
namespace {

std::mutex& portsMutex() {
    static std::mutex m;
    return m;
}

// Port -> number of live channels recorded under it.
std::map<int, int>& ports() {
    static std::map<int, int> live;
    return live;
}

}  // namespace

void add(int port) {
    std::lock_guard<std::mutex> lock(portsMutex());
    ++ports()[port];
}

void remove(int port) {
    std::lock_guard<std::mutex> lock(portsMutex());
    auto it = ports().find(port);
    if (it == ports().end()) return;
    if (--it->second <= 0) ports().erase(it);
}

bool contains(int port) {
    std::lock_guard<std::mutex> lock(portsMutex());
    return ports().count(port) != 0;
}

}  // namespace ostrel::tunnelPorts
