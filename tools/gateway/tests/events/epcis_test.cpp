// EPCIS 2.0 for the zone events: the event hash against the reference generator's published
// examples, and the documents varneld writes against GS1's JSON schema and JSON-LD context
// (python3-jsonschema and python3-pyld). The reference data is read from ../shared/epcis.
#include "events/epcis.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.hpp"

namespace varneld {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path reference = EPCIS_REFERENCE_DIR;

// Blank lines are dropped, so the n-th entry matches the n-th event. A file that cannot be opened
// gives an empty list rather than an error; callers notice by comparing sizes.
std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) found.push_back(line);
    return found;
}

// GTEST_SKIP returns from the function it stands in, so this has to be expanded directly in a test
// body. Inside a helper it would leave only the helper, and the test would run on without its
// data.
#define NEEDS_REFERENCE()                                                     \
    if (!fs::exists(reference / "EPCIS-JSON-Schema.json"))                    \
    GTEST_SKIP() << reference                                                 \
                 << " is absent: the EPCIS reference data (GS1's schema and " \
                    "context, the hash examples) lives beside the project"

TEST(Epcis, EventHashesMatchTheReferenceExamples) {
    NEEDS_REFERENCE();
    for (const char* name :
         {"hash-epcisDocWithSingleEvent", "hash-epcisDocWithDefaultSchemaInContext",
          "hash-ReferenceEventHashAlgorithm"}) {
        SCOPED_TRACE(name);
        // A file that is absent or malformed makes parse throw, which gtest reports as a failure
        // of this test rather than a skip.
        const Json document =
            Json::parse(std::ifstream(reference / (std::string(name) + ".jsonld")));
        const Json& events = document["epcisBody"]["eventList"];
        const auto prehashes = lines(reference / (std::string(name) + ".prehashes"));
        const auto hashes = lines(reference / (std::string(name) + ".hashes"));
        // ASSERT, because the loop indexes hashes by event: going on with fewer hashes than events
        // would read past the end. The pre-hashes may be fewer, hence their own bounds check in
        // the loop.
        ASSERT_EQ(events.size(), hashes.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            // The published pre-hash lines stop short of the longest strings: a prefix of ours.
            if (i < prehashes.size()) {
                // The pre-hash is the text the hash is made from, so a mismatch here shows which
                // field differs, where the hash alone would only say that something does. The
                // context goes along with each event because the events stand outside it in the
                // document.
                EXPECT_TRUE(epcisPreHash(events[i], document["@context"]).starts_with(prehashes[i]))
                    << epcisPreHash(events[i], document["@context"]) << "\n"
                    << prehashes[i];
            }
            EXPECT_EQ(epcisEventHash(events[i], document["@context"]), hashes[i]);
        }
    }
}

TEST(Epcis, IdentifiersBecomeCanonicalDigitalLinks) {
    // The first SGTIN shows the rearrangement: the item's leading 1 moves to the front, then come
    // prefix 0614141, the rest 07346 and a computed check digit 4, giving 10614141073464. The
    // SSCC's leading 0 moves likewise. An SGLN extension of 0 means none, so no /254 part is
    // written, and an escape such as %2F stays escaped.
    const std::pair<const char*, const char*> cases[] = {
        {"urn:epc:id:sgtin:0614141.107346.2017", "https://id.gs1.org/01/10614141073464/21/2017"},
        {"urn:epc:id:sscc:4012345.0000000111", "https://id.gs1.org/00/040123450000001112"},
        {"urn:epc:id:sgln:0614141.07346.1234", "https://id.gs1.org/414/0614141073467/254/1234"},
        {"urn:epc:id:sgln:0012345.11111.0", "https://id.gs1.org/414/0012345111112"},
        {"urn:epc:id:sgtin:0614141.812345.A%2F1", "https://id.gs1.org/01/80614141123458/21/A%2F1"},
        {"urn:epc:raw:96.x3074", "urn:epc:raw:96.x3074"},  // no Digital Link: as it is
        {"https://example.com/dock/3", "https://example.com/dock/3"},
    };
    for (const auto& [urn, link] : cases) EXPECT_EQ(canonicalIdentifier(urn), link) << urn;
}

ZoneEvent event(ZoneEventKind kind, const char* epc, const char* from = "") {
    ZoneEvent event;
    // Designated initialisers cannot name members of a base class, so the presence part is
    // assigned through a reference to the base and the event's own fields are set one by one after
    // it.
    static_cast<ZonePresence&>(event) = {.zone = "dock-3",
                                         .epc = epc,
                                         .firstSeen = 1'767'225'590'000'000,
                                         .lastSeen = 1'767'225'600'100'000,
                                         .readCount = 14,
                                         .meanRssi = 71.43,
                                         .peakRssi = 78};
    event.kind = kind;
    event.from = from;
    // The times are fixed, 23 ms after the last read, so that repeated runs hash the same content.
    event.micros = 1'767'225'600'123'000;
    return event;
}

