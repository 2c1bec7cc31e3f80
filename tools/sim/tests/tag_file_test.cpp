// The tag file: a good one makes the field; a bad one is refused naming the file, the tag and
// the key, never half-loaded and never silently fixed up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "varnel_sim/simulator.hpp"

namespace varnel::sim {
namespace {

// Writes JSON text to a temporary file, points the reader options at it, and checks either the
// resulting tags or the text of the exception. TagFile holds the file for one scope and removes it
// afterwards. Its name depends only on the process id, so instances in one process share a path
// and must not overlap where the content matters. The refusal cases use that sameness to work out
// which path the message should name.
struct TagFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("varnel-sim-tags-" + std::to_string(::getpid()) + ".json");
    explicit TagFile(const std::string& text) { std::ofstream(path) << text; }
    ~TagFile() { std::filesystem::remove(path); }
};

// Returns the message with which building an Engine from this text fails, or an empty string if
// the file was accepted. The file outlives the engine, being declared first.
std::string refusal(const std::string& text) {
    TagFile file(text);
    ReaderOptions options;
    options.field.tagFile = file.path.string();
    try {
        Engine engine(options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(TagFile, AGoodFileMakesTheField) {
    TagFile file(R"({"tags": [
        {"kind": "gen2", "epc": "E2000017221101441890ABCD", "accessPassword": "12345678",
         "antenna": 2, "rssi": 80, "sensor": "temperature", "temperature": 21.5},
        {"kind": "6b", "uid": "E004010203040506"},
        {"epc": "C0FFEE00"}]})");
    ReaderOptions options;
    options.field.tagFile = file.path.string();
    Simulator reader(options);
    // The 6B tag has a UID and no EPC, so it is absent here. The last tag names no kind and still
    // counts among the EPC tags. The comparison also fixes the order, which is that of the file.
    EXPECT_EQ(reader.epcs(), (std::vector<std::string>{"E2000017221101441890ABCD", "C0FFEE00"}));
}

TEST(TagFile, ABadKeyOrValueIsRefusedNamingTheFileTheTagAndTheKey) {
    struct Case {
        const char* file;
        const char* expected;  // after "tag file PATH"
    };
    // Tags are numbered from 0, so a mistake in the second is reported as tag 1. Errors outside a
    // single tag, such as a wrong top-level key, carry no number. The last file is cut off
    // mid-list, and only the separator is expected, which leaves the wording of the syntax error
    // open.
    const Case cases[] = {
        {R"({"tags": [{"epc": "0011"}, {"epc": "0011", "atenna": 2}]})",
         R"(, tag 1, "atenna": unknown key for a gen2 tag)"},
        {R"({"tags": [{"kind": "6b", "epc": "0011"}]})",
         R"(, tag 0, "epc": unknown key for a 6b tag)"},
        {R"({"tags": [{"epc": "XYZ1"}]})", R"(, tag 0, "epc": must be hex text)"},
        {R"({"tags": [{"epc": "001122"}]})", R"(, tag 0, "epc": an EPC has an even number)"},
        {R"({"tags": [{"antenna": 9}]})",
         R"(, tag 0, "antenna": must be a whole number from 1 to 8)"},
        {R"({"tags": [{"antenna": "2"}]})", R"(, tag 0, "antenna": must be a whole number)"},
        {R"({"tags": [{"rssi": 300}]})",
         R"(, tag 0, "rssi": must be a whole number from 0 to 255)"},
        {R"({"tags": [{"accessPassword": "1234"}]})",
         R"(, tag 0, "accessPassword": a password has 4 bytes)"},
        {R"({"tags": [{"kind": "iso"}]})",
         R"(, tag 0, "kind": must be "gen2", "gb" or "6b", not "iso")"},
        {R"({"tags": [{"sensor": "humidity"}]})",
         R"(, tag 0, "sensor": must be "temperature" or "fd")"},
        {R"({"tags": [{"temperature": "warm"}]})", R"(, tag 0, "temperature": must be a number)"},
        {R"({"tags": [{"kind": "6b", "uid": "00"}]})", R"(, tag 0, "uid": a 6B UID has 8 bytes)"},
        {R"({"tags": [3]})", R"(, tag 0: a tag is an object of keys)"},
        {R"({"tag": []})", R"(, "tag": unknown key)"},
        {R"({"tags": {"epc": "00"}})", R"(, "tags": must be a list of tags)"},
        {R"({"tags": [)", ": "},
    };
    for (const Case& c : cases) {
        const std::string message = refusal(c.file);
        // The path is the same one refusal() used. Its file is already gone, and this temporary
        // one is removed at the end of the statement.
        const std::string prefix = "tag file " + TagFile("").path.string();
        // rfind with position 0 can match only at the start, so this tests for a prefix; an
        // accepted file, giving an empty message, fails here.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.file << " -> " << message;
        // A search, not an equality, since several expected texts are only the beginning of the
        // reason.
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.file << " -> " << message;
    }
}

}  // namespace
}  // namespace varnel::sim
