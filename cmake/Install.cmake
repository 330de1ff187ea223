# The install tree, relocatable: every path inside it is relative to the tree itself.
#
#   lib/vexal/vexal               the program; plug-ins are looked for beside its real path
#   lib/vexal/libnode.so.108      the engine library, when it came from deps/ (found via $ORIGIN)
#   lib/vexal/example_plugin.dll  the example plug-in, so an installed vexal has a module
#   bin/vexal                     a relative symbolic link to lib/vexal/vexal
#   bin/vexal-log                 the log reader
#   lib/vexal/vexal-test          the suite runner, and bin/vexal-test a relative link to it
#   include/vexal/                vexal_plugin.h, vexal_v8_version.h, and v8/: the V8 headers
#   lib/cmake/Vexal/              find_package(Vexal) and vexal_add_plugin
#   share/man/man1/vexal.1, share/bash-completion/completions/vexal, share/doc/vexal/
#   share/doc/vexal/examples/     the example scenarios and plug-in source, for an install
include(CMakePackageConfigHelpers)

set(VEXAL_INSTALL_PROGRAM_DIR "lib/vexal")
set(VEXAL_INSTALL_INCLUDE_DIR "include/vexal")
set(VEXAL_INSTALL_CMAKE_DIR "lib/cmake/Vexal")
set(VEXAL_INSTALL_DOC_DIR "share/doc/vexal")

# The program. In the build tree it finds a bundled engine library by its absolute folder; the
# installed copy finds it beside itself ($ORIGIN). The run path is set at link time and replaced
# here, rather than left to CMake's INSTALL_RPATH: for that replacement CMake ends the build
# tree's run path with an empty entry, which the loader reads as the working directory.
install(TARGETS vexal RUNTIME DESTINATION "${VEXAL_INSTALL_PROGRAM_DIR}")
if(VEXAL_ENGINE_BUNDLED)
  set_target_properties(vexal PROPERTIES SKIP_BUILD_RPATH ON)
  target_link_options(vexal PRIVATE "LINKER:-rpath,${VEXAL_NODE_LIBRARY_DIR}")
  install(CODE "
    file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VEXAL_INSTALL_PROGRAM_DIR}/vexal\"
         OLD_RPATH \"${VEXAL_NODE_LIBRARY_DIR}\" NEW_RPATH \"\$ORIGIN\")")
endif()

if(VEXAL_ENGINE_BUNDLED)
  # Installed under the name the program asks the loader for (its SONAME).
  set(_soname "")
  if(CMAKE_READELF)
    execute_process(COMMAND "${CMAKE_READELF}" -d "${VEXAL_NODE_LIBRARY_FILE}"
                    OUTPUT_VARIABLE _dynamic ERROR_QUIET)
    string(REGEX MATCH "Library soname: \\[([^]]+)\\]" _match "${_dynamic}")
    set(_soname "${CMAKE_MATCH_1}")
  endif()
  if(NOT _soname)
    get_filename_component(_soname "${VEXAL_NODE_LIBRARY_FILE}" NAME)
  endif()
  install(FILES "${VEXAL_NODE_LIBRARY_FILE}" DESTINATION "${VEXAL_INSTALL_PROGRAM_DIR}"
          RENAME "${_soname}")
endif()

# bin/vexal: made here as a link, installed as the link it is.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging/bin")
file(CREATE_LINK "../${VEXAL_INSTALL_PROGRAM_DIR}/vexal" "${PROJECT_BINARY_DIR}/packaging/bin/vexal"
     SYMBOLIC)
install(FILES "${PROJECT_BINARY_DIR}/packaging/bin/vexal" DESTINATION bin)

install(TARGETS example_plugin LIBRARY DESTINATION "${VEXAL_INSTALL_PROGRAM_DIR}")
install(TARGETS vexal-log RUNTIME DESTINATION bin)

