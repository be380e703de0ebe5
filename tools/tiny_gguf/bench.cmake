# The benchmarks' model: random weights whose answers are whole UTF-8 text to their length
# limit, which every streaming peer can carry.
ostrel_test_model(qwen3-random-text.gguf --kind random --text-only)
