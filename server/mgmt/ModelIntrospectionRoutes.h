// What an instance's loaded model is: its ModelSpec record and the tensors of one layer. Both
// only read the installed engine under the instance mutex; neither loads a model.
#pragma once

#include <cstdint>
#include <string>

#include "server/engines/ModelSpec.h"
#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// GET "/mgmt-api/nuvik/{id}/modelSpec": {"is_loaded":false,"nuvikId":id} without an engine,
// else the architecture, model, vocab, runtime, layer placement and GGUF metadata.
void handleMgmtNuvikModelSpec(HttpRequestHandler& connection, const Request& request, Response& response,
                              const std::string& nuvikId);
// GET "/mgmt-api/nuvik/{id}/layerTensors?layer=N": the tensors of layer N.
void handleMgmtNuvikLayerTensors(HttpRequestHandler& connection, const Request& request, Response& response,
                                 const std::string& nuvikId);

// The members of a modelSpec reply that come from the engine's record.
Json modelSpecJson(const ModelSpec& spec);
Json tensorJson(const TensorInfo& tensor);

// The text after the first "layer=" up to "&", read as a signed 32-bit decimal (leading
// blanks and a sign accepted, reading stops at the first non-digit); -1 when absent, without
// digits or out of range.
int32_t layerQueryOf(const std::string& query);

}  // namespace ostrel
