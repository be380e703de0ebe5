# Scripted models of the chat-messages tests.
# An answer that is one tool call.
ostrel_test_model(qwen3-scripted-tool.gguf --kind scripted --embd 64 --script "<tool_call>{\"name\": \"lookup\"}</tool_call>")
