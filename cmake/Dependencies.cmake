# Third-party libraries: Debian packages plus the pinned llama.cpp build.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
add_library(ostrel_stb INTERFACE)
target_include_directories(ostrel_stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})

set(_llama_lib "${OSTREL_LLAMA_PREFIX}/lib")
if(NOT EXISTS "${OSTREL_LLAMA_PREFIX}/include/llama.h")
  message(FATAL_ERROR "llama.cpp is not built; run tools/setup.sh first")
endif()
foreach(_lib llama ggml ggml-base ggml-cpu mtmd)
  string(REPLACE "-" "_" _tgt "${_lib}")
  add_library(llama_${_tgt} SHARED IMPORTED GLOBAL)
  set_target_properties(llama_${_tgt} PROPERTIES
    IMPORTED_LOCATION "${_llama_lib}/lib${_lib}.so"
    INTERFACE_INCLUDE_DIRECTORIES "${OSTREL_LLAMA_PREFIX}/include")
endforeach()
# A build with ggml's Vulkan backend: libggml loads it, and the Vulkan tests run against it.
if(EXISTS "${_llama_lib}/libggml-vulkan.so")
  set(OSTREL_LLAMA_HAS_VULKAN ON)
else()
  set(OSTREL_LLAMA_HAS_VULKAN OFF)
endif()
add_library(ostrel_llama INTERFACE)
target_link_libraries(ostrel_llama INTERFACE llama_llama llama_mtmd llama_ggml llama_ggml_cpu llama_ggml_base)
set(CMAKE_BUILD_RPATH "${_llama_lib}")
set(CMAKE_INSTALL_RPATH "$ORIGIN;${_llama_lib}")
set(OSTREL_LLAMA_SOURCE_DIR "${CMAKE_SOURCE_DIR}/third_party/llama.cpp" CACHE PATH "llama.cpp source tree")
