#include "server/net/TunnelPorts.h"

#include <map>
#include <utility>

#include "platform/Mutex.h"

namespace ostrel::tunnelPorts {
namespace {

using Pair = std::pair<int, int>;  // (client port, server port)

Mutex gRecordsMutex;

// Pair -> records not yet taken.
std::map<Pair, int>& records() OSTREL_REQUIRES(gRecordsMutex) {
    static std::map<Pair, int> open;
    return open;
}

bool take(int fromPort, int toPort) {
    MutexLock lock(gRecordsMutex);
    auto it = records().find({fromPort, toPort});
    if (it == records().end()) return false;
    if (--it->second <= 0) records().erase(it);
    return true;
}

}  // namespace

void record(int fromPort, int toPort) {
    MutexLock lock(gRecordsMutex);
    ++records()[{fromPort, toPort}];
}

void withdraw(int fromPort, int toPort) { take(fromPort, toPort); }

bool claim(int fromPort, int toPort) { return take(fromPort, toPort); }

}  // namespace ostrel::tunnelPorts
