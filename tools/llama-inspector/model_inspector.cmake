# Project hook of the llama.cpp build (tools/setup.sh passes it as
# CMAKE_PROJECT_llama.cpp_INCLUDE): once the source tree has defined the llama library, adds
# the model inspector exports (model_inspector.cpp) to it. The llama.cpp tree is not changed.
set(OSTREL_MODEL_INSPECTOR_SOURCE "${CMAKE_CURRENT_LIST_DIR}/model_inspector.cpp")
get_filename_component(OSTREL_MODEL_INSPECTOR_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

function(ostrel_add_model_inspector)
  if(NOT TARGET llama)
    message(FATAL_ERROR "model inspector: this llama.cpp tree defines no llama target")
  endif()
  target_sources(llama PRIVATE "${OSTREL_MODEL_INSPECTOR_SOURCE}")
  # The record layout is the server's own header (server/engines/InspectorTensorRecord.h).
  set_source_files_properties("${OSTREL_MODEL_INSPECTOR_SOURCE}" TARGET_DIRECTORY llama
    PROPERTIES INCLUDE_DIRECTORIES "${OSTREL_MODEL_INSPECTOR_ROOT}")
endfunction()

cmake_language(DEFER CALL ostrel_add_model_inspector)
