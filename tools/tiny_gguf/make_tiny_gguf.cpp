// Writes tiny qwen3-architecture GGUF models for tests, with the tokenizer of a vocabulary file.
//
//   make_tiny_gguf --vocab <vocab.gguf> --out <model.gguf> --kind random|scripted
//                  [--embd N] [--layers N] [--heads N] [--kv-heads N] [--ffn N] [--ctx N]
//                  [--seed N] [--script TEXT] [--kv key=value]... [--kv-u32 key=N]...
//                  [--special ID=TEXT]... [--text-only] [--loop]
//
// random:   small random weights; loads, tokenizes and generates arbitrary text.
//           --text-only zeroes the output rows of every token that is not ordinary text
//           forming whole UTF-8 characters (byte fragments, control and end tokens), so that
//           a sampler with top-k never picks one and every answer runs to its length limit.
// scripted: every layer weight is zero, so each position's hidden state is its token
//           embedding. Embeddings are one-hot per "slot", and the output matrix maps each
//           slot to a fixed successor token: every token outside the script continues with
//           the script's first token, each script token with the next one, and the last with
//           the end-of-turn token. Any prompt whose last token is outside the script
//           therefore generates exactly the script. --loop continues the last script token
//           with the first instead, so that an answer runs to its length limit.
// --special renames vocabulary slot ID (an unused padding slot) to TEXT as a control token,
// so that markers such as "<think>" are single tokens as in the real model families.
// --kv-u32 adds unsigned 32-bit metadata (token ids such as tokenizer.ggml.mask_token_id).
// A script may use these texts; they map to their slots.
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string vocab, out, kind = "random", script = "Hello from the scripted model.";
    int embd = 64, layers = 2, heads = 4, kvHeads = 2, ffn = 128, ctx = 4096;
    unsigned seed = 42;
    bool textOnly = false;
    bool loop = false;
    std::vector<std::pair<std::string, std::string>> extraKv;
    std::vector<std::pair<std::string, uint32_t>> extraU32;
    std::vector<std::pair<int64_t, std::string>> specials;
};

// "\\n" in a script stands for a line feed (build files cannot carry one).
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') { out.push_back('\n'); ++i; }
        else out.push_back(s[i]);
    }
    return out;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "make_tiny_gguf: %s\n", why);
    std::exit(2);
}

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--vocab") o.vocab = next();
        else if (a == "--out") o.out = next();
        else if (a == "--kind") o.kind = next();
        else if (a == "--script") o.script = unescape(next());
        else if (a == "--embd") o.embd = std::stoi(next());
        else if (a == "--layers") o.layers = std::stoi(next());
        else if (a == "--heads") o.heads = std::stoi(next());
        else if (a == "--kv-heads") o.kvHeads = std::stoi(next());
        else if (a == "--ffn") o.ffn = std::stoi(next());
        else if (a == "--ctx") o.ctx = std::stoi(next());
        else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--text-only") o.textOnly = true;
        else if (a == "--loop") o.loop = true;
        else if (a == "--kv") {
            std::string kv = next();
            auto eq = kv.find('=');
            if (eq == std::string::npos) usage("--kv needs key=value");
            o.extraKv.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--kv-u32") {
            std::string kv = next();
            auto eq = kv.find('=');
            if (eq == std::string::npos) usage("--kv-u32 needs key=N");
            o.extraU32.emplace_back(kv.substr(0, eq), static_cast<uint32_t>(std::stoul(kv.substr(eq + 1))));
        } else if (a == "--special") {
            std::string kv = next();
            auto eq = kv.find('=');
            if (eq == std::string::npos) usage("--special needs ID=TEXT");
            o.specials.emplace_back(std::stoll(kv.substr(0, eq)), kv.substr(eq + 1));
        } else usage(("unknown argument " + a).c_str());
    }
    if (o.vocab.empty() || o.out.empty()) usage("--vocab and --out are required");
    if (o.kind != "random" && o.kind != "scripted") usage("--kind is random or scripted");
    return o;
}

struct GgufFree { void operator()(gguf_context* c) const { gguf_free(c); } };
struct GgmlFree { void operator()(ggml_context* c) const { ggml_free(c); } };
struct ModelFree { void operator()(llama_model* m) const { llama_model_free(m); } };

// Tokens of the script and the end-of-turn token, read through llama.cpp's own tokenizer.
struct ScriptTokens {
    std::vector<llama_token> tokens;
    llama_token endOfTurn = -1;
};

