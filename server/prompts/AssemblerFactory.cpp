/*
 * Picks a message assembler by a linear search of a constant table that pairs each key with a
 * maker function. createAssembler calls the maker of the first matching row with the configuration
 * and hands the new object to the caller; without a match it ends in the fallback below the loop.
 */
#include "server/prompts/AssemblerFactory.h"

#include <string_view>

#include "server/foundation/Logger.h"
#include "server/prompts/BufferedTagAssembler.h"
#include "server/prompts/DefaultMessageAssembler.h"
#include "server/prompts/Gemma4MessageAssembler.h"
#include "server/prompts/GptOssMessageAssembler.h"
#include "server/prompts/Qwen35MessageAssembler.h"
#include "server/prompts/Qwen3MessageAssembler.h"

namespace ostrel {
namespace {

using AssemblerMaker = std::unique_ptr<ModelMessageAssembler> (*)(const AssemblerConfig* config);

// Gives a default-constructible assembler the function signature the table needs; the
// configuration is ignored.
template <class T>
std::unique_ptr<ModelMessageAssembler> make(const AssemblerConfig*) {
    return std::make_unique<T>();
}

std::unique_ptr<ModelMessageAssembler> makeQwen35(const AssemblerConfig*) {
    auto assembler = std::make_unique<Qwen35MessageAssembler>();
    logLine(LogLevel::Debug, "[Assembler] Qwen35MessageAssembler 생성됨");
    return assembler;
}

struct AssemblerEntry {
    std::string_view key;
    AssemblerMaker make;
};

// One row per assembler key.
constexpr AssemblerEntry kAssemblers[] = {
    {"qwen3", make<Qwen3MessageAssembler>},
    {"qwen30", make<Qwen3MessageAssembler>},
    {"qwen35", makeQwen35},
    {"gemma4", make<Gemma4MessageAssembler>},
    {"gpt-oss", make<GptOssMessageAssembler>},
    {"buffered_tag", makeBufferedTagAssembler},
    {"default", make<DefaultMessageAssembler>},
};

}  // namespace

std::unique_ptr<ModelMessageAssembler> createAssembler(const std::string& key, const AssemblerConfig* config) {
    logLine(LogLevel::Debug, "[Assembler] 사용할 어셈블러 타입: %s", key.c_str());
    for (const AssemblerEntry& entry : kAssemblers) {
        // Lengths count in this comparison, so "qwen3" never matches the "qwen35" row, whatever
        // the order of the rows.
        if (entry.key == key) return entry.make(config);
    }
    logLine(LogLevel::Warn, "[Assembler] 알 수 없는 어셈블러 타입: %s → default 사용", key.c_str());
    return std::make_unique<DefaultMessageAssembler>();
}

}  // namespace ostrel
