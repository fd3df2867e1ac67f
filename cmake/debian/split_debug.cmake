# Copies the debug information of one binary into DIR/.build-id/NN/REST.debug, where debuggers look it
# up by build ID; the packaged binary itself is stripped by cpack.
#   cmake -DBINARY=FILE -DDIR=DIR -DREADELF=... -DOBJCOPY=... -P split_debug.cmake
execute_process(COMMAND ${READELF} -n ${BINARY} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
string(REGEX MATCH "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)" m "${notes}")
if(NOT rc EQUAL 0 OR NOT m)
  message(FATAL_ERROR "${BINARY} has no build ID")
endif()
file(MAKE_DIRECTORY ${DIR}/.build-id/${CMAKE_MATCH_1})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${BINARY}
  ${DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${BINARY}")
endif()