ScriptTokens tokenizeScript(const Options& o) {
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(o.vocab.c_str(), mp));
    if (!model) throw std::runtime_error("cannot load vocabulary " + o.vocab);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    ScriptTokens st;
    auto tokenizePlain = [&](const std::string& text) {
        if (text.empty()) return;
        std::vector<llama_token> buf(text.size() + 16);
        int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), buf.data(),
                               static_cast<int32_t>(buf.size()), false, true);
        if (n < 0) throw std::runtime_error("script too long");
        st.tokens.insert(st.tokens.end(), buf.begin(), buf.begin() + n);
    };
    // Split at the earliest special text, which the original vocabulary does not know.
    std::string rest = o.script;
    for (;;) {
        size_t best = std::string::npos;
        const std::pair<int64_t, std::string>* which = nullptr;
        for (const auto& sp : o.specials) {
            size_t at = rest.find(sp.second);
            if (at != std::string::npos && (best == std::string::npos || at < best)) { best = at; which = &sp; }
        }
        if (!which) break;
        tokenizePlain(rest.substr(0, best));
        st.tokens.push_back(static_cast<llama_token>(which->first));
        rest = rest.substr(best + which->second.size());
    }
    tokenizePlain(rest);
    st.endOfTurn = llama_vocab_eot(vocab);
    if (st.endOfTurn < 0) st.endOfTurn = llama_vocab_eos(vocab);
    return st;
}

bool wholeUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || (n > 1 && c < 0xC2) || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return !s.empty();
}

// The tokens of the vocabulary that are ordinary text of whole UTF-8 characters.
std::vector<bool> textTokens(const Options& o, int64_t nVocab) {
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(o.vocab.c_str(), mp));
    if (!model) throw std::runtime_error("cannot load vocabulary " + o.vocab);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    std::vector<bool> text(static_cast<size_t>(nVocab), false);
    for (int64_t tok = 0; tok < nVocab && tok < llama_vocab_n_tokens(vocab); ++tok) {
        const auto id = static_cast<llama_token>(tok);
        if (!(llama_vocab_get_attr(vocab, id) & LLAMA_TOKEN_ATTR_NORMAL) || llama_vocab_is_eog(vocab, id)) continue;
        char piece[256];
        const int32_t n = llama_token_to_piece(vocab, id, piece, sizeof piece, 0, false);
        text[static_cast<size_t>(tok)] = n > 0 && wholeUtf8(std::string(piece, static_cast<size_t>(n)));
    }
    for (const auto& sp : o.specials) {
        if (sp.first >= 0 && sp.first < nVocab) text[static_cast<size_t>(sp.first)] = false;
    }
    return text;
}

void fillRandom(ggml_tensor* t, std::mt19937& rng, float scale) {
    std::normal_distribution<float> dist(0.0f, scale);
    int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32) {
        auto* d = static_cast<float*>(t->data);
        for (int64_t i = 0; i < n; ++i) d[i] = dist(rng);
    } else {
        auto* d = static_cast<ggml_fp16_t*>(t->data);
        for (int64_t i = 0; i < n; ++i) d[i] = ggml_fp32_to_fp16(dist(rng));
    }
}

void fillConst(ggml_tensor* t, float v) {
    int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32) {
        auto* d = static_cast<float*>(t->data);
        for (int64_t i = 0; i < n; ++i) d[i] = v;
    } else {
        auto* d = static_cast<ggml_fp16_t*>(t->data);
        for (int64_t i = 0; i < n; ++i) d[i] = ggml_fp32_to_fp16(v);
    }
}

void setF16(ggml_tensor* t, int64_t row, int64_t col, float v) {
    auto* d = static_cast<ggml_fp16_t*>(t->data);
    d[row * t->ne[0] + col] = ggml_fp32_to_fp16(v);
}

