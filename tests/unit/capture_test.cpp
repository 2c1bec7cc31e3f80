// Captures: the pcapng file the library writes of the trace's events, read back block by block
// and held against the trace records of the same events; its bound, a write that fails half
// way, and the arguments.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/link_observer.hpp"
#include "scripted_transport.hpp"
#include "varnel.h"

namespace varnel {
namespace {

using testing::Bytes;

std::uint32_t u32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

struct Interface {
    std::uint16_t linkType = 0;
    std::string name;
    std::string description;
};

struct Packet {
    std::uint32_t interface = 0;
    std::uint64_t time = 0;
    Bytes header;  // the 8 bytes in front
    Bytes bytes;
    std::uint32_t original = 0;
    std::uint32_t flags = 0;  // epb_flags, 0 when absent
};

// The blocks of a pcapng file; a block cut short or a wrong trailer fails the test.
struct Capture {
    int sections = 0;
    std::vector<Interface> interfaces;
    std::vector<Packet> packets;
};

// Options from `at` on: code -> value.
std::vector<std::pair<std::uint16_t, Bytes>> options(const Bytes& b, std::size_t at,
                                                     std::size_t end) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    while (at + 4 <= end) {
        const std::uint16_t code = u16(b, at);
        const std::uint16_t length = u16(b, at + 2);
        if (code == 0) break;
        out.emplace_back(code, Bytes(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                     b.begin() + static_cast<std::ptrdiff_t>(at + 4 + length)));
        at += 4 + (length + 3u) / 4 * 4;
    }
    return out;
}

Capture readCapture(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Capture capture;
    std::size_t at = 0;
    while (at < b.size()) {
        EXPECT_LE(at + 12, b.size()) << "a block cut short at " << at;
        if (at + 12 > b.size()) break;
        const std::uint32_t type = u32(b, at);
        const std::uint32_t total = u32(b, at + 4);
        EXPECT_EQ(total % 4, 0u);
        EXPECT_LE(at + total, b.size()) << "a block cut short at " << at;
        if (at + total > b.size() || total < 12) break;
        EXPECT_EQ(u32(b, at + total - 4), total) << "trailer of the block at " << at;
        const std::size_t end = at + total - 4;
        if (type == 0x0A0D0D0A) {
            EXPECT_EQ(u32(b, at + 8), 0x1A2B3C4Du);
            ++capture.sections;
        } else if (type == 1) {
            Interface i;
            i.linkType = u16(b, at + 8);
            for (const auto& [code, value] : options(b, at + 16, end)) {
                if (code == 2) i.name.assign(value.begin(), value.end());
                if (code == 3) i.description.assign(value.begin(), value.end());
            }
            capture.interfaces.push_back(i);
        } else if (type == 6) {
            Packet p;
            p.interface = u32(b, at + 8);
            p.time = (static_cast<std::uint64_t>(u32(b, at + 12)) << 32) | u32(b, at + 16);
            const std::uint32_t captured = u32(b, at + 20);
            p.original = u32(b, at + 24);
            const auto data = b.begin() + static_cast<std::ptrdiff_t>(at + 28);
            p.header.assign(data, data + 8);
            p.bytes.assign(data + 8, data + captured);
            for (const auto& [code, value] : options(b, at + 28 + (captured + 3u) / 4 * 4, end)) {
                if (code == 2) p.flags = u32(value, 0);
            }
            capture.packets.push_back(p);
        } else {
            ADD_FAILURE() << "unexpected block type " << type;
        }
        at += total;
    }
    return capture;
}

struct Traced {
    VarnelTraceRecord record;
    Bytes bytes;
};

void keep(const VarnelTraceRecord* record, void* userData) {
    static_cast<std::vector<Traced>*>(userData)->push_back(
        {*record, record->bytes ? Bytes(record->bytes, record->bytes + record->length) : Bytes{}});
}

struct CaptureTest : ::testing::Test {
    std::filesystem::path directory;
    void SetUp() override {
        directory =
            std::filesystem::temp_directory_path() /
            ("varnel-capture-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
    }
    void TearDown() override {
        VarnelSetTrace(nullptr, nullptr);
        std::filesystem::remove_all(directory);
    }
    std::string file(const char* name) const { return (directory / name).string(); }

    static void report(int handle, LinkEventKind kind, std::span<const std::uint8_t> bytes = {},
                       std::span<const ByteRange> secrets = {},
                       DropReason reason = DropReason::None) {
        reportLinkEvent(
            {.handle = handle, .kind = kind, .reason = reason, .bytes = bytes, .secrets = secrets});
    }
};

TEST_F(CaptureTest, PacketsCarryTheTracedBytesTimesAndDirectionsWithAnInterfacePerConnection) {
    testing::ScopedVirtualClock clock;
    const auto tcp = testing::installTestConnection(*clock, TcpTransport);
    tcp->connection->peerIp = "127.0.0.1";
    tcp->connection->tcpPort = 6000;
    const auto serial = testing::installTestConnection(*clock, SerialTransport);
    std::vector<Traced> traced;
    VarnelSetTrace(&keep, &traced);
    int all = 0;
    int serialOnly = 0;
    ASSERT_EQ(VarnelStartCapture(file("all.pcapng").c_str(), 0, 0, &all), VARNEL_RESULT_OK);
    ASSERT_EQ(VarnelStartCapture(file("serial.pcapng").c_str(), serial->handle, 0, &serialOnly),
              VARNEL_RESULT_OK);

    const Bytes request = testing::commandFrame(0x00, 0x7D, {0x11, 0x22, 0x33, 0x44});
    const ByteRange password[] = {{3, 4}};
    const Bytes answer = testing::responseFrame(0x00, 0x7D, 0x00);
    const Bytes noise{0xE1, 0xE2, 0xE3};
    report(tcp->handle, LinkEventKind::FrameSent, request, password);
    report(tcp->handle, LinkEventKind::FrameReceived, answer);
    report(serial->handle, LinkEventKind::BytesDropped, noise, {}, DropReason::Noise);
    report(tcp->handle, LinkEventKind::ConnectionClosed);
    report(tcp->handle, LinkEventKind::FrameSent, answer);  // the slot's next connection

    VarnelCaptureStatistics stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(VarnelStopCapture(all, &stats), VARNEL_RESULT_OK);
    ASSERT_EQ(VarnelStopCapture(serialOnly, nullptr), VARNEL_RESULT_OK);
    VarnelSetTrace(nullptr, nullptr);

    const Capture capture = readCapture(file("all.pcapng"));
    EXPECT_EQ(capture.sections, 1);
    ASSERT_EQ(capture.interfaces.size(), 3u);
    for (const Interface& i : capture.interfaces) EXPECT_EQ(i.linkType, VARNEL_CAPTURE_LINKTYPE);
    EXPECT_EQ(capture.interfaces[0].name, "tcp 127.0.0.1:6000");
    EXPECT_EQ(capture.interfaces[0].description,
              "varnel connection " + std::to_string(tcp->handle));
    EXPECT_EQ(capture.interfaces[1].name, "serial");
    ASSERT_EQ(capture.packets.size(), 5u);
    ASSERT_EQ(traced.size(), 5u);
    EXPECT_EQ(stats.packetsWritten, 5u);
    EXPECT_EQ(stats.packetsLost, 0u);
    EXPECT_EQ(stats.bytesWritten, std::filesystem::file_size(file("all.pcapng")));

    const std::uint32_t interfaces[] = {0, 0, 1, 0, 2};
    const std::uint32_t flags[] = {2, 1, 1, 0, 2};  // outbound, inbound, none for life events
    for (std::size_t n = 0; n < 5; ++n) {
        const Packet& p = capture.packets[n];
        const VarnelTraceRecord& r = traced[n].record;
        EXPECT_EQ(p.interface, interfaces[n]) << n;
        EXPECT_EQ(p.flags, flags[n]) << n;
        EXPECT_EQ(p.bytes, traced[n].bytes) << n;  // masked alike
        EXPECT_EQ(p.original, 8 + r.length) << n;
        EXPECT_EQ(p.header[0], VARNEL_CAPTURE_VERSION);
        EXPECT_EQ(p.header[1], r.kind) << n;
        EXPECT_EQ(p.header[3], r.masked ? VARNEL_CAPTURE_MASKED : 0u) << n;
        EXPECT_EQ(p.header[4], r.dropReason) << n;
        EXPECT_EQ((p.header[6] << 8) | p.header[7], r.handle) << n;
        EXPECT_EQ(p.time - capture.packets[0].time,
                  r.timeMicroseconds - traced[0].record.timeMicroseconds)
            << n;
    }
    EXPECT_EQ(capture.packets[0].bytes[3], 0x2A);
    EXPECT_EQ(capture.packets[0].header[2], VARNEL_CAPTURE_LINK_TCP);
    EXPECT_EQ(capture.packets[2].header[2], VARNEL_CAPTURE_LINK_SERIAL);

    const Capture serialCapture = readCapture(file("serial.pcapng"));
    ASSERT_EQ(serialCapture.packets.size(), 1u);
    EXPECT_EQ(serialCapture.packets[0].bytes, noise);
    EXPECT_EQ(serialCapture.interfaces.size(), 1u);
}

TEST_F(CaptureTest, TheSizeBoundLosesPacketsAndKeepsTheFileWhole) {
    const Bytes frame = testing::commandFrame(0x00, 0x01, {0x04, 0x00});
    int capture = 0;
    const unsigned long long bound = VARNEL_CAPTURE_MIN_BOUND;
    ASSERT_EQ(VarnelStartCapture(file("bound.pcapng").c_str(), 0, bound, &capture),
              VARNEL_RESULT_OK);
    for (int i = 0; i < 40; ++i) report(9, LinkEventKind::FrameSent, frame);
    VarnelCaptureStatistics stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(VarnelGetCaptureStatistics(capture, &stats), VARNEL_RESULT_OK);
    ASSERT_EQ(VarnelStopCapture(capture, nullptr), VARNEL_RESULT_OK);

    EXPECT_NE(stats.boundReached, 0);
    EXPECT_GT(stats.packetsWritten, 0u);
    EXPECT_EQ(stats.packetsWritten + stats.packetsLost, 40u);
    EXPECT_LE(std::filesystem::file_size(file("bound.pcapng")), bound);
    EXPECT_EQ(readCapture(file("bound.pcapng")).packets.size(), stats.packetsWritten);
}

#ifndef _WIN32
// The file stops growing half way through a packet, as on a full disk: that packet is lost,
// the call that was traced goes on, and once there is room again packets follow the last good
// block.
TEST_F(CaptureTest, AFailedWriteLosesItsPacketAndTheFileEndsAtItsLastGoodBlock) {
    const Bytes frame = testing::responseFrame(0x00, 0x01, 0x03, Bytes(40, 0x5A));
    int capture = 0;
    ASSERT_EQ(VarnelStartCapture(file("full.pcapng").c_str(), 0, 0, &capture), VARNEL_RESULT_OK);
    report(9, LinkEventKind::FrameReceived, frame);  // the interface and one packet
    const auto size = std::filesystem::file_size(file("full.pcapng"));

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = size + 30;  // room for part of the next packet only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    for (int i = 0; i < 3; ++i) report(9, LinkEventKind::FrameReceived, frame);
    VarnelCaptureStatistics full{};
    full.size = sizeof full;
    VarnelGetCaptureStatistics(capture, &full);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);

