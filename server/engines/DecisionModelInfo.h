// What a decision model's metadata says about its prompt layout: the decision type, token
// budgets, named softmax temperatures and the special texts and tokens of the layout.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ostrel {

struct DecisionModelInfo {
    std::string type;                           // decision type ("zelto")
    uint64_t maxHeadTokens = 0;                 // token budget of the question and the candidates
    uint64_t maxChoiceTokens = 48;              // token limit of one candidate (fixed)
    std::map<std::string, float> temperatures;  // named temperatures ("choice.2", "choice", ...)
    int32_t sepId = -1;                         // separator token
    int32_t maskId = -1;                        // mask token
    std::string clsPrefix;                      // the template's text before the question line
    std::string sepText;
    std::string maskText;
    std::string systemoneTemplate;              // the model's "systemone" chat template
};

}  // namespace ostrel
