// The zone engine on a virtual clock: readers' rounds every 100 ms with the reads a field of
// tags gives at that time, and the events the engine made against what happened.
#include "events/zone_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "base/config.hpp"

namespace varneld {
namespace {

// Times are in microseconds throughout, as in TagRead::micros: 100 * ms is 100,000.
constexpr std::int64_t ms = 1000;
constexpr std::int64_t second = 1000 * ms;

// A tag's reads at a moment: per reader and antenna, the RSSI it is heard with (none: not heard).
struct Heard {
    std::string reader;
    int antenna;
    int rssi;
};
using Field = std::function<std::vector<Heard>(std::int64_t micros)>;

// One event the engine should make. expectEvents compares these by position, so a scenario lists
// them in the order they happen.
struct Expected {
    ZoneEventKind kind;
    std::string zone;
    std::string from;
    // When it may be judged: not before `after`, not after `by` (0: any time).
    std::int64_t after = 0;
    std::int64_t by = 0;
};

// Each zone has a reader to itself, so silencing r1 blinds the whole dock and leaves the floor
// working. Both zones share the same settings.
std::vector<ZoneConfig> twoZones(ZoneSettings settings = {}) {
    return {{.name = "dock", .antennas = {{"r1", 1}, {"r1", 2}}, .settings = settings},
            {.name = "floor", .antennas = {{"r2", 1}}, .settings = settings}};
}

// Collects events over several calls of rounds(), so a test can change the field or the engine
// midway and still judge the whole history.
struct Recorded {
    std::vector<ZoneEvent> events;
};

// Rounds of r1 and r2 every 100 ms from `from` to `to`; `epc`'s reads come from the field.
void rounds(ZoneEngine& engine, const std::string& epc, const Field& field, std::int64_t from,
            std::int64_t to, Recorded& run, const std::set<std::string>& down = {}) {
    // The end is excluded: 0 to 1 s makes ten rounds, the last at 900 ms. A following call can
    // therefore start at the previous end without repeating a round.
    for (std::int64_t now = from; now < to; now += 100 * ms) {
        // The field is asked once per step, before the readers, so both hear the same moment.
        // Fields that draw noise or count their calls depend on this.
        const std::vector<Heard> field_now = field(now);
        for (const std::string reader : {"r1", "r2"}) {
            // A reader that is down makes no round at all. That differs from a round with no
            // reads, which tells the engine that the reader looked and heard nothing.
            if (down.contains(reader)) continue;
            std::vector<TagRead> reads;
            for (const Heard& heard : field_now)
                if (heard.reader == reader)
                    reads.push_back(
                        {.epc = epc, .antenna = heard.antenna, .rssi = heard.rssi, .micros = now});
            // Handed over even when empty: the engine learns from such rounds that time has passed
            // and the tag was not heard.
            engine.round(reader, reads, now, run.events);
        }
    }
}

void expectEvents(const Recorded& run, const std::vector<Expected>& expected) {
    // ASSERT leaves only this function, not the calling test, but it does keep the loop from
    // indexing events that are not there. The list of events is built only when the sizes differ.
    ASSERT_EQ(run.events.size(), expected.size()) << [&] {
        std::string list;
        for (const ZoneEvent& event : run.events)
            list += fmt::format("{} {} from '{}' at {} ms\n", static_cast<int>(event.kind),
                                event.zone, event.from, event.micros / ms);
        return list;
    }();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ZoneEvent& event = run.events[i];
        EXPECT_EQ(event.kind, expected[i].kind) << i;
        EXPECT_EQ(event.zone, expected[i].zone) << i;
        EXPECT_EQ(event.from, expected[i].from) << i;
        EXPECT_GE(event.micros, expected[i].after) << i;
        if (expected[i].by) {
            EXPECT_LE(event.micros, expected[i].by) << i;
        }
    }
}

// One scenario for a single tag. The duration mostly runs well past the last expected event, so
// that a late, superfluous one is caught too.
struct Case {
    const char* name;
    ZoneSettings settings;
    Field field;
    std::int64_t duration;
    std::vector<Expected> expected;
};

// A fixed seed repeats the same noise in every run with a given standard library. The generator is
// shared, so another case drawing from it would change the numbers the border case gets.
std::mt19937 noise(7);
// Both ends are included: jitter(60, 4) gives 56 to 64.
int jitter(int rssi, int plusMinus) {
    return rssi + std::uniform_int_distribution<int>(-plusMinus, plusMinus)(noise);
}

// These two stand before the table because it copies them: objects in one source file are
// initialised in the order they are defined.
const ZoneSettings defaults;
const ZoneSettings filtered{.minRssi = 50};

const Case cases[] = {
    {"seen on both antennas of one zone: one arrival",
     defaults,
     [](std::int64_t) {
         // The same tag in every round at two antennas of one zone must count as one presence, not
         // as two.
         return std::vector<Heard>{{"r1", 1, 60}, {"r1", 2, 70}};
     },
     30 * second,
     {{ZoneEventKind::Arrived, "dock", "", 0, 0}}},
    {"unseen for departed_after_ms: one departure, on time",
     defaults,
     [](std::int64_t t) {
         // The last read is at 1.9 s, and 5 s of silence after it ends at 6.9 s, the lower bound
         // of the departure.
         return t < 2 * second ? std::vector<Heard>{{"r1", 1, 60}} : std::vector<Heard>{};
     },
     30 * second,
     {{ZoneEventKind::Arrived, "dock", "", 0, 0},
      {ZoneEventKind::Departed, "dock", "", 6900 * ms, 7100 * ms}}},
    {"back after departing: a new arrival",
     defaults,
     [](std::int64_t t) {
         // Last heard at 0.9 s, so the departure is due at 5.9 s. The first round with t above 10
         // s is the one at 10.1 s, and half a second of holdoff puts the second arrival at about
         // 10.6 s.
         return t < 1 * second || t > 10 * second ? std::vector<Heard>{{"r1", 1, 60}}
                                                  : std::vector<Heard>{};
     },
     20 * second,
     {{ZoneEventKind::Arrived, "dock", "", 0, 0},
      {ZoneEventKind::Departed, "dock", "", 5900 * ms, 6100 * ms},
      {ZoneEventKind::Arrived, "dock", "", 10500 * ms, 10700 * ms}}},
    {"carried to a zone that hears it far louder: one move",
     defaults,
     [](std::int64_t t) {
         // The lead turns from 30 dB for the dock to 30 dB for the floor while both go on hearing
         // the tag, so the move has to come from comparing levels and not from silence.
         return t < 5 * second ? std::vector<Heard>{{"r1", 1, 70}, {"r2", 1, 40}}
                               : std::vector<Heard>{{"r1", 1, 50}, {"r2", 1, 80}};
     },
     30 * second,
     {{ZoneEventKind::Arrived, "dock", "", 0, 0},
      {ZoneEventKind::Moved, "floor", "dock", 5 * second, 8 * second}}},
    {"left its zone, still heard faintly by another: a move, not a departure",
     defaults,
     [](std::int64_t t) {
         // The dock's last read is at 2.9 s, so its 5 s run out at 7.9 s. The floor's 40 never
         // beat the dock's 70, yet it still hears the tag then, which makes the event a move.
         return t < 3 * second ? std::vector<Heard>{{"r1", 1, 70}, {"r2", 1, 40}}
                               : std::vector<Heard>{{"r2", 1, 40}};
     },
     20 * second,
     {{ZoneEventKind::Arrived, "dock", "", 0, 0},
      {ZoneEventKind::Moved, "floor", "dock", 7900 * ms, 8100 * ms}}},
    {"a lead under three quarters of the margin never moves it",
     defaults,
     [](std::int64_t t) {
         // The lead is 4 dB and three quarters of the 6 dB margin is 4.5. Two minutes are far
         // longer than the margin's decay, so this fails if the margin sinks further than that.
         return t < 1 * second ? std::vector<Heard>{{"r1", 1, 60}}
                               : std::vector<Heard>{{"r1", 1, 60}, {"r2", 1, 64}};
     },
     120 * second,
     {{ZoneEventKind::Arrived, "dock", "", 0, 0}}},
    {"a new tag arrives where it is loudest once every zone had the holdoff to hear it",
     defaults,
     [](std::int64_t t) {
         // The dock hears the tag first, but the floor joins 0.2 s later and 10 dB louder, still
         // within the half second of holdoff. Deciding at the first read would give a dock arrival
         // and then a move.
         return t < 200 * ms ? std::vector<Heard>{{"r1", 1, 60}}
                             : std::vector<Heard>{{"r1", 1, 60}, {"r2", 1, 70}};
     },
     30 * second,
     {{ZoneEventKind::Arrived, "floor", "", 500 * ms, 600 * ms}}},
    {"a lead under the margin moves it only once the margin has decayed",
     defaults,
     [](std::int64_t t) {
         // The 5 dB lead lies between the full margin of 6 and its floor of 4.5, so only the decay
         // lets the move happen.
         return t < 1 * second ? std::vector<Heard>{{"r1", 1, 60}}
                               : std::vector<Heard>{{"r1", 1, 60}, {"r2", 1, 65}};
     },
     30 * second,
     // Arrived at 0.5 s; the margin of 6 holds 0.5 s, then loses 1 dB/s: 5 dB at 2 s, and the
     // lead must hold 0.5 s more.
     {{ZoneEventKind::Arrived, "dock", "", 500 * ms, 600 * ms},
      {ZoneEventKind::Moved, "floor", "dock", 2400 * ms, 2700 * ms}}},
    {"a loud read or two at another zone is not a move",
     defaults,
     [](std::int64_t t) {
         // 3 rounds in 10 s, once the windows are full.
         const bool burst = t % (10 * second) >= 5 * second && t % (10 * second) < 5300 * ms;
         // The burst covers the rounds at 5.0, 5.1 and 5.2 s of each ten, six times in the minute.
         // In it the floor is 60 dB louder than the dock, otherwise 30 dB fainter.
         return std::vector<Heard>{{"r1", 1, 60}, {"r2", 1, burst ? 120 : 30}};
     },
     60 * second,
     {{ZoneEventKind::Arrived, "dock", "", 0, 0}}},
    {"at the border of two zones with 4 dB of noise: no flapping",
     defaults,
     [](std::int64_t) {
         // The two levels are drawn independently and can differ by up to 8 dB in a round, more
         // than the 6 dB margin. Over 36,000 rounds, single reads that decided would make the tag
         // flap.
         return std::vector<Heard>{{"r1", 1, jitter(60, 4)}, {"r2", 1, jitter(60, 4)}};
     },
     3600 * second,
     {{ZoneEventKind::Arrived, "", "", 0, 0}}},
    {"reads under min_rssi count for nothing",
     filtered,
     [](std::int64_t t) {
         // The dock's 49 is one below the threshold of 50, so ten seconds of steady reads give no
         // arrival. The floor counts from 10 s, when it reaches 55, and the holdoff runs from
         // there.
         return t < 10 * second ? std::vector<Heard>{{"r1", 1, 49}, {"r2", 1, 30}}
                                : std::vector<Heard>{{"r1", 1, 49}, {"r2", 1, 55}};
     },
     30 * second,
     {{ZoneEventKind::Arrived, "floor", "", 10500 * ms, 10700 * ms}}},
};

TEST(ZoneEngine, EventsMatchWhatHappened) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, its clock starting at 0, so no tag or margin carries over
        // from the case before.
        ZoneEngine engine(twoZones(c.settings), 0);
        Recorded run;
        rounds(engine, "E200AA", c.field, 0, c.duration, run);
        // A copy, because the table is const and the zone of the noisy case is filled in from the
        // run.
        std::vector<Expected> expected = c.expected;
        // The noisy border: either zone may win the arrival; nothing may follow it.
        if (expected.size() == 1 && expected[0].zone.empty() && !run.events.empty())
            expected[0].zone = run.events[0].zone;
        expectEvents(run, expected);
    }
}

