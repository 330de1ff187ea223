# V8 10.2 from Debian's libnode. scripts/setup.sh either installs libnode-dev system-wide or,
# where another Node.js package blocks that, unpacks it into deps/libnode; both are found here.
set(VEXAL_ENGINE_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/deps/libnode/usr" CACHE PATH
    "Prefix holding include/node/v8.h and lib/x86_64-linux-gnu/libnode.so")

find_path(VEXAL_V8_INCLUDE_DIR v8.h
  PATHS "${VEXAL_ENGINE_ROOT}/include/node" /usr/include/node
  NO_DEFAULT_PATH REQUIRED)
find_path(VEXAL_V8_INSPECTOR_INCLUDE_DIR v8-inspector.h
  PATHS "${VEXAL_ENGINE_ROOT}/include/nodejs/deps/v8/include" /usr/include/nodejs/deps/v8/include
  NO_DEFAULT_PATH REQUIRED)
find_library(VEXAL_NODE_LIBRARY NAMES node
  PATHS "${VEXAL_ENGINE_ROOT}/lib/x86_64-linux-gnu" /usr/lib/x86_64-linux-gnu
  NO_DEFAULT_PATH REQUIRED)

# The nodejs package of these machines installs newer V8 headers in /usr/include/node; make
# sure the headers found belong to the library found.
include("${CMAKE_CURRENT_LIST_DIR}/VexalV8Version.cmake")

vexal_read_v8_version("${VEXAL_V8_INCLUDE_DIR}" VEXAL_V8_FULL_VERSION)
if(NOT VEXAL_V8_FULL_VERSION MATCHES "^10\\.")
  message(FATAL_ERROR "V8 headers in ${VEXAL_V8_INCLUDE_DIR} are V8 ${VEXAL_V8_FULL_VERSION}, not V8 10 "
                      "(run scripts/setup.sh)")
endif()
# Plug-ins must be compiled against these very headers: major, minor and build number. The
# patch level does not change the interface within a build.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" VEXAL_V8_VERSION "${VEXAL_V8_FULL_VERSION}")
set(VEXAL_V8_VERSION_MAJOR "${CMAKE_MATCH_1}")
set(VEXAL_V8_VERSION_MINOR "${CMAKE_MATCH_2}")
set(VEXAL_V8_VERSION_BUILD "${CMAKE_MATCH_3}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/vexal_v8_version.h.in"
               "${PROJECT_BINARY_DIR}/include/vexal_v8_version.h" @ONLY)

get_filename_component(VEXAL_NODE_LIBRARY_DIR "${VEXAL_NODE_LIBRARY}" DIRECTORY)
get_filename_component(VEXAL_NODE_LIBRARY_FILE "${VEXAL_NODE_LIBRARY}" REALPATH)
# A library outside the system's own folders (deps/libnode) travels with an install; a system
# libnode stays the system's.
if(VEXAL_NODE_LIBRARY_DIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES
   OR VEXAL_NODE_LIBRARY_DIR MATCHES "^(/usr)?/lib(/x86_64-linux-gnu)?$")
  set(VEXAL_ENGINE_BUNDLED OFF)
else()
  set(VEXAL_ENGINE_BUNDLED ON)
endif()

add_library(vexal_engine INTERFACE)
target_include_directories(vexal_engine SYSTEM INTERFACE
  "${VEXAL_V8_INCLUDE_DIR}" "${VEXAL_V8_INSPECTOR_INCLUDE_DIR}")
# Linked by its full path, so CMake puts its folder in the build tree's run path (copies of the
# built binary find it too); an install gets its own run path (cmake/Install.cmake).
target_link_libraries(vexal_engine INTERFACE "${VEXAL_NODE_LIBRARY}")
