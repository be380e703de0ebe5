/*
 * Keeps counts of port pairs in one process-wide map behind one mutex: record adds one, while
 * withdraw and claim both go through take, which subtracts one.
 */
#include "server/net/TunnelPorts.h"

#include <map>
#include <mutex>
#include <utility>

namespace ostrel::tunnelPorts {
namespace {

using Pair = std::pair<int, int>;  // (client port, server port)

std::mutex& recordsMutex() {
    static std::mutex m;
    return m;
}

// Pair -> records not yet taken.
std::map<Pair, int>& records() {
    static std::map<Pair, int> open;
    return open;
}

bool take(int fromPort, int toPort) {
    std::lock_guard<std::mutex> lock(recordsMutex());
    auto it = records().find({fromPort, toPort});
    if (it == records().end()) return false;
    // A key in the map thus stands for at least one record: after two records of (5000, 8080) two
    // takes succeed and a third finds nothing.
    if (--it->second <= 0) records().erase(it);
    return true;
}

}  // namespace

void record(int fromPort, int toPort) {
    std::lock_guard<std::mutex> lock(recordsMutex());
    ++records()[{fromPort, toPort}];
}

void withdraw(int fromPort, int toPort) { take(fromPort, toPort); }

bool claim(int fromPort, int toPort) { return take(fromPort, toPort); }

}  // namespace ostrel::tunnelPorts