// The events say what the tag did in its zone.
TEST(ZoneEngine, EventsCarryTheTagsFiguresInItsZone) {
    ZoneEngine engine(twoZones({.rssiWindow = 4}), 0);
    Recorded run;
    const int rssi[] = {50, 60, 70, 80, 90, 100};
    int i = 0;
    rounds(
        engine, "E200AA",
        [&](std::int64_t t) {
            // The limit of 600 ms gives exactly six heard rounds, 0 to 500 ms, for the six levels.
            // The index is safe only because rounds() asks the field once per step; the condition
            // also keeps it from moving on afterwards.
            return t < 600 * ms ? std::vector<Heard>{{"r1", 1, rssi[i++]}} : std::vector<Heard>{};
        },
        0, 10 * second, run);
    ASSERT_EQ(run.events.size(), 2u);
    const ZoneEvent& departed = run.events[1];
    EXPECT_EQ(departed.kind, ZoneEventKind::Departed);
    // The time of the first read, not of the arrival, which comes only after the holdoff.
    EXPECT_EQ(departed.firstSeen, 0);
    EXPECT_EQ(departed.lastSeen, 500 * ms);
    // Counts the reads of the whole stay, those before the arrival included, while the mean below
    // covers only the window: 340 / 4 = 85.
    EXPECT_EQ(departed.readCount, 6u);
    EXPECT_DOUBLE_EQ(departed.meanRssi, (70 + 80 + 90 + 100) / 4.0);  // the window's 4
    EXPECT_EQ(departed.peakRssi, 100);
}

