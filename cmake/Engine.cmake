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
file(STRINGS "${VEXAL_V8_INCLUDE_DIR}/v8-version.h" _v8_major REGEX "define V8_MAJOR_VERSION")
if(NOT _v8_major MATCHES "V8_MAJOR_VERSION 10")
  message(FATAL_ERROR "V8 headers in ${VEXAL_V8_INCLUDE_DIR} are not V8 10 (run scripts/setup.sh)")
endif()

get_filename_component(VEXAL_NODE_LIBRARY_DIR "${VEXAL_NODE_LIBRARY}" DIRECTORY)
add_library(vexal_engine INTERFACE)
target_include_directories(vexal_engine SYSTEM INTERFACE
  "${VEXAL_V8_INCLUDE_DIR}" "${VEXAL_V8_INSPECTOR_INCLUDE_DIR}")
target_link_libraries(vexal_engine INTERFACE "${VEXAL_NODE_LIBRARY}")
# Runs from the build tree (and from copies of the binary) find the unpacked library.
target_link_options(vexal_engine INTERFACE "LINKER:-rpath,${VEXAL_NODE_LIBRARY_DIR}")
