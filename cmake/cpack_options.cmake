# Read by cpack for each generator. A Debian package's own description already starts with its
# summary line; without this CPack would put the project's summary in front of it.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()