// A zone none of whose readers runs judges nobody gone; once one runs again, the tag that has
// gone departs, departed_after_ms after the reader looked again at the earliest.
TEST(ZoneEngine, AReaderDownMakesNoDepartures) {
    ZoneEngine engine(twoZones(), 0);
    Recorded run;
    const Field there = [](std::int64_t) { return std::vector<Heard>{{"r1", 1, 60}}; };
    const Field gone = [](std::int64_t) { return std::vector<Heard>{}; };
    rounds(engine, "E200AA", there, 0, 1 * second, run);
    // For 59 s only r2 makes rounds, and they hear nothing. Time passes far beyond the 5 s limit,
    // but no reader of the dock has looked.
    rounds(engine, "E200AA", gone, 1 * second, 60 * second, run, {"r1"});
    ASSERT_EQ(run.events.size(), 1u);
    rounds(engine, "E200AA", gone, 60 * second, 70 * second, run);
    // The bounds ask for the departure within 200 ms of r1's return at 60 s.
    expectEvents(run, {{ZoneEventKind::Arrived, "dock", ""},
                       {ZoneEventKind::Departed, "dock", "", 60 * second, 60200 * ms}});
}

// A restart: the tags present come back from the store; those still there make no events,
// those gone depart departed_after_ms after the start, those moved meanwhile move.
TEST(ZoneEngine, ARestartMakesNoFalseEvents) {
    // The start lies almost an hour after the stored lastSeen of 20 s. Silence has to be counted
    // from the start: measured from lastSeen, every restored tag would be overdue in the first
    // round.
    const std::int64_t start = 3600 * second;
    ZoneEngine engine(twoZones(), start);
    // One tag for each outcome: the first is still in the dock, the second is gone, the third is
    // now heard on the floor, and the fourth belongs to a zone that is not configured.
    const std::vector<ZonePresence> stored = {
        {.zone = "dock",
         .epc = "E2000001",
         .firstSeen = 10 * second,
         .lastSeen = 20 * second,
         .readCount = 100,
         .meanRssi = 60,
         .peakRssi = 70},
        {.zone = "dock",
         .epc = "E2000002",
         .lastSeen = 20 * second,
         .readCount = 5,
         .meanRssi = 60},
        {.zone = "dock",
         .epc = "E2000003",
         .lastSeen = 20 * second,
         .readCount = 5,
         .meanRssi = 60},
        {.zone = "gone-zone", .epc = "E2000004", .lastSeen = 20 * second, .readCount = 5}};
    engine.restore(stored);
    // The tag of the unconfigured zone is dropped without an event.
    EXPECT_EQ(engine.tagsPresent(), 3u);
    std::vector<ZoneEvent> events;
    // 20 s make 200 rounds, long enough for the 5 s of silence to run out for the two tags the
    // dock no longer hears.
    for (std::int64_t now = start; now < start + 20 * second; now += 100 * ms) {
        std::vector<TagRead> r1 = {{.epc = "E2000001", .antenna = 1, .rssi = 61, .micros = now}};
        std::vector<TagRead> r2 = {{.epc = "E2000003", .antenna = 1, .rssi = 60, .micros = now}};
        engine.round("r1", r1, now, events);
        engine.round("r2", r2, now, events);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ZoneEventKind::Departed);
    EXPECT_EQ(std::string(events[0].epc.view()), "E2000002");
    EXPECT_GE(events[0].micros, start + 5 * second);
    EXPECT_EQ(events[1].kind, ZoneEventKind::Moved);
    EXPECT_EQ(std::string(events[1].epc.view()), "E2000003");
    EXPECT_EQ(events[1].from, "dock");
    const auto present = engine.present();
    ASSERT_EQ(present.size(), 2u);
    EXPECT_EQ(present[0].firstSeen, 10 * second);  // the stay goes on from before the restart
    // The 100 reads stored plus one in each of the 200 rounds since. Index 0 is expected to be the
    // tag that stayed in the dock.
    EXPECT_EQ(present[0].readCount, 100u + 200u);
}

