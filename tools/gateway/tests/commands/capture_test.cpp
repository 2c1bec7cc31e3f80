// Captures asked of the gateway: into its own folder under names it chooses, one per reader at
// a time, ended by the connection they capture.
#include <cstdio>
#include <cstring>

#include "fixture.hpp"
#include "varnel.h"

namespace varneld::test {
namespace {

// The block types of a pcapng file, in order, and the link type of its first interface.
struct Blocks {
    std::vector<std::uint32_t> types;
    std::uint16_t linkType = 0;
    bool wellFormed = false;  // every block's length adds up to the file's end
};

Blocks readBlocks(const fs::path& file) {
    const std::string bytes = readFile(file);
    auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        return value;
    };
    Blocks blocks;
    std::size_t at = 0;
    while (at + 12 <= bytes.size()) {
        const std::uint32_t type = word(at), length = word(at + 4);
        if (length < 12 || length % 4 != 0 || at + length > bytes.size() ||
            word(at + length - 4) != length)
            return blocks;
        if (type == 1 && blocks.linkType == 0)
            std::memcpy(&blocks.linkType, bytes.data() + at + 8, 2);
        blocks.types.push_back(type);
        at += length;
    }
    blocks.wellFormed = at == bytes.size();
    return blocks;
}

std::size_t countOf(const std::vector<std::uint32_t>& types, std::uint32_t type) {
    return static_cast<std::size_t>(std::ranges::count(types, type));
}

// What tshark with the dissector says of a file, with `options`.
std::string tshark(const fs::path& file, const std::string& options) {
    const std::string command = "tshark -X lua_script:" VARNEL_LUA_PATH " -r '" + file.string() +
                                "' " + options + " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

TEST_F(GatewayTest, ACaptureGoesToTheStateDirectoryAndEndsWithItsConnection) {
    const fs::path state = directory_ / "state";
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 3, 5);
    Client client(broker.port(), "operator", {"varnel/dock1/#", "answers/operator"});
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}},
                    "[inventory]\ninterval_ms = 20\n",
                    {.environment = {"STATE_DIRECTORY=" + state.string()}});
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "door1")["state"] == "running"; }, 10s));
    int asked = 0;
    auto ask = [&](const std::string& command, const Json& args) {
        return test::ask(client, "varnel/dock1/door1/cmd/" + command, args,
                         "capture-" + std::to_string(++asked));
    };
    const fs::path captures = state / "captures";

    // The asker never names the file: a path, or a bound above the configured one, is refused
    // and nothing is written.
    struct Refused {
        Json args;
        std::string why;
    };
    const Refused refused[] = {
        {{{"path", (directory_ / "elsewhere.pcapng").string()}},
         "\"path\" is not an argument of this command"},
        {{{"file", "../../elsewhere.pcapng"}}, "\"file\" is not an argument of this command"},
        {{{"maxBytes", 1LL << 40}}, "\"maxBytes\" must be 1024 to 67108864"},
        {{{"maxBytes", "big"}}, "\"maxBytes\" must be a whole number"},
    };
    for (const Refused& c : refused) {
        const Json reply = ask("start-capture", c.args);
        EXPECT_EQ(reply["result"], 0xFF) << reply;
        EXPECT_EQ(reply["error"], c.why) << reply;
    }
    EXPECT_FALSE(fs::exists(directory_ / "elsewhere.pcapng"));
    EXPECT_FALSE(fs::exists(captures));
    EXPECT_EQ(ask("stop-capture", Json::object())["error"], "no capture of this reader is running");

    Json started = ask("start-capture", {{"maxBytes", 1 << 20}});
    ASSERT_EQ(started["result"], 0) << started;
    const fs::path file = started["file"].get<std::string>();
    EXPECT_EQ(file.parent_path(), captures);
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex(R"(door1-\d{8}T\d{6}\.\d{3}Z\.pcapng)")))
        << file;
    EXPECT_EQ(started["maxBytes"], 1 << 20);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(captures).permissions() & fs::perms::all, fs::perms::owner_all);

    // One capture of a reader at a time, whichever way the second is asked.
    auto [status, body] = gateway.post("/readers/door1/capture/start", "{}");
    EXPECT_EQ(status, 422) << body;
    EXPECT_EQ(Json::parse(body)["error"], "a capture of this reader is running") << body;
    EXPECT_EQ(Json::parse(body)["file"], file.string());

    const double rounds = gateway.metric("varneld_reader_rounds_total{reader=\"door1\"}");
    ASSERT_TRUE(waitUntil(
        [&] {
            return gateway.metric("varneld_reader_rounds_total{reader=\"door1\"}") >= rounds + 5;
        },
        10s));
    std::tie(status, body) = gateway.postWithoutLength("/readers/door1/capture/stop");
    ASSERT_EQ(status, 200) << body;
    const Json stopped = Json::parse(body);
    EXPECT_EQ(stopped["file"], file.string());
    EXPECT_EQ(stopped["packetsLost"], 0);
    EXPECT_EQ(stopped["bytesWritten"], fs::file_size(file));

    // Section header, the connection's interface, a packet for each frame each way.
    const Blocks blocks = readBlocks(file);
    ASSERT_TRUE(blocks.wellFormed) << file;
    ASSERT_FALSE(blocks.types.empty());
    EXPECT_EQ(blocks.types.front(), 0x0A0D0D0Au);
    EXPECT_EQ(countOf(blocks.types, 1), 1u);
    EXPECT_EQ(blocks.linkType, VARNEL_CAPTURE_LINKTYPE);
    EXPECT_GE(countOf(blocks.types, 6), 10u);
    EXPECT_EQ(countOf(blocks.types, 6), stopped["packetsWritten"].get<std::size_t>());
    if (::access("/usr/bin/tshark", X_OK) == 0) {
        const std::string names = tshark(file, "-T fields -e varnel.name");
        EXPECT_NE(names.find("Inventory_G2"), std::string::npos) << names;
        EXPECT_EQ(tshark(file, "-Y _ws.malformed"), "");
    }

    // A lost link closes the capture; the next connection is not captured until asked again.
    std::tie(status, body) = gateway.post("/readers/door1/capture/start");
    ASSERT_EQ(status, 200) << body;
    const fs::path second = Json::parse(body)["file"].get<std::string>();
    EXPECT_NE(second, file);
    door1.kill();
    ASSERT_TRUE(waitUntil(
        [&] { return gateway.log().find("closed with the connection") != std::string::npos; }, 10s))
        << gateway.log();
    door1.start();
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "door1")["state"] == "running"; }, 10s));
    EXPECT_EQ(ask("stop-capture", Json::object())["error"], "no capture of this reader is running");
    EXPECT_TRUE(readBlocks(second).wellFormed);
    EXPECT_GE(countOf(readBlocks(second).types, 6), 1u);

    // A reload that removes the reader closes its capture too.
    const Json third = ask("start-capture", Json::object());
    ASSERT_EQ(third["result"], 0) << third;
    gateway.rewrite({{"door2", "tcp://127.0.0.3:" + std::to_string(freePort("127.0.0.3")), ""}},
                    "[inventory]\ninterval_ms = 20\n");
    std::tie(status, body) = gateway.post("/reload");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(Json::parse(body)["removed"], Json::array({"door1"}));
    const std::string log = gateway.log();
    EXPECT_NE(
        log.find("capture " + third["file"].get<std::string>() + " closed with the connection"),
        std::string::npos)
        << log;
    EXPECT_TRUE(readBlocks(third["file"].get<std::string>()).wellFormed);

    // Unknown readers are refused as for every reader command.
    std::tie(status, body) = gateway.post("/readers/door9/capture/start", "{}");
    EXPECT_EQ(status, 422) << body;
    EXPECT_EQ(Json::parse(body)["error"], "no such reader");
}

}  // namespace
}  // namespace varneld::test
