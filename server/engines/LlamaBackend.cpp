#include "server/engines/LlamaBackend.h"

#include <ggml-backend.h>
#include <llama.h>

#include <cstdio>
#include <mutex>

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

}  // namespace ostrel
