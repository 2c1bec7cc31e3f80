#include "inventory/collect.hpp"

#include <algorithm>
#include <cstring>

#include "core/clock.hpp"
#include "core/crc16.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

using Stop = CollectPolicy::Stop;

constexpr std::uint8_t sweepMarker = 0xA0;
constexpr std::uint8_t errorEcho = 0xEE;
// Len 5: Len, Adr, reCmd, Status and the CRC. Anything shorter has no Status to act on.
constexpr std::size_t shortestFrame = 6;
// With a TagCallback the collection may outgrow collectBuffer; this much stays free for the
// final frame, so the collected output always ends with the Status that ended the run.
constexpr std::size_t finalFrameReserve = 256;

// Serial and TCP, standard and fast variants alike.
constexpr CollectPolicy serialTcpPolicy{};
// USB standard variant; also the sensor variant on every transport (no read-error end, no
// stopRequested, 5 ms a pass).
constexpr CollectPolicy usbPolicy{
    .readFailureEnds = false, .emptyReadPauseMs = 0, .passPauseMs = 5, .stop = Stop::Ignored};
constexpr CollectPolicy fastUsbPolicy{.readFailureEnds = false,
                                      .emptyReadPauseMs = 0,
                                      .passPauseMs = 0,
                                      .overflowAt = workBufferSize + 1,
                                      .stop = Stop::Ignored};

constexpr std::array<char, 512> hexPairs = [] {
    std::array<char, 512> pairs{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = digits[i >> 4];
        pairs[2 * i + 1] = digits[i & 0xF];
    }
    return pairs;
}();

std::uint32_t bigEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

FrameLayout frameLayoutFor(std::uint8_t commandCode) {
    switch (commandCode) {
        case 0x19:
        case 0x57:
            return {4, 5, 6, RecordLayout::Mixed};
        case 0x20:
            return {4, 5, 6, RecordLayout::ExtMixed};
        case 0xE7:
            return listSearchFrame;
        default:
            return inventoryFrame;
    }
}

CollectPolicy collectPolicy(CollectVariant variant, std::uint32_t transportKind) {
    const bool usb = transportKind == UsbTransport;
    switch (variant) {
        case CollectVariant::Fast:
            return usb ? fastUsbPolicy : serialTcpPolicy;
        case CollectVariant::Sensor:
            return usbPolicy;
        case CollectVariant::Standard:
            break;
    }
    return usb ? usbPolicy : serialTcpPolicy;
}

CollectPolicy sweepPolicy(const ReaderConnection& c) {
    const std::uint32_t allowance = static_cast<std::uint32_t>(c.scanTime) * 100;
    return CollectPolicy{.framing = CollectPolicy::Framing::Marker,
                         .usbServed = false,
                         .readFailureEnds = false,
                         .emptyReadPauseMs = 0,
                         .passPauseMs = 5,
                         .firstByteMs = allowance + 4000,
                         .stop = Stop::EveryStep,
                         .mismatchOnErrorEcho = true,
                         .delivers = {0x01, 0x02, 0x03, 0xF8},
                         .ends = {0x01, 0x02, 0xF9, 0xFB, 0xFD, 0xFE, 0xFF}};
}

void formatHex(std::span<const std::uint8_t> bytes, char* text) {
    for (std::uint8_t b : bytes) {
        *text++ = hexPairs[2u * b];
        *text++ = hexPairs[2u * b + 1];
    }
    *text = '\0';
}

