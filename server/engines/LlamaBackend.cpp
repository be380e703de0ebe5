/*
 * Starts the ggml and llama.cpp backends once per process and answers questions about their
 * devices. Listing devices goes through the start first, and the GPU device check reads that list,
 * so either may be the call that loads the backends and prints the banner. The library check only
 * looks up a symbol.
 */
#include "server/engines/LlamaBackend.h"

#include <ggml-backend.h>
#include <llama.h>

#include <cstdio>
#include <mutex>

#include "platform/DynamicLibrary.h"

namespace ostrel {

namespace {

void writeBanner() {
    static const char* const kLines[] = {
        "###################################################################",
        "###   ⚠️ WARNING: NuvikEngine is NOT running in RELEASE mode!   ###",
        "###################################################################",
        "###   This build is for DEVELOPMENT / TESTING only.             ###",
        "###   - Performance may be degraded.                            ###",
        "###   - Sensitive debug information may be exposed.             ###",
        "###   - DO NOT use in production environments!                  ###",
        "###################################################################",
    };
    std::fputs("\n\x1b[1;31m", stderr);
    for (const char* line : kLines) {
        std::fputs(line, stderr);
        std::fputc('\n', stderr);
    }
    // Resets the bold red set before the banner, so later terminal output is not coloured by it.
    std::fputs("\x1b[0m\n", stderr);
    std::fflush(stderr);
}

}  // namespace

void ensureLlamaBackend() {
    static std::once_flag once;
    std::call_once(once, [] {
        ggml_backend_load_all();
        llama_backend_init();
        writeBanner();
    });
}

std::vector<BackendDevice> listBackendDevices() {
    ensureLlamaBackend();
    std::vector<BackendDevice> out;
    const size_t count = ggml_backend_dev_count();
    for (size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        // A skipped index shifts the later ones: if index 1 of 3 is null, device 2 lands at
        // position 1 of the result.
        if (!dev) continue;
        const char* name = ggml_backend_dev_name(dev);
        const char* description = ggml_backend_dev_description(dev);
        // A null text becomes empty, since std::string cannot be built from a null pointer.
        out.push_back({name ? name : "", description ? description : "",
                       static_cast<int32_t>(ggml_backend_dev_type(dev))});
    }
    return out;
}

bool hasGpuBackendDevice() {
    for (const BackendDevice& device : listBackendDevices())
        if (device.type == kBackendDeviceGpu || device.type == kBackendDeviceIntegratedGpu) return true;
    return false;
}

bool hasGpuBackendLibrary() {
    // The backend's registration function is there when the library was built with it, also
    // when the Vulkan loader finds no driver and the backend registers nothing.
    static const bool built = platform::findLoadedSymbol("ggml_backend_vk_reg") != nullptr;
    // The lookup runs on the first call only; a library loaded later does not change the answer.
    return built;
}

}  // namespace ostrel
