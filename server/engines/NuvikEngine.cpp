/*
 * Gives the engine interface its fallback behaviour, so that a concrete engine overrides just the
 * operations it can carry out. Operations that would have to produce tokens, saved state or media
 * end in one throwing helper, while queries with a natural empty answer return it. A caller can
 * therefore ask for statistics, sampling options or image support without knowing the engine kind.
 * The fallbacks neither read nor change the object, so they do not depend on the order of calls.
 */
#include "server/engines/NuvikEngine.h"

namespace ostrel {

namespace {

// Being [[noreturn]], it lets functions with a return type end on this call without a return
// statement. The text goes through "%s" instead of serving as the format itself, so a percent sign
// in it would be kept as it is.
[[noreturn]] void unsupported(const char* text) {
    throw NuvikException(NuvikException::kInvalidArgument, "%s", text);
}

}  // namespace

NuvikEngine::~NuvikEngine() = default;

std::vector<int32_t> NuvikEngine::tokenizePrompt(const std::string&, const TokenCallback&) {
    unsupported("this engine does not support tokenizePrompt");
}

std::vector<int32_t> NuvikEngine::tokenizeRenderedPrompt(const RenderedPrompt&, const TokenCallback&) {
    unsupported("this engine does not support tokenizePrompt");
}

std::vector<int32_t> NuvikEngine::tokenizeText(const std::string&, bool, bool) {
    unsupported("this engine does not support tokenizeText");
}

void NuvikEngine::resetContext(const ContextConfig&) {
    unsupported("this engine does not support resetContext");
}

size_t NuvikEngine::kvStateSize() {
    unsupported("this engine does not support saving KV state");
}

ByteBuffer NuvikEngine::saveKVState() {
    unsupported("this engine does not support saving KV state");
}

void NuvikEngine::restoreKVState(const ByteBuffer&) {
    unsupported("this engine does not support restoring KV state");
}

bool NuvikEngine::startGeneration(const GenerationInput&) {
    unsupported("this engine does not support GenerationInput generation");
}

bool NuvikEngine::startGeneration(const std::vector<int32_t>&) {
    unsupported("this engine does not support text generation (startGeneration)");
}

void NuvikEngine::setSamplingOptions(const Json&) {
    unsupported("this engine does not support sampling options");
}

// Does nothing instead of throwing: this class holds no options, so there is nothing to put back,
// and callers can reset without checking what the engine supports.
void NuvikEngine::resetSamplingOptions() {}

Json NuvikEngine::samplingOptions() {
    return Json();
}

bool NuvikEngine::supportsImageInput() {
    return false;
}

int32_t NuvikEngine::startGenerationWithImages(const std::string&, const std::vector<ByteBuffer>&) {
    unsupported("this engine does not support image input");
}

bool NuvikEngine::fetchNextToken(std::string&) {
    unsupported("this engine does not support text generation (fetchNextToken)");
}

bool NuvikEngine::fetchNextRawToken(RawToken&) {
    unsupported("this engine does not support text generation (fetchNextRawToken)");
}

void NuvikEngine::runWithAssembler(ModelMessageAssembler&, const SnapshotCallback&, const MessageCallback&) {
    unsupported("this engine does not support assembler generation (runWithAssembler)");
}

bool NuvikEngine::fetchNextEvent(MediaEvent&) {
    unsupported("this engine does not support fetchNextEvent");
}

InputSchema NuvikEngine::inputSchema() {
    unsupported("this engine does not provide an input schema");
}

GenerationStats NuvikEngine::generationStats() {
    return GenerationStats{};
}

LabelScores NuvikEngine::scoreLabels(const std::string&, const std::vector<std::string>&) {
    unsupported("this engine does not support label scoring (scoreLabels)");
}

const DecisionModelInfo* NuvikEngine::decisionInfo() {
    return nullptr;
}

LabelScores NuvikEngine::scoreMarkers(const std::vector<int32_t>&, const std::vector<int32_t>&, int32_t) {
    unsupported("this engine does not support marker scoring (scoreMarkers)");
}

// An empty list instead of an exception, so a caller that loops over the tensors simply finds
// none, whatever layer it asked for.
std::vector<TensorInfo> NuvikEngine::layerTensors(int32_t) {
    return {};
}

}  // namespace ostrel