// A reload keeps the tags of the zones it keeps, and forgets those of a zone it drops.
TEST(ZoneEngine, AReloadKeepsTheTagsOfZonesKept) {
    // The two calls below both cover 0 to 1 s, one tag each. That is long enough for an arrival
    // and too short for the other tag, unheard meanwhile, to depart.
    ZoneEngine engine(twoZones(), 0);
    Recorded run;
    rounds(
        engine, "A",
        [](std::int64_t) {
            return std::vector<Heard>{{"r1", 1, 60}};
        },
        0, 1 * second, run);
    rounds(
        engine, "B",
        [](std::int64_t) {
            return std::vector<Heard>{{"r2", 1, 60}};
        },
        0, 1 * second, run);
    ASSERT_EQ(run.events.size(), 2u);
    // "dock" changes its settings and stays; "floor" goes; "yard" comes.
    engine.configure({{.name = "yard", .antennas = {{"r2", 1}}},
                      {.name = "dock", .antennas = {{"r1", 1}}, .settings = {.minRssi = 10}}});
    rounds(
        engine, "A",
        [](std::int64_t) {
            return std::vector<Heard>{{"r1", 1, 60}};
        },
        1 * second, 2 * second, run);
    EXPECT_EQ(run.events.size(), 2u) << "A stays in dock: no event";
    const auto present = engine.present();
    // Only A is left: B went with its zone, and the event count above shows that no departure was
    // told for it.
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].zone, "dock");
    rounds(
        engine, "B",
        [](std::int64_t) {
            return std::vector<Heard>{{"r2", 1, 60}};
        },
        2 * second, 3 * second, run);
    ASSERT_EQ(run.events.size(), 3u);
    EXPECT_EQ(run.events[2].kind, ZoneEventKind::Arrived);
    // r2's antenna 1 belongs to the yard now. B was forgotten, so it arrives there as a new tag
    // instead of moving from the floor.
    EXPECT_EQ(run.events[2].zone, "yard");
}