// Slot 0 holds every token outside the script; slot i+1 holds script token i.
void writeScripted(const Options& o, int64_t nVocab, ggml_tensor* embd, ggml_tensor* output) {
    ScriptTokens st = tokenizeScript(o);
    if (st.tokens.empty()) throw std::runtime_error("empty script");
    if (static_cast<int64_t>(st.tokens.size()) + 1 > o.embd) throw std::runtime_error("script longer than --embd - 1 tokens");
    std::map<llama_token, int> slotOf;
    for (size_t i = 0; i < st.tokens.size(); ++i) {
        if (!slotOf.emplace(st.tokens[i], static_cast<int>(i) + 1).second)
            throw std::runtime_error("script repeats a token; scripted models need distinct tokens");
    }
    fillConst(embd, 0.0f);
    fillConst(output, 0.0f);
    for (int64_t tok = 0; tok < nVocab; ++tok) {
        auto it = slotOf.find(static_cast<llama_token>(tok));
        setF16(embd, tok, it == slotOf.end() ? 0 : it->second, 1.0f);
    }
    const float kWeight = 16.0f;
    setF16(output, st.tokens[0], 0, kWeight);
    for (size_t i = 0; i + 1 < st.tokens.size(); ++i) setF16(output, st.tokens[i + 1], static_cast<int64_t>(i) + 1, kWeight);
    setF16(output, o.loop ? st.tokens[0] : st.endOfTurn, static_cast<int64_t>(st.tokens.size()), kWeight);
}

