// Deleting a model from the library: its download stopped first, the instances on it removed
// by the caller's step, then its folder DIR_MODELS/<id> and its registry entry. Files
// registered from elsewhere stay.
//
// Refusals are ModelLibraryError (ModelLibraryError.h).
#pragma once

#include <functional>
#include <string>

namespace ostrel {

// Removes the instances whose model is the model's main file (its path; empty when unknown)
// or lies in its folder; what it throws when one cannot be removed passes unchanged.
using LinkedInstanceRemoval = std::function<void(const std::string& modelId, const std::string& mainFile)>;

// NotFound for a model the registry does not list, RegistryUnreadable, DownloadNotStopped when
// the model's download does not stop within 10 s (nothing is deleted then), FilesUndeletable,
// and the errors of ModelLibrary::remove. The entry's type errors pass unchanged.
void deleteModel(const std::string& modelId, const LinkedInstanceRemoval& removeLinkedInstances);

}  // namespace ostrel
