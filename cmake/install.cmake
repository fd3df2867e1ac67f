# Install rules and packaging.
#
# cmake --install puts the shared object, the public headers (in include/kpaspnet/, so the host headers
# korvalin-*.h and kprch.h cannot collide with a host's own copies), a pkg-config file, a CMake package
# (find_package(kpaspnet) -> kpaspnet::kpaspnet) and the command-line tool in the GNUInstallDirs places.
#
# The SONAME is the bare file name of the library, so the loader and the linker both look for that one
# name: the library is installed as a single file, with no versioned names and no symlinks.
# On Debian the library goes to the multiarch folder (lib/x86_64-linux-gnu) whatever the prefix.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (multiarch)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kpaspnet)
set(KP_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kpaspnet)

target_include_directories(kpaspnet INTERFACE $<INSTALL_INTERFACE:${KP_INCLUDE_DIR}>)
set_target_properties(kpaspnet PROPERTIES EXPORT_NAME kpaspnet)

# Components: lib (the shared object), dev (headers, pkg-config, CMake package), tool (kpaspnet, its man
# page and completion); each becomes its own Debian package.
install(TARGETS kpaspnet EXPORT kpaspnetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(FILES
  include/kpaspnet.h include/korvalin-io.h include/korvalin-http.h include/kprch.h
  DESTINATION ${KP_INCLUDE_DIR} COMPONENT dev)
if(TARGET kpaspnet_cli)
  # Found next to the library wherever the prefix is (cmake --install --prefix DIR, or /usr).
  set_target_properties(kpaspnet_cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS kpaspnet_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${PROJECT_BINARY_DIR}/tools/kpaspnet.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME kpaspnet COMPONENT tool)
endif()

# CMake package.
install(EXPORT kpaspnetTargets NAMESPACE kpaspnet:: DESTINATION ${KP_CMAKE_DIR} COMPONENT dev)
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
  DESTINATION ${KP_CMAKE_DIR} COMPONENT dev)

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
" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/kpaspnet.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Documents: the man page (gzip -9n, as Debian wants it), and per package the copyright, the changelog
# and the docs.
set(KP_DEB_LIB libkorvalin-korvalinplayer-aspnet-directory-listing-client) # named after the SONAME
set(KP_DEB_DEV ${KP_DEB_LIB}-dev)
set(KP_DEB_TOOL kpaspnet)
set(KP_DOCS_OUT ${PROJECT_BINARY_DIR}/pkgdocs)
set(KP_GZ_OUTPUTS "")
if(TARGET kpaspnet_man)
  add_custom_command(OUTPUT ${KP_DOCS_OUT}/kpaspnet.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KP_DOCS_OUT}
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/tools/kpaspnet.1 > ${KP_DOCS_OUT}/kpaspnet.1.gz
    DEPENDS kpaspnet_man ${PROJECT_BINARY_DIR}/tools/kpaspnet.1)
  list(APPEND KP_GZ_OUTPUTS ${KP_DOCS_OUT}/kpaspnet.1.gz)
  install(FILES ${KP_DOCS_OUT}/kpaspnet.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()
# The debug information of the shipped binaries, for the -dbg package.
find_program(KP_READELF readelf)
find_program(KP_OBJCOPY objcopy)
set(KP_DEBUG_DIR ${PROJECT_BINARY_DIR}/debug)
add_custom_target(kpaspnet_debuginfo ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KP_DEBUG_DIR}) # no stale build IDs
foreach(t kpaspnet kpaspnet_cli)
  if(TARGET ${t} AND KP_READELF AND KP_OBJCOPY)
    add_dependencies(kpaspnet_debuginfo ${t})
    add_custom_command(TARGET kpaspnet_debuginfo POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${t}> -DDIR=${KP_DEBUG_DIR} -DREADELF=${KP_READELF}
        -DOBJCOPY=${KP_OBJCOPY} -P ${PROJECT_SOURCE_DIR}/cmake/debian/split_debug.cmake)
  endif()
