// Result records of the engine operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// How the last text generation went.
struct GenerationStats {
    int64_t prefillMs = 0;
    int32_t generatedTokens = 0;
    std::string stopReason;  // "n_predict", "hardcap", "eot", "decode_error", "abort", or empty
};

// One token of the raw stream.
struct RawToken {
    int32_t id = 0;
    std::string piece;
    bool isControl = false;
    bool isEog = false;
};

// Scores of label or marker scoring.
struct LabelScores {
    std::vector<float> scores;   // one per label or marker, in the order given
    int32_t promptTokens = 0;
};

}  // namespace ostrel
