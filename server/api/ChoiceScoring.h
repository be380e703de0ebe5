// Pieces shared by the two choice answers: scores to probabilities and the winner.
#pragma once

#include <cstddef>
#include <vector>

namespace ostrel {

// exp((score - max) / temperature) / sum, in double precision, one per score in order.
std::vector<double> softmaxAt(const std::vector<float>& scores, double temperature);

// The index of the highest probability; on equal probabilities the earliest. 0 when empty.
size_t bestChoiceIndex(const std::vector<double>& probabilities);

}  // namespace ostrel
