#include "platform/CudaRuntime.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace ostrel::platform {
namespace {

// Entry points of libcudart; each returns 0 (cudaSuccess) on success.
using GetDeviceCountFn = int (*)(int*);
using GetDevicePropertiesFn = int (*)(void*, int);
using SetDeviceFn = int (*)(int);
using MemGetInfoFn = int (*)(size_t*, size_t*);
using GetVersionFn = int (*)(int*);
using GetAttributeFn = int (*)(int*, int, int);
using GetPciBusIdFn = int (*)(char*, int, int);

// cudaDevAttrComputeCapabilityMajor and ...Minor.
constexpr int kAttrComputeMajor = 75;
constexpr int kAttrComputeMinor = 76;
constexpr int kBusIdSize = 64;

// Start of struct cudaDeviceProp, stable across CUDA 11 and 12: name[256], a 16-byte
// uuid, luid[8], an unsigned luidDeviceNodeMask, then size_t totalGlobalMem.
constexpr size_t kPropNameSize = 256;
// The fields before it take 256 + 16 + 8 + 4 = 284 bytes; the 8-byte alignment of size_t moves the
// next one to 288.
constexpr size_t kPropTotalMemOffset = 288;
// Larger than any version of the structure.
constexpr size_t kPropBufferSize = 8192;

class DlopenCudaRuntime final : public CudaRuntime {
public:
    DlopenCudaRuntime() {
        // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later, so
        // they are reached only through this handle.
        handle_ = ::dlopen("libcudart.so.12", RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        getDeviceCount_ = bind<GetDeviceCountFn>("cudaGetDeviceCount");
        getDeviceProperties_ = bind<GetDevicePropertiesFn>("cudaGetDeviceProperties_v2");
        // The unsuffixed name is tried only when the _v2 symbol is missing; deviceInfo reads both
        // results at the same offsets.
        if (!getDeviceProperties_) getDeviceProperties_ = bind<GetDevicePropertiesFn>("cudaGetDeviceProperties");
        setDevice_ = bind<SetDeviceFn>("cudaSetDevice");
        memGetInfo_ = bind<MemGetInfoFn>("cudaMemGetInfo");
        driverGetVersion_ = bind<GetVersionFn>("cudaDriverGetVersion");
        runtimeGetVersion_ = bind<GetVersionFn>("cudaRuntimeGetVersion");
        getAttribute_ = bind<GetAttributeFn>("cudaDeviceGetAttribute");
        getPciBusId_ = bind<GetPciBusIdFn>("cudaDeviceGetPCIBusId");
    }
    // The library stays loaded for the life of the process.

    std::optional<int> deviceCount() override {
        MutexLock lock(mutex_);
        int count = 0;
        if (!getDeviceCount_ || getDeviceCount_(&count) != 0 || count < 0) return std::nullopt;
        return count;
    }

    std::optional<GpuDeviceInfo> deviceInfo(int index) override {
        MutexLock lock(mutex_);
        if (!getDeviceProperties_) return std::nullopt;
        std::vector<unsigned char> props(kPropBufferSize, 0);  // suitably aligned for the structure
        if (getDeviceProperties_(props.data(), index) != 0) return std::nullopt;
        const char* name = reinterpret_cast<const char*>(props.data());
        GpuDeviceInfo info;
        info.name.assign(name, ::strnlen(name, kPropNameSize));
        size_t total = 0;
        std::memcpy(&total, props.data() + kPropTotalMemOffset, sizeof total);
        info.totalMemory = total;
        if (getAttribute_) {
            getAttribute_(&info.computeMajor, kAttrComputeMajor, index);
            getAttribute_(&info.computeMinor, kAttrComputeMinor, index);
        }
        char busId[kBusIdSize] = {};
        if (getPciBusId_ && getPciBusId_(busId, kBusIdSize, index) == 0)
            info.pciBusId.assign(busId, ::strnlen(busId, kBusIdSize));
        return info;
    }

    std::optional<GpuMemoryInfo> memoryInfo(int index) override {
        MutexLock lock(mutex_);
        if (!setDevice_ || !memGetInfo_ || setDevice_(index) != 0) return std::nullopt;
        size_t freeBytes = 0, totalBytes = 0;
        if (memGetInfo_(&freeBytes, &totalBytes) != 0) return std::nullopt;
        return GpuMemoryInfo{freeBytes, totalBytes};
    }

    std::optional<int> driverVersion() override {
        MutexLock lock(mutex_);
        return version(driverGetVersion_);
    }
    std::optional<int> runtimeVersion() override {
        MutexLock lock(mutex_);
        return version(runtimeGetVersion_);
    }

private:
    template <class Fn>
    Fn bind(const char* name) {
        // dlsym returns null for an unknown name, which marks the function as unavailable. Nothing
        // checks Fn against the real signature, so the aliases above must match it.
        return reinterpret_cast<Fn>(::dlsym(handle_, name));
    }

    std::optional<int> version(GetVersionFn fn) OSTREL_REQUIRES(mutex_) {
        int v = 0;
        if (!fn || fn(&v) != 0) return std::nullopt;
        return v;
    }

    void* handle_ = nullptr;
    // The library is called one call at a time (a device selection and the query after it
    // stay together); the entry points are bound by the constructor and read under the lock.
    Mutex mutex_;
    GetDeviceCountFn getDeviceCount_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    GetDevicePropertiesFn getDeviceProperties_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    SetDeviceFn setDevice_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    MemGetInfoFn memGetInfo_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    GetVersionFn driverGetVersion_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    GetVersionFn runtimeGetVersion_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    GetAttributeFn getAttribute_ OSTREL_GUARDED_BY(mutex_) = nullptr;
    GetPciBusIdFn getPciBusId_ OSTREL_GUARDED_BY(mutex_) = nullptr;
};

// Not owned: the object set here must outlive every use of a reference that cudaRuntime() returned
// for it.
std::atomic<CudaRuntime*> gReplacement{nullptr};

}  // namespace

CudaRuntime& cudaRuntime() {
    // The acquire load pairs with the release store in setCudaRuntime, so a thread that sees the
    // pointer also sees the object as it was built before the store.
    if (CudaRuntime* r = gReplacement.load(std::memory_order_acquire)) return *r;
    // Built once, on the first call made without a replacement, even when threads race; until then
    // the library is not loaded.
    static DlopenCudaRuntime real;
    return real;
}

// Null brings back the real runtime. References handed out earlier still point to the previous
// object.
void setCudaRuntime(CudaRuntime* replacement) { gReplacement.store(replacement, std::memory_order_release); }

std::vector<CudaDevice> cudaDevices(CudaRuntime& cuda, CudaMemory memory) {
    std::vector<CudaDevice> devices;
    const int count = cuda.deviceCount().value_or(0);
    for (int i = 0; i < count; ++i) {
        CudaDevice device;
        device.index = i;
        device.info = cuda.deviceInfo(i);
        if (device.info && memory == CudaMemory::Read) device.memory = cuda.memoryInfo(i);
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace ostrel::platform
