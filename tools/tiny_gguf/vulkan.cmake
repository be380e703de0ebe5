# Eight blocks of the scripted model (about 1.2 MiB of layer weights, each matrix at most
# 32 KiB): the Vulkan tests cap the device's buffers between the two, so that the model's
# weights do not fit on the device although each of its tensors would.
if(OSTREL_LLAMA_HAS_VULKAN)
  ostrel_test_model(qwen3-scripted-8-blocks.gguf --kind scripted --embd 64 --layers 8)
endif()
