/*
 * Loads the NVIDIA management library with dlopen and answers driver and utilisation queries
 * through entry points looked up by name. The constructor binds the functions and initialises the
 * library; a failure there leaves ready_ false, and later queries then return an empty answer.
 * Queries run under one mutex, while the choice between the real instance and an installed
 * replacement goes through an atomic pointer.
 */
#include "platform/NvidiaManagement.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "platform/Mutex.h"

namespace ostrel::platform {
namespace {

// Entry points of libnvidia-ml; each returns 0 (NVML_SUCCESS) on success.
struct NvmlUtilization {
    // The library fills this struct through a pointer, so the order and types of the two fields
    // must stay as they are.
    unsigned int gpu;
    unsigned int memory;
};
using InitFn = int (*)();
using DriverVersionFn = int (*)(char*, unsigned int);
using HandleByBusIdFn = int (*)(const char*, void**);
using UtilizationFn = int (*)(void*, NvmlUtilization*);

constexpr unsigned int kVersionBufferSize = 96;

class DlopenNvml final : public NvidiaManagement {
public:
    DlopenNvml() {
        handle_ = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        auto init = bind<InitFn>("nvmlInit_v2");
        driverVersion_ = bind<DriverVersionFn>("nvmlSystemGetDriverVersion");
        handleByBusId_ = bind<HandleByBusIdFn>("nvmlDeviceGetHandleByPciBusId_v2");
        utilization_ = bind<UtilizationFn>("nvmlDeviceGetUtilizationRates");
        // When nvmlInit_v2 is not found, the short-circuit avoids calling a null pointer; a
        // non-zero result leaves ready_ false as well.
        ready_ = init && init() == 0;
    }
    // The library stays loaded and initialised for the life of the process.

    std::string driverVersion() override {
        MutexLock lock(mutex_);
        if (!ready_ || !driverVersion_) return "";
        char text[kVersionBufferSize] = {};
        if (driverVersion_(text, sizeof text) != 0) return "";
        // strnlen stops at the end of the buffer, so a text that fills all 96 bytes is still read
        // within bounds.
        return std::string(text, ::strnlen(text, sizeof text));
    }

    std::optional<GpuUtilization> utilization(const std::string& pciBusId) override {
        MutexLock lock(mutex_);
        if (!ready_ || !handleByBusId_ || !utilization_ || pciBusId.empty()) return std::nullopt;
        void* device = nullptr;
        if (handleByBusId_(pciBusId.c_str(), &device) != 0) return std::nullopt;
        NvmlUtilization u{};
        if (utilization_(device, &u) != 0) return std::nullopt;
        return GpuUtilization{static_cast<int32_t>(u.gpu), static_cast<int32_t>(u.memory)};
    }

private:
    template <class Fn>
    Fn bind(const char* name) {
        return reinterpret_cast<Fn>(::dlsym(handle_, name));
    }

    void* handle_ = nullptr;
    // The library is called one call at a time; the entry points are bound by the
    // constructor and read under the lock.
    Mutex mutex_;
    bool ready_ OSTREL_GUARDED_BY(mutex_) = false;
    DriverVersionFn driverVersion_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    HandleByBusIdFn handleByBusId_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    UtilizationFn utilization_ OSTREL_GUARDED_BY(mutex_) = nullptr;
};

std::atomic<NvidiaManagement*> gReplacement{nullptr};

}  // namespace

NvidiaManagement& nvidiaManagement() {
    if (NvidiaManagement* r = gReplacement.load(std::memory_order_acquire)) return *r;
    // Built by the first call that finds no replacement, so one installed beforehand keeps the
    // library from being loaded.
    static DlopenNvml real;
    return real;
}

void setNvidiaManagement(NvidiaManagement* replacement) {
    gReplacement.store(replacement, std::memory_order_release);
}

}  // namespace ostrel::platform
