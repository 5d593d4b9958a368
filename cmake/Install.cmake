include(CMakePackageConfigHelpers)

install(TARGETS kestrove EXPORT KestroveTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/Kestrove
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PATTERN "*.in" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/include/Kestrove/Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Kestrove)

set(KESTROVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrove)
install(EXPORT KestroveTargets NAMESPACE Kestrove:: DESTINATION ${KESTROVE_CMAKE_DIR})
# The static library links giflib itself, so its target comes in a file of its own, which the
# package config reads only where giflib is found: hosts of the shared library need no giflib.
if(TARGET kestrove_static)
  install(TARGETS kestrove_static EXPORT KestroveStaticTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT KestroveStaticTargets NAMESPACE Kestrove:: DESTINATION ${KESTROVE_CMAKE_DIR})
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestroveConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestroveConfig.cmake INSTALL_DESTINATION ${KESTROVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestroveConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestroveConfig.cmake
  ${PROJECT_BINARY_DIR}/KestroveConfigVersion.cmake DESTINATION ${KESTROVE_CMAKE_DIR})

# The licence and the changes users can see, where distributions look for them.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrove)

# The .pc files find the prefix relative to themselves, so the package can be installed
# anywhere.
file(RELATIVE_PATH KESTROVE_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
# A static link needs giflib and the C++ runtime the library was built with (C hosts too).
if(APPLE)
  set(KESTROVE_PC_CXX_RUNTIME "-lc++")
else()
  set(KESTROVE_PC_CXX_RUNTIME "-lstdc++ -lm")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrove.pc.in ${PROJECT_BINARY_DIR}/kestrove.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrove.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET kestrove_cocoa)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrove-cocoa.pc.in ${PROJECT_BINARY_DIR}/kestrove-cocoa.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrove-cocoa.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# `cpack -G DEB` in the build tree: one package of everything installed (the libraries,
# headers, package files, the tool with its video reader, man page and completion) under /usr,
# its dependencies worked out by dpkg-shlibdeps (dpkg-dev) as Debian's own package names.
set(CPACK_PACKAGE_NAME kestrove)
set(CPACK_PACKAGE_VENDOR "The Kestrove developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}: library, headers and the kestrove tool")
set(CPACK_PACKAGE_CONTACT "The Kestrove developers <kestrove@invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgif-dev")  # for the headers' and the static library's users
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