// What varneld writes: every form the configuration allows, each valid for the schema and the
// JSON-LD context, each event's eventID its own hash.
TEST(Epcis, DocumentsAreValidEpcisWithTheirOwnHashes) {
    NEEDS_REFERENCE();
    ZoneConfig zone{.name = "dock-3",
                    .antennas = {{"door3a", 1}},
                    .readPoint = "urn:epc:id:sgln:0614141.00777.3",
                    .bizLocation = "urn:epc:id:sgln:0614141.00777.0"};
    EpcisConfig plain{.enabled = true};
    zone.arrived = plain.arrived;
    zone.moved = plain.moved;
    zone.departed = plain.departed;
    // Starts as a copy of the plain form and turns on four options, so the two passes of the loop
    // below see each of them both off and on.
    EpcisConfig linked = plain;
    linked.digitalLink = true;
    linked.arrivedAdd = true;
    linked.departedDelete = true;
    linked.omitUndecodable = true;
    // The order matters: the checks below address events 0 to 2 by index, and the tag without a
    // GS1 scheme stands last so that leaving it out shifts none of them.
    const std::vector<ZoneEvent> events = {
        event(ZoneEventKind::Arrived, "3074257BF7194E4000001A85"),             // SGTIN-96
        event(ZoneEventKind::Moved, "3174257BF4499602D2000000", "back-room"),  // SSCC-96
        event(ZoneEventKind::Departed, "3074257BF7194E4000001A85"),
        event(ZoneEventKind::Arrived, "E2000017221101441890ABCD"),  // no GS1 scheme
    };
    // The process id keeps test runs at the same time out of each other's files.
    const fs::path directory =
        fs::temp_directory_path() / ("varneld-epcis-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    std::vector<std::string> files;
    for (const EpcisConfig* config : {&plain, &linked}) {
        const std::string text = epcisDocument(*config, zone, events, 1'767'225'600'200'000);
        const Json document = Json::parse(text);
        const Json& list = document["epcisBody"]["eventList"];
        ASSERT_EQ(list.size(), config->omitUndecodable ? 3u : 4u);
        for (const Json& object : list) {
            // The eventID is the hash of the event without it, so it must be removed before
            // hashing again. The list is const, hence the copy.
            Json unhashed = object;
            unhashed.erase("eventID");
            EXPECT_EQ(object["eventID"], epcisEventHash(unhashed, document["@context"]));
            EXPECT_EQ(object["varnel:zone"], "dock-3");
        }
        EXPECT_EQ(list[0]["action"], config->arrivedAdd ? "ADD" : "OBSERVE");
        EXPECT_EQ(list[0]["bizStep"], "arriving");
        // The EPC's last hex digits, 1A85, are the serial 6789. In the link form the item's
        // leading 8 goes in front of the prefix and a check digit, again 8, ends the number.
        EXPECT_EQ(list[0]["epcList"][0], config->digitalLink
                                             ? "https://id.gs1.org/01/80614141123458/21/6789"
                                             : "urn:epc:id:sgtin:0614141.812345.6789");
        EXPECT_EQ(list[1]["varnel:from"], "back-room");
        EXPECT_EQ(list[2]["action"], config->departedDelete ? "DELETE" : "OBSERVE");
        EXPECT_EQ(list[2]["disposition"], "in_transit");
        EXPECT_FALSE(list[2].contains("bizLocation")) << "a tag that left is not there";
        if (!config->omitUndecodable) {
            // The raw form carries the length in bits: 24 hex digits are 96.
            EXPECT_EQ(list[3]["epcList"][0], "urn:epc:raw:96.xE2000017221101441890ABCD");
        }
        // The same events give the same ids: a resend is known as one.
        EXPECT_EQ(Json::parse(
                      epcisDocument(*config, zone, events,
                                    1'767'225'999'000'000))["epcisBody"]["eventList"][0]["eventID"],
                  list[0]["eventID"]);
        files.push_back((directory / fmt::format("document-{}.json", files.size())).string());
        // The stream is a temporary, closed at the end of this statement, so the validator finds
        // the whole text on disk.
        std::ofstream(files.back()) << text;
    }
    std::vector<std::string> args = {"/usr/bin/python3", VALIDATE_EPCIS_PATH, reference.string()};
    args.insert(args.end(), files.begin(), files.end());
    test::Process check(args, directory / "validate.log");
    EXPECT_EQ(check.stop(0, std::chrono::seconds(60)), 0)
        << test::readFile(directory / "validate.log");
    // Removed only now, because the failure message above reads the log from this directory.
    fs::remove_all(directory);
}

}  // namespace
}  // namespace varneld
