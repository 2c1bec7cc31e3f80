// Writes the names the dissector shows (commands, sub-commands, reader statuses, tag errors)
// from the command table and the library's texts, as the Lua block between the TABLES markers
// of varnel.lua, so that the dissector and the library cannot name a code differently.
//   varnel-wireshark-tables                 the block on standard output
//   varnel-wireshark-tables --check FILE    exit 1 when FILE's block differs
//   varnel-wireshark-tables --update FILE   rewrite FILE's block
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/command_table.hpp"
#include "varnel.h"

namespace {

constexpr std::string_view beginMarker = "-- BEGIN TABLES";
constexpr std::string_view endMarker = "-- END TABLES";

const char* answerName(varnel::Answer answer) {
    using varnel::Answer;
    switch (answer) {
        case Answer::Single:
            return "single";
        case Answer::Matched:
            return "matched";
        case Answer::Series:
            return "series";
        case Answer::Chunked:
            return "chunked";
        case Answer::Scan:
            return "scan";
        case Answer::Marked:
            return "marked";
    }
    return "single";
}

const char* recordsName(varnel::Records records) {
    using varnel::Records;
    switch (records) {
        case Records::None:
            return "none";
        case Records::Plain:
            return "plain";
        case Records::Mixed:
            return "mixed";
        case Records::ExtMixed:
            return "extmixed";
        case Records::ListSearch:
            return "listsearch";
        case Records::BufferRecords:
            return "buffer";
        case Records::TagBufferRecords:
            return "tagbuffer";
        case Records::Chunks:
            return "chunks";
        case Records::WifiPieces:
            return "wifi";
    }
    return "none";
}

std::string hexCode(unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

// A Lua string literal.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string tables() {
    std::ostringstream out;
    out << beginMarker
        << ": written by varnel-wireshark-tables (tools/wireshark/lua_tables.cpp) from the\n"
           "-- command table and the library's texts; `ninja wireshark-tables` rewrites them.\n";
    out << "local commands = {\n";
    for (const varnel::CommandInfo& c : varnel::commandInfos()) {
        out << "    [" << hexCode(c.code) << "] = {name = " << quoted(c.name)
            << ", answer = " << quoted(answerName(c.answer))
            << ", length = " << static_cast<int>(c.answerLength)
            << ", records = " << quoted(recordsName(c.records)) << "},\n";
    }
    out << "}\nlocal subcommands = {\n";
    for (const varnel::CommandInfo& c : varnel::subcommandInfos()) {
        out << "    [" << hexCode(c.code) << "] = " << quoted(c.name) << ",\n";
    }
    out << "}\nlocal statuses = {\n";
    for (unsigned s = 0; s < 256; ++s) {
        if (const char* name = varnel::readerStatusName(static_cast<std::uint8_t>(s))) {
            out << "    [" << hexCode(s) << "] = " << quoted(name) << ",\n";
        }
    }
    out << "}\nlocal final_statuses = {";
    for (unsigned s = 0; s < 256; ++s) {
        if (varnel::inventoryFinalStatuses.contains(static_cast<std::uint8_t>(s))) {
            out << "[" << hexCode(s) << "] = true, ";
        }
    }
    out << "}\nlocal tag_errors = {\n";
    const std::string_view generic = "tag error code 0x";
    for (int code = 0; code < 256; ++code) {
        const std::string_view text = VarnelTagErrorText(code);
        if (text.substr(0, generic.size()) != generic) {
            out << "    [" << hexCode(static_cast<unsigned>(code)) << "] = " << quoted(text)
                << ",\n";
        }
    }
    out << "}\n" << endMarker << "\n";
    return out.str();
}

// The file with its block replaced; empty when it has no complete block.
std::string replaced(const std::string& file, const std::string& block) {
    const std::size_t begin = file.find(beginMarker);
    const std::size_t end = file.find(endMarker, begin == std::string::npos ? 0 : begin);
    if (begin == std::string::npos || end == std::string::npos) return "";
    const std::size_t after = file.find('\n', end);
    return file.substr(0, begin) + block +
           (after == std::string::npos ? std::string() : file.substr(after + 1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string block = tables();
    if (argc == 1) {
        std::cout << block;
        return 0;
    }
    const std::string_view mode = argv[1];
    if (argc != 3 || (mode != "--check" && mode != "--update")) {
        std::cerr << "usage: varnel-wireshark-tables [--check FILE | --update FILE]\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string file = content.str();
    const std::string updated = replaced(file, block);
    if (updated.empty()) {
        std::cerr << argv[2] << ": no " << beginMarker << " ... " << endMarker << " block\n";
        return 2;
    }
    if (mode == "--check") {
        if (updated == file) return 0;
        std::cerr << argv[2]
                  << ": the dissector's tables differ from the command table; run `ninja "
                     "wireshark-tables` and commit the result\n";
        return 1;
    }
    if (updated != file) std::ofstream(argv[2], std::ios::binary) << updated;
    return 0;
}
