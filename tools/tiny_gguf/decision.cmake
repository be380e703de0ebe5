# A decision model: random weights with the decision metadata of the "zelto" type. Its CLS,
# separator and mask texts are single special tokens in padding slots of the vocabulary.
ostrel_test_model(qwen3-decision.gguf --kind random --embd 32 --seed 7
  --special "151646=[CLS]" --special "151647=[SEP]" --special "151648=[MASK]"
  --kv-u32 "tokenizer.ggml.seperator_token_id=151647"
  --kv-u32 "tokenizer.ggml.mask_token_id=151648"
  --kv "qwen3.decision.type=zelto"
  --kv "qwen3.decision.max_head_tokens=64"
  --kv "qwen3.decision.temperature.choice.2=0.5"
  --kv "qwen3.decision.temperature.choice=0.8"
  --kv "tokenizer.chat_template.systemone=[CLS]{{ type }} question: {{ query }}[SEP]{% for o in options %}[MASK] {{ o }}{% endfor %}[SEP]{{ context }}[SEP]")
