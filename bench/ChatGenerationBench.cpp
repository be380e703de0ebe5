// Tokens per second of the chat engine's token loop against a plain llama.cpp loop.
//
//   chat_generation_bench [--model PATH] [--tokens N] [--rounds N] [--threads N] [--ctx N]
//
// Three loops generate from the same prompt on the same model, threads, context settings and
// sampler settings (the engine's defaults: repeat penalty 1.1 over 64 tokens, top-k 30, top-p
// 0.95, temperature 0.8, seed 100, flash attention on):
//   plain      llama_sampler_sample, llama_token_to_piece and a one-token llama_decode;
//   fetch      NuvikLLMEngine::fetchNextToken until it returns false;
//   assembler  NuvikLLMEngine::runWithAssembler with the Qwen3 assembler.
// Only the token loop is timed (the prompt is decoded before). The engine and the plain loop
// share the model and take turns step by step (the plain loop's steps run inside the
// assembler's snapshot callback and are taken out of its time), so that a changing machine
// load falls on both alike. Every round repeats the same output, so each step is timed once a
// round; a loop's time is the sum over its steps of the fastest time of that step, which
// leaves out the moments when other work on the machine held a step up.
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/engines/LlamaHandles.h"
#include "server/engines/NuvikLLMEngine.h"
#include "server/foundation/Json.h"
#include "server/foundation/Utf8.h"
#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/LLMChatPromptRenderer.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::string model = OSTREL_BENCH_DEFAULT_MODEL;
    int tokens = 256;
    int rounds = 15;
    int threads = 4;
    int ctx = 2048;
};

// One loop's steps in one round: the time of each step in order, and the tokens produced.
struct Steps {
    std::vector<double> seconds;
    int tokens = 0;
};

double secondsSince(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

int intArgument(const char* text, const char* name) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 1000000) {
        std::fprintf(stderr, "chat_generation_bench: %s needs a positive number\n", name);
        std::exit(2);
    }
    return static_cast<int>(value);
}

Settings parseSettings(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "chat_generation_bench: %s needs a value\n", arg.c_str());
            std::exit(2);
        }
        const char* value = argv[++i];
        if (arg == "--model") s.model = value;
        else if (arg == "--tokens") s.tokens = intArgument(value, "--tokens");
        else if (arg == "--rounds") s.rounds = intArgument(value, "--rounds");
        else if (arg == "--threads") s.threads = intArgument(value, "--threads");
        else if (arg == "--ctx") s.ctx = intArgument(value, "--ctx");
        else {
            std::fprintf(stderr, "chat_generation_bench: unknown option %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return s;
}

ContextConfig contextFor(const Settings& s) {
    ContextConfig config;
    config.nCtx = s.ctx;
    config.nBatch = 512;
    config.nUbatch = 512;
    config.nThreads = s.threads;
    config.nThreadsBatch = s.threads;
    config.maxTokens = s.tokens;
    return config;
}

// Reaches the engine's model, so that the reference loop runs on the very same weights.
class BenchEngine : public NuvikLLMEngine {
public:
    llama_model* model() const { return model_.get(); }
};

// The reference: the library's own loop with the same settings as the engine, one token per
// step, so that its steps can interleave with the engine's.
class PlainLoop {
public:
    PlainLoop(llama_model* model, const ContextConfig& config) : config_(config), vocab_(llama_model_get_vocab(model)) {
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = static_cast<uint32_t>(config.nCtx);
        cp.n_batch = static_cast<uint32_t>(config.nBatch);
        cp.n_ubatch = static_cast<uint32_t>(config.nUbatch);
        cp.n_threads = config.nThreads;
        cp.n_threads_batch = config.nThreadsBatch;
        cp.offload_kqv = config.offloadKqv;
        cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
        context_.reset(llama_init_from_model(model, cp));
        if (!context_) throw std::runtime_error("cannot create a context");
    }

    void start(std::vector<llama_token> prompt) {
        llama_memory_clear(llama_get_memory(context_.get()), true);
        chain_.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_),
                                                                           config_.repeatLastN, config_.repeatPenalty,
                                                                           0.0f, 0.0f));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_top_k(config_.topK));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_top_p(config_.topP, static_cast<size_t>(config_.minKeep)));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_temp(config_.temperature));
        llama_sampler_chain_add(chain_.get(), llama_sampler_init_dist(static_cast<uint32_t>(config_.seed)));
        if (llama_decode(context_.get(), llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))) != 0) {
            throw std::runtime_error("prompt decode failed");
        }
        done_ = false;
        text_.clear();
        steps_ = Steps{};
    }

    // One timed token, until the end token or the token limit.
    void step() {
        if (done_) return;
        const auto started = Clock::now();
        llama_token token = llama_sampler_sample(chain_.get(), context_.get(), -1);
        if (llama_vocab_is_eog(vocab_, token)) {
            done_ = true;
        } else {
            char piece[1024];
            int32_t n = llama_token_to_piece(vocab_, token, piece, 1023, 0, true);
            if (n > 0) text_.append(piece, static_cast<size_t>(n));
            if (llama_decode(context_.get(), llama_batch_get_one(&token, 1)) != 0) done_ = true;
            else if (++steps_.tokens >= config_.maxTokens) done_ = true;
        }
        steps_.seconds.push_back(secondsSince(started));
    }

    bool done() const { return done_; }
    const Steps& steps() const { return steps_; }
    const std::string& text() const { return text_; }

