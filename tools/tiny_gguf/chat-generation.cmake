# Scripted models of the chat-generation tests.
# An answer that ends on the ChatML start marker instead of the end-of-turn token.
ostrel_test_model(qwen3-scripted-stop.gguf --kind scripted --embd 64 --script "Hi there<|im_start|>")
# A thought that the start marker cuts off.
ostrel_test_model(qwen3-scripted-think-stop.gguf --kind scripted --embd 64 --script "<think>Plan<|im_start|>")
# An end-of-generation token that is not the end-of-turn token, in the middle of the answer.
ostrel_test_model(qwen3-scripted-eog.gguf --kind scripted --embd 64 --script "Hi<|endoftext|> there")
# A character that the tokenizer splits over three tokens.
ostrel_test_model(qwen3-scripted-utf8.gguf --kind scripted --embd 64 --script "Clef 𝄞 ok")
