# The installation folder: both programs side by side with conf/, webapp/ and the shared
# libraries they load. The server runs with this folder as its working folder, so `ostrel`
# beside it finds the same conf/ and work/.
#   cmake --install build --prefix <folder>
install(TARGETS ostrelsrv ostrel RUNTIME DESTINATION .)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/webapp/" DESTINATION webapp)
install(DIRECTORY "${_llama_lib}/" DESTINATION . FILES_MATCHING PATTERN "lib*.so*"
        PATTERN "cmake" EXCLUDE PATTERN "pkgconfig" EXCLUDE)
# A configuration the user has edited is kept.
install(CODE "
  if(NOT EXISTS \"\${CMAKE_INSTALL_PREFIX}/conf/serv.conf\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/conf/serv.conf\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/conf\")
  endif()")
