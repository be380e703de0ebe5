// What the log hooks of ggml and llama.cpp forward into the logger.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

enum class LibraryLogSource { Ggml, Llama };

// The pieces (each written with logText at level 7) that one library line becomes; empty
// when the line is dropped. `hooked` is false when the hook was installed without a sink
// (below level 5), which drops everything, as does developer mode being off. The library's
// levels are ggml's: 1 debug, 2 info, 3 warning, 4 error, 5 continuation.
std::vector<std::string> libraryLogPieces(LibraryLogSource source, int level, const char* text, bool hooked,
                                          bool developer, int32_t logLevel);

}  // namespace ostrel
