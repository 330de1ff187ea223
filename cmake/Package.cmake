# cpack -G DEB (from the build folder) makes vexal_<version>_amd64.deb: the install tree under
# /usr, its Depends computed by dpkg-shlibdeps from the files it holds. A bundled engine library
# is one of those files, so its own dependencies are listed in place of libnode108.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vexal")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Vexal developers")
set(CPACK_PACKAGE_CONTACT "Vexal developers <vexal@example.org>" CACHE STRING
    "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JavaScript scenario runner on an embedded V8")
set(CPACK_PACKAGE_DESCRIPTION [[
Vexal runs one JavaScript file, the scenario, inside an embedded V8
engine, for test and automation suites. Scripts include further files
into one global scope, log to a shared diagnostics log and gain native
functions from plug-in modules. The package carries the plug-in SDK
(the V8 headers vexal was built with, and a CMake package) and
vexal-log, a reader for the diagnostics log.]])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "interpreters")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends come from dpkg-shlibdeps, run by packaging/Deb.cmake rather than by CPack, whose run
# would add maintainer scripts that call ldconfig: the engine library lies in the program's
# private folder, where ldconfig never looks, so the package has no maintainer scripts at all.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_VEXAL_PRIVATE_LIBRARY_DIR "${CPACK_PACKAGING_INSTALL_PREFIX}/lib/vexal")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Debian's layout inside the package: compressed man pages and change log, and Depends
# (packaging/Deb.cmake).
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/Deb.cmake")
string(TIMESTAMP VEXAL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog"
               @ONLY)
set(CPACK_VEXAL_CHANGELOG "${PROJECT_BINARY_DIR}/packaging/changelog")
if(VEXAL_ENGINE_BUNDLED)
  # Debian's own libnode108 binary, carried unchanged: lintian finds Node's zlib copy inside it.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
          DESTINATION share/lintian/overrides RENAME vexal)
endif()
include(CPack)