// Renames padding slots to control tokens with the given texts.
void applySpecials(const Options& o, const gguf_context* src, gguf_context* dst, int64_t nVocab) {
    if (o.specials.empty()) return;
    int64_t tokensKey = gguf_find_key(src, "tokenizer.ggml.tokens");
    int64_t typesKey = gguf_find_key(src, "tokenizer.ggml.token_type");
    if (typesKey < 0) throw std::runtime_error("vocabulary has no tokenizer.ggml.token_type");
    std::vector<std::string> texts(static_cast<size_t>(nVocab));
    for (int64_t i = 0; i < nVocab; ++i) texts[static_cast<size_t>(i)] = gguf_get_arr_str(src, tokensKey, static_cast<size_t>(i));
    const auto* srcTypes = static_cast<const int32_t*>(gguf_get_arr_data(src, typesKey));
    std::vector<int32_t> types(srcTypes, srcTypes + nVocab);
    for (const auto& [id, text] : o.specials) {
        if (id < 0 || id >= nVocab) throw std::runtime_error("--special id out of range");
        if (texts[static_cast<size_t>(id)].rfind("[PAD", 0) != 0) throw std::runtime_error("--special slot is not a padding slot");
        texts[static_cast<size_t>(id)] = text;
        types[static_cast<size_t>(id)] = 3;  // control
    }
    std::vector<const char*> ptrs;
    for (const auto& t : texts) ptrs.push_back(t.c_str());
    gguf_set_arr_str(dst, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_arr_data(dst, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
}

int run(const Options& o) {
    gguf_init_params vp{/*no_alloc=*/true, /*ctx=*/nullptr};
    std::unique_ptr<gguf_context, GgufFree> vocabCtx(gguf_init_from_file(o.vocab.c_str(), vp));
    if (!vocabCtx) throw std::runtime_error("cannot read " + o.vocab);
    int64_t tokensKey = gguf_find_key(vocabCtx.get(), "tokenizer.ggml.tokens");
    if (tokensKey < 0) throw std::runtime_error("vocabulary has no tokenizer.ggml.tokens");
    const int64_t nVocab = static_cast<int64_t>(gguf_get_arr_n(vocabCtx.get(), tokensKey));

    std::unique_ptr<gguf_context, GgufFree> out(gguf_init_empty());
    gguf_set_kv(out.get(), vocabCtx.get());
    const char* arch = "qwen3";
    gguf_set_val_str(out.get(), "general.architecture", arch);
    gguf_set_val_str(out.get(), "general.name", o.kind == "random" ? "tiny-qwen3-random" : "tiny-qwen3-scripted");
    gguf_set_val_u32(out.get(), "general.file_type", 1);
    auto key = [&](const char* k) { return std::string(arch) + "." + k; };
    gguf_set_val_u32(out.get(), key("context_length").c_str(), static_cast<uint32_t>(o.ctx));
    gguf_set_val_u32(out.get(), key("embedding_length").c_str(), static_cast<uint32_t>(o.embd));
    gguf_set_val_u32(out.get(), key("block_count").c_str(), static_cast<uint32_t>(o.layers));
    gguf_set_val_u32(out.get(), key("feed_forward_length").c_str(), static_cast<uint32_t>(o.ffn));
    gguf_set_val_u32(out.get(), key("attention.head_count").c_str(), static_cast<uint32_t>(o.heads));
    gguf_set_val_u32(out.get(), key("attention.head_count_kv").c_str(), static_cast<uint32_t>(o.kvHeads));
    gguf_set_val_f32(out.get(), key("attention.layer_norm_rms_epsilon").c_str(), 1e-6f);
    gguf_set_val_f32(out.get(), key("rope.freq_base").c_str(), 1000000.0f);
    for (const auto& [k, v] : o.extraKv) gguf_set_val_str(out.get(), k.c_str(), v.c_str());
    for (const auto& [k, v] : o.extraU32) gguf_set_val_u32(out.get(), k.c_str(), v);
    applySpecials(o, vocabCtx.get(), out.get(), nVocab);

    const int64_t headDim = o.embd / o.heads;
    const int64_t kvDim = headDim * o.kvHeads;
    size_t bytes = static_cast<size_t>(nVocab * o.embd * 2 * 2) +
                   static_cast<size_t>(o.layers) * static_cast<size_t>((o.embd * o.embd * 2 + o.embd * kvDim * 2 + o.embd * o.ffn * 3 + o.embd * 4 + headDim * 2) * 4) +
                   (64u << 20);
    ggml_init_params gp{bytes, nullptr, false};
    std::unique_ptr<ggml_context, GgmlFree> g(ggml_init(gp));
    std::mt19937 rng(o.seed);
    const bool scripted = o.kind == "scripted";
    const float layerScale = scripted ? 0.0f : 0.02f;

    auto add = [&](ggml_tensor* t, const std::string& name) {
        ggml_set_name(t, name.c_str());
        gguf_add_tensor(out.get(), t);
        return t;
    };
    ggml_tensor* embd = add(ggml_new_tensor_2d(g.get(), GGML_TYPE_F16, o.embd, nVocab), "token_embd.weight");
    ggml_tensor* outNorm = add(ggml_new_tensor_1d(g.get(), GGML_TYPE_F32, o.embd), "output_norm.weight");
    ggml_tensor* output = add(ggml_new_tensor_2d(g.get(), GGML_TYPE_F16, o.embd, nVocab), "output.weight");
    fillConst(outNorm, 1.0f);
    if (scripted) writeScripted(o, nVocab, embd, output);
    else {
        fillRandom(embd, rng, 0.5f);
        fillRandom(output, rng, 0.5f);
        if (o.textOnly) {
            const std::vector<bool> text = textTokens(o, nVocab);
            for (int64_t tok = 0; tok < nVocab; ++tok) {
                if (text[static_cast<size_t>(tok)]) continue;
                for (int64_t col = 0; col < o.embd; ++col) setF16(output, tok, col, 0.0f);
            }
        }
    }
    for (int l = 0; l < o.layers; ++l) {
        std::string p = "blk." + std::to_string(l) + ".";
        auto mat = [&](const char* n, int64_t in, int64_t outDim) {
            ggml_tensor* t = add(ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, in, outDim), p + n);
            if (scripted) fillConst(t, 0.0f); else fillRandom(t, rng, layerScale);
        };
        auto norm = [&](const char* n, int64_t dim) { fillConst(add(ggml_new_tensor_1d(g.get(), GGML_TYPE_F32, dim), p + n), 1.0f); };
        norm("attn_norm.weight", o.embd);
        mat("attn_q.weight", o.embd, o.embd);
        mat("attn_k.weight", o.embd, kvDim);
        mat("attn_v.weight", o.embd, kvDim);
        mat("attn_output.weight", o.embd, o.embd);
        norm("attn_q_norm.weight", headDim);
        norm("attn_k_norm.weight", headDim);
        norm("ffn_norm.weight", o.embd);
        mat("ffn_gate.weight", o.embd, o.ffn);
        mat("ffn_up.weight", o.embd, o.ffn);
        mat("ffn_down.weight", o.ffn, o.embd);
    }
    std::string tmp = o.out + ".partial";
    if (!gguf_write_to_file(out.get(), tmp.c_str(), false)) throw std::runtime_error("cannot write " + tmp);
    if (std::rename(tmp.c_str(), o.out.c_str()) != 0) throw std::runtime_error("cannot rename to " + o.out);
    return 0;
}

void quietLog(ggml_log_level level, const char* text, void*) {
    if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parseArgs(argc, argv);
    llama_log_set(quietLog, nullptr);
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_tiny_gguf: %s\n", e.what());
        return 1;
    }
}
