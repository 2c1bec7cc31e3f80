// The console's files and the API's description, embedded in the program at build time
// (console/embed.cmake makes the table from tools/gateway/console and schema/openapi.json).
#pragma once

#include <span>
#include <string_view>

namespace varneld {

struct EmbeddedAsset {
    std::string_view path;  // where it is served, such as "/console.js"
    std::string_view type;  // its Content-Type
    std::string_view body;
    bool open;  // served without the token: the page's own files, which hold no data
};

std::span<const EmbeddedAsset> embeddedAssets();

}  // namespace varneld
