# cpack pre-build step: cpack's strip leaves the .comment section (the compiler's version text) and any
# .note section in the shipped binaries; nothing reads them at run time, so they go, as Debian's own
# packaging helper removes them. Files under lib/debug (the -dbg package's debug information) stay whole.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(f IN LISTS files)
  if(IS_SYMLINK ${f} OR f MATCHES "/lib/debug/")
    continue()
  endif()
  file(READ ${f} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${CPACK_KP_STRIP} --remove-section=.comment --remove-section=.note ${f}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip of the unneeded sections failed on ${f}")
  endif()
endforeach()
