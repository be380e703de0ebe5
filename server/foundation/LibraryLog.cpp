/*
 * Turns one log line of an inference library into the pieces to be logged, or into nothing. The
 * hook and developer flags are tested first, then the line's own level picks the tag and the
 * logLevel it needs.
 */
#include "server/foundation/LibraryLog.h"

#include <cstring>
#include <string_view>

#include "server/foundation/Text.h"

namespace ostrel {
namespace {

std::string tagged(const char* tag, std::string_view text) {
    std::string out = "[";
    out += tag;
    out += "] ";
    out += text;
    return out;
}

// Lines of the CUDA graph machinery and of state saving are too frequent to be useful.
bool isNoisyLlamaDebug(std::string_view text) {
    return text.find("state_write_data") != std::string_view::npos || startsWith(text, "CUDA Graph") ||
           startsWith(text, "ggml_backend_cuda_graph_compute");
}

}  // namespace

std::vector<std::string> libraryLogPieces(LibraryLogSource source, int level, const char* text, bool hooked,
                                          bool developer, int32_t logLevel) {
    if (!hooked || !developer) return {};
    std::string_view t = text ? std::string_view(text) : std::string_view();
    const bool llama = source == LibraryLogSource::Llama;
    switch (level) {
        case 1:
            // The noise filter applies to llama lines only; debug lines of either source need
            // logLevel 5.
            if (logLevel < 5 || (llama && isNoisyLlamaDebug(t))) return {};
            return {tagged(llama ? "LLAMA_DEBUG" : "GGML_DEBUG", t)};
        case 2:
            if (logLevel < 4) return {};
            return {tagged(llama ? "LLAMA_INFO" : "GGML_INFO", t)};
        case 3:
            // Warnings and errors do not depend on logLevel.
            return {tagged(llama ? "LLAMA_WARN" : "GGML_WARN", t)};
        case 4:
            return {tagged(llama ? "LLAMA_ERROR" : "GGML_ERROR", t)};
        case 5:
            // A llama continuation goes out untagged, so it joins the text before it.
            if (llama) return {std::string(t)};
            return {tagged("", t)};
        default:
            if (llama) return {std::to_string(level), tagged("LLAMA_??", t)};
            return {tagged("", t)};
    }
}

}  // namespace ostrel
