// Tests only: direct references to a Nuvik's private fields, for the states that no operation
// gives plainly (a load held open, busy without an engine, a chosen time or counter). A state
// that an operation gives is set up through the operations: the configuration with editConfig, an
// engine with installEngine, a conversation with switchConversation, a running instance with
// claimWithoutLoad (stopping: then requestStop); state() and status() read them. The analysis of
// the lock annotations does not follow these references.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "server/instances/Nuvik.h"

namespace ostrel {

struct NuvikFields {
    std::unique_ptr<NuvikEngine>& engine;
    std::atomic<int32_t>& state;
    std::atomic<int64_t>& lastActiveAt;
    std::atomic<int64_t>& inTokens;
    std::atomic<int64_t>& totalOutputTokens;
    std::atomic<int32_t>& currentOutputTokens;
    std::atomic<int32_t>& lastOutputTokens;
    std::atomic<int32_t>& sessionOutputTokens;
    CondVar& loadEnded;
    std::atomic<int32_t>& loadWaiters;
};

struct NuvikTestAccess {
    OSTREL_NO_THREAD_SAFETY_ANALYSIS static NuvikFields fields(Nuvik& n) {
        return {n.engine_,           n.state_,               n.lastActiveAt_,     n.inTokens_,
                n.totalOutputTokens_, n.currentOutputTokens_, n.lastOutputTokens_, n.sessionOutputTokens_,
                n.loadEnded_,        n.loadWaiters_};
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

// A run claimed as a request would, without loading an engine (empty without one).
inline RunClaim claimWithoutLoad(Nuvik& n) {
    RunRequest request;
    request.loadEngine = false;
    return n.claimRun(request);
}

}  // namespace ostrel
