# vexal_add_plugin(NAME sources...)
#
# Builds the plug-in module NAME.dll: a shared object compiled against the V8 10.2 headers that
# vexal runs on, named as vexal looks for it ("*.dll", no "lib" prefix). The module is not
# linked against libnode; its V8 symbols come from the vexal process that loads it. Put the
# file beside the vexal executable to use it (docs/plugins.md).
#
# Inside this project the headers are those that cmake/Engine.cmake found. Elsewhere, include
# this file from a vexal source tree and, when the headers are not in /usr/include/node, set
# VEXAL_V8_INCLUDE_DIR to the folder that holds v8.h.

set(_VEXAL_PLUGIN_HEADER_DIR "${CMAKE_CURRENT_LIST_DIR}/../plugins")

if(NOT VEXAL_V8_INCLUDE_DIR)
  find_path(VEXAL_V8_INCLUDE_DIR v8.h PATHS /usr/include/node NO_DEFAULT_PATH REQUIRED)
endif()

function(vexal_add_plugin name)
  if(NOT ARGN)
    message(FATAL_ERROR "vexal_add_plugin(${name}) needs at least one source file")
  endif()
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".dll")
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_include_directories(${name} SYSTEM PRIVATE "${VEXAL_V8_INCLUDE_DIR}")
  target_include_directories(${name} PRIVATE "${_VEXAL_PLUGIN_HEADER_DIR}")
endfunction()
