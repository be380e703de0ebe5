# A scripted answer without an end: it repeats its script until the length limit, long enough
# for the status tests to watch the context fill while it streams.
ostrel_test_model(qwen3-scripted-loop.gguf --kind scripted --embd 64 --loop --script "Round and round we go.")
