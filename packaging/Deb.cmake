# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged install before it becomes the .deb:
# Debian keeps man pages and the change log compressed, without names or dates inside the gzip;
# and the package's Depends come from the ELF files it holds.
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

# Depends, from what dpkg-shlibdeps finds that the package's ELF files need, the bundled engine
# library's own needs among them. CPack's CPACK_DEBIAN_PACKAGE_SHLIBDEPS would do the same, but
# it also gives every package with a shared object below /usr/lib a postinst and a postrm that
# run ldconfig, for which a library in the program's private folder has no use.
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
     "${CPACK_TEMPORARY_DIRECTORY}/*")
set(_elf_files "")
foreach(_file IN LISTS _files)
  if(NOT IS_SYMLINK "${CPACK_TEMPORARY_DIRECTORY}/${_file}")
    file(READ "${CPACK_TEMPORARY_DIRECTORY}/${_file}" _magic LIMIT 4 HEX)
    if(_magic STREQUAL "7f454c46")
      list(APPEND _elf_files "./${_file}")  # from "." up, dpkg-shlibdeps finds DEBIAN/
    endif()
  endif()
endforeach()
# dpkg-shlibdeps wants a source package's debian/control, and DEBIAN/ to resolve $ORIGIN.
file(MAKE_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/debian" "${CPACK_TEMPORARY_DIRECTORY}/DEBIAN")
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/control" "")
# --ignore-missing-info: the bundled engine library belongs to no installed package.
execute_process(COMMAND dpkg-shlibdeps "-l${CPACK_VEXAL_PRIVATE_LIBRARY_DIR}" --ignore-missing-info
                        -O ${_elf_files}
                WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}"
                OUTPUT_VARIABLE _shlibdeps ERROR_VARIABLE _shlibdeps_errors
                RESULT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${CPACK_TEMPORARY_DIRECTORY}/debian" "${CPACK_TEMPORARY_DIRECTORY}/DEBIAN")
if(NOT _status EQUAL 0 OR NOT _shlibdeps MATCHES "shlibs:Depends=(.+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${_status}): ${_shlibdeps_errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
