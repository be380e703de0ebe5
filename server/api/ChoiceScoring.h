// Pieces shared by the two choice answers: scores to probabilities, the winner, the reply.
#pragma once

#include <cstddef>
#include <vector>

#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// exp((score - max) / temperature) / sum, in double precision, one per score in order.
std::vector<double> softmaxAt(const std::vector<float>& scores, double temperature);

// The index of the highest probability; on equal probabilities the earliest. 0 when empty.
size_t bestChoiceIndex(const std::vector<double>& probabilities);

// 200 with the reply written with indent 2 (members in their insertion order) as
// "application/json".
void sendChoiceReply(HttpRequestHandler& connection, Response& response, const OrderedJson& reply);

}  // namespace ostrel
