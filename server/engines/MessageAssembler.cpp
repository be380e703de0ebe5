/*
 * Supplies the whole-second assembly clock and the base assembler's defaults, where priming
 * ignores the prompt.
 */
#include "server/engines/MessageAssembler.h"

#include <ctime>

namespace ostrel {

int64_t assemblyClockMs() {
    return static_cast<int64_t>(std::time(nullptr)) * 1000;
}

ModelMessageAssembler::~ModelMessageAssembler() = default;

void ModelMessageAssembler::primeFromRawPrompt(const std::string&) {}

}  // namespace ostrel
