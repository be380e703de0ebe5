// Deleting a model from the library: its download stopped first, the instances on it removed
// by the caller's step, then its folder DIR_MODELS/<id> and its registry entry. Files
// registered from elsewhere stay.
//
// Refusals are HttpError with the management API's status, code and message.
#pragma once

#include <functional>
#include <string>

namespace ostrel {

// Removes the instances whose model is the model's main file (its path; empty when unknown)
// or lies in its folder; throws HttpError when one cannot be removed.
using LinkedInstanceRemoval = std::function<void(const std::string& modelId, const std::string& mainFile)>;

// 404 for a model the registry does not list, 500 for an unreadable registry, 409 when the
// model's download does not stop within 10 s (nothing is deleted then).
void deleteModel(const std::string& modelId, const LinkedInstanceRemoval& removeLinkedInstances);

}  // namespace ostrel
