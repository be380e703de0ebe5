# libFuzzer target for the HTTP request reader: only the reader's own sources (and the clock
# and text helpers it uses), built with
# clang beside the main build; a short bounded run is a CTest test.
find_program(OSTREL_FUZZ_CLANGXX NAMES clang++-14 clang++)
if(OSTREL_FUZZ_CLANGXX)
  set(_fuzz_bin "${CMAKE_CURRENT_BINARY_DIR}/http_request_parser_fuzzer")
  set(_fuzz_srcs
    "${CMAKE_CURRENT_LIST_DIR}/HttpRequestParserFuzz.cpp"
    "${CMAKE_SOURCE_DIR}/server/net/HttpRequestParser.cpp"
    "${CMAKE_SOURCE_DIR}/server/net/HttpMessages.cpp"
    "${CMAKE_SOURCE_DIR}/server/foundation/Clock.cpp"
    "${CMAKE_SOURCE_DIR}/server/foundation/Text.cpp")
  file(GLOB _fuzz_headers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/server/net/*.h"
       "${CMAKE_SOURCE_DIR}/server/foundation/Clock.h" "${CMAKE_SOURCE_DIR}/server/foundation/Text.h")
  add_custom_command(
    OUTPUT "${_fuzz_bin}"
    COMMAND "${OSTREL_FUZZ_CLANGXX}" -std=c++20 -g -O1
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            "-I${CMAKE_SOURCE_DIR}" ${_fuzz_srcs} -o "${_fuzz_bin}"
    DEPENDS ${_fuzz_srcs} ${_fuzz_headers}
    COMMENT "Building fuzz_http_request_parser with clang"
    VERBATIM)
  add_custom_target(fuzz_http_request_parser ALL DEPENDS "${_fuzz_bin}")

  # New inputs go to the build folder's corpus; the seeds in the source tree stay as they are.
  set(_fuzz_corpus "${CMAKE_CURRENT_BINARY_DIR}/corpus_http_request_parser")
  file(MAKE_DIRECTORY "${_fuzz_corpus}")
  add_test(NAME fuzz.http_request_parser
           COMMAND "${_fuzz_bin}" -max_total_time=15 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                   "${_fuzz_corpus}" "${CMAKE_CURRENT_LIST_DIR}/corpus/http_request_parser")
  set_tests_properties(fuzz.http_request_parser PROPERTIES TIMEOUT 120 LABELS fuzz)
else()
  message(STATUS "clang++ not found: the request-parser fuzz target is not built")
endif()
