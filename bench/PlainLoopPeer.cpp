// A plain decode-and-sample loop: the reference that chat_stream_bench runs as a separate
// process, linked against a default llama.cpp build by bench/setup-peers.sh.
//
//   plain-loop MODEL N_CTX TOKENS PROMPT_FILE
//
// Loads the model once with the library's default thread count and flash attention on, then
// answers each line "run" on standard input with one line:
//   tokens=N prompt=P prefill_ms=X first_ms=Y span_ms=Z threads=T text=HEX
// prefill_ms is the prompt decode, first_ms the time from tokenizing the prompt to the first
// sampled token, span_ms the time from the first sampled token to the last; text is the answer.
// Every run starts from an empty context with a new sampler (repeat penalty 1.1 over 64, top-k
// 30, top-p 0.95, temperature 0.8, seed 100), so every run produces the same tokens.
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: plain-loop MODEL N_CTX TOKENS PROMPT_FILE\n");
        return 2;
    }
    const int nCtx = std::atoi(argv[2]);
    const int maxTokens = std::atoi(argv[3]);
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string promptText = read.str();

    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(argv[1], mp);
    if (!model) {
        std::fprintf(stderr, "plain-loop: cannot load %s\n", argv[1]);
        return 1;
    }
    const llama_vocab* vocab = llama_model_get_vocab(model);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(nCtx);
    cp.n_batch = 1024;
    cp.n_ubatch = 512;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    llama_context* context = llama_init_from_model(model, cp);
    if (!context) {
        std::fprintf(stderr, "plain-loop: cannot create a context\n");
        return 1;
    }

    std::string command;
    while (std::getline(std::cin, command) && command == "run") {
        llama_memory_clear(llama_get_memory(context), true);
        llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
        llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 64, 1.1f, 0.0f, 0.0f));
        llama_sampler_chain_add(chain, llama_sampler_init_top_k(30));
        llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
        llama_sampler_chain_add(chain, llama_sampler_init_temp(0.8f));
        llama_sampler_chain_add(chain, llama_sampler_init_dist(100));

        const Clock::time_point started = Clock::now();
        const auto length = static_cast<int32_t>(promptText.size());
        const int32_t n = -llama_tokenize(vocab, promptText.data(), length, nullptr, 0, true, true);
        std::vector<llama_token> prompt(static_cast<size_t>(n));
        llama_tokenize(vocab, promptText.data(), length, prompt.data(), n, true, true);
        const Clock::time_point decodeStart = Clock::now();
        bool failed = false;
        for (size_t at = 0; at < prompt.size() && !failed; at += 1024) {
            const auto count = static_cast<int32_t>(std::min<size_t>(1024, prompt.size() - at));
            failed = llama_decode(context, llama_batch_get_one(prompt.data() + at, count)) != 0;
        }
        const double prefillMs = msBetween(decodeStart, Clock::now());

        std::string text;
        int tokens = 0;
        Clock::time_point first, last;
        for (int i = 0; i < maxTokens && !failed; ++i) {
            llama_token token = llama_sampler_sample(chain, context, -1);
            if (llama_vocab_is_eog(vocab, token)) break;
            char piece[256];
            const int32_t size = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
            if (size > 0) text.append(piece, static_cast<size_t>(size));
            last = Clock::now();
            if (tokens++ == 0) first = last;
            failed = llama_decode(context, llama_batch_get_one(&token, 1)) != 0;
        }
        llama_sampler_free(chain);
        std::printf("tokens=%d prompt=%zu prefill_ms=%.3f first_ms=%.3f span_ms=%.3f threads=%d text=%s\n", tokens,
                    prompt.size(), prefillMs, tokens ? msBetween(started, first) : -1.0,
                    tokens ? msBetween(first, last) : 0.0, static_cast<int>(llama_n_threads(context)), hex(text).c_str());
        std::fflush(stdout);
        if (failed) break;
    }
    llama_free(context);
    llama_model_free(model);
    llama_backend_free();
    return 0;
}
