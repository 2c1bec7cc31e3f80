# Read by cpack for each generator. A Debian package's own description already starts with its
# summary line; without this CPack would put the project's summary in front of it.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()

# A build whose install prefix is not /usr packs a tree configured for /usr (packaging.cmake):
# configured the first time, brought up to date every time.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_VARNEL_PACKAGE_TREE)
  message(STATUS "Varnel: this build installs under ${CPACK_VARNEL_BUILD_PREFIX}; the packages "
    "install under /usr, from ${CPACK_VARNEL_PACKAGE_TREE}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CPACK_VARNEL_SOURCE_DIR} -B ${CPACK_VARNEL_PACKAGE_TREE}
      ${CPACK_VARNEL_CONFIGURE}
    OUTPUT_FILE ${CPACK_VARNEL_PACKAGE_TREE}.log ERROR_FILE ${CPACK_VARNEL_PACKAGE_TREE}.log
    RESULT_VARIABLE varnel_result)
  if(varnel_result EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${CPACK_VARNEL_PACKAGE_TREE}
      OUTPUT_FILE ${CPACK_VARNEL_PACKAGE_TREE}.log ERROR_FILE ${CPACK_VARNEL_PACKAGE_TREE}.log
      RESULT_VARIABLE varnel_result)
  endif()
  if(NOT varnel_result EQUAL 0)
    message(FATAL_ERROR "Varnel: the package tree ${CPACK_VARNEL_PACKAGE_TREE} did not build "
      "(${varnel_result}); its output: ${CPACK_VARNEL_PACKAGE_TREE}.log")
  endif()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_VARNEL_PACKAGE_TREE};Varnel;ALL;/")
endif()
