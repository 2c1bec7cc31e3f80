# cmake -DOUTPUT_DIR=DIR (-DINPUTS="a;b" | -DINPUT_GLOB=pattern) [-DRENAME=name] -P gzip_files.cmake
# Writes DIR/<name>.gz for each input, compressed as Debian wants its manual pages and
# changelogs: best compression, neither the name nor the time in the header (gzip -9n), so that
# two builds of one source give the same bytes.
find_program(GZIP gzip REQUIRED)
if(DEFINED INPUT_GLOB)
  file(GLOB INPUTS ${INPUT_GLOB})
endif()
file(MAKE_DIRECTORY ${OUTPUT_DIR})
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  if(DEFINED RENAME)
    set(name ${RENAME})
  endif()
  execute_process(COMMAND ${GZIP} -9nc ${input} OUTPUT_FILE ${OUTPUT_DIR}/${name}.gz
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${input}: ${result}")
  endif()
endforeach()
