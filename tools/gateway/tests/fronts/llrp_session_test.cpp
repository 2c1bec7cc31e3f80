// The LLRP session on its own: bytes in, bytes out, the reader a fake command layer, the time
// a virtual clock. Hostile input must end in an ERROR_MESSAGE or a close, never a crash.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "fronts/llrp/session.hpp"
#include "llrp_wire.hpp"
#include "varnel.h"

namespace varneld::test {
namespace {

using namespace wire;
using nlohmann::json;

// Drives one LLRP session with no socket, thread or real time. A test hands it request bytes or
// tag reads, moves a virtual clock, then checks the commands the session asked of a fake reader
// and the messages it put out. Commands wait until the test collects the output or answers them
// itself, so behaviour before and after an answer can be told apart. The command record and the
// clock carry on from step to step, so tests clear the record just before the step they measure.
constexpr std::int64_t ms = 1000;  // the session's clock is in microseconds

// The command layer as the session sees it: what it was asked, answered when the test says.
class FakeReader : public llrp::ReaderControl {
  public:
    struct Asked {
        std::string command;
        json arguments;
    };
    void ask(std::string command, json arguments,
             std::function<void(const json&)> answered) override {
        // Two records are kept: this one is the history that tests read and clear, the next holds
        // the callbacks still owed, so clearing the history cancels no answer. The command is
        // copied here and moved below; the other way round the history would get a moved-from
        // string.
        asked.push_back({command, arguments});
        waiting.push_back({std::move(command), std::move(answered)});
    }
    // Answers everything asked so far: ok, or `failing` with a refusal.
    void answerAll(const std::string& failing = "") {
        while (!waiting.empty()) {
            // Taken off the queue before its callback runs, because the callback may ask for more
            // and grow the same deque. The loop answers those commands too, so a whole chain
            // finishes in one call.
            auto [command, answered] = std::move(waiting.front());
            waiting.pop_front();
            json reply = {{"command", command}, {"result", 0}};
            // Tested before the canned replies, so a refused get-power carries no power. Every
            // queued command of this name is refused; the others get their usual answer.
            if (command == failing)
                reply = {{"command", command}, {"result", 48}, {"error", "no"}};
            else if (command == "get-info")
                reply.update({{"model", 15},
                              {"firmware", "3.7"},
                              {"band", 2},
                              {"antennas", {1, 2, 3, 4}},
                              {"antennaRange", {1, 4}}});
            else if (command == "get-power")
                reply["power"] = 20;
            else if (command == "read-memory")
                reply["data"] = "E2801105";
            // A command may come with no callback, and calling an empty std::function would throw.
            if (answered) answered(reply);
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (const Asked& a : asked) list.push_back(a.command);
        return list;
    }
    std::vector<Asked> asked;
    std::deque<std::pair<std::string, std::function<void(const json&)>>> waiting;
};

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() { session_ = std::make_unique<llrp::Session>(options(), reader_, now()); }
    static llrp::Session::Options options() {
        llrp::Session::Options o;
        o.reader = "door1";
        o.antennas = {1, 2};
        o.power = 25;
        return o;
    }
    // The wall time is a fixed start plus the virtual clock, so an interval has the same length on
    // both: 400 ms of clock is 400,000 microseconds between two tag timestamps.
    llrp::Now now() const { return {clock_, 1'700'000'000'000'000 + clock_}; }
    void send(const Bytes& bytes) { session_->received(bytes, now()); }
    // One tick serves the whole jump, however many deadlines lie inside it. Commands that the tick
    // raises stay unanswered, so names() can be checked before sent() lets the session go on.
    void advance(std::int64_t micros) {
        clock_ += micros;
        session_->tick(now());
    }
    // Messages sent since the last call (every command answered first).
    std::vector<Message> sent() {
        // Answering comes first because some responses are held back until the reader has replied.
        // A test that must see the state before the reply looks at output() directly instead.
        reader_.answerAll();
        Bytes& out = session_->output();
        stream_.insert(stream_.end(), out.begin(), out.end());
        out.clear();
        std::vector<Message> messages;
        EXPECT_TRUE(cut(stream_, messages)) << "a malformed message went out";
        return messages;
    }
    // Messages of other types are drained as well and dropped, so a step whose answers matter in
    // two types needs one call of sent().
    std::vector<Message> sentOfType(int type) {
        std::vector<Message> of;
        for (Message& m : sent())
            if (m.type == type) of.push_back(std::move(m));
        return of;
    }
    void tags(const std::vector<std::pair<std::string, int>>& epcAntenna, int rssi = 80) {
        std::vector<TagEvent> events;
        for (const auto& [epc, antenna] : epcAntenna)
            events.push_back({.kind = EventKind::Read,
                              .epc = epc,
                              .antenna = antenna,
                              .rssi = rssi,
                              .micros = now().wallMicros});
        session_->tags(events, now());
    }

    // Declared before session_ and so destroyed after it: the session still asks the reader for
    // commands while it is being destroyed.
    FakeReader reader_;
    std::int64_t clock_ = 0;
    std::unique_ptr<llrp::Session> session_;
    Bytes stream_;
};

const std::string epcA = "E20000112233445566778899";

// An AccessSpec of any antenna and ROSpec, its target all tags whose EPC starts E200, with the
// OpSpecs given.
Bytes accessSpec(std::uint32_t id, const Bytes& ops) {
    // The top two bits of the first byte pick the memory bank, here 1, and 0x20 asks for a match.
    // The pointer of 32 bits skips the bank's first two words to reach the EPC. Sixteen mask bits
    // of FFFF then compare all of E200: epcA begins E200 and matches, epcB begins 3008 and does
    // not.
    const Bytes target =
        tlv(339, cat({u8(0x40 | 0x20), u16(32), u16(16), u16(0xFFFF), u16(16), u16(0xE200)}));
    // The fourth field is the state, 0 for disabled, so a test must enable the spec by message 42
    // before it touches a tag.
    return tlv(207, cat({u32(id), u16(0), u8(1), u8(0), u32(0), tlv(208, cat({u8(0), u16(0)})),
                         tlv(209, cat({tlv(338, target), ops}))}));
}
const std::string epcB = "300833B2DDD9014000000001";

TEST_F(SessionTest, AClientIsWelcomedAndTheReaderIdlesUntilARoSpecRuns) {
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(connectionStatusOf(messages[0]), 0);
    EXPECT_EQ(reader_.names(), (std::vector<std::string>{"stop-inventory", "get-power"}));

    // Given back at the close: its own antennas, rounds and power.
    reader_.asked.clear();
    // Destroying the session is the close here. The commands it asks on the way are checked by
    // name and argument and are left unanswered.
    session_.reset();
    EXPECT_EQ(reader_.names(),
              (std::vector<std::string>{"stop-inventory", "set-antennas", "set-inventory",
                                        "set-power", "start-inventory"}));
    EXPECT_EQ(reader_.asked[1].arguments["antennas"], json({1, 2}));
    // The options say 25 while the fake reader answers get-power with 20, so this shows that the
    // configured power is restored, not the one read at the start.
    EXPECT_EQ(reader_.asked[3].arguments["power"], 25);
}

// Every malformed message gets its ERROR_MESSAGE (or response) with the status that names the
// fault; those whose framing cannot be trusted also close the connection.
TEST_F(SessionTest, MalformedMessagesAreAnsweredWithTheStatusThatNamesThem) {
    sent();
    Bytes deep = tlv(177, {});
    // Each turn wraps the parameter in 10 more bytes, a 4-byte header and 6 of fields, so 1000
    // turns give 4 + 10,000 = 10,004 bytes. The size bound keeps the total within the 16-bit
    // length field should the depth be raised.
    for (int i = 0; i < 1000 && deep.size() < 60000; ++i)
        deep = tlv(177, cat({u32(1), u8(0), u8(0), deep}));
    // The first two cases write the header by hand: 0x0400 sets version 1 above the type bits.
    // Their lengths, 4 and 0xFFFFFFFF, cannot frame a message whose header alone takes 10 bytes,
    // which is why those two close the connection.
    const struct {
        const char* what;
        Bytes bytes;
        // A request understood as far as its type gets its own response, such as 30 for 20 or 50
        // for 40. One refused by its header, or with no response of its own, gets 100.
        int type;    // the answer's message type
        int status;  // its LLRPStatus
        bool closes;
    } cases[] = {
        {"a length below the header", cat({u16(0x0400 | 62), u32(4), u32(7)}), 100, 101, true},
        {"a length of 4 GiB", cat({u16(0x0400 | 62), u32(0xFFFFFFFF), u32(7)}), 100, 101, true},
        {"GET_SUPPORTED_VERSION of LLRP 1.1", message(46, 7, {}, 2), 100, 110, false},
        {"version 2 of a known message", message(1, 7, u8(0), 2), 100, 110, false},
        {"an unknown message type", message(900, 7), 100, 109, false},
        {"a custom message", message(1023, 7, cat({u32(1), u8(1)})), 100, 109, false},
        {"a field cut short", message(2, 7, u16(0)), 12, 106, false},
        {"a parameter longer than its message", message(20, 7, cat({u16(177), u16(400), u32(1)})),
         30, 100, false},
        {"a parameter length below its header", message(20, 7, cat({u16(177), u16(2)})), 30, 100,
         false},
        {"an unknown TV parameter", message(20, 7, u8(0x80 | 100)), 30, 100, false},
        {"a parameter where none belongs", message(62 + 10, 7, tlv(177, {})), 100, 100, false},
        {"a parameter nested a thousand deep", message(20, 7, deep), 30, 100, false},
        {"a ROSpec without its AISpec",
         message(20, 7, roSpec(1, startTrigger(0), stopTrigger(0), {})), 30, 100, false},
        {"ROSpec ID 0",
         message(20, 7, roSpec(0, startTrigger(0), stopTrigger(0), aiSpec({0}, 0, 0))), 30, 100,
         false},
        {"an antenna the reader lacks",
         message(20, 7, roSpec(1, startTrigger(0), stopTrigger(0), aiSpec({9}, 0, 0))), 30, 100,
         false},
        {"a GPI trigger",
         message(20, 7, roSpec(1, startTrigger(3), stopTrigger(0), aiSpec({0}, 0, 0))), 30, 100,
         false},
        {"a filter",
         message(20, 7,
                 roSpec(1, startTrigger(0), stopTrigger(0),
                        aiSpec({0}, 0, 0,
                               tlv(222, cat({u16(0), tlv(330, cat({u8(0), tlv(331, u8(0))}))}))))),
         30, 100, false},
        {"enabling a ROSpec that is not there", message(24, 7, u32(5)), 34, 101, false},
        {"an AccessSpec cut short", message(40, 7, tlv(207, u32(1))), 50, 100, false},
        {"a lock OpSpec", message(40, 7, accessSpec(1, tlv(344, cat({u16(1), u32(0)})))), 50, 100,
         false},
        {"a transmit power off the table",
         message(3, 7,
                 cat({u8(0), tlv(222, cat({u16(1), tlv(224, cat({u16(1), u16(1), u16(999)}))}))})),
         13, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The new session is built before the old one is destroyed, so commands the old one asks
        // as it goes queue behind the new one's. The sent() below answers them all and drains the
        // welcome, leaving just the answer to this case.
        session_ = std::make_unique<llrp::Session>(options(), reader_, now());
        stream_.clear();
        sent();
        send(c.bytes);
        const auto answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, c.type);
        // Each case carries message ID 7, the ones with a broken length too, so the session must
        // take the ID from the header even when it rejects the rest.
        EXPECT_EQ(answers[0].id, 7u);
        EXPECT_EQ(statusOf(answers[0]), c.status);
        EXPECT_EQ(session_->closing(), c.closes);
    }
}

// Random bytes and mutations of real messages: whatever comes, what goes out is well framed
// LLRP, and nothing is read outside the message (the sanitizer build checks that).
TEST_F(SessionTest, FuzzedInputNeverBreaksTheFraming) {
    const Bytes seeds[] = {
        message(20, 1,
                roSpec(1, startTrigger(2, 0, 100), stopTrigger(1, 50), aiSpec({1, 2}, 1, 10),
                       reportSpec(1, 1))),
        message(3, 2, cat({u8(0), reportSpec(2, 0), tlv(220, cat({u8(1), u32(5)}))})),
        message(2, 3, cat({u16(0), u8(0), u16(0), u16(0)})),
        message(1, 4, u8(0)),
    };
    // A fixed seed, with plain remainders rather than a distribution, gives the same inputs on
    // every run and standard library, so a failing round can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        // The clock is not set back between rounds: each adds 20.02 s, so sessions also start at
        // times far from zero.
        session_ = std::make_unique<llrp::Session>(options(), reader_, now());
        stream_.clear();
        Bytes bytes = seeds[random() % std::size(seeds)];
        const int mutations = 1 + static_cast<int>(random() % 4);
        for (int m = 0; m < mutations; ++m) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0:
                    bytes[at] = static_cast<std::uint8_t>(random());
                    break;
                case 1:
                    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    // The position is that of an existing byte, so an insertion lands before it
                    // and never extends the end.
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<std::uint8_t>(random()));
            }
            // The next mutation takes a remainder by the size, which must not be zero after the
            // last byte was erased.
            if (bytes.empty()) bytes.push_back(0);
        }
        // One round in ten drops the mutated message for pure noise of 0 to 63 bytes. This comes
        // after the mutations, so an empty input can be sent without upsetting them.
        if (round % 10 == 0) {
            bytes.resize(random() % 64);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        }
        send(bytes);
        advance(20 * ms);
        sent();
        advance(20'000 * ms);  // anything left half-said is given up
        sent();
        // After a tick, a deadline must lie ahead or be absent; one already past would wake its
        // waiter again and again. With no deadline value_or gives 0, which is not beyond the
        // clock, hence the third condition.
        ASSERT_TRUE(session_->closing() || session_->nextDeadline().value_or(0) > clock_ ||
                    !session_->nextDeadline());
    }
}

TEST_F(SessionTest, AMessageInPiecesIsOneMessage) {
    sent();
    const Bytes request = message(26, 42);
    for (std::uint8_t byte : request) {
        // Checked before each byte goes in, so silence is proved after 0 to 9 of the 10 bytes, and
        // the answer to the last is left for the check after the loop.
        EXPECT_TRUE(sent().empty());
        send({byte});
    }
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, 36);
    EXPECT_EQ(answers[0].id, 42u);
    EXPECT_EQ(statusOf(answers[0]), 0);

