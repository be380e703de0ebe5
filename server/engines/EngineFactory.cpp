#include "server/engines/EngineFactory.h"

#include "platform/Mutex.h"
#include "server/engines/NuvikDecisionEngine.h"
#include "server/engines/NuvikLLMEngine.h"
#include "server/engines/NuvikMediaEngine.h"

namespace ostrel {

namespace {

Mutex gCreatorMutex;

EngineCreator& installedCreator() OSTREL_REQUIRES(gCreatorMutex) {
    static EngineCreator creator;
    return creator;
}

// The engine of each known family. Each family's engine constructs itself here.
std::unique_ptr<NuvikEngine> createBuiltInEngine(const std::string& familyType) {
    if (familyType.empty() || familyType == "LLM") return std::make_unique<NuvikLLMEngine>();
    if (familyType == "DECISION") return std::make_unique<NuvikDecisionEngine>();
    if (familyType == "IMAGE" || familyType == "VIDEO") return std::make_unique<NuvikMediaEngine>(familyType);
    throw NuvikException(NuvikException::kInvalidArgument, "unsupported model familyType: %s", familyType.c_str());
}

}  // namespace

std::unique_ptr<NuvikEngine> createEngine(const std::string& familyType) {
    EngineCreator creator;
    {
        MutexLock lock(gCreatorMutex);
        creator = installedCreator();
    }
    if (creator) {
        if (std::unique_ptr<NuvikEngine> engine = creator(familyType)) return engine;
    }
    return createBuiltInEngine(familyType);
}

EngineCreator setEngineCreator(EngineCreator creator) {
    MutexLock lock(gCreatorMutex);
    EngineCreator previous = std::move(installedCreator());
    installedCreator() = std::move(creator);
    return previous;
}

}  // namespace ostrel
