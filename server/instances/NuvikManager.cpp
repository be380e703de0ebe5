#include "server/instances/NuvikManager.h"

#include <filesystem>

#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"

namespace ostrel {

std::unique_ptr<NuvikManager> nuvikManager;

void NuvikManager::setBaseDir(std::string dir) {
    WriterLock guard(rwLock_);
    baseDir_ = std::move(dir);
}

std::string NuvikManager::baseDir() const {
    ReaderLock guard(rwLock_);
    return baseDir_;
}

std::shared_ptr<Nuvik> NuvikManager::find(const std::string& nuvikId) const {
    ReaderLock guard(rwLock_);
    auto it = instances_.find(nuvikId);
    return it == instances_.end() ? nullptr : it->second;
}

bool NuvikManager::add(NuvikConfig config) {
    WriterLock guard(rwLock_);
    if (instances_.count(config.nuvikId) != 0) return false;
    if (!isStoreEntryName(config.nuvikId)) return false;
    std::shared_ptr<Nuvik> nuvik = Nuvik::create();
    nuvik->fileStore().setRoot((std::filesystem::path(baseDir_) / config.nuvikId / "files").string());
    try {
        nuvik->fileStore().ensureFolder();
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[NuvikManager] %s", e.what());
    }
    std::string id = config.nuvikId;
    nuvik->assignConfig(std::move(config));
    instances_.emplace(std::move(id), std::move(nuvik));
    return true;
}

bool NuvikManager::remove(const std::string& nuvikId) {
    std::shared_ptr<Nuvik> removed;  // released after the lock, so no engine dies under it
    WriterLock guard(rwLock_);
    auto it = instances_.find(nuvikId);
    if (it == instances_.end()) return false;
    removed = std::move(it->second);
    instances_.erase(it);
    guard.unlock();
    return true;
}

NuvikManager::IdleRemoval NuvikManager::removeIdle(const std::string& nuvikId) {
    std::shared_ptr<Nuvik> removed;  // released after both locks
    WriterLock guard(rwLock_);
    auto it = instances_.find(nuvikId);
    if (it == instances_.end()) return IdleRemoval::NotFound;
    removed = it->second;
    // A request that found the instance before keeps its handle: with the state "stopped"
    // neither a load nor a run can begin on it. Its engine dies under the instance mutex only.
    // The detach runs inside retire with this lock held and steps out of `guard`, which the
    // analysis cannot follow into the lambda.
    const bool retired = removed->retire([&]() OSTREL_NO_THREAD_SAFETY_ANALYSIS {
        instances_.erase(it);
        guard.unlock();
    });
    return retired ? IdleRemoval::Removed : IdleRemoval::InUse;
}

std::vector<std::shared_ptr<Nuvik>> NuvikManager::list() const {
    ReaderLock guard(rwLock_);
    std::vector<std::shared_ptr<Nuvik>> all;
    all.reserve(instances_.size());
    for (const auto& [id, nuvik] : instances_) all.push_back(nuvik);
    return all;
}

bool NuvikManager::replaceConfig(const std::string& nuvikId, NuvikConfig config) {
    WriterLock guard(rwLock_);
    auto it = instances_.find(nuvikId);
    if (it == instances_.end()) return false;
    config.nuvikId = nuvikId;
    return it->second->replaceConfigWhenUnloaded(std::move(config));
}

}  // namespace ostrel
