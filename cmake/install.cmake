# What an installation holds, by package component:
#   runtime  the shared library (libvarnel.so.1; Windows: Varnel.dll)
#   dev      headers, the linker names, the static library, varnel.pc, the CMake package,
#            the man(3) reference, the HTML reference and the examples
#   tools    varnel and varnel-sim with their man(1) pages, the Wireshark dissector varnel.lua
#            (tools/wireshark/CMakeLists.txt)
include(CMakePackageConfigHelpers)
set(VARNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Varnel)

install(TARGETS varnel EXPORT VarnelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS varnel_static EXPORT VarnelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/varnel.h ${PROJECT_BINARY_DIR}/include/varnel_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(WIN32)
  # For MSVC: lib /def:varnel.def /machine:x64 /out:Varnel.lib
  install(FILES ${PROJECT_BINARY_DIR}/Varnel.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

install(EXPORT VarnelTargets NAMESPACE Varnel:: DESTINATION ${VARNEL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/VarnelConfig.cmake.in ${PROJECT_BINARY_DIR}/VarnelConfig.cmake
  INSTALL_DESTINATION ${VARNEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VarnelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VarnelConfig.cmake ${PROJECT_BINARY_DIR}/VarnelConfigVersion.cmake
  DESTINATION ${VARNEL_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix, and the directories below it.
file(RELATIVE_PATH VARNEL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH VARNEL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
# varnel.pc links libvarnel.so; varnel-static.pc links libvarnel.a (pkg-config --static).
configure_file(cmake/varnel.pc.in ${PROJECT_BINARY_DIR}/varnel.pc @ONLY)
configure_file(cmake/varnel-static.pc.in ${PROJECT_BINARY_DIR}/varnel-static.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varnel.pc ${PROJECT_BINARY_DIR}/varnel-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Manual pages: compressed where man reads them so (the Debian packages), plain on Windows.
if(WIN32)
  set(varnel_man_suffix "")
else()
  set(varnel_man_suffix .gz)
endif()
if(TARGET varnel_cli)
  install(TARGETS varnel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
    install(FILES ${PROJECT_BINARY_DIR}/tools/cli/varnel.1${varnel_man_suffix}
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()
if(TARGET varnel-sim)
  install(TARGETS varnel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(TARGET varnel_sim_manual)
    install(FILES ${PROJECT_BINARY_DIR}/docs/reference/varnel-sim.1${varnel_man_suffix}
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

set(VARNEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/libvarnel-dev)
install(DIRECTORY examples/ DESTINATION ${VARNEL_DOC_DIR}/examples COMPONENT dev)
if(WIN32)
  install(FILES README.md CHANGELOG.md LICENSE NOTICE DESTINATION ${VARNEL_DOC_DIR} COMPONENT dev)
else()
  # Debian's names: the release notes as changelog.gz; the licence is the copyright file's
  # (packaging.cmake), its full text in /usr/share/common-licenses.
  install(FILES README.md NOTICE DESTINATION ${VARNEL_DOC_DIR} COMPONENT dev)
endif()
if(TARGET varnel_reference)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/reference/man3${varnel_man_suffix}/
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/reference/html/ DESTINATION ${VARNEL_DOC_DIR}/html
    COMPONENT dev)
endif()

include(cmake/packaging.cmake)
