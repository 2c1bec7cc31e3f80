// The tag events' encoding in-process: the message's source, id and order key, the tags' GS1
// identities, and allocations per message, never per event.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <set>

#include "readers/tag_events.hpp"
#include "varnel.h"

namespace {

// Heap allocations of this thread while counting: the encoding must not make one per event.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

}  // namespace

// Every form of new and delete, out of line, so that the compiler pairs each delete with one
// of these and a sanitizer sees malloc and free throughout.
namespace {
void* allocate(std::size_t size) noexcept {
    if (counting) ++allocations;
    return std::malloc(size ? size : 1);
}
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace varneld {
namespace {

using Json = nlohmann::json;

TEST(TagStream, MessagesCarryTheirSourceIdAndOrderKey) {
    TagStream stream("varnel", "dock1", "door1", 1766700000);
    ReportOptions options;
    options.maxEventsPerMessage = 2;
    const std::string longEpc(124, 'A');  // 62 bytes: past the inline buffer
    std::vector<TagEvent> events = {
        {.kind = EventKind::Read,
         .epc = "E2801160600002",
         .antenna = 1,
         .rssi = 200,
         .micros = 1'700'000'000'123'000},
        {.kind = EventKind::Read,
         .epc = longEpc,
         .antenna = 2,
         .rssi = 180,
         .micros = 1'700'000'000'124'000},
        {.kind = EventKind::Depart,
         .epc = "AB",
         .antenna = 8,
         .micros = 1'700'000'001'000'000,
         .firstSeen = 1'699'999'999'000'000,
         .lastSeen = 1'700'000'000'000'000,
         .readCount = 9,
         .peakRssi = 210},
    };
    std::vector<Message> messages;
    stream.encode({.round = 4, .micros = 1'700'000'001'500'000}, events, options, messages);
    stream.encode({.round = 5, .micros = 1'700'000'002'000'000},
                  std::span<const TagEvent>(events).first(1), options, messages);
    ASSERT_EQ(messages.size(), 3u);
    const char* ids[] = {"dock1/door1/1766700000-1", "dock1/door1/1766700000-2",
                         "dock1/door1/1766700000-3"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json message = Json::parse(messages[i].payload);
        EXPECT_EQ(messages[i].id, ids[i]);
        EXPECT_EQ(messages[i].topic, "varnel/dock1/door1/tags");
        EXPECT_EQ(message["id"], ids[i]);
        EXPECT_EQ(message["specversion"], "1.0");
        EXPECT_EQ(message["source"], "varnel/dock1/door1");
        EXPECT_EQ(message["data"]["epoch"], 1766700000u);
        EXPECT_EQ(message["data"]["sequence"], i + 1);
    }
    const Json first = Json::parse(messages[0].payload);
    EXPECT_EQ(first["time"], "2023-11-14T22:13:21.500Z");
    EXPECT_EQ(first["data"]["round"], 4);
    EXPECT_EQ(first["data"]["events"][1]["epc"], longEpc);
    EXPECT_EQ(first["data"]["events"][0],
              Json::parse(R"({"event":"read","epc":"E2801160600002","antenna":1,"rssi":200,)"
                          R"("time":"2023-11-14T22:13:20.123Z"})"));
    EXPECT_EQ(messages[0].events, 2u);
    EXPECT_EQ(messages[0].oldestMicros, 1'700'000'000'123'000);
    const Json depart = Json::parse(messages[1].payload)["data"]["events"][0];
    EXPECT_FALSE(depart.contains("rssi"));
    EXPECT_EQ(depart["readCount"], 9);
    EXPECT_EQ(depart["lastSeen"], "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(messages[1].oldestMicros, 1'700'000'001'000'000);
}

std::string epcHex(const char* tagUri) {
    unsigned char epc[64];
    int bytes = 0;
    EXPECT_EQ(VarnelEpcFromTagUri(tagUri, epc, sizeof epc, &bytes), VARNEL_RESULT_OK) << tagUri;
    std::string hex;
    for (int i = 0; i < bytes; ++i) hex += fmt::format("{:02X}", epc[i]);
    return hex;
}

// Events name a tag by its GS1 identity when the EPC decodes, beside the EPC as it came;
// nothing is added for an EPC that does not decode.
TEST(TagStream, EventsCarryTheIdentityOfEpcsThatDecode) {
    struct Case {
        std::string epc;
        const char* identity;  // the fields beside epc, as JSON; "{}" for none
    };
    const Case cases[] = {
        {"3074257BF7194E4000001A85",
         R"({"uri":"urn:epc:id:sgtin:0614141.812345.6789","scheme":"sgtin-96",)"
         R"("gtin":"80614141123458","serial":"6789"})"},
        // A '"' and a '%' in a text serial: escaped in the URI and in the JSON string.
        {epcHex(R"(urn:epc:tag:sgtin-198:3.0614141.812345.A%22b%25)"),
         R"({"uri":"urn:epc:id:sgtin:0614141.812345.A%22b%25","scheme":"sgtin-198",)"
         R"("gtin":"80614141123458","serial":"A\"b%"})"},
        {epcHex("urn:epc:tag:sscc-96:3.0614141.1234567890"),
         R"({"uri":"urn:epc:id:sscc:0614141.1234567890","scheme":"sscc-96",)"
         R"("sscc":"106141412345678908"})"},
        // Extension 0 is a GLN without extension.
        {epcHex("urn:epc:tag:sgln-96:3.0614141.12345.0"),
         R"({"uri":"urn:epc:id:sgln:0614141.12345.0","scheme":"sgln-96","gln":"0614141123452"})"},
        {epcHex("urn:epc:tag:sgln-96:3.0614141.12345.400"),
         R"({"uri":"urn:epc:id:sgln:0614141.12345.400","scheme":"sgln-96",)"
         R"("gln":"0614141123452","extension":"400"})"},
        {epcHex("urn:epc:tag:grai-96:3.0614141.12345.5678"),
         R"({"uri":"urn:epc:id:grai:0614141.12345.5678","scheme":"grai-96",)"
         R"("grai":"00614141123452","serial":"5678"})"},
        // No GS1 key: the URI and the scheme only.
        {epcHex("urn:epc:tag:gid-96:95100000.12345.400"),
         R"({"uri":"urn:epc:id:gid:95100000.12345.400","scheme":"gid-96"})"},
        // A '+' EPC: no pure-identity URI; its Digital Link, element string and AIs in order.
        {"F7B0950600013435246ABC12317362110642CE4FB000",
         R"({"scheme":"sgtin+","digitalLink":"https://id.gs1.org/01/09506000134352/10/LOT7/)"
         R"(21/abc123?17=270101","elementString":"(01)09506000134352(21)abc123(17)270101)"
         R"((10)LOT7","ais":[{"ai":"01","value":"09506000134352"},{"ai":"21","value":)"
         R"("abc123"},{"ai":"17","value":"270101"},{"ai":"10","value":"LOT7"}]})"},
        {"E28011606000020A1B2C3D4E", "{}"},  // another header
        {"3074257BF7194E40", "{}"},          // an SGTIN header, too short
        {"3074257BF7194E4000001A8", "{}"},   // not whole bytes
        {"3074257BF7194E4000001A8G", "{}"},  // not hex
        {"", "{}"},
    };
    TagStream stream("varnel", "dock1", "door1", 1);
    std::vector<TagEvent> events;
    for (const Case& c : cases)
        events.push_back({.kind = EventKind::Arrive, .epc = c.epc, .antenna = 1, .rssi = 90});
    events.push_back({.kind = EventKind::Depart, .epc = cases[0].epc, .antenna = 2});
    std::vector<Message> messages;
    stream.encode({.round = 1, .micros = 1'700'000'000'000'000}, events, ReportOptions{}, messages);
    ASSERT_EQ(messages.size(), 1u);
    const Json sent = Json::parse(messages[0].payload)["data"]["events"];
    ASSERT_EQ(sent.size(), events.size());
    const std::set<std::string> eventFields = {"event",    "epc",       "antenna",
                                               "rssi",     "time",      "firstSeen",
                                               "lastSeen", "readCount", "peakRssi"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Case& c = cases[i < std::size(cases) ? i : 0];
        EXPECT_EQ(sent[i]["epc"], c.epc);
        Json identity = Json::object();
        for (const auto& [key, value] : sent[i].items()) {
            if (!eventFields.contains(key)) identity[key] = value;
        }
        EXPECT_EQ(identity, Json::parse(c.identity)) << c.epc;
    }
    // Left out on request: the events are as before.
    TagStream plain("varnel", "dock1", "door1", 1, IdentityFields::Off);
    messages.clear();
    plain.encode({.round = 1, .micros = 1'700'000'000'000'000},
                 std::span<const TagEvent>(events).first(1), ReportOptions{}, messages);
    EXPECT_FALSE(Json::parse(messages[0].payload)["data"]["events"][0].contains("uri"));
}

// Reads to events to one message: the heap is used per message, never per event, also when
// every EPC is decoded to its identity.
class EncodingAllocations : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Epcs, EncodingAllocations,
                         testing::Values("E28011606000020A1B2C3D4E",  // not GS1
                                         "3074257BF7194E4000001A85",  // SGTIN-96
                                         // SGTIN-198 with a serial of 20 '"' to escape
                                         "urn:epc:tag:sgtin-198:3.0614141.812345."
                                         "%22%22%22%22%22%22%22%22%22%22"
                                         "%22%22%22%22%22%22%22%22%22%22"));

TEST_P(EncodingAllocations, PerMessageNotPerEvent) {
    const std::string_view param = GetParam();
    const std::string epc = param.starts_with("urn:") ? epcHex(GetParam()) : std::string(param);
    auto allocationsFor = [&](std::size_t count) {
        TagStream stream("varnel", "dock1", "door1", 1);
        std::vector<TagRead> reads;
        std::vector<TagEvent> events;
        std::vector<Message> messages;
        reads.reserve(count);
        events.reserve(count);
        messages.reserve(1);
        PresenceTracker presence(std::chrono::milliseconds(1000));
        allocations = 0;
        counting = true;
        for (std::size_t i = 0; i < count; ++i)
            reads.push_back({.epc = epc.c_str(),
                             .antenna = 1,
                             .rssi = 100,
                             .micros = 1'700'000'000'000'000 + static_cast<std::int64_t>(i)});
        for (TagRead& read : reads)
            events.push_back({.kind = EventKind::Read,
                              .epc = std::move(read.epc),
                              .antenna = read.antenna,
                              .rssi = read.rssi,
                              .micros = read.micros,
                              .lastSeen = read.micros});
        stream.encode({.round = 1, .micros = 1'700'000'000'100'000}, events, ReportOptions{},
                      messages);
        counting = false;
        return allocations;
    };
    const std::size_t few = allocationsFor(10);
    EXPECT_GT(few, 0u);  // the count works: a message takes a few
    EXPECT_EQ(allocationsFor(1000), few);
}

}  // namespace
}  // namespace varneld

// The hand-written escaping against nlohmann-json's parser: every string of 7-bit characters
// (control characters, quotes and backslashes most of all) reads back as itself.
TEST(JsonEscaping, EveryAsciiStringReadsBackAsItself) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text(next() % 40, ' ');
        for (char& c : text) {
            const std::uint64_t pick = next();
            // Half the characters from the ones that need escaping.
            c = static_cast<char>(pick % 2 ? "\"\\\x00\x01\x1f\n\t\x7f"[pick / 2 % 8]
                                           : pick / 2 % 128);
        }
        std::string json = "\"";
        varneld::appendJsonEscaped(json, text);
        json += '"';
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
        ASSERT_EQ(parsed.get<std::string>(), text) << json;
    }
}