    // Half a message and then silence: given up after the time-out, by the virtual clock.
    send(Bytes(request.begin(), request.begin() + 5));
    advance(9'000 * ms);
    EXPECT_FALSE(session_->closing());
    // 9,000 + 1,000 ms: the limit counts as reached at exactly 10 s.
    advance(1'000 * ms);
    EXPECT_TRUE(session_->closing());
    const auto error = sent();
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].type, 100);
}

TEST_F(SessionTest, ADurationRoSpecRunsItsAntennasAndReportsAtItsEnd) {
    sent();
    // Start trigger 0 means the ROSpec waits for message 22, and stop trigger 1 ends it after 1000
    // ms. The answers to adding, enabling and starting are collected together further down.
    send(message(
        20, 1,
        roSpec(11, startTrigger(0), stopTrigger(1, 1000), aiSpec({1, 2}, 0, 0), reportSpec(2, 0))));
    send(message(24, 2, u32(11)));
    reader_.asked.clear();
    send(message(22, 3, u32(11)));
    auto answers = sent();
    ASSERT_EQ(answers.size(), 3u);
    for (const Message& m : answers) EXPECT_EQ(statusOf(m), 0) << m.type;
    EXPECT_EQ(reader_.names(),
              (std::vector<std::string>{"set-antennas", "set-inventory", "start-inventory"}));
    EXPECT_EQ(reader_.asked[0].arguments["antennas"], json({1, 2}));

    tags({{epcA, 1}, {epcB, 2}, {epcA, 3}}, 80);  // antenna 3 is not this AISpec's
    advance(400 * ms);
    // A second read of epcA, stronger and 400 ms later. With the antenna 3 read left out, its
    // entry must show a count of 2, the peak of 100 rather than 80, and times 400,000 microseconds
    // apart.
    tags({{epcA, 1}}, 100);
    EXPECT_TRUE(sentOfType(61).empty());
    reader_.asked.clear();
    advance(600 * ms);
    // Looked at before sent(), so the stop comes from the tick at 400 + 600 = 1000 ms itself and
    // not from some answer.
    EXPECT_EQ(reader_.names(), (std::vector<std::string>{"stop-inventory"}));
    const auto reports = sentOfType(61);
    ASSERT_EQ(reports.size(), 1u);
    const auto seen = tagsOf(reports[0]);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 2u);
    // The order of tags within a report is not relied on, so the two are told apart by EPC.
    const Tag& a = (*seen)[0].epc == epcA ? (*seen)[0] : (*seen)[1];
    const Tag& b = (*seen)[0].epc == epcA ? (*seen)[1] : (*seen)[0];
    EXPECT_EQ(a.epc, epcA);
    EXPECT_EQ(a.antenna, 1);
    EXPECT_EQ(a.seenCount, 2);
    EXPECT_EQ(a.rssi, llrp::peakRssiDbm(100));
    EXPECT_EQ(a.roSpecId, 11);
    EXPECT_LT(a.firstSeen, a.lastSeen);
    EXPECT_EQ(a.lastSeen - a.firstSeen, 400u * 1000);
    EXPECT_EQ(b.antenna, 2);
    EXPECT_EQ(b.seenCount, 1);
    // After its end reads of a round still under way belong to nothing.
    tags({{epcA, 1}});
    advance(5000 * ms);
    EXPECT_TRUE(sentOfType(61).empty());
}