endforeach()
install(DIRECTORY ${KP_DEBUG_DIR}/ DESTINATION lib/debug COMPONENT dbg
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

foreach(comp lib dev tool dbg)
  if(comp STREQUAL lib)
    set(pkg ${KP_DEB_LIB})
  elseif(comp STREQUAL dev)
    set(pkg ${KP_DEB_DEV})
  elseif(comp STREQUAL dbg)
    set(pkg kpaspnet-dbg)
  else()
    set(pkg ${KP_DEB_TOOL})
  endif()
  set(PKG ${pkg})
  set(VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${KP_DOCS_OUT}/${comp}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${KP_DOCS_OUT}/${comp}/changelog.Debian.gz
    COMMAND gzip -9nkf ${KP_DOCS_OUT}/${comp}/changelog.Debian
    DEPENDS ${KP_DOCS_OUT}/${comp}/changelog.Debian)
  list(APPEND KP_GZ_OUTPUTS ${KP_DOCS_OUT}/${comp}/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${KP_DOCS_OUT}/${comp}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${comp})
endforeach()
add_custom_target(kpaspnet_pkgdocs ALL DEPENDS ${KP_GZ_OUTPUTS})
install(FILES README.md docs/integrators.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KP_DEB_DEV} COMPONENT dev)
# lintian's overrides for the two warnings the fixed, unversioned SONAME causes (the files say why).
foreach(comp lib dev)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian/${comp} ${KP_DOCS_OUT}/${comp}/lintian @ONLY)
endforeach()
install(FILES ${KP_DOCS_OUT}/lib/lintian DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${KP_DEB_LIB} COMPONENT lib)
install(FILES ${KP_DOCS_OUT}/dev/lintian DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${KP_DEB_DEV} COMPONENT dev)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kpaspnet COMPONENT tool)

# Debian packages: cpack -G DEB in the build folder, one package per component (and a -dbgsym package of
# the debug information for each binary one). Dependencies are computed from the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool dbg)
set(CPACK_PACKAGE_NAME kpaspnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "kpaspnet authors <kpaspnet@users.noreply.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kpaspnet authors <kpaspnet@users.noreply.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kpaspnet.invalid/")
set(CPACK_STRIP_FILES ON)
# After cpack's strip, the sections it leaves and nothing reads are taken out of the shipped binaries.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/strip_sections.cmake)
set(CPACK_KP_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF) # no shlibs for an unversioned SONAME; the trigger runs ldconfig
# The tool links the library of the lib package; dpkg-shlibdeps finds it in the staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${KP_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# ldconfig runs through its trigger; the ldconfig scripts cpack writes are taken out after the build.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/drop_ldconfig.cmake)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION "browse web-server directory listings (shared library)
This library reads the automatic directory-listing pages that web servers
publish (nginx autoindex, Apache mod_autoindex, ASP.NET Core directory
browsing and others) and turns them into entries with name, folder flag,
size and modification time. A media player loads it as a read-only listing
source; every operation answers with one JSON document.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KP_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "browse web-server directory listings (development files)
This package holds the C headers, the pkg-config file and the CMake package
of the directory-listing library, and its documentation for integrators.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${KP_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line browser of web-server directory listings
kpaspnet lists the folders that web servers publish as directory-listing
pages, one folder or a whole tree on parallel requests, as JSON, NDJSON, CSV
or a table; counts files and bytes; and downloads files or folders,
resumably.")
set(CPACK_DEBIAN_DBG_PACKAGE_NAME kpaspnet-dbg)
set(CPACK_DEBIAN_DBG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DBG_DEPENDS lib tool)
set(CPACK_COMPONENT_DBG_DESCRIPTION "browse web-server directory listings (debug symbols)
This package holds the debug information of the directory-listing library
and of the kpaspnet tool, found by debuggers through the build IDs.")
include(CPack)
