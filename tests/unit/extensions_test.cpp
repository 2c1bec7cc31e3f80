// The library's own extensions: texts and version, the trace (driven through the link observer
// seam), the secret marks of every export that sends a password, link statistics and the tag
// callback with context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/link_observer.hpp"
#include "password_exports.hpp"
#include "scripted_transport.hpp"
#include "varnel.h"

namespace varnel {
namespace {

using testing::Bytes;

// --- texts and version ---------------------------------------------------------------------

constexpr int namedResults[] = {
    VARNEL_RESULT_OK,
    VARNEL_COMM_ERROR,
    VARNEL_CRC_ERROR,
    VARNEL_CONNECTION_BUSY,
    VARNEL_INVALID_HANDLE,
    VARNEL_RESPONSE_MISMATCH,
    VARNEL_NO_DATA,
    VARNEL_PARAMETER_ERROR,
    VARNEL_SEQUENCE_ERROR,
    VARNEL_USB_WAIT_TIMEOUT,
    VARNEL_USB_WAIT_FAILED,
    VARNEL_USB_IO_ERROR,
    VARNEL_IDENTITY_UNKNOWN_SCHEME,
    VARNEL_IDENTITY_BAD_LENGTH,
    VARNEL_IDENTITY_BAD_PARTITION,
    VARNEL_IDENTITY_BAD_FIELD,
    VARNEL_IDENTITY_BAD_URI,
    VARNEL_BUFFER_TOO_SMALL,
    VARNEL_ENCODE_INCOMPLETE,
    VARNEL_IDENTITY_LAYOUT_UNKNOWN,
    VARNEL_IDENTITY_BAD_CHECK_DIGIT,
    VARNEL_IDENTITY_RESERVED_INDICATOR,
    VARNEL_IDENTITY_NO_AIDC_DATA,
    VARNEL_IDENTITY_UNKNOWN_AI,
    VARNEL_STATUS_INVENTORY_DONE,
    VARNEL_STATUS_SCAN_TIME_OVER,
    VARNEL_STATUS_MORE_FRAMES,
    VARNEL_STATUS_STATISTICS,
    VARNEL_STATUS_ANTENNA_ERROR,
    VARNEL_STATUS_COMMAND_FAILED,
    VARNEL_STATUS_NO_TAG,
    VARNEL_STATUS_TAG_ERROR,
    VARNEL_STATUS_LENGTH_ERROR,
    VARNEL_STATUS_UNKNOWN_COMMAND,
    VARNEL_STATUS_PARAMETER_ERROR,
};

constexpr int gen2TagErrors[] = {
    VARNEL_TAG_ERROR_OTHER,
    VARNEL_TAG_ERROR_NOT_SUPPORTED,
    VARNEL_TAG_ERROR_INSUFFICIENT_PRIVILEGES,
    VARNEL_TAG_ERROR_MEMORY_OVERRUN,
    VARNEL_TAG_ERROR_MEMORY_LOCKED,
    VARNEL_TAG_ERROR_CRYPTO_SUITE,
    VARNEL_TAG_ERROR_NOT_ENCAPSULATED,
    VARNEL_TAG_ERROR_RESPONSE_BUFFER_OVERFLOW,
    VARNEL_TAG_ERROR_SECURITY_TIMEOUT,
    VARNEL_TAG_ERROR_INSUFFICIENT_POWER,
    VARNEL_TAG_ERROR_NON_SPECIFIC,
};

LinkEvent sentFrame(std::span<const std::uint8_t> frame) {
    return {.handle = 1,
            .kind = LinkEventKind::FrameSent,
            .reason = DropReason::None,
            .bytes = frame,
            .secrets = {}};
}

bool generic(const std::string& text) {
    return text.find("0x") != std::string::npos && text.find("no meaning") != std::string::npos;
}

TEST(ExtensionTexts, EveryNamedCodeHasItsOwnSentenceAndOthersAGenericOneWithTheNumber) {
    std::set<int> codes(std::begin(namedResults), std::end(namedResults));
    std::set<std::string> seen;
    for (const int code : codes) {
        const std::string text = VarnelResultText(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_FALSE(generic(text)) << code << ": " << text;
        EXPECT_TRUE(seen.insert(text).second) << "two codes share \"" << text << "\"";
    }
    // 0xFB and 0xFF are library codes and reader statuses at once: one text says both.
    EXPECT_EQ(std::string(VarnelResultText(VARNEL_NO_DATA)),
              VarnelResultText(VARNEL_STATUS_NO_TAG));
    EXPECT_NE(std::string(VarnelResultText(0xFB)).find("nothing was waiting"), std::string::npos);

    EXPECT_EQ(std::string(VarnelResultText(0x42)),
              "reader status 0x42, which the library gives no meaning to");
    EXPECT_EQ(std::string(VarnelResultText(0xFA)).substr(0, 18), "reader status 0xFA");
    EXPECT_FALSE(std::string(VarnelResultText(-7)).empty());
    EXPECT_FALSE(std::string(VarnelResultText(0x1234)).empty());
}

TEST(ExtensionTexts, TagErrorsOfTheAirProtocolAreNamedAndTheReadersOwnSaySo) {
    std::set<std::string> seen;
    for (const int code : gen2TagErrors) {
        const std::string text = VarnelTagErrorText(code);
        EXPECT_EQ(text.find("does not define"), std::string::npos) << code << ": " << text;
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
    EXPECT_EQ(std::string(VarnelTagErrorText(0x0A)),
              "tag error code 0x0A, which the air protocol does not define (the reader's own)");
    EXPECT_NE(std::string(VarnelTagErrorText(-1)).find("succeeded"), std::string::npos);
    EXPECT_FALSE(std::string(VarnelTagErrorText(300)).empty());
}

TEST(ExtensionTexts, TextsAreNeverNullAndLiveInStaticStorage) {
    for (int value = -300; value <= 300; ++value) {
        const char* result = VarnelResultText(value);
        const char* tag = VarnelTagErrorText(value);
        ASSERT_NE(result, nullptr);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(result, VarnelResultText(value));  // the same storage every time
        EXPECT_EQ(tag, VarnelTagErrorText(value));
    }
    for (const int extreme : {INT32_MIN, INT32_MAX}) {
        EXPECT_NE(VarnelResultText(extreme), nullptr);
        EXPECT_NE(VarnelTagErrorText(extreme), nullptr);
    }
}

TEST(ExtensionTexts, RuntimeVersionIsTheBuildsVersion) {
    EXPECT_STREQ(VarnelVersion(), VARNEL_VERSION_STRING);
    EXPECT_EQ(std::string(VarnelVersion()), std::to_string(VARNEL_VERSION_MAJOR) + "." +
                                                std::to_string(VARNEL_VERSION_MINOR) + "." +
                                                std::to_string(VARNEL_VERSION_PATCH));
}

// --- trace ---------------------------------------------------------------------------------

struct TracedRecord {
    VarnelTraceRecord record;
    Bytes bytes;
    const unsigned char* handedOut;
};

struct TraceLog {
    std::vector<TracedRecord> records;
    static void handler(const VarnelTraceRecord* record, void* userData) {
        auto* log = static_cast<TraceLog*>(userData);
        log->records.push_back(
            {*record,
             record->bytes ? Bytes(record->bytes, record->bytes + record->length) : Bytes{},
             record->bytes});
    }
};

// Installs a TraceLog for one test.
struct TraceTest : ::testing::Test {
    TraceLog log;
    void SetUp() override { VarnelSetTrace(&TraceLog::handler, &log); }
    void TearDown() override { VarnelSetTrace(nullptr, nullptr); }

    void report(LinkEventKind kind, std::span<const std::uint8_t> bytes,
                std::span<const ByteRange> secrets = {}, int handle = 7,
                DropReason reason = DropReason::None) {
        reportLinkEvent(
            {.handle = handle, .kind = kind, .reason = reason, .bytes = bytes, .secrets = secrets});
    }
};

TEST(ExtensionTrace, OffUntilAHandlerIsSetAndOffAgainAfterNull) {
    EXPECT_FALSE(linkObserved());
    TraceLog log;
    VarnelSetTrace(&TraceLog::handler, &log);
    EXPECT_TRUE(linkObserved());
    VarnelSetTrace(nullptr, &log);
    EXPECT_FALSE(linkObserved());
    const Bytes frame = testing::commandFrame(0x00, 0x21, {});
    reportLinkEvent(sentFrame(frame));
    EXPECT_TRUE(log.records.empty());
}

TEST_F(TraceTest, ARecordCarriesTheEventAsItHappenedWithTheBytesUncopiedWhenNothingIsSecret) {
    const Bytes frame = testing::responseFrame(0x00, 0x21, 0x00, {1, 2, 3});
    report(LinkEventKind::FrameReceived, frame);
    const Bytes noise{0xE1, 0xE2};
    report(LinkEventKind::BytesDropped, noise, {}, 3, DropReason::Noise);
    report(LinkEventKind::ConnectionClosed, {}, {}, 3);

    ASSERT_EQ(log.records.size(), 3u);
    const VarnelTraceRecord& first = log.records[0].record;
    EXPECT_EQ(first.handle, 7);
    EXPECT_EQ(first.kind, VARNEL_TRACE_FRAME_RECEIVED);
    EXPECT_EQ(first.dropReason, VARNEL_DROP_NONE);
    EXPECT_EQ(first.masked, 0);
    EXPECT_EQ(log.records[0].handedOut, frame.data());
    EXPECT_EQ(log.records[0].bytes, frame);
    EXPECT_EQ(log.records[1].record.dropReason, VARNEL_DROP_NOISE);
    EXPECT_EQ(log.records[1].bytes, noise);
    EXPECT_EQ(log.records[2].record.kind, VARNEL_TRACE_CONNECTION_CLOSED);
    EXPECT_EQ(log.records[2].record.bytes, nullptr);
    EXPECT_EQ(log.records[2].record.length, 0u);
    EXPECT_LE(log.records[0].record.timeMicroseconds, log.records[1].record.timeMicroseconds);
    EXPECT_LE(log.records[1].record.timeMicroseconds, log.records[2].record.timeMicroseconds);
    EXPECT_GT(first.timeMicroseconds, 0u);
}

TEST_F(TraceTest, MarkedRunsAreMaskedInACopyAndTheCrcStaysAsSent) {
    const Bytes frame = testing::commandFrame(0x00, 0x7D, {0xA5, 0x5A, 0xC3, 0x3C});
    struct Case {
        const char* what;
        std::vector<ByteRange> secrets;
        Bytes expected;
    };
    const Bytes crc(frame.end() - 2, frame.end());
    const std::vector<Case> cases = {
        {"the password",
         {{3, 4}},
         testing::concat({{frame[0], 0x00, 0x7D, 0x2A, 0x2A, 0x2A, 0x2A}, crc})},
        {"a run past the end",
         {{4, 255}},
         testing::concat({{frame[0], 0x00, 0x7D, 0xA5, 0x2A, 0x2A, 0x2A}, crc})},
        {"two runs",
         {{1, 1}, {5, 1}},
         testing::concat({{frame[0], 0x2A, 0x7D, 0xA5, 0x5A, 0x2A, 0x3C}, crc})},
    };
    for (const Case& c : cases) {
        log.records.clear();
        report(LinkEventKind::FrameSent, frame, c.secrets);
        ASSERT_EQ(log.records.size(), 1u) << c.what;
        EXPECT_EQ(log.records[0].bytes, c.expected) << c.what;
        EXPECT_EQ(log.records[0].record.masked, 1) << c.what;
        EXPECT_NE(log.records[0].handedOut, frame.data()) << c.what;
    }
    EXPECT_EQ(frame, testing::commandFrame(0x00, 0x7D, {0xA5, 0x5A, 0xC3, 0x3C}));
}

TEST_F(TraceTest, AnAnswerThatCarriesSecretsShowsNeitherItsDataNorBytesDroppedFromIt) {
    testing::ScopedVirtualClock clock;
    const auto test = testing::installTestConnection(*clock, TcpTransport);
    const Bytes answer = testing::responseFrame(0x00, 0x7E, 0x00, {0xA5, 0x5A, 0xC3, 0x3C});
    const Bytes damaged(answer.begin(), answer.end() - 1);

    test->connection->answerHoldsSecrets = true;
    report(LinkEventKind::FrameReceived, answer, {}, test->handle);
    report(LinkEventKind::BytesDropped, damaged, {}, test->handle, DropReason::Crc);
    report(LinkEventKind::FrameSent, answer, {}, test->handle);  // requests follow their marks
    test->connection->answerHoldsSecrets = false;
    report(LinkEventKind::FrameReceived, answer, {}, test->handle);

    ASSERT_EQ(log.records.size(), 4u);
    EXPECT_EQ(log.records[0].bytes,
              testing::concat({Bytes(answer.begin(), answer.begin() + 4), Bytes(4, 0x2A),
                               Bytes(answer.end() - 2, answer.end())}));
    EXPECT_EQ(log.records[1].bytes, Bytes(damaged.size(), 0x2A));
    EXPECT_EQ(log.records[1].record.masked, 1);
    EXPECT_EQ(log.records[2].bytes, answer);
    EXPECT_EQ(log.records[3].bytes, answer);
    EXPECT_EQ(log.records[3].record.masked, 0);
}

// A handler and its userData always arrive together, and once VarnelSetTrace returns the
// handler it replaced is left by every thread.
struct Pair {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<int> wrongUserData{0};
};
Pair pairA, pairB;
template <Pair* Own>
void pairHandler(const VarnelTraceRecord*, void* userData) {
    Own->inside.fetch_add(1);
    if (userData != Own) Own->wrongUserData.fetch_add(1);
    Own->calls.fetch_add(1);
    std::this_thread::yield();
    Own->inside.fetch_sub(1);
}

TEST(ExtensionTrace, SwappingHandlersUnderConcurrentTracesKeepsPairsWholeAndWaitsForTheOld) {
    std::atomic<bool> stop{false};
    const Bytes frame = testing::commandFrame(0x00, 0x21, {});
    std::vector<std::thread> tracers;
    for (int t = 0; t < 4; ++t) {
        tracers.emplace_back([&] {
            while (!stop.load()) {
                reportLinkEvent(sentFrame(frame));
            }
        });
    }
    int leftInside = 0;
    // Swaps while traces run: at least 2000 swaps, and on until both handlers were called often.
    for (int round = 0; round < 2000 || pairA.calls.load() < 100 || pairB.calls.load() < 100;
         ++round) {
        const bool toA = round % 2 == 0;
        VarnelSetTrace(toA ? &pairHandler<&pairA> : &pairHandler<&pairB>, toA ? &pairA : &pairB);
        leftInside += (toA ? pairB : pairA).inside.load();
    }
    VarnelSetTrace(nullptr, nullptr);
    leftInside += pairA.inside.load() + pairB.inside.load();
    stop.store(true);
    for (std::thread& t : tracers) t.join();
    EXPECT_EQ(leftInside, 0);
    EXPECT_EQ(pairA.wrongUserData.load() + pairB.wrongUserData.load(), 0);
    EXPECT_GT(pairA.calls.load() + pairB.calls.load(), 0);
}

int selfRemovingCalls = 0;
void selfRemoving(const VarnelTraceRecord*, void*) {
    ++selfRemovingCalls;
    VarnelSetTrace(nullptr, nullptr);  // must not wait for itself
}

TEST(ExtensionTrace, AHandlerMayTurnTheTraceOffFromInside) {
    selfRemovingCalls = 0;
    VarnelSetTrace(&selfRemoving, nullptr);
    const Bytes frame = testing::commandFrame(0x00, 0x21, {});
    for (int i = 0; i < 3; ++i) {
        reportLinkEvent(sentFrame(frame));
    }
    EXPECT_EQ(selfRemovingCalls, 1);
    EXPECT_FALSE(linkObserved());
}

// --- secret marks of every export that sends a password --------------------------------------

constexpr std::array<unsigned char, 4> secretPassword{0xA5, 0x5A, 0xC3, 0x3C};
constexpr std::array<unsigned char, 4> secretWords{0x96, 0x69, 0x87, 0x78};  // bank 0 data

bool holds(const Bytes& bytes, std::span<const unsigned char> part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// The answer every command gets: Status 0 (0x01 for inventories), the password as its data.
Bytes answerTo(const Bytes& request) {
    const std::uint8_t command = request.at(2);
    const bool inventory = command == 0x19 || command == 0x20 || command == 0x57;
    return testing::responseFrame(0x00, command, inventory ? 0x01 : 0x00,
                                  {secretPassword.begin(), secretPassword.end()});
}

TEST_F(TraceTest, EveryExportThatSendsAPasswordMarksItAndTheAnswersThatCarryOneAreFlagged) {
    // The password exchanges flag their answers, set or get; bank 0 reads flag theirs.
    const std::set<std::string> answersWithSecrets = {
        "SetUserPwd",   "GetUserPwd",         "SetReaderPwd",
        "GetReaderPwd", "ReadData_G2 bank 0", "ExtReadData_G2 bank 0"};
    testing::ScopedVirtualClock clock;
    for (const testing::PasswordExport& entry : testing::passwordExports()) {
        SCOPED_TRACE(entry.name);
        const auto test = testing::installTestConnection(*clock, TcpTransport);
        ReaderConnection& c = *test->connection;
        bool flagged = false;
        test->script->responder = [&](const Bytes& request, testing::Script& script) {
            flagged = c.answerHoldsSecrets;
            script.afterSend(1, answerTo(request));
        };
        std::array<unsigned char, 4> password = secretPassword;
        std::array<unsigned char, 4> writeData = secretWords;
        testing::PasswordCall call;
        call.handle = test->handle;
        call.password = password.data();
        call.writeData = writeData.data();
        log.records.clear();
        entry.call(call);

        const auto sent = test->script->sent();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& frame = sent[0];
        const bool password_sent = holds(frame, secretPassword);
        const bool get_password = std::string(entry.name).rfind("Get", 0) == 0;
        EXPECT_TRUE(password_sent || get_password) << "the password was not sent";
        // The receive engine reported the request as it left and the answer as it arrived.
        ASSERT_EQ(log.records.size(), 2u);
        const Bytes& tracedRequest = log.records[0].bytes;
        EXPECT_FALSE(holds(tracedRequest, secretPassword));
        if (std::string(entry.name).ends_with("bank 0")) {
            EXPECT_FALSE(holds(tracedRequest, secretWords));
        }
        EXPECT_EQ(Bytes(tracedRequest.end() - 2, tracedRequest.end()),
                  Bytes(frame.end() - 2, frame.end()));
        EXPECT_EQ(flagged, answersWithSecrets.count(entry.name) == 1);
        if (flagged) {
            EXPECT_FALSE(holds(log.records[1].bytes, secretPassword));
        }
        EXPECT_FALSE(c.answerHoldsSecrets) << "the flag outlived its exchange";
    }
}

// --- link statistics -----------------------------------------------------------------------

// A connection reset as this platform's transports record it, and the text the platform gives.
#ifdef _WIN32
constexpr int resetError = 10054;  // WSAECONNRESET
std::string resetText() {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, resetError, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && std::strchr("\r\n. ", message.back())) message.pop_back();
    return message;
}
#else
constexpr int resetError = ECONNRESET;
std::string resetText() {
    return std::strerror(ECONNRESET);
}
#endif

struct StatisticsTest : ::testing::Test {
    testing::ScopedVirtualClock clock;
    std::unique_ptr<testing::TestConnection> test =
        testing::installTestConnection(*clock, TcpTransport);
    LinkCounters& counters = test->connection->counters;

    void SetUp() override {
        counters.framesSent = 3;
        counters.bytesSent = 30;
        counters.framesReceived = 2;
        counters.bytesReceived = 40;
        counters.framesDroppedCrc = 1;
        counters.noiseBytesSkipped = 17;
        counters.receivesTimedOut = 4;
        counters.lastOsError = resetError;
        counters.linkDead = true;
    }
};

TEST_F(StatisticsTest, TheWholeStructIsFilledFromTheConnectionsCounters) {
    VarnelLinkStatistics stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(GetLinkStatistics(test->handle, &stats), VARNEL_RESULT_OK);
    EXPECT_EQ(stats.size, sizeof stats);
    EXPECT_EQ(stats.framesSent, 3u);
    EXPECT_EQ(stats.bytesSent, 30u);
    EXPECT_EQ(stats.framesReceived, 2u);
    EXPECT_EQ(stats.bytesReceived, 40u);
    EXPECT_EQ(stats.framesDroppedCrc, 1u);
    EXPECT_EQ(stats.noiseBytesSkipped, 17u);
    EXPECT_EQ(stats.receivesTimedOut, 4u);
    EXPECT_EQ(stats.lastOsError, resetError);
    EXPECT_FALSE(resetText().empty());
    EXPECT_EQ(stats.lastErrorText, resetText());
    EXPECT_EQ(stats.linkDead, 1);

    counters.lastOsError = 0;
    ASSERT_EQ(GetLinkStatistics(test->handle, &stats), VARNEL_RESULT_OK);
    EXPECT_STREQ(stats.lastErrorText, "");
}

TEST_F(StatisticsTest, TheCallersSizeBoundsWhatIsWrittenBothWays) {
    // An older, smaller struct: filled up to its size, the text cut and still terminated.
    std::array<unsigned char, sizeof(VarnelLinkStatistics) + 16> memory;
    memory.fill(0xCC);
    auto* stats = reinterpret_cast<VarnelLinkStatistics*>(memory.data());
    const std::size_t cut = offsetof(VarnelLinkStatistics, lastErrorText) + 5;
    stats->size = static_cast<unsigned int>(cut);
    ASSERT_EQ(GetLinkStatistics(test->handle, stats), VARNEL_RESULT_OK);
    EXPECT_EQ(stats->size, cut);
    EXPECT_EQ(stats->receivesTimedOut, 4u);
    EXPECT_EQ(stats->lastErrorText[4], '\0');
    EXPECT_EQ(std::string(stats->lastErrorText), resetText().substr(0, 4));
    EXPECT_TRUE(std::all_of(memory.begin() + cut, memory.end(), [](auto b) { return b == 0xCC; }));

    // A newer, larger struct: this library fills what it knows and says how much.
    memory.fill(0xCC);
    stats->size = static_cast<unsigned int>(memory.size());
    ASSERT_EQ(GetLinkStatistics(test->handle, stats), VARNEL_RESULT_OK);
    EXPECT_EQ(stats->size, sizeof(VarnelLinkStatistics));
    EXPECT_TRUE(std::all_of(memory.begin() + sizeof(VarnelLinkStatistics), memory.end(),
                            [](auto b) { return b == 0xCC; }));
}

TEST_F(StatisticsTest, RefusesWhatItCannotFill) {
    VarnelLinkStatistics stats{};
    stats.size = offsetof(VarnelLinkStatistics, receivesTimedOut);  // one field short
    EXPECT_EQ(GetLinkStatistics(test->handle, &stats), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(stats.framesSent, 0u);
    EXPECT_EQ(GetLinkStatistics(test->handle, nullptr), VARNEL_PARAMETER_ERROR);
    stats.size = sizeof stats;
    for (const int handle : {0, 256, -1, 200}) {
        EXPECT_EQ(GetLinkStatistics(handle, &stats), VARNEL_INVALID_HANDLE) << handle;
    }
}

// --- tag callback with context --------------------------------------------------------------

void plainCallback(TagReport*, int) {}
void contextCallback(TagReport*, int, void*) {}

TEST(ExtensionCallback, EitherKindOfRegistrationReplacesTheOtherAndNullIsIgnored) {
    testing::ScopedVirtualClock clock;
    const auto test = testing::installTestConnection(*clock, TcpTransport);
    ReaderConnection& c = *test->connection;
    int context = 0;

    InitRFIDCallBack(plainCallback, 1, test->handle);
    InitRFIDCallBackEx(contextCallback, 2, &context, test->handle);
    EXPECT_EQ(c.tagCallback, nullptr);
    EXPECT_EQ(c.tagCallbackEx, &contextCallback);
    EXPECT_EQ(c.callbackUserData, &context);
    EXPECT_EQ(c.callbackMode, 2u);

    InitRFIDCallBackEx(nullptr, 0, nullptr, test->handle);  // ignored, as InitRFIDCallBack's
    EXPECT_EQ(c.tagCallbackEx, &contextCallback);
    InitRFIDCallBackEx(contextCallback, 0, &context, 0);  // bad handles are ignored too
    InitRFIDCallBackEx(contextCallback, 0, &context, 256);

    InitRFIDCallBack(plainCallback, 0, test->handle);
    EXPECT_EQ(c.tagCallback, &plainCallback);
    EXPECT_EQ(c.tagCallbackEx, nullptr);
    EXPECT_EQ(c.callbackMode, 0u);
}

// --- antenna numbers and setting ranges ----------------------------------------------------

TEST(ExtensionAntennas, AByteWithOneBitNamesItsAntennaAndNumbersSelectTheirTrailerByte) {
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(VarnelAntennaNumber(static_cast<unsigned char>(1u << (n - 1))), n);
        EXPECT_EQ(VarnelAntennaSelector(n), 0x80 + n - 1);
    }
    for (const unsigned char noSingleAntenna : {0x00, 0x03, 0x0C, 0xFF})
        EXPECT_EQ(VarnelAntennaNumber(noSingleAntenna), 0) << int{noSingleAntenna};
    for (const int outside : {-1, 0, 9, 256}) EXPECT_EQ(VarnelAntennaSelector(outside), -1);
}

TEST(ExtensionSettings, EverySettingHasOneRangeAndANameAndUnknownOnesAreRefused) {
    struct Expected {
        int setting, low, high;
    };
    const Expected table[] = {{VARNEL_SETTING_SESSION, 0, 3},     {VARNEL_SETTING_Q, 0, 15},
                              {VARNEL_SETTING_TARGET, 0, 1},      {VARNEL_SETTING_ANTENNA, 1, 8},
                              {VARNEL_SETTING_SCAN_TIME, 1, 255}, {VARNEL_SETTING_POWER, 0, 255},
                              {VARNEL_SETTING_ADDRESS, 0, 254}};
    for (const Expected& e : table) {
        int low = -7, high = -7;
        ASSERT_EQ(VarnelSettingRange(e.setting, &low, &high), ResultOk) << e.setting;
        EXPECT_EQ(low, e.low) << e.setting;
        EXPECT_EQ(high, e.high) << e.setting;
        EXPECT_STRNE(VarnelSettingName(e.setting), "") << e.setting;
    }
    int low = -7, high = -7;
    for (const int unknown : {0, 8, -1}) {
        EXPECT_EQ(VarnelSettingRange(unknown, &low, &high), ParameterError);
        EXPECT_STREQ(VarnelSettingName(unknown), "");
    }
    EXPECT_EQ(low, -7) << "nothing written for an unknown setting";
    EXPECT_EQ(VarnelSettingRange(VARNEL_SETTING_Q, nullptr, &high), ParameterError);
    EXPECT_EQ(VarnelSettingRange(VARNEL_SETTING_Q, &low, nullptr), ParameterError);
}

}  // namespace
}  // namespace varnel
