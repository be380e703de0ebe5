/*
 * Builds message and tool-use ids from a prefix, the clock and one atomic counter that both kinds
 * draw from.
 */
#include "server/api/ReplyIds.h"

#include <atomic>
#include <cstdint>

#include "server/foundation/Clock.h"

namespace ostrel {
namespace {

std::atomic<uint64_t> sequence{0};

std::string newId(const char* prefix, char separator) {
    // fetch_add returns the old value, so the first id ends in 1.
    const uint64_t n = sequence.fetch_add(1) + 1;
    return prefix + std::to_string(nowMs()) + separator + std::to_string(n);
}

}  // namespace

std::string newMessageId() { return newId("msg-", '-'); }

std::string newToolUseId() { return newId("call_", '_'); }

}  // namespace ostrel
