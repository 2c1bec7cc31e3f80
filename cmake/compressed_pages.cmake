# varnel_compressed_page(FILE): FILE.gz beside FILE, built from it with gzip -9n (see
# gzip_files.cmake). The Debian packages install manual pages and changelogs compressed.
function(varnel_compressed_page file)
  get_filename_component(directory ${file} DIRECTORY)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND ${CMAKE_COMMAND} -DOUTPUT_DIR=${directory} -DINPUTS=${file}
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip_files.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/gzip_files.cmake VERBATIM)
endfunction()
