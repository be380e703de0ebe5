# libFuzzer target for the JSON bodies of the chat and choice routes: the request kit's parser and
# the chat renderers, built with clang beside the main build; a short bounded run is a CTest test.
find_program(OSTREL_FUZZ_CLANGXX NAMES clang++-14 clang++)
if(OSTREL_FUZZ_CLANGXX)
  set(_json_fuzz_bin "${CMAKE_CURRENT_BINARY_DIR}/json_body_fuzzer")
  set(_json_fuzz_srcs
    "${CMAKE_CURRENT_LIST_DIR}/JsonBodyFuzz.cpp"
    "${CMAKE_SOURCE_DIR}/server/foundation/Json.cpp"
    "${CMAKE_SOURCE_DIR}/server/foundation/Logger.cpp"
    "${CMAKE_SOURCE_DIR}/server/foundation/Text.cpp"
    "${CMAKE_SOURCE_DIR}/server/foundation/Clock.cpp"
    "${CMAKE_SOURCE_DIR}/server/net/RequestKit.cpp"
    "${CMAKE_SOURCE_DIR}/server/engines/NuvikException.cpp"
    "${CMAKE_SOURCE_DIR}/server/engines/PromptBudget.cpp"
    "${CMAKE_SOURCE_DIR}/server/prompts/LLMChatPromptRenderer.cpp"
    "${CMAKE_SOURCE_DIR}/server/prompts/Qwen3Renderer.cpp"
    "${CMAKE_SOURCE_DIR}/server/prompts/Gemma4Renderer.cpp"
    "${CMAKE_SOURCE_DIR}/server/prompts/GptOssRenderer.cpp"
    "${CMAKE_SOURCE_DIR}/server/prompts/RawRenderer.cpp"
    "${CMAKE_SOURCE_DIR}/server/prompts/HarmonyToolNamespace.cpp")
  file(GLOB _json_fuzz_headers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/server/foundation/*.h"
       "${CMAKE_SOURCE_DIR}/server/net/RequestKit.h" "${CMAKE_SOURCE_DIR}/server/engines/*.h" "${CMAKE_SOURCE_DIR}/server/prompts/*.h")
  add_custom_command(
    OUTPUT "${_json_fuzz_bin}"
    COMMAND "${OSTREL_FUZZ_CLANGXX}" -std=c++20 -g -O1
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            "-I${CMAKE_SOURCE_DIR}" ${_json_fuzz_srcs} -o "${_json_fuzz_bin}"
    DEPENDS ${_json_fuzz_srcs} ${_json_fuzz_headers}
    COMMENT "Building fuzz_json_body with clang"
    VERBATIM)
  add_custom_target(fuzz_json_body ALL DEPENDS "${_json_fuzz_bin}")

  set(_json_fuzz_corpus "${CMAKE_CURRENT_BINARY_DIR}/corpus_json_body")
  file(MAKE_DIRECTORY "${_json_fuzz_corpus}")
  add_test(NAME fuzz.json_body
           COMMAND "${_json_fuzz_bin}" -max_total_time=15 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                   "${_json_fuzz_corpus}" "${CMAKE_CURRENT_LIST_DIR}/corpus/json_body")
  set_tests_properties(fuzz.json_body PROPERTIES TIMEOUT 120 LABELS fuzz)
else()
  message(STATUS "clang++ not found: the JSON body fuzz target is not built")
endif()
