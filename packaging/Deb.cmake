# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged install before it becomes the .deb:
# Debian keeps man pages and the change log compressed, without names or dates inside the gzip.
file(GLOB_RECURSE _pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*.[1-9]")
foreach(_page IN LISTS _pages)
  execute_process(COMMAND gzip -9nf "${_page}" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip ${_page} failed: ${_status}")
  endif()
endforeach()

file(GLOB _docs LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/vexal")
foreach(_doc IN LISTS _docs)
  file(COPY_FILE "${CPACK_VEXAL_CHANGELOG}" "${_doc}/changelog")
  execute_process(COMMAND gzip -9nf "${_doc}/changelog" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip ${_doc}/changelog failed: ${_status}")
  endif()
endforeach()
