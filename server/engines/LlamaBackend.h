// The once-per-process start of the llama.cpp and ggml backends.
#pragma once

namespace ostrel {

// Loads every ggml backend, initialises llama.cpp and writes the development banner to
// standard error, once per process; concurrent callers wait for the first.
void ensureLlamaBackend();

}  // namespace ostrel