// A site: 1,000 tags on paths through 6 zones of 4 readers each, read in 8 rounds of 10 with
// 4 dB of noise, heard 12 dB fainter by the next zone as well; some leave the site. Against the
// ground truth every arrival, move and departure is reported once, and nothing else.
TEST(ZoneEngine, ASiteOfAThousandTagsIsToldWhatHappenedOnce) {
    constexpr int zoneCount = 6, tagCount = 1000;
    std::vector<ZoneConfig> zones;
    // Zone z owns readers 4z to 4z + 3, so zone 2 has r8 to r11. The reads below are assigned to
    // readers by the same rule.
    for (int z = 0; z < zoneCount; ++z) {
        zones.emplace_back();
        zones.back().name = "z" + std::to_string(z);
        for (int r = 0; r < 4; ++r)
            zones.back().antennas.push_back({fmt::format("r{}", 4 * z + r), 1});
    }
    ZoneEngine engine(zones, 0);
    // A time in one zone, start included and end excluded, so at a change the tag is in exactly
    // one of the two stays.
    struct Stay {
        int zone;
        std::int64_t from, to;
    };
    std::mt19937 random(31);
    // Both ends are included, and the fixed seed above makes the paths repeatable.
    const auto uniform = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    // A path starts by 20 s and has at most five stays of 15 s, so the last tag leaves by 95 s.
    // That gives each departure ample time to be reported before the end.
    const std::int64_t end = 150 * second;
    std::vector<std::vector<Stay>> paths(tagCount);
    // Per tag, the events that should be told, in order and in the same wording as the texts built
    // from the engine's events below, since the two are compared as strings.
    std::map<std::string, std::vector<std::string>> truth;
    for (int t = 0; t < tagCount; ++t) {
        const std::string epc = fmt::format("E280{:08X}", t);
        std::int64_t at = uniform(0, 20) * second;
        int zone = static_cast<int>(uniform(0, zoneCount - 1));
        // Every third tag, 334 in all, leaves at the end of its path; the others stay on in their
        // last zone.
        const bool leaves = t % 3 == 0;
        const int stays = static_cast<int>(uniform(1, 5));
        for (int i = 0; i < stays && at < 110 * second; ++i) {
            const std::int64_t to =
                std::min<std::int64_t>(at + uniform(5, 15) * second, 120 * second);
            paths[t].push_back({zone, at, to});
            truth[epc].push_back(i == 0
                                     ? "arrived z" + std::to_string(zone)
                                     : fmt::format("moved z{}<-z{}", zone, paths[t][i - 1].zone));
            at = to;
            // Draws among the five other zones by stepping over the current one: from zone 2, the
            // draws 0 and 1 stand and 2, 3, 4 become 3, 4, 5. A stay in the same zone twice would
            // put a move into the truth that cannot be seen.
            int next = static_cast<int>(uniform(0, zoneCount - 2));
            zone = next >= zone ? next + 1 : next;
        }
        if (leaves)
            truth[epc].push_back("departed z" + std::to_string(paths[t].back().zone));
        else
            paths[t].back().to = end;  // stays till the end
    }
    std::bernoulli_distribution answers(0.8);
    std::uniform_int_distribution<int> noise4(-4, 4);
    std::vector<ZoneEvent> events;
    for (std::int64_t now = 0; now < end; now += 100 * ms) {
        std::map<std::string, std::vector<TagRead>> rounds;
        for (int t = 0; t < tagCount; ++t) {
            for (const Stay& stay : paths[t]) {
                if (now < stay.from || now >= stay.to) continue;
                const std::string epc = fmt::format("E280{:08X}", t);
                // A tag keeps its place among the four readers in each zone. Tag 6 in zone 5 is
                // read by r22 and, as the next zone wraps round to 0, faintly by r2.
                const int near = 4 * stay.zone + t % 4;
                const int bleed = 4 * ((stay.zone + 1) % zoneCount) + t % 4;
                // The two readers answer independently, so in some rounds only the fainter one
                // hears the tag, and that alone must not move it.
                if (answers(random))
                    rounds[fmt::format("r{}", near)].push_back(
                        {.epc = epc, .antenna = 1, .rssi = 70 + noise4(random), .micros = now});
                if (answers(random))
                    rounds[fmt::format("r{}", bleed)].push_back(
                        {.epc = epc, .antenna = 1, .rssi = 58 + noise4(random), .micros = now});
            }
        }
        // Readers that heard nothing still make their round: the map's operator[] gives them an
        // empty list.
        for (int r = 0; r < 4 * zoneCount; ++r)
            engine.round(fmt::format("r{}", r), rounds[fmt::format("r{}", r)], now, events);
    }
    std::map<std::string, std::vector<std::string>> told;
    // The events of all tags come mixed in time, so they are sorted by EPC first; within a tag
    // their order is kept.
    for (const ZoneEvent& event : events) {
        std::string text = fmt::format("{} {}",
                                       event.kind == ZoneEventKind::Arrived ? "arrived"
                                       : event.kind == ZoneEventKind::Moved ? "moved"
                                                                            : "departed",
                                       event.zone);
        if (!event.from.empty()) text += "<-" + event.from;
        told[std::string(event.epc.view())].push_back(text);
    }
    // Counts the tags whose history differs, not the single events, and prints the first five so
    // that a broken engine does not flood the log.
    std::size_t wrong = 0, expected = 0;
    for (const auto& [epc, happened] : truth) {
        expected += happened.size();
        if (told[epc] != happened && ++wrong <= 5)
            ADD_FAILURE() << epc << ": told " << fmt::format("{}", fmt::join(told[epc], ", "))
                          << "; happened " << fmt::format("{}", fmt::join(happened, ", "));
    }
    EXPECT_EQ(wrong, 0u);
    // The loop above looks only at tags in the truth. Comparing the totals also catches events
    // told for any other EPC.
    EXPECT_EQ(events.size(), expected);
    // With three stays on average and 334 departures about 3,300 events are expected, so a total
    // under 2,500 would mean that the scenario itself had shrunk.
    EXPECT_GT(expected, 2500u);  // the scenario is what it says
}

}  // namespace
}  // namespace varneld