private:
    ContextConfig config_;
    const llama_vocab* vocab_;
    LlamaContextPtr context_;
    LlamaSamplerPtr chain_;
    bool done_ = true;
    std::string text_;
    Steps steps_;
};

struct Round {
    Steps engine;
    Steps plain;
    bool sameText = true;
};

// The engine hands out bytes that can never form a character as U+FFFD and drops an unfinished
// character at the token limit; the plain loop keeps the raw bytes.
bool sameOutput(const std::string& engineText, const std::string& plainText) {
    const std::string reference = toValidUtf8(plainText);
    if (reference.compare(0, engineText.size(), engineText) != 0) return false;
    std::string_view rest = std::string_view(reference).substr(engineText.size());
    for (int i = 0; i < 3 && rest.starts_with("\xEF\xBF\xBD"); ++i) rest.remove_prefix(3);
    return rest.empty();
}

// fetchNextToken and the plain loop, one step each in turn.
Round runFetch(NuvikLLMEngine& engine, PlainLoop& plain, const ContextConfig& config,
               const std::vector<int32_t>& prompt) {
    engine.resetContext(config);
    engine.startGeneration(prompt);
    plain.start(std::vector<llama_token>(prompt.begin(), prompt.end()));
    Round round;
    std::string piece;
    std::string text;
    bool more = true;
    while (more || !plain.done()) {
        if (more) {
            const auto started = Clock::now();
            more = engine.fetchNextToken(piece);
            round.engine.seconds.push_back(secondsSince(started));
            text += piece;
        }
        plain.step();
    }
    round.engine.tokens = engine.generationStats().generatedTokens;
    round.plain = plain.steps();
    round.sameText = sameOutput(text, plain.text());
    return round;
}

// runWithAssembler with the Qwen3 assembler. The snapshot callback takes the plain loop's steps;
// an engine step is the time from the end of one callback to the start of the next.
Round runAssembler(NuvikLLMEngine& engine, PlainLoop& plain, const ContextConfig& config,
                   const std::vector<int32_t>& prompt, const std::string& promptText) {
    engine.resetContext(config);
    engine.startGeneration(prompt);
    plain.start(std::vector<llama_token>(prompt.begin(), prompt.end()));
    std::unique_ptr<ModelMessageAssembler> assembler = createAssembler("qwen3", nullptr);
    assembler->primeFromRawPrompt(promptText);
    Round round;
    std::string streamed;
    auto resumed = Clock::now();
    engine.runWithAssembler(
        *assembler,
        [&](const AssemblingSnapshot& s) {
            round.engine.seconds.push_back(secondsSince(resumed));
            if (s.metaType == "thought" && !s.lastPiece.empty()) {
                streamed += s.lastPiece;
            } else {
                streamed += s.delta;
            }
            plain.step();
            resumed = Clock::now();
        },
        [](const ModelMessage&) {});
    round.engine.seconds.push_back(secondsSince(resumed));
    while (!plain.done()) plain.step();
    round.engine.tokens = engine.generationStats().generatedTokens;
    round.plain = plain.steps();
    return round;
}