int collectFrames(ReaderConnection& c, std::span<std::uint8_t> output, std::int32_t& outputLength,
                  std::uint8_t commandCode, const CollectPolicy& policy) {
    outputLength = 0;
    if (!collectable(c) || (!policy.usbServed && c.transportKind == UsbTransport)) {
        return InvalidHandle;
    }
    const bool serialTcp = c.transportKind != UsbTransport;
    const std::size_t prefix = policy.framing == CollectPolicy::Framing::Marker ? 1 : 0;
    const bool callback = c.tagCallback != nullptr || c.tagCallbackEx != nullptr;
    const std::size_t storeLimit = callback ? workBufferSize - finalFrameReserve : workBufferSize;
    const auto stopped = [&c] { return c.stopRequested.load(std::memory_order_relaxed) != 0; };
    const bool stopEveryStep = policy.stop == Stop::EveryStep;

    // Pending bytes are reassemblyBuffer[start, end); after each pass fewer than one frame
    // remain and move to the front, so every read has almost the whole buffer to land in.
    std::uint8_t* const pending = c.reassemblyBuffer.data();
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t total = 0;   // bytes of accepted frames
    std::size_t stored = 0;  // of those, kept in collectBuffer
    bool storing = true;
    bool anyByte = false;
    const std::uint32_t begin = clock().ticks();
    c.waitStartTick = begin;
    std::uint32_t lastGood = begin;

    for (;;) {
        if (stopEveryStep && stopped()) return ResultOk;
        const int n = readWaiting(c, std::span(c.reassemblyBuffer).subspan(end));
        if (n < 0 && serialTcp && policy.readFailureEnds) return CommError;
        if (n > 0) {
            end += static_cast<std::size_t>(n);
            anyByte = true;
        } else if (n == 0 && serialTcp && policy.emptyReadPauseMs != 0) {
            clock().sleep(policy.emptyReadPauseMs);
        }

        while (end > start) {
            if (stopEveryStep && stopped()) return ResultOk;
            const std::uint8_t* p = pending + start;
            const std::size_t available = end - start;
            if (prefix != 0 && p[0] != sweepMarker) {
                ++start;
                continue;
            }
            if (available <= prefix) break;
            const std::size_t length = p[prefix];
            const bool frameStart = prefix != 0 || available <= 3 || p[2] == 0x00 ||
                                    (length >= 4 && p[2] == commandCode && p[1] == c.lastAddress);
            if (!frameStart || length + 1 < shortestFrame) {
                ++start;
                continue;
            }
            if (available < prefix + length + 1) break;
            const std::span<const std::uint8_t> frame(p + prefix, length + 1);
            if (!frameIntact(frame)) {
                ++start;
                continue;
            }

            lastGood = clock().ticks();
            c.waitStartTick = lastGood;
            total += frame.size();
            const std::uint8_t status = frame[3];
            const bool final = policy.ends.contains(status);
            const std::size_t room = final ? workBufferSize : storeLimit;
            if ((storing || final) && stored + frame.size() <= room) {
                std::memcpy(c.collectBuffer.data() + stored, frame.data(), frame.size());
                stored += frame.size();
            } else if (!callback) {
                return CommError;  // the overflow bound, reached within a pass
            } else {
                storing = false;  // later frames are delivered, not kept
            }
            if (callback && policy.delivers.contains(status)) {
                deliverTagReports(c, frame, commandCode);
            }
            if (final) {
                if (c.callbackMode == 0) {
                    const std::size_t copied = std::min(stored, output.size());
                    std::memcpy(output.data(), c.collectBuffer.data(), copied);
                    outputLength = static_cast<std::int32_t>(copied);
                }
                return status;
            }
            if (policy.mismatchOnErrorEcho && frame[2] == errorEcho) return ResponseMismatch;
            start += prefix + frame.size();
        }
        if (start == end) {
            start = end = 0;
        } else if (start > 0) {
            std::memmove(pending, pending + start, end - start);
            end -= start;
            start = 0;
        }

        clock().sleep(policy.passPauseMs);
        if (!callback && total >= policy.overflowAt) return CommError;
        const std::uint32_t now = clock().ticks();
        c.waitNowTick = now;
        if (policy.firstByteMs != 0 && !anyByte && elapsed(begin, now) > policy.firstByteMs) {
            return CommError;
        }
        if (elapsed(lastGood, now) > silenceLimitMs) return CommError;
        if (policy.stop == Stop::EndOfPass && stopped()) return CommError;
    }
}

