/*
 * Turns raw choice scores into probabilities and finds the position of the largest one.
 */
#include "server/api/ChoiceScoring.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

std::vector<double> softmaxAt(const std::vector<float>& scores, double temperature) {
    std::vector<double> out(scores.size(), 0.0);
    if (scores.empty()) return out;
    double top = *std::max_element(scores.begin(), scores.end());
    double sum = 0.0;
    for (size_t i = 0; i < scores.size(); ++i) {
        // Subtracting the top score keeps the exponents at or below 0 for a positive temperature,
        // so exp cannot overflow: scores 2 and 0 at 1.0 give 1 and 0.135.
        out[i] = std::exp((static_cast<double>(scores[i]) - top) / temperature);
        sum += out[i];
    }
    for (double& value : out) value /= sum;
    return out;
}

size_t bestChoiceIndex(const std::vector<double>& probabilities) {
    size_t best = 0;
    for (size_t i = 1; i < probabilities.size(); ++i) {
        if (probabilities[i] > probabilities[best]) best = i;
    }
    return best;
}

}  // namespace ostrel
