#include "config_fixture.hpp"

namespace varnel::testing {
namespace {

using enum AddressOut;
using enum Written;

struct NetworkModulesTable : ConfigTableTest {};
VARNEL_CONFIG_TABLE_TRANSPORTS(NetworkModulesTable);

TEST_P(NetworkModulesTable, RequestsAndAnswerHandling) {
    unsigned char* in = inputs();
    const auto getMac = [](const char* name, int (*get)(unsigned char*, unsigned char*, int),
                           std::uint8_t module) {
        return ConfigCase{name,   [get](auto a, auto o, int h) { return get(a, o, h); },
                          0xF2,   {0x4D, module},
                          Ok,     OnSuccess,
                          upTo(6)};
    };
    // clang-format off
    run({
        {"SetMacAddr", [=](auto a, auto, int h) {
             return SetMacAddr(a, in, h);
         }, 0xF1, cat({{0x4D, 0x52}, seq(0x10, 6)}), Ok},
        {"SetRJ45MacAddr", [=](auto a, auto, int h) {
             return SetRJ45MacAddr(a, in, h);
         }, 0xF1, cat({{0x4D, 0x52}, seq(0x10, 6)}), No},
        getMac("GetMacAddr", GetMacAddr, 0x52),
        getMac("GetRJ45MacAddr", GetRJ45MacAddr, 0x52),
        getMac("GetWIFIMacAddr", GetWIFIMacAddr, 0x53),
        getMac("GetBluetoothMacAddr", GetBluetoothMacAddr, 0x54),
        getMac("GetBleMacAddr", GetBleMacAddr, 0x55),
        {"ReadRJ45ConnectStatus", [](auto a, auto o, int h) {
             return ReadRJ45ConnectStatus(a, o + 1, o + 2, o + 6, o + 10, h);
         },
         0xE6, {0x0C, 0x00}, Ok, OnSuccess, range(1, 13)},
        {"ReadWIFIConnectStatus", [](auto a, auto o, int h) {
             return ReadWIFIConnectStatus(a, o + 1, o + 2, o + 6, o + 10, h);
         },
         0xE6, {0x0C, 0x01}, Ok, OnSuccess, range(1, 13)},
    });
    // clang-format on
}

// The WiFi search: one request, then a series of frames collected until a final Status.
struct SearchWifiTest : ::testing::TestWithParam<TransportKind> {
    ScopedVirtualClock clock{1000};
    // The handshake would have learnt the reader's address.
    std::unique_ptr<TestConnection> test =
        installTestConnection(*clock, GetParam(), ReadWait::Immediate, answerAdr);
    Script& script = *test->script;
    unsigned char address = requestAdr;
    std::vector<unsigned char> list = std::vector<unsigned char>(60000 + 16, sentinel);
    int listLength = -1;
    int count = -1;

    static Bytes piece(std::size_t n, std::uint8_t first) { return seq(first, n); }
    static Bytes more(const Bytes& piece) {
        return responseFrame(answerAdr, 0xE6, 0x03, cat({{0x0B}, piece}));
    }
    static Bytes last(std::uint8_t status = 0x00) {
        return responseFrame(answerAdr, 0xE6, status, {0x0B});
    }

