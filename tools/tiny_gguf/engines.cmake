# A model with long and multi-byte metadata values: the first 1023 bytes of "ostrel.test.long"
# end inside a three-byte character.
string(REPEAT "a" 1022 _ostrel_long_prefix)
ostrel_test_model(qwen3-long-meta.gguf --kind random --embd 32
  --kv "ostrel.test.long=${_ostrel_long_prefix}한국어 값"
  --kv "ostrel.test.korean=안녕하세요")
