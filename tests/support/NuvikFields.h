// Tests only: direct references to a Nuvik's private fields, for setting up states that no
// request reaches on its own (a run without a request, an engine put in by hand, counters)
// and for reading what no reply shows. The analysis of the lock annotations does not follow
// these references; a test that needs the mutex takes fields(n).lock itself. The configuration
// is set with editConfig, through the instance's own operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "server/instances/Nuvik.h"

namespace ostrel {

struct NuvikFields {
    FileStore& fileStore;
    std::unique_ptr<NuvikEngine>& engine;
    std::string& conversationId;
    std::string& lastResponseId;
    int32_t& generationIndex;
    std::atomic<int32_t>& state;
    std::atomic<int64_t>& startedAt;
    std::atomic<int64_t>& lastActiveAt;
    std::atomic<int64_t>& inTokens;
    std::atomic<int64_t>& totalOutputTokens;
    std::atomic<int32_t>& currentOutputTokens;
    std::atomic<int32_t>& lastOutputTokens;
    std::atomic<int32_t>& sessionOutputTokens;
    std::atomic<bool>& stopRequested;
    Mutex& lock;
    CondVar& loadEnded;
    std::atomic<int32_t>& loadWaiters;
};

struct NuvikTestAccess {
    OSTREL_NO_THREAD_SAFETY_ANALYSIS static NuvikFields fields(Nuvik& n) {
        return {n.fileStore_,         n.engine_,           n.conversationId_,      n.lastResponseId_,
                n.generationIndex_,   n.state_,            n.startedAt_,           n.lastActiveAt_,
                n.inTokens_,          n.totalOutputTokens_, n.currentOutputTokens_, n.lastOutputTokens_,
                n.sessionOutputTokens_, n.stopRequested_,   n.lock_,
                n.loadEnded_,         n.loadWaiters_};
    }
};

inline NuvikFields fields(Nuvik& n) { return NuvikTestAccess::fields(n); }
inline NuvikFields fields(Nuvik* n) { return NuvikTestAccess::fields(*n); }
inline NuvikFields fields(const std::shared_ptr<Nuvik>& n) { return NuvikTestAccess::fields(*n); }

// Replaces the instance's configuration with a copy that `edit` changed.
template <class Edit>
void editConfig(Nuvik& n, Edit edit) {
    NuvikConfig changed = *n.config();
    edit(changed);
    n.assignConfig(std::move(changed));
}
template <class Edit>
void editConfig(const std::shared_ptr<Nuvik>& n, Edit edit) {
    editConfig(*n, edit);
}

}  // namespace ostrel