# The suite runner beside the program, as it looks for vexal beside its own real path; bin/
# holds a link to it, as for vexal.
install(TARGETS vexal-test RUNTIME DESTINATION "${VEXAL_INSTALL_PROGRAM_DIR}")
file(CREATE_LINK "../${VEXAL_INSTALL_PROGRAM_DIR}/vexal-test"
     "${PROJECT_BINARY_DIR}/packaging/bin/vexal-test" SYMBOLIC)
install(FILES "${PROJECT_BINARY_DIR}/packaging/bin/vexal-test" DESTINATION bin)

# The plug-in SDK: the contract, the recorded V8 version and the exact V8 headers of the build.
install(FILES "${PROJECT_SOURCE_DIR}/plugins/vexal_plugin.h"
              "${PROJECT_BINARY_DIR}/include/vexal_v8_version.h"
        DESTINATION "${VEXAL_INSTALL_INCLUDE_DIR}")
install(DIRECTORY "${VEXAL_V8_INCLUDE_DIR}/" DESTINATION "${VEXAL_INSTALL_INCLUDE_DIR}/v8"
        FILES_MATCHING PATTERN "v8*.h" REGEX "/(cppgc|libplatform)/[^/]+\\.h$")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/VexalConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/packaging/VexalConfig.cmake"
  INSTALL_DESTINATION "${VEXAL_INSTALL_CMAKE_DIR}"
  PATH_VARS VEXAL_INSTALL_PROGRAM_DIR VEXAL_INSTALL_INCLUDE_DIR)
# 0.x: a minor release may change the plug-in interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/packaging/VexalConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/packaging/VexalConfig.cmake"
              "${PROJECT_BINARY_DIR}/packaging/VexalConfigVersion.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/VexalPlugin.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/VexalV8Version.cmake"
        DESTINATION "${VEXAL_INSTALL_CMAKE_DIR}")

# The man page, bash completion and documents.
string(TIMESTAMP VEXAL_MAN_DATE "%Y-%m-%d" UTC)
configure_file("${PROJECT_SOURCE_DIR}/packaging/vexal.1.in" "${PROJECT_BINARY_DIR}/packaging/vexal.1"
               @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/vexal-log.1.in"
               "${PROJECT_BINARY_DIR}/packaging/vexal-log.1" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/vexal.1" "${PROJECT_BINARY_DIR}/packaging/vexal-log.1"
        DESTINATION share/man/man1)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/vexal.bash"
        DESTINATION share/bash-completion/completions RENAME vexal)
configure_file("${PROJECT_SOURCE_DIR}/packaging/vexal-test.1.in"
               "${PROJECT_BINARY_DIR}/packaging/vexal-test.1" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/vexal-test.1" DESTINATION share/man/man1)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/vexal-test.bash"
        DESTINATION share/bash-completion/completions RENAME vexal-test)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${VEXAL_INSTALL_DOC_DIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "${VEXAL_INSTALL_DOC_DIR}/docs"
        FILES_MATCHING PATTERN "*.md")
# The examples, as the documents name them: the scenarios, and the example plug-in's source
# with the CMakeLists that builds it against the install. The documents' link to the SDK
# header (../plugins/vexal_plugin.h) is a relative link to the installed header.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION "${VEXAL_INSTALL_DOC_DIR}/examples"
        FILES_MATCHING PATTERN "*.js" PATTERN "*.md" PATTERN "*.cc" PATTERN "CMakeLists.txt"
        REGEX "/build[^/]*$" EXCLUDE)
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging/doc")
file(RELATIVE_PATH _header_link "/${VEXAL_INSTALL_DOC_DIR}/plugins"
     "/${VEXAL_INSTALL_INCLUDE_DIR}/vexal_plugin.h")
file(CREATE_LINK "${_header_link}" "${PROJECT_BINARY_DIR}/packaging/doc/vexal_plugin.h" SYMBOLIC)
install(FILES "${PROJECT_BINARY_DIR}/packaging/doc/vexal_plugin.h"
        DESTINATION "${VEXAL_INSTALL_DOC_DIR}/plugins")
