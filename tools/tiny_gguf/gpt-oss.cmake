# A model with the harmony markers of gpt-oss as control tokens. The llama.cpp tree ships no
# harmony vocabulary, so the markers take padding slots of the qwen2 vocabulary.
ostrel_test_model_vocab(gpt-oss-random.gguf ggml-vocab-qwen2.gguf --kind random
  --embd 16 --heads 2 --kv-heads 1 --ffn 32
  --special "151649=<|start|>" --special "151650=<|end|>" --special "151651=<|message|>"
  --special "151652=<|channel|>" --special "151653=<|constrain|>" --special "151654=<|return|>"
  --special "151655=<|call|>")
