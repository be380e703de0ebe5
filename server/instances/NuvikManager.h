// The process-wide registry of instances in memory, keyed by nuvikId.
//
// A reader/writer lock guards the map: shared for find and list, exclusive for add, remove and
// the configuration swap. It is held only for the map operation (and, in add, the creation of
// the files folder); never while an engine loads, generates or is destroyed by a caller.
// Lock order: this lock before an instance mutex; never taken while holding one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "server/instances/Nuvik.h"
#include "server/instances/NuvikConfig.h"

namespace ostrel {

class NuvikManager {
public:
    NuvikManager() = default;
    NuvikManager(const NuvikManager&) = delete;
    NuvikManager& operator=(const NuvikManager&) = delete;

    // The folder that holds one folder per instance ("nuvik" until set).
    void setBaseDir(std::string dir);
    std::string baseDir() const;

    // The instance with exactly this id, or null.
    std::shared_ptr<Nuvik> find(const std::string& nuvikId) const;
    // Registers a new idle instance without engine, with its files folder baseDir/id/files
    // (created; a failure is only logged). False when the id is registered already or is not
    // a store entry name (isStoreEntryName); the configuration is consumed in every case.
    bool add(NuvikConfig config);
    // False when no instance has that id.
    bool remove(const std::string& nuvikId);
    enum class IdleRemoval { Removed, NotFound, InUse };
    // Removes the instance only when it is idle (not loading, running or stopping), and
    // destroys its engine: the state test and the removal happen under this lock and the
    // instance mutex, so no run begins in between. The removed record is left "stopped", so
    // that no load or run begins on it through a handle that a request still holds.
    IdleRemoval removeIdle(const std::string& nuvikId);
    // Every instance, in ascending byte order of the ids.
    std::vector<std::shared_ptr<Nuvik>> list() const;
    // Replaces the configuration of an idle instance without engine (the reload route), under
    // the exclusive lock and the instance mutex. False when the id is unknown or the
    // instance is loading, busy or has an engine; the configuration is consumed.
    bool replaceConfig(const std::string& nuvikId, NuvikConfig config);

private:
    mutable SharedMutex rwLock_;
    std::map<std::string, std::shared_ptr<Nuvik>> instances_ OSTREL_GUARDED_BY(rwLock_);
    std::string baseDir_ OSTREL_GUARDED_BY(rwLock_) = "nuvik";
};

// The process-wide registry; empty until start-up creates it.
extern std::unique_ptr<NuvikManager> nuvikManager;

}  // namespace ostrel
