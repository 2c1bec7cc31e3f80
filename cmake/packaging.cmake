# CPack: Debian packages on Linux (libvarnel1, libvarnel-dev, varnel-tools, varneld), one zip on
# Windows.
#   cpack --config build/CPackConfig.cmake -B build/packages
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VENDOR "The Varnel authors")
set(CPACK_PACKAGE_CONTACT "Varnel maintainers <maintainers@varnel.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  # The Debian packages install under /usr whatever this build's install prefix. A build
  # configured for /usr packs its own files. Any other build (cmake --install to /usr/local, say)
  # would pack paths made for its prefix (lib/ without the multiarch triplet, varnel.pc naming
  # /usr/local, /usr/local/etc), so cpack packs a package tree of its own instead, configured
  # for /usr with this build's options (tests and benchmarks off) in packages-usr/ beside it
  # (cpack_options.cmake configures and builds it, then installs from it).
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(CPACK_VARNEL_BUILD_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(CPACK_VARNEL_PACKAGE_TREE ${PROJECT_BINARY_DIR}/packages-usr)
    set(CPACK_VARNEL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
    set(CPACK_VARNEL_CONFIGURE -G "${CMAKE_GENERATOR}" -DCMAKE_INSTALL_PREFIX=/usr
      -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=OFF)
    if(CMAKE_BUILD_TYPE)
      list(APPEND CPACK_VARNEL_CONFIGURE -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE})
    endif()
    foreach(name CMAKE_TOOLCHAIN_FILE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_CROSSCOMPILING_EMULATOR
        CMAKE_MAKE_PROGRAM)
      if(DEFINED CACHE{${name}} AND NOT "$CACHE{${name}}" STREQUAL "")
        list(APPEND CPACK_VARNEL_CONFIGURE "-D${name}=$CACHE{${name}}")
      endif()
    endforeach()
    # The project's own options, as this build has them.
    get_property(varnel_cache_names DIRECTORY PROPERTY CACHE_VARIABLES)
    foreach(name IN LISTS varnel_cache_names)
      get_property(type CACHE ${name} PROPERTY TYPE)
      if(name MATCHES "^VARNELD?_" AND NOT name MATCHES "^VARNEL_BUILD_(TESTS|BENCH)$"
          AND type MATCHES "^(BOOL|STRING)$")
        list(APPEND CPACK_VARNEL_CONFIGURE "-D${name}:${type}=$CACHE{${name}}")
      endif()
    endforeach()
  endif()
endif()
set(CPACK_STRIP_FILES ON)  # the build tree keeps the debugging symbols

if(WIN32)
  # Varnel-1.0.0-win64.zip: bin (Varnel.dll, varnel.exe), lib (import library, varnel.def, static
  # library), include, share (HTML reference, man pages, examples).
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME Varnel-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  if(TARGET varnel_cli OR TARGET varnel-sim)
    list(APPEND CPACK_COMPONENTS_ALL tools)
  endif()
  if(TARGET varneld)
    list(APPEND CPACK_COMPONENTS_ALL varneld)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvarnel${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "UHF RFID reader host library\nDrives readers of the family over serial ports, TCP and USB: connections,\ninventories, tag operations and reader configuration, as plain C exports.")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # ldconfig runs once per dpkg run through its trigger. CPack writes postinst and postrm
  # scripts that call it unless control files of those names are given: the two names point at
  # files that do not exist, so CPack writes neither and packs nothing in their place.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${PROJECT_BINARY_DIR}/debian/no-script/postinst ${PROJECT_BINARY_DIR}/debian/no-script/postrm)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvarnel-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_DESCRIPTION
    "UHF RFID reader host library (development files)\nThe header, the static library, pkg-config and CMake package files, the\nreference as man(3) pages and HTML, and example programs.")
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME varnel-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "UHF RFID reader command-line tool and virtual reader\nvarnel drives a reader from the shell; varnel-sim is a virtual reader on TCP\nand pseudo-terminals, for trying applications without hardware. The Wireshark\ndissector of the reader protocol, varnel.lua, is in Wireshark's Lua plugins\nfolder.")
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  # The Wireshark dissector it ships (in Wireshark's global Lua plugins folder).
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "wireshark | tshark")

  set(CPACK_DEBIAN_VARNELD_PACKAGE_NAME varneld)
  set(CPACK_DEBIAN_VARNELD_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_VARNELD_DESCRIPTION
    "UHF RFID reader gateway to MQTT\nvarneld keeps a fleet of readers inventorying and publishes their tags to an\nMQTT broker, with a disk queue for a broker that is away, health and metrics\nover HTTP, and a systemd unit.")
  set(CPACK_COMPONENT_VARNELD_DEPENDS runtime)
  # The example configuration is a conffile; postinst makes the service user, prerm stops the
  # units on removal, postrm takes the state and the user away on purge.
  set(CPACK_DEBIAN_VARNELD_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/tools/gateway/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/tools/gateway/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/tools/gateway/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/tools/gateway/deploy/debian/postrm)
  set(CPACK_DEBIAN_VARNELD_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

  # dpkg-shlibdeps knows the native libraries; a cross build states them. varneld's are the
  # libraries it links (scripts/arm64-tests.sh compares them with its NEEDED entries); fmt is
  # compiled in there, as the CLI takes it.
  if(CMAKE_CROSSCOMPILING)
    set(varnel_system_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${varnel_system_depends}")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${varnel_system_depends}")
    set(CPACK_DEBIAN_VARNELD_PACKAGE_DEPENDS
      "${varnel_system_depends}, libmosquitto1 (>= 2.0), libsqlite3-0 (>= 3.40), libssl3 (>= 3.0), libtomlplusplus3, libnats3.4, adduser")
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The tools' own dependency on libvarnel1 is stated above; here is where it is built.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
    set(CPACK_DEBIAN_VARNELD_PACKAGE_DEPENDS adduser)
  endif()

  # Every package's /usr/share/doc/PACKAGE: the copyright file and the Debian changelog, whose
  # entry carries the release's date from CHANGELOG.md (else today's). Only the packages carry
  # them (EXCLUDE_FROM_ALL: a plain cmake --install leaves them out, a component install and
  # CPack take them).
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md varnel_release REGEX "^## \\[${PROJECT_VERSION}\\] - ")
  if(varnel_release MATCHES " - ([0-9]+-[0-9]+-[0-9]+)")
    set(varnel_release_day ${CMAKE_MATCH_1})
  else()
    string(TIMESTAMP varnel_release_day "%Y-%m-%d" UTC)
  endif()
  execute_process(COMMAND date -u -R -d "${varnel_release_day} 12:00:00"
    OUTPUT_VARIABLE varnel_release_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(varnel_debian ${PROJECT_BINARY_DIR}/debian)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.Debian.in ${varnel_debian}/changelog.Debian @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${varnel_debian}/changelog COPYONLY)
  varnel_compressed_page(${varnel_debian}/changelog.Debian)
  varnel_compressed_page(${varnel_debian}/changelog)
  add_custom_target(varnel_debian_changelogs ALL DEPENDS ${varnel_debian}/changelog.Debian.gz
    ${varnel_debian}/changelog.gz)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${varnel_debian}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component}
      EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${varnel_debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvarnel-dev
    COMPONENT dev)
endif()

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_options.cmake)
include(CPack)
cpack_add_component(runtime DISPLAY_NAME "Library")
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS runtime)
cpack_add_component(tools DISPLAY_NAME "Tools" DEPENDS runtime)
cpack_add_component(varneld DISPLAY_NAME "Gateway" DEPENDS runtime)
