# Install rules and packaging.
#
# cmake --install puts the shared object, the public headers (in include/kpaspnet/, so the host headers
# korvalin-*.h and kprch.h cannot collide with a host's own copies), a pkg-config file, a CMake package
# (find_package(kpaspnet) -> kpaspnet::kpaspnet) and the command-line tool in the GNUInstallDirs places.
#
# The SONAME is the bare file name of the library, so the loader and the linker both look for that one
# name: the library is installed as a single file, with no versioned names and no symlinks.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kpaspnet)
set(KP_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kpaspnet)

target_include_directories(kpaspnet INTERFACE $<INSTALL_INTERFACE:${KP_INCLUDE_DIR}>)
set_target_properties(kpaspnet PROPERTIES EXPORT_NAME kpaspnet)

install(TARGETS kpaspnet EXPORT kpaspnetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES
  include/kpaspnet.h include/korvalin-io.h include/korvalin-http.h include/kprch.h
  DESTINATION ${KP_INCLUDE_DIR} COMPONENT runtime)
if(TARGET kpaspnet_cli)
  install(TARGETS kpaspnet_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# CMake package.
install(EXPORT kpaspnetTargets NAMESPACE kpaspnet:: DESTINATION ${KP_CMAKE_DIR} COMPONENT runtime)
file(WRITE ${PROJECT_BINARY_DIR}/kpaspnetConfig.cmake.in [=[
@PACKAGE_INIT@
# kpaspnet::kpaspnet: the ASPNET listing source (shared object and its public headers).
include("${CMAKE_CURRENT_LIST_DIR}/kpaspnetTargets.cmake")
check_required_components(kpaspnet)
]=])
configure_package_config_file(${PROJECT_BINARY_DIR}/kpaspnetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kpaspnetConfig.cmake INSTALL_DESTINATION ${KP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kpaspnetConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kpaspnetConfig.cmake ${PROJECT_BINARY_DIR}/kpaspnetConfigVersion.cmake
  DESTINATION ${KP_CMAKE_DIR} COMPONENT runtime)

# pkg-config file, written at install time so that it names the prefix actually installed to
# (cmake --install --prefix, or /usr inside the Debian package).
get_target_property(KP_LIB_OUTPUT kpaspnet OUTPUT_NAME)
file(WRITE ${PROJECT_BINARY_DIR}/kpaspnet.pc.in [=[
prefix=@KP_PC_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@KP_INCLUDE_DIR@

Name: kpaspnet
Description: ASPNET listing source: directory-listing pages of web servers as folder entries and playable URLs
Version: @PROJECT_VERSION@
Libs: -L${libdir} -l@KP_LIB_OUTPUT@
Cflags: -I${includedir}
]=])
install(CODE "
  set(KP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KP_INCLUDE_DIR \"${KP_INCLUDE_DIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(KP_LIB_OUTPUT \"${KP_LIB_OUTPUT}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kpaspnet.pc.in\" \"${PROJECT_BINARY_DIR}/kpaspnet.pc\" @ONLY)
" COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/kpaspnet.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)

# Debian package: cpack -G DEB in the build folder. Dependencies are computed from the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kpaspnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "ASPNET listing source: browse web-server directory listings (library, headers, kpaspnet tool)")
set(CPACK_PACKAGE_CONTACT "kpaspnet maintainers <kpaspnet@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links the library of this same package; dpkg-shlibdeps finds it in the staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
include(CPack)