    report(9, LinkEventKind::FrameReceived, frame);
    VarnelCaptureStatistics stats{};
    stats.size = sizeof stats;
    EXPECT_EQ(VarnelStopCapture(capture, &stats), VARNEL_RESULT_OK);

    EXPECT_EQ(full.packetsLost, 3u);
    EXPECT_EQ(full.lastOsError, EFBIG);
    EXPECT_EQ(full.boundReached, 0);
    EXPECT_EQ(stats.packetsWritten, 2u);
    const Capture capture2 = readCapture(file("full.pcapng"));
    ASSERT_EQ(capture2.packets.size(), 2u);
    EXPECT_EQ(capture2.packets[1].bytes, frame);
    EXPECT_EQ(std::filesystem::file_size(file("full.pcapng")), stats.bytesWritten);
}
#endif

TEST_F(CaptureTest, ArgumentsLimitsAndTheObserverWhileCapturesRun) {
    int capture = -5;
    EXPECT_EQ(VarnelStartCapture(nullptr, 0, 0, &capture), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(capture, 0);
    EXPECT_EQ(VarnelStartCapture(file("x").c_str(), 0, 0, nullptr), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelStartCapture("", 0, 0, &capture), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelStartCapture(file("x").c_str(), 256, 0, &capture), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelStartCapture(file("x").c_str(), -1, 0, &capture), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelStartCapture(file("x").c_str(), 0, VARNEL_CAPTURE_MIN_BOUND - 1, &capture),
              VARNEL_PARAMETER_ERROR);
    EXPECT_FALSE(std::filesystem::exists(file("x")));
    EXPECT_EQ(VarnelStartCapture(file("no/such/folder/x").c_str(), 0, 0, &capture),
              VARNEL_COMM_ERROR);
    EXPECT_EQ(VarnelStopCapture(1, nullptr), VARNEL_INVALID_HANDLE);
    EXPECT_FALSE(linkObserved());

    std::vector<int> captures;
    for (int i = 0; i < VARNEL_CAPTURE_MAX; ++i) {
        ASSERT_EQ(
            VarnelStartCapture(file(("c" + std::to_string(i)).c_str()).c_str(), i, 0, &capture),
            VARNEL_RESULT_OK);
        captures.push_back(capture);
    }
    EXPECT_TRUE(linkObserved());
    EXPECT_EQ(VarnelStartCapture(file("one-too-many").c_str(), 0, 0, &capture),
              VARNEL_CONNECTION_BUSY);
    VarnelCaptureStatistics stats{};
    stats.size = 4;
    EXPECT_EQ(VarnelGetCaptureStatistics(captures[0], &stats), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelGetCaptureStatistics(captures[0], nullptr), VARNEL_PARAMETER_ERROR);
    stats.size = sizeof stats;
    EXPECT_EQ(VarnelGetCaptureStatistics(0, &stats), VARNEL_INVALID_HANDLE);
    for (const int c : captures) EXPECT_EQ(VarnelStopCapture(c, nullptr), VARNEL_RESULT_OK);
    EXPECT_EQ(VarnelStopCapture(captures[0], nullptr), VARNEL_INVALID_HANDLE);
    EXPECT_FALSE(linkObserved());
}

}  // namespace
}  // namespace varnel
