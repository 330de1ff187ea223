# vexal_read_v8_version(DIR OUT): sets OUT to the version ("major.minor.build.patch") that
# DIR/v8-version.h declares; a folder without that header, or a header without the four fields,
# is a configure error.
include_guard(GLOBAL)

function(vexal_read_v8_version dir out)
  if(NOT EXISTS "${dir}/v8-version.h")
    message(FATAL_ERROR "${dir} holds no v8-version.h: not a folder of V8 headers")
  endif()
  file(STRINGS "${dir}/v8-version.h" _lines
       REGEX "^#define V8_(MAJOR_VERSION|MINOR_VERSION|BUILD_NUMBER|PATCH_LEVEL) ")
  set(_version "")
  foreach(_field MAJOR_VERSION MINOR_VERSION BUILD_NUMBER PATCH_LEVEL)
    string(REGEX MATCH "#define V8_${_field} +([0-9]+)" _match "${_lines}")
    if(NOT _match)
      message(FATAL_ERROR "${dir}/v8-version.h does not define V8_${_field}")
    endif()
    list(APPEND _version "${CMAKE_MATCH_1}")
  endforeach()
  list(JOIN _version "." _version)
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()