// The sum over step positions of the fastest time at that position.
double fastestTotal(const std::vector<Steps>& rounds) {
    size_t positions = 0;
    for (const Steps& steps : rounds) positions = std::max(positions, steps.seconds.size());
    double total = 0;
    for (size_t i = 0; i < positions; ++i) {
        double best = -1;
        for (const Steps& steps : rounds) {
            if (i < steps.seconds.size() && (best < 0 || steps.seconds[i] < best)) best = steps.seconds[i];
        }
        total += best;
    }
    return total;
}

bool sameShape(const std::vector<Steps>& rounds) {
    for (const Steps& steps : rounds) {
        if (steps.tokens != rounds.front().tokens || steps.seconds.size() != rounds.front().seconds.size()) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parseSettings(argc, argv);
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    try {
        const ContextConfig config = contextFor(settings);
        BenchEngine engine;
        ModelLoadConfig load;
        load.modelPath = settings.model;
        load.nGpuLayers = 0;
        engine.loadModel(load);
        engine.initContext(config);
        PlainLoop plain(engine.model(), config);

        RenderedPrompt prompt = createChatPromptRenderer("qwen3")->renderPrompt(
            {Json{{"role", "user"}, {"content", "Write a long story about a lighthouse keeper."}}}, RenderOptions());
        const std::vector<int32_t> tokens = engine.tokenizeRenderedPrompt(prompt, {});

        std::vector<Steps> fetch, fetchPlain, assembler, assemblerPlain;
        bool sameText = true;
        for (int round = 0; round < settings.rounds; ++round) {
            Round f = runFetch(engine, plain, config, tokens);
            Round a = runAssembler(engine, plain, config, tokens, prompt.text);
            sameText = sameText && f.sameText;
            fetch.push_back(std::move(f.engine));
            fetchPlain.push_back(std::move(f.plain));
            assembler.push_back(std::move(a.engine));
            assemblerPlain.push_back(std::move(a.plain));
        }
        if (!sameShape(fetch) || !sameShape(fetchPlain) || !sameShape(assembler) || !sameShape(assemblerPlain)) {
            throw std::runtime_error("the rounds did not repeat the same output");
        }
        const int n = fetchPlain.front().tokens;
        auto rate = [](const std::vector<Steps>& rounds) { return rounds.front().tokens / fastestTotal(rounds); };
        const double plainRate = rate(fetchPlain);
        const double fetchRatio = rate(fetch) / rate(fetchPlain);
        const double assemblerRatio = rate(assembler) / rate(assemblerPlain);

        std::printf("chat generation: model=%s threads=%d tokens=%d rounds=%d\n", settings.model.c_str(),
                    settings.threads, settings.tokens, settings.rounds);
        std::printf("  plain llama.cpp loop      %9.1f tok/s  (%d tokens)\n", plainRate, n);
        std::printf("  engine fetchNextToken     %9.1f tok/s  (%d tokens, same text as plain: %s)\n", rate(fetch),
                    fetch.front().tokens, sameText ? "yes" : "no");
        std::printf("  engine runWithAssembler   %9.1f tok/s  (%d tokens)\n", rate(assembler), assembler.front().tokens);
        std::printf("  fetchNextToken / plain      %.4f  (target >= 0.98)\n", fetchRatio);
        std::printf("  runWithAssembler / plain    %.4f\n", assemblerRatio);
        std::printf("  assembler cost over fetch   %+.2f %%  (target < 1 %%)\n", (fetchRatio / assemblerRatio - 1.0) * 100.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_generation_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
