// Captures: every trace event of the chosen connections as a pcapng packet of link type USER0,
// one interface per connection, the VarnelCaptureHeader in front of the bytes.
//
// A packet is built whole in the capture's own block buffer (allocated when the capture
// starts) and written with one unbuffered write, then the file is as long as its good blocks.
// A write that fails or comes up short loses that packet: the next one is written over what
// it left, and the stop cuts the file back to its last good block, so a full disk costs
// packets, never the file and never the call that was being traced.
#include "core/capture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/clock.hpp"
#include "core/connection.hpp"
#include "core/result.hpp"
#include "varnel.h"

namespace varnel {
namespace {

constexpr std::uint32_t sectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t interfaceBlock = 1;
constexpr std::uint32_t enhancedPacketBlock = 6;
constexpr std::uint32_t byteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t endOfOptions = 0;
constexpr std::uint16_t sectionUserApplication = 4;
constexpr std::uint16_t interfaceName = 2;
constexpr std::uint16_t interfaceDescription = 3;
constexpr std::uint16_t packetFlags = 2;
constexpr std::uint32_t inbound = 1;
constexpr std::uint32_t outbound = 2;
constexpr std::uint32_t snapLength = 65536;
constexpr std::size_t headerSize = sizeof(VarnelCaptureHeader);
// Frames are at most 256 bytes; a run of dropped bytes beyond this is kept cut short (the
// packet's original length says how long it was).
constexpr std::size_t packetBytesKept = 4096;
constexpr std::size_t textKept = 200;
constexpr std::size_t blockCapacity = 64 + headerSize + packetBytesKept;

// A block being laid out, little-endian, in a fixed buffer.
class Block {
  public:
    explicit Block(std::span<std::uint8_t> buffer) : buffer_(buffer) {}
    void u16(std::uint16_t v) {
        bytes({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void bytes(std::span<const std::uint8_t> data) {
        const std::size_t n = std::min(data.size(), buffer_.size() - size_);
        std::copy_n(data.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += n;
    }
    void bytes(std::initializer_list<std::uint8_t> data) {
        bytes(std::span<const std::uint8_t>(data.begin(), data.size()));
    }
    void pad() {
        while (size_ % 4 != 0) bytes({0});
    }
    void textOption(std::uint16_t code, std::string_view text) {
        text = text.substr(0, textKept);
        u16(code);
        u16(static_cast<std::uint16_t>(text.size()));
        bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        pad();
    }
    void endOptions() {
        u16(endOfOptions);
        u16(0);
    }
    // Writes the total length at byte 4 and at the end: the block is complete.
    std::span<const std::uint8_t> finish() {
        const auto total = static_cast<std::uint32_t>(size_ + 4);
        u32(total);
        for (int i = 0; i < 4; ++i) buffer_[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
        return buffer_.first(size_);
    }

  private:
    std::span<std::uint8_t> buffer_;
    std::size_t size_ = 0;
};

struct Capture {
    std::FILE* file = nullptr;
    std::string path;
    int handle = 0;  // 0: every connection
    std::uint64_t maxBytes = 0;
    std::uint64_t written = 0;  // the file's good length
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;
    int lastOsError = 0;
    bool boundReached = false;
    bool dirty = false;            // a failed write may have left bytes past `written`
    std::uint64_t epochStart = 0;  // microseconds since 1970 when the capture started
    std::uint64_t monotonicStart = 0;
    std::array<std::int32_t, 256> interfaceOf{};  // by handle, -1 for none yet
    std::array<std::uint8_t, 256> linkOf{};
    std::uint32_t interfaces = 0;
    std::array<std::uint8_t, blockCapacity> block{};
};

std::mutex capturesLock;
std::array<std::unique_ptr<Capture>, VARNEL_CAPTURE_MAX> captures;
std::atomic<int> running{0};

// Back to the end of the last good block, past 2 GiB too.
bool seekTo(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Appends a finished block; false (and counted) when the bound or the file refused it.
bool writeBlock(Capture& capture, std::span<const std::uint8_t> block) {
    if (capture.maxBytes != 0 && capture.written + block.size() > capture.maxBytes) {
        capture.boundReached = true;
        return false;
    }
    if (capture.dirty) {
        if (!seekTo(capture.file, capture.written)) {
            capture.lastOsError = errno;
            return false;
        }
    }
    errno = 0;
    const std::size_t n = std::fwrite(block.data(), 1, block.size(), capture.file);
    if (n != block.size() || std::fflush(capture.file) != 0) {
        capture.lastOsError = errno != 0 ? errno : EIO;
        capture.dirty = true;
        std::clearerr(capture.file);
        return false;
    }
    capture.written += block.size();
    return true;
}

bool writeSectionHeader(Capture& capture) {
    Block b(capture.block);
    b.u32(sectionHeaderBlock);
    b.u32(0);
    b.u32(byteOrderMagic);
    b.u16(1);
    b.u16(0);
    b.u32(0xFFFFFFFF);  // section length not given
    b.u32(0xFFFFFFFF);
    b.textOption(sectionUserApplication, std::string("varnel ") + VarnelVersion());
    b.endOptions();
    return writeBlock(capture, b.finish());
}

std::uint8_t linkKindOf(const ReaderConnection* c) {
    if (c == nullptr) return VARNEL_CAPTURE_LINK_UNKNOWN;
    switch (c->transportKind) {
        case SerialTransport:
            return VARNEL_CAPTURE_LINK_SERIAL;
        case TcpTransport:
            return VARNEL_CAPTURE_LINK_TCP;
        case UsbTransport:
            return VARNEL_CAPTURE_LINK_USB;
        default:
            return VARNEL_CAPTURE_LINK_UNKNOWN;
    }
}

// The interface of the event's connection, described when it is first seen: its link kind
// and, for TCP, the peer. -1 when the description could not be written.
std::int32_t interfaceFor(Capture& capture, const LinkEvent& event) {
    const auto handle = static_cast<std::size_t>(event.handle & 0xFF);
    if (capture.interfaceOf[handle] >= 0) return capture.interfaceOf[handle];
    // A closed connection's slot may already hold another, or nothing.
    const ReaderConnection* c =
        event.kind == LinkEventKind::ConnectionClosed ? nullptr : connectionAt(event.handle);
    const std::uint8_t link = linkKindOf(c);
    std::string name;
    switch (link) {
        case VARNEL_CAPTURE_LINK_SERIAL:
            name = "serial";
            break;
        case VARNEL_CAPTURE_LINK_TCP:
            name = "tcp " + c->peerIp + ":" + std::to_string(c->tcpPort & 0xFFFF);
            break;
        case VARNEL_CAPTURE_LINK_USB:
            name = "usb";
            break;
        default:
            name = "link";
    }
    Block b(capture.block);
    b.u32(interfaceBlock);
    b.u32(0);
    b.u16(VARNEL_CAPTURE_LINKTYPE);
    b.u16(0);
    b.u32(snapLength);
    b.textOption(interfaceName, name);
    b.textOption(interfaceDescription, "varnel connection " + std::to_string(event.handle));
    b.endOptions();
    if (!writeBlock(capture, b.finish())) return -1;
    capture.linkOf[handle] = link;
    capture.interfaceOf[handle] = static_cast<std::int32_t>(capture.interfaces++);
    return capture.interfaceOf[handle];
}

void writePacket(Capture& capture, const LinkEvent& event, std::span<const std::uint8_t> bytes,
                 bool masked, std::uint64_t timeMicroseconds) {
    const std::int32_t interface = interfaceFor(capture, event);
    if (interface < 0) {
        ++capture.lost;
        return;
    }
    const auto handle = static_cast<std::size_t>(event.handle & 0xFF);
    const std::span<const std::uint8_t> kept = bytes.first(std::min(bytes.size(), packetBytesKept));
    // An event stamped just before the capture started is written at its start.
    const std::uint64_t time =
        capture.epochStart +
        (timeMicroseconds > capture.monotonicStart ? timeMicroseconds - capture.monotonicStart : 0);
    Block b(capture.block);
    b.u32(enhancedPacketBlock);
    b.u32(0);
    b.u32(static_cast<std::uint32_t>(interface));
    b.u32(static_cast<std::uint32_t>(time >> 32));
    b.u32(static_cast<std::uint32_t>(time));
    b.u32(static_cast<std::uint32_t>(headerSize + kept.size()));
    b.u32(static_cast<std::uint32_t>(headerSize + bytes.size()));
    b.bytes({VARNEL_CAPTURE_VERSION, static_cast<std::uint8_t>(event.kind), capture.linkOf[handle],
             static_cast<std::uint8_t>(masked ? VARNEL_CAPTURE_MASKED : 0u),
             static_cast<std::uint8_t>(event.reason), 0,
             static_cast<std::uint8_t>(event.handle >> 8),
             static_cast<std::uint8_t>(event.handle)});
    b.bytes(kept);
    b.pad();
    const bool sent = event.kind == LinkEventKind::FrameSent;
    const bool received =
        event.kind == LinkEventKind::FrameReceived || event.kind == LinkEventKind::BytesDropped;
    if (sent || received) {
        b.u16(packetFlags);
        b.u16(4);
        b.u32(sent ? outbound : inbound);
    }
    b.endOptions();
    if (writeBlock(capture, b.finish())) {
        ++capture.packets;
    } else {
        ++capture.lost;
    }
    // The next connection in this slot is a link of its own.
    if (event.kind == LinkEventKind::ConnectionClosed) capture.interfaceOf[handle] = -1;
}

void fillStatistics(const Capture& capture, VarnelCaptureStatistics& out) {
    VarnelCaptureStatistics s{};
    s.packetsWritten = capture.packets;
    s.bytesWritten = capture.written;
    s.packetsLost = capture.lost;
    s.lastOsError = capture.lastOsError;
    s.boundReached = capture.boundReached ? 1 : 0;
    const std::size_t filled = std::min<std::size_t>(out.size, sizeof s);
    s.size = static_cast<unsigned int>(filled);
    std::memcpy(&out, &s, filled);
}

Capture* captureAt(int capture) {
    if (capture < 1 || capture > VARNEL_CAPTURE_MAX) return nullptr;
    return captures[static_cast<std::size_t>(capture - 1)].get();
}

std::uint64_t epochMicroseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

bool capturesRunning() {
    return running.load(std::memory_order_relaxed) != 0;
}

void captureLinkEvent(const LinkEvent& event, std::span<const std::uint8_t> bytes, bool masked,
                      std::uint64_t timeMicroseconds) {
    const std::lock_guard<std::mutex> hold(capturesLock);
    for (const std::unique_ptr<Capture>& capture : captures) {
        if (capture && (capture->handle == 0 || capture->handle == event.handle)) {
            writePacket(*capture, event, bytes, masked, timeMicroseconds);
        }
    }
}

}  // namespace varnel

extern "C" {

VARNEL_API int VarnelStartCapture(const char* path, int handle, unsigned long long maxBytes,
                                  int* capture) {
    using namespace varnel;
    if (capture == nullptr) return ParameterError;
    *capture = 0;
    if (path == nullptr || *path == '\0' || handle < 0 || handle > maxHandle ||
        (maxBytes != 0 && maxBytes < VARNEL_CAPTURE_MIN_BOUND)) {
        return ParameterError;
    }
    try {
        const std::lock_guard<std::mutex> hold(capturesLock);
        const auto free = std::find(captures.begin(), captures.end(), nullptr);
        if (free == captures.end()) return ConnectionBusy;
        auto started = std::make_unique<Capture>();
        started->file = std::fopen(path, "wb");
        if (started->file == nullptr) return CommError;
        std::setvbuf(started->file, nullptr, _IONBF, 0);  // one write per block
        started->path = path;
        started->handle = handle;
        started->maxBytes = maxBytes;
        started->interfaceOf.fill(-1);
        started->linkOf.fill(VARNEL_CAPTURE_LINK_UNKNOWN);
        started->monotonicStart = monotonicMicroseconds();
        started->epochStart = epochMicroseconds();
        if (!writeSectionHeader(*started)) {
            std::fclose(started->file);
            return CommError;
        }
        *free = std::move(started);
        *capture = static_cast<int>(free - captures.begin()) + 1;
        running.fetch_add(1);
    } catch (...) {
        return CommError;
    }
    refreshLinkObserver();
    return ResultOk;
}

VARNEL_API int VarnelGetCaptureStatistics(int capture, VarnelCaptureStatistics* stats) {
    using namespace varnel;
    if (stats == nullptr || stats->size < sizeof(unsigned int) + sizeof(unsigned long long)) {
        return ParameterError;
    }
    const std::lock_guard<std::mutex> hold(capturesLock);
    const Capture* c = captureAt(capture);
    if (c == nullptr) return InvalidHandle;
    fillStatistics(*c, *stats);
    return ResultOk;
}

VARNEL_API int VarnelStopCapture(int capture, VarnelCaptureStatistics* stats) {
    using namespace varnel;
    std::unique_ptr<Capture> stopped;
    {
        const std::lock_guard<std::mutex> hold(capturesLock);
        if (captureAt(capture) == nullptr) return InvalidHandle;
        stopped = std::move(captures[static_cast<std::size_t>(capture - 1)]);
        running.fetch_sub(1);
    }
    refreshLinkObserver();
    if (stats != nullptr && stats->size >= sizeof(unsigned int) + sizeof(unsigned long long)) {
        fillStatistics(*stopped, *stats);
    }
    int result = std::fclose(stopped->file) == 0 ? ResultOk : CommError;
    if (stopped->dirty) {
        // Cut off what a failed write left behind the last good block.
        std::error_code ignored;
        std::filesystem::resize_file(stopped->path, stopped->written, ignored);
        if (ignored) result = CommError;
    }
    return result;
}

}  // extern "C"
