# How this project's own targets are built: warnings, C++20, sanitizers, and on Windows a
# binary that needs no MinGW runtime DLL. One INTERFACE target carries it; every target defined
# under this source tree links it privately (varnel_apply_build_settings), so none of it reaches
# a parent project or the installed package.
add_library(varnel_build_settings INTERFACE)
target_compile_options(varnel_build_settings INTERFACE -Wall -Wextra)
target_compile_features(varnel_build_settings INTERFACE cxx_std_20)
if(VARNEL_SANITIZE)
  target_compile_options(varnel_build_settings INTERFACE
    -fsanitize=${VARNEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(varnel_build_settings INTERFACE -fsanitize=${VARNEL_SANITIZE})
endif()
if(WIN32)
  target_link_options(varnel_build_settings INTERFACE -static-libgcc -static-libstdc++ -static)
endif()

# Links varnel_build_settings into every target built from a directory under DIRECTORY (the
# directories of other projects, such as GoogleTest's sources, are left as they are).
function(varnel_apply_build_settings directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:varnel_build_settings>)
      get_target_property(extensions ${target} CXX_EXTENSIONS)
      if(NOT extensions)  # unset: plain C++20 rather than the GNU dialect
        set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${subdirectory}" NORMALIZE inside)
    if(inside)
      varnel_apply_build_settings(${subdirectory})
    endif()
  endforeach()
endfunction()