TEST_F(SessionTest, APeriodicRoSpecStartsAgainAndReportsEveryTagAsItComes) {
    sent();
    // Offset 100 ms, period 2000 ms, and an AISpec of 500 ms that also ends the run, as the ROSpec
    // has no stop trigger. Enabled at 0, it runs from 100 to 600 ms and again from 2100 ms.
    send(message(20, 1,
                 roSpec(5, startTrigger(2, 100, 2000), stopTrigger(0), aiSpec({0}, 1, 500),
                        reportSpec(1, 1))));
    send(message(24, 2, u32(5)));
    sent();
    reader_.asked.clear();
    advance(99 * ms);
    EXPECT_TRUE(reader_.asked.empty());
    advance(1 * ms);
    // Nothing has been answered since the clock moved, so the session queues all its start
    // commands without waiting for replies in between.
    EXPECT_EQ(reader_.names().back(), "start-inventory");
    // {0}: the reader's own antennas.
    EXPECT_EQ(reader_.asked[0].arguments["antennas"], json({1, 2}));
    tags({{epcA, 1}, {epcB, 1}, {epcA, 1}});
    EXPECT_EQ(sentOfType(61).size(), 3u);  // N = 1: each read at once, a tag seen again too
    reader_.asked.clear();
    advance(500 * ms);
    EXPECT_EQ(reader_.names(), (std::vector<std::string>{"stop-inventory"}));
    advance(1499 * ms);
    EXPECT_EQ(reader_.names().size(), 1u);
    advance(1 * ms);
    EXPECT_EQ(reader_.names().back(), "start-inventory");
    // The second run began at 2100 ms, so the next event is the end of its AISpec at 2600 ms.
    EXPECT_EQ(session_->nextDeadline(), clock_ + 500 * ms);

    // GET_ROSPECS shows it as it was added, now active.
    send(message(26, 9));
    const auto listed = sentOfType(36);
    ASSERT_EQ(listed.size(), 1u);
    const auto specs = params(listed[0].body, 0);
    ASSERT_TRUE(specs);
    const auto item = find(*specs, 177);
    ASSERT_TRUE(item);
    EXPECT_EQ(be(item->body, 0, 4), 5u);
    // The state follows the 4-byte ID and the 1-byte priority.
    EXPECT_EQ(item->body[5], 2);  // Active

    // ID 0 deletes every ROSpec, the running one included. The record is cleared after this, so
    // commands asked at once by the deletion do not count below.
    send(message(21, 10, u32(0)));
    reader_.asked.clear();
    const auto deleted = sentOfType(31);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(statusOf(deleted[0]), 0);
    // Five periods' worth of time, in which a start left scheduled would show.
    advance(10'000 * ms);
    EXPECT_TRUE(reader_.asked.empty());
}

TEST_F(SessionTest, AnAccessSpecReadsAndWritesTheTagsItTargetsOncePerRun) {
    sent();
    const Bytes read = tlv(341, cat({u16(1), u32(0), u8(2 << 6), u16(0), u16(2)}));  // TID
    const Bytes write = tlv(342, cat({u16(2), u32(0x11223344), u8(3 << 6), u16(0), u16(1),
                                      u16(0xBEEF)}));  // user memory
    send(message(40, 1, accessSpec(9, cat({read, write}))));
    send(message(42, 2, u32(9)));
    send(message(20, 3,
                 roSpec(1, startTrigger(0), stopTrigger(0), aiSpec({0}, 0, 0), reportSpec(0, 0))));
    send(message(24, 4, u32(1)));
    send(message(22, 5, u32(1)));
    for (const Message& m : sent()) EXPECT_EQ(statusOf(m), 0) << m.type;
    reader_.asked.clear();
    tags({{epcA, 1}, {epcB, 1}, {epcA, 1}});  // epcB is not a target; epcA once
    // Both operations are asked before the first is answered, in the order the AccessSpec lists
    // them.
    ASSERT_EQ(reader_.names(), (std::vector<std::string>{"read-memory", "write-memory"}));
    EXPECT_EQ(reader_.asked[0].arguments, json({{"epc", epcA},
                                                {"bank", 2},
                                                {"wordPtr", 0},
                                                {"wordCount", 2},
                                                {"password", "00000000"}}));
    EXPECT_EQ(reader_.asked[1].arguments, json({{"epc", epcA},
                                                {"bank", 3},
                                                {"wordPtr", 0},
                                                {"data", "BEEF"},
                                                {"password", "11223344"}}));
    const auto reports = sentOfType(61);
    ASSERT_EQ(reports.size(), 1u);
    const auto data = params(reports[0].body, 0);
    ASSERT_TRUE(data && data->size() == 1);
    const auto fields = params((*data)[0].body, 0);
    ASSERT_TRUE(fields);
    const auto accessId = std::find_if(fields->begin(), fields->end(),
                                       [](const Param& p) { return p.tv && p.type == 16; });
    ASSERT_NE(accessId, fields->end());
    EXPECT_EQ(be(accessId->body, 0, 4), 9u);
    const auto readResult = find(*fields, 349);
    ASSERT_TRUE(readResult);
    // Result 0, OpSpec ID 1, a count of 2 words, then the words E280 1105 that the fake reader
    // gave as its data.
    EXPECT_EQ(readResult->body, (Bytes{0, 0, 1, 0, 2, 0xE2, 0x80, 0x11, 0x05}));
    const auto writeResult = find(*fields, 350);
    ASSERT_TRUE(writeResult);
    // Result 0, OpSpec ID 2, and 1 word written.
    EXPECT_EQ(writeResult->body, (Bytes{0, 0, 2, 0, 1}));

    // GET_ACCESSSPECS shows it as added, enabled; deleted, it touches no more tags.
    send(message(44, 6));
    const auto listed = sentOfType(54);
    ASSERT_EQ(listed.size(), 1u);
    const auto specs = params(listed[0].body, 0);
    ASSERT_TRUE(specs && find(*specs, 207));
    // Offset 7 is past the ID (4 bytes), the antenna (2) and the protocol (1). The top bit is the
    // enabled state, which was 0 when the spec was added.
    EXPECT_EQ(find(*specs, 207)->body[7], 0x80);
    send(message(41, 7, u32(9)));
    sent();
    reader_.asked.clear();
    // A spec handles a tag once per run, so epcA would be passed over in the old run anyway. Only
    // a fresh run shows that the deletion is what stops the commands.
    send(message(23, 8, u32(1)));
    send(message(22, 9, u32(1)));
    sent();
    reader_.asked.clear();
    tags({{epcA, 1}});
    EXPECT_TRUE(reader_.asked.empty());
}

TEST_F(SessionTest, ConfigurationSetsPowerAndKeepalivesAndAFailureIsTheReadersWord) {
    sent();
    int low = 0, high = 0;
    VarnelSettingRange(VARNEL_SETTING_POWER, &low, &high);
    // The last field is an index into the power table, not a power. Index 1 is the lowest setting,
    // so 5 means low + 4: were low 5, it would ask for 9.
    const Bytes power = tlv(222, cat({u16(0), tlv(224, cat({u16(1), u16(1), u16(5)}))}));
    send(message(3, 1, cat({u8(0), power, tlv(220, cat({u8(1), u32(1000)}))})));
    EXPECT_TRUE(session_->output().empty());  // waits for the reader's answer
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(statusOf(answers[0]), 0);
    EXPECT_EQ(reader_.asked.back().command, "set-power");
    EXPECT_EQ(reader_.asked.back().arguments["power"], low + 4);

    advance(1 * ms);  // the keepalive period starts
    advance(1000 * ms);
    EXPECT_EQ(sentOfType(62).size(), 1u);
    advance(1000 * ms);
    EXPECT_EQ(sentOfType(62).size(), 1u);

    send(message(3, 2, cat({u8(0), power})));
    // Must come before sent(), which would answer the same command with success.
    reader_.answerAll("set-power");
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(statusOf(answers[0]), 401);

    // The configuration as GET_READER_CONFIG tells it: the power read from the reader.
    send(message(2, 3, cat({u16(1), u8(3), u16(0), u16(0)})));
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    const auto parts = params(answers[0].body, 0);
    ASSERT_TRUE(parts);
    const auto antenna = find(*parts, 222);
    ASSERT_TRUE(antenna);
    // The parameters start after the 2-byte antenna ID.
    const auto inner = params(antenna->body, 2);
    ASSERT_TRUE(inner);
    const auto transmitter = find(*inner, 224);
    ASSERT_TRUE(transmitter);
    // The same table backwards, past two 2-byte fields: were low 5, a power of 20 would be index
    // 16. The 20 is the fake reader's answer, not the value set earlier, so the session must have
    // asked afresh.
    EXPECT_EQ(be(transmitter->body, 4, 2), static_cast<std::uint64_t>(20 - low + 1));

    send(message(14, 4));
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, 4);
    EXPECT_TRUE(session_->closing());
}

}  // namespace
}  // namespace varneld::test
