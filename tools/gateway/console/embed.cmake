# Makes the C++ source of the console's embedded files (console_assets.hpp):
#   cmake -DMANIFEST=list.txt -DOUTPUT=console_assets.cpp -P embed.cmake
# Each line of the manifest: FILE|PATH|CONTENT-TYPE|open (served without the token) or closed.
cmake_policy(SET CMP0054 NEW)
file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 path)
  list(GET fields 2 type)
  list(GET fields 3 access)
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char asset${index}[] = {${bytes}0x00};\n")
  if(access STREQUAL "open")
    set(untokened true)
  else()
    set(untokened false)
  endif()
  string(APPEND table "        {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(asset${index}), ${size}}, ${untokened}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by tools/gateway/console/embed.cmake from the console's files: do not edit.
#include \"serve/console_assets.hpp\"

namespace varneld {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedAsset> embeddedAssets() {
    static const EmbeddedAsset assets[] = {
${table}    };
    return assets;
}

}  // namespace varneld
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