    int search() { return SearchWIFI(&address, list.data(), &listLength, &count, test->handle); }
    bool untouched() const {
        return listLength == -1 && count == -1 &&
               std::all_of(list.begin(), list.end(), [](auto b) { return b == sentinel; });
    }
    void expectList(const Bytes& expected, int pieces) {
        EXPECT_EQ(listLength, static_cast<int>(expected.size()));
        EXPECT_EQ(count, pieces);
        EXPECT_EQ(Bytes(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                  expected);
        EXPECT_EQ(list[expected.size()], sentinel);
        EXPECT_EQ(address, requestAdr);
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, SearchWifiTest,
                         ::testing::Values(SerialTransport, TcpTransport, UsbTransport),
                         [](const auto& info) { return std::string(transportName(info.param)); });

TEST_P(SearchWifiTest, ConcatenatesThePiecesOfASeries) {
    const Bytes a = piece(10, 0x20), b = piece(20, 0x40), c = piece(5, 0x60);
    script.afterNextSend(5, more(a));
    script.afterNextSend(50, cat({more(b), more(c)}));
    script.afterNextSend(90, last());
    EXPECT_EQ(search(), ResultOk);
    EXPECT_EQ(script.sent(), std::vector<Bytes>{commandFrame(requestAdr, 0xE6, {0x0B})});
    expectList(cat({a, b, c}), 3);
}

TEST_P(SearchWifiTest, ASingleFinalFrameReturnsItsStatusAndWritesNothing) {
    script.afterNextSend(5, last(0x01));
    EXPECT_EQ(search(), 0x01);
    EXPECT_TRUE(untouched());
}

TEST_P(SearchWifiTest, NoiseAndBadCrcFramesAreSkipped) {
    const Bytes a = piece(8, 0x20), b = piece(8, 0x40);
    Bytes corrupt = more(piece(8, 0x77));
    corrupt[6] ^= 0x10;
    // Noise that looks like a frame start (reCmd 0xE6, Len 6) and a stray Len 0x00.
    script.afterNextSend(5, cat({{0x00, 0x13, 0x06, 0x01, 0xE6, 0x03, 0x0B, 0x99}, more(a)}));
    script.afterNextSend(20, cat({corrupt, more(b), {0x42}, last()}));
    EXPECT_EQ(search(), ResultOk);
    expectList(cat({a, b}), 2);
}

// A Status 0x03 frame that does not echo the search's sub-command is no piece of the list.
TEST_P(SearchWifiTest, AMoreFramesFrameWithoutTheSubCommandIsRefused) {
    const Bytes a = piece(8, 0x20);
    script.afterNextSend(
        5, cat({responseFrame(answerAdr, 0xE6, 0x03, {0x0C, 0x77, 0x78}), more(a), last()}));
    EXPECT_EQ(search(), ResultOk);
    expectList(a, 1);
    EXPECT_EQ(test->connection->counters.framesRefused.load(), 1u);
}

TEST_P(SearchWifiTest, ASeriesWithoutItsFinalFrameEndsTwentySecondsAfterTheLastFrame) {
    script.afterNextSend(5, more(piece(4, 0x20)));
    script.afterNextSend(400, more(piece(4, 0x30)));
    const std::uint32_t lastFrame = clock->now() + 400;
    EXPECT_EQ(search(), CommError);
    EXPECT_GT(clock->now() - lastFrame, 20000u);
    EXPECT_LE(clock->now() - lastFrame, 20000u + 20);
    EXPECT_TRUE(untouched());
}

TEST_P(SearchWifiTest, TheWindowRestartsWithEveryAcceptedFrame) {
    script.afterNextSend(15000, more(piece(4, 0x20)));
    script.afterNextSend(30000, more(piece(4, 0x30)));
    script.afterNextSend(45000, last());
    EXPECT_EQ(search(), ResultOk);
    expectList(cat({piece(4, 0x20), piece(4, 0x30)}), 2);
}

TEST_P(SearchWifiTest, AnErrorEchoInTheSeriesIsAMismatch) {
    // Byte by byte, so that the frame is judged before its sub-command byte has arrived.
    script.maxRead = 1;
    script.afterNextSend(
        5, cat({more(piece(4, 0x20)), responseFrame(answerAdr, 0xEE, 0x03, {0x0B, 1, 2}), last()}));
    EXPECT_EQ(search(), ResponseMismatch);
    EXPECT_TRUE(untouched());
}

TEST_P(SearchWifiTest, LargeFramesAcrossChunkBoundariesAreCollected) {
    Bytes stream, expected;
    for (int i = 0; i < 30; ++i) {
        const Bytes p = piece(249, static_cast<std::uint8_t>(i));
        stream = cat({stream, more(p)});
        expected = cat({expected, p});
    }
    script.afterNextSend(5, cat({stream, last()}));  // TCP hands it over 2,048 bytes at a time
    EXPECT_EQ(search(), ResultOk);
    expectList(expected, 30);
}

TEST_P(SearchWifiTest, AListBeyondItsCapacityEndsTheSearchUnwritten) {
    for (int i = 0; i < 250; ++i)
        script.afterNextSend(5 + static_cast<std::uint32_t>(i), more(piece(249, 0x20)));
    script.afterNextSend(400, last());
    EXPECT_EQ(search(), CommError);
    EXPECT_TRUE(untouched());
}

TEST_P(SearchWifiTest, ATransportThatGoesAwayEndsTheSearch) {
    script.afterNextSend(5, more(piece(4, 0x20)));
    script.responder = [](const Bytes&, Script& s) { s.open = false; };
    EXPECT_EQ(search(), CommError);
    EXPECT_TRUE(untouched());
}

}  // namespace
}  // namespace varnel::testing
