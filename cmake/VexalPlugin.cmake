# vexal_add_plugin(NAME sources...)
#
# Builds the plug-in module NAME.dll: a shared object compiled against the very V8 headers that
# vexal was built with, named as vexal looks for it ("*.dll", no "lib" prefix). The module is
# not linked against libnode; its V8 symbols come from the vexal process that loads it.
#
# The module lands at the top of the build tree (CMAKE_BINARY_DIR), whichever directory adds
# it, unless the project sets CMAKE_LIBRARY_OUTPUT_DIRECTORY or the target's own
# LIBRARY_OUTPUT_DIRECTORY: so one VEXAL_PLUGIN_PATH entry runs every module of the build from
# there (VEXAL_PLUGIN_PATH=$PWD/build vexal demo.js), and $<TARGET_FILE_DIR:NAME> names that
# folder for a test's ENVIRONMENT. Installed, it goes beside the vexal program
# (VEXAL_PLUGIN_DIR) or into any folder of the users' VEXAL_PLUGIN_PATH (docs/plugins.md).
#
# Outside this project, get it with find_package(Vexal), which sets what it reads:
#   VEXAL_V8_VERSION             the V8 vexal was built with, "major.minor.build"
#   VEXAL_PLUGIN_V8_INCLUDE_DIR  the folder of its V8 headers (v8.h, v8-version.h)
#   VEXAL_PLUGIN_INCLUDE_DIRS    the folders of vexal_plugin.h and vexal_v8_version.h
# Those headers are checked before any target is added: headers of another V8 are a configure
# error, and no other folder is ever tried in their place.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/VexalV8Version.cmake")

function(vexal_add_plugin name)
  if(NOT ARGN)
    message(FATAL_ERROR "vexal_add_plugin(${name}) needs at least one source file")
  endif()
  if(NOT VEXAL_V8_VERSION OR NOT VEXAL_PLUGIN_V8_INCLUDE_DIR OR NOT VEXAL_PLUGIN_INCLUDE_DIRS)
    message(FATAL_ERROR "vexal_add_plugin(${name}): use find_package(Vexal) first; it names "
                        "the V8 headers that vexal was built with")
  endif()
  vexal_read_v8_version("${VEXAL_PLUGIN_V8_INCLUDE_DIR}" _found)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" _found_build "${_found}")
  if(NOT _found_build STREQUAL VEXAL_V8_VERSION)
    message(FATAL_ERROR "vexal_add_plugin(${name}): the V8 headers in "
                        "${VEXAL_PLUGIN_V8_INCLUDE_DIR} are V8 ${_found}, but vexal runs on "
                        "V8 ${VEXAL_V8_VERSION}; a plug-in built against them would crash vexal")
  endif()
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".dll")
  if(NOT CMAKE_LIBRARY_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  endif()
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_include_directories(${name} SYSTEM BEFORE PRIVATE "${VEXAL_PLUGIN_V8_INCLUDE_DIR}")
  target_include_directories(${name} BEFORE PRIVATE ${VEXAL_PLUGIN_INCLUDE_DIRS})
endfunction()
