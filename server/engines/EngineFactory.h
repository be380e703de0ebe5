// Creates engines by the instance's family type.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/engines/NuvikEngine.h"

namespace ostrel {

// Returns a new, unloaded engine for the family type (exact, case-sensitive):
//   "" or "LLM" -> NuvikLLMEngine, "DECISION" -> NuvikDecisionEngine,
//   "IMAGE" or "VIDEO" -> NuvikMediaEngine (constructed with the family type).
// Throws NuvikException 3 "unsupported model familyType: %s" for any other text, and 3 for a
// known family whose engine this build lacks. Never returns null.
std::unique_ptr<NuvikEngine> createEngine(const std::string& familyType);

// A replacement consulted by createEngine before the built-in families (tests install
// scripted engines with it). Returning null hands the family to the built-in engines.
using EngineCreator = std::function<std::unique_ptr<NuvikEngine>(const std::string& familyType)>;

// Installs `creator` (an empty function removes the replacement); returns the previous one.
EngineCreator setEngineCreator(EngineCreator creator);

// Installs a replacement for the lifetime of the object, then puts the previous one back.
class ScopedEngineCreator {
public:
    explicit ScopedEngineCreator(EngineCreator creator) : previous_(setEngineCreator(std::move(creator))) {}
    ~ScopedEngineCreator() { setEngineCreator(std::move(previous_)); }
    ScopedEngineCreator(const ScopedEngineCreator&) = delete;
    ScopedEngineCreator& operator=(const ScopedEngineCreator&) = delete;

private:
    EngineCreator previous_;
};

}  // namespace ostrel
