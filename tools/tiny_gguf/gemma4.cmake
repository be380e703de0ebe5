# Models with the real Gemma 4 vocabulary, whose turn, channel and tool markers are already
# single control tokens. The vocabulary has 262144 tokens, so the models stay narrow.
ostrel_test_model_vocab(gemma4-random.gguf ggml-vocab-gemma-4.gguf --kind random
  --embd 16 --heads 2 --kv-heads 1 --ffn 32)
# A thought closed by "<channel|>", then the answer; the prompt's open thought channel ends
# with a line feed, which the script therefore does not contain.
ostrel_test_model_vocab(gemma4-scripted-think.gguf ggml-vocab-gemma-4.gguf --kind scripted
  --embd 16 --heads 2 --kv-heads 1 --ffn 32 --script "Planning the reply.<channel|>The answer is ready!")
