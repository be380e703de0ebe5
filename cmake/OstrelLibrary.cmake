# The project's warning flags, for every target built from its own sources. Under clang they
# include the check of the lock annotations (platform/Mutex.h), whose findings are
# errors with OSTREL_THREAD_SAFETY (tools/check-thread-safety.sh).
set(OSTREL_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter -Wshadow -Wconversion)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND OSTREL_WARNING_FLAGS -Wthread-safety)
  if(OSTREL_THREAD_SAFETY)
    list(APPEND OSTREL_WARNING_FLAGS -Werror=thread-safety)
  endif()
elseif(OSTREL_THREAD_SAFETY)
  message(FATAL_ERROR "OSTREL_THREAD_SAFETY needs clang: -DCMAKE_CXX_COMPILER=clang++")
endif()

# ostrel_folder_library(<name> <folder> [EXCLUDE file...] [DEPS ...]): one static library per
# source folder. Sources are globbed so that new files join the build without editing this
# file; EXCLUDE names sources of the folder that another library builds instead.
function(ostrel_folder_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.c")
  list(FILTER _srcs EXCLUDE REGEX ".*/main\\.cpp$")
  foreach(_ex ${ARG_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX ".*/${_ex}$")
  endforeach()
  if(NOT _srcs)
    set(_srcs "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${OSTREL_WARNING_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ostrel_test(<name> <folder> [EXCLUDE file...] DEPS ...): one GoogleTest binary per test
# folder; EXCLUDE names sources of the folder that a support library builds instead.
function(ostrel_test name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${folder}/*.cpp")
  foreach(_ex ${ARG_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX ".*/${_ex}$")
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ostrel_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${OSTREL_WARNING_FLAGS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