void deliverTagReports(ReaderConnection& c, std::span<const std::uint8_t> frame,
                       std::uint8_t commandCode) {
    const TagCallback callback = c.tagCallback;
    const TagCallbackEx callbackEx = c.tagCallbackEx;
    const FrameLayout layout = frameLayoutFor(commandCode);
    if ((callback == nullptr && callbackEx == nullptr) || frame.size() < layout.recordsAt + 2) return;
    // The records end where the CRC begins, whatever recordCount and the length bytes claim.
    const std::span<const std::uint8_t> records =
        frame.subspan(layout.recordsAt, frame.size() - 2 - layout.recordsAt);
    const bool flagged = layout.records != RecordLayout::Plain;
    const bool extended = layout.records == RecordLayout::ExtMixed;
    const std::size_t head = flagged ? 2 : 1;
    char text[2 * 255 + 1];
    std::size_t at = 0;
    for (unsigned i = 0; i < frame[layout.countAt]; ++i) {
        if (records.size() - at < head) return;
        TagReport report{};
        report.recordFlags = flagged ? records[at] : 0;
        report.lengthByte = records[at + head - 1];
        const std::size_t n = extended ? report.lengthByte : report.lengthByte & 0x3Fu;
        const bool extras = extended ? (report.recordFlags & 0x10) : (report.lengthByte & 0x40);
        const std::size_t length = head + n + 1 + (extras ? 7 : 0);
        if (records.size() - at < length) return;
        const std::uint8_t* data = records.data() + at + head;
        formatHex(std::span(data, n), text);
        report.epcText = text;
        report.rssi = data[n];
        if (extras) {
            report.extra16a = bigEndian(data + n + 1, 2);
            report.extra16b = bigEndian(data + n + 3, 2);
            report.extra24 = bigEndian(data + n + 5, 3);
        }
        report.antenna = frame[layout.antennaAt];
        report.handle = c.selfHandle;
        if (callbackEx) callbackEx(&report, extended ? 2 : 1, c.callbackUserData);
        else callback(&report, extended ? 2 : 1);
        at += length;
    }
}

WalkResult walkRecords(ReaderConnection& c, std::span<const std::uint8_t> frames,
                       const RecordWalk& walk) {
    WalkResult result;
    const FrameLayout& layout = walk.layout;
    std::size_t at = 0;
    while (at < frames.size()) {
        const std::size_t length = static_cast<std::size_t>(frames[at]) + 1;
        const std::span<const std::uint8_t> frame =
            frames.subspan(at, std::min(length, frames.size() - at));
        const std::uint8_t status = static_cast<std::uint8_t>(statusOf(frame));
        if (!walk.bearing.contains(status)) {
            result.stopFrame = frame;
            break;
        }
        // A frame too short for its header, or cut off, carries no records.
        if (frame.size() == length && frame.size() >= layout.recordsAt + 2) {
            if (walk.antennaOut) result.antenna = frame[layout.antennaAt];
            result.tagCount += frame[layout.countAt];
            const std::size_t n = std::min(frame.size() - 2 - layout.recordsAt,
                                           c.recordBuffer.size() - result.recordBytes);
            std::memcpy(c.recordBuffer.data() + result.recordBytes, frame.data() + layout.recordsAt,
                        n);
            result.recordBytes += n;
        }
        if (walk.ends.contains(status)) {
            result.stopFrame = frame;
            break;
        }
        at += length;
    }
    return result;
}

int extractRecords(ReaderConnection& c, bool withStatistics, unsigned char* output,
                   int* outputLength, int* tagCount, unsigned char* antennaOut) {
    const std::size_t received =
        static_cast<std::size_t>(std::clamp<std::int32_t>(c.rxCount, 0, workBufferSize));
    const WalkResult walked =
        walkRecords(c, std::span(c.rxFrame).first(received), RecordWalk{inventoryFrame});
    *tagCount = walked.tagCount;
    if (walked.antenna >= 0) *antennaOut = static_cast<unsigned char>(walked.antenna);
    const int status = statusOf(walked.stopFrame);
    std::size_t written = 0;
    if (withStatistics && status == statisticsFrame) {
        // Bytes 5 to 10; a frame too short for them gives zeros, never the bytes behind it.
        const std::span<const std::uint8_t> frame = walked.stopFrame;
        const std::size_t dataEnd = frame.size() >= 2 ? frame.size() - 2 : 0;
        for (std::size_t i = 0; i < 6; ++i) output[i] = 5 + i < dataEnd ? frame[5 + i] : 0;
        written = 6;
    }
    std::memcpy(output + written, c.recordBuffer.data(), walked.recordBytes);
    *outputLength = static_cast<int>(written + walked.recordBytes);
    return status;
}

}  // namespace varnel
