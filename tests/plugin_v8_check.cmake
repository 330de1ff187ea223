# A plug-in compiled against V8 headers other than vexal's is refused by vexal_plugin.h, and the
# compiler's error names both versions. Run as
#   cmake -DCXX=... -DSOURCE=... -DVEXAL_INCLUDE_DIRS=a;b -DOTHER_V8=/usr/include/node
#         -DWANTED=major.minor.build -P plugin_v8_check.cmake
# Exits with a message (ctest skip) when OTHER_V8 holds no other V8.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/VexalV8Version.cmake")

if(NOT EXISTS "${OTHER_V8}/v8-version.h")
  message("SKIP: no V8 headers in ${OTHER_V8}")
  return()
endif()
vexal_read_v8_version("${OTHER_V8}" found)
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" found "${found}")
if(found STREQUAL WANTED)
  message("SKIP: ${OTHER_V8} holds vexal's own V8 ${WANTED}")
  return()
endif()

set(includes "")
foreach(dir IN LISTS VEXAL_INCLUDE_DIRS)
  list(APPEND includes "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" -std=c++17 -fsyntax-only ${includes} "-I${OTHER_V8}" "${SOURCE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "a plug-in compiled against V8 ${found} was accepted")
endif()
set(expected "these V8 headers are V8 ${found}, but vexal runs on V8 ${WANTED}")
string(FIND "${out}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the compiler refused the plug-in without saying \"${expected}\":\n${out}")
endif()
message(STATUS "refused: ${expected}")
