#include "inventory/collect.hpp"

#include <algorithm>
#include <cstring>

#include "core/clock.hpp"
#include "core/crc16.hpp"

namespace varnel {
namespace {

constexpr std::uint8_t errorEcho = 0xEE;
// The sweep's frames: as an inventory's, and an antenna error may carry the records read.
bool sweepFrameWellFormed(std::span<const std::uint8_t> frame) {
    if (frame[3] == VARNEL_STATUS_ANTENNA_ERROR && frame.size() > 6) {
        return recordsParse(frame, inventoryFrame);
    }
    return inventoryFrameWellFormed(frame);
}
// With a TagCallback the collection may outgrow its store; this much stays free for the final
// frame, so the collected output always ends with the Status that ended the run.
constexpr std::size_t finalFrameReserve = 256;

ReceiveTiming serialTcpTiming(std::uint32_t transportKind) {
    return {.silenceMs = silenceLimitMs,
            .passPauseMs = 1,
            .pauseAfterBytes = transportKind != SerialTransport,
            .emptyReadPauseMs = 10,
            .readSize = linkReadSize(transportKind),
            .stop = StopRule::EndOfPass,
            .stallMs = seriesStallMs};
}
// USB standard variant; also the sensor variant on every transport (no read-error end, no
// stopRequested, 5 ms a pass).
ReceiveTiming usbTiming(std::uint32_t transportKind, std::uint32_t passPauseMs = 5) {
    return {.silenceMs = silenceLimitMs,
            .passPauseMs = passPauseMs,
            .readSize = linkReadSize(transportKind),
            .readFailureEnds = false,
            .stallMs = seriesStallMs};
}

// The frames of one collection, stored straight into the output as they arrive.
class Collection final : public FrameConsumer {
  public:
    Collection(ReaderConnection& c, std::span<std::uint8_t> output, std::int32_t& outputLength,
               std::uint8_t commandCode, const CollectPolicy& policy)
        : c_(c),
          output_(output),
          outputLength_(outputLength),
          command_(commandCode),
          policy_(policy),
          callback_(hasTagCallback(c)),
          storeLimit_(callback_ ? output.size() - std::min(output.size(), finalFrameReserve)
                                : output.size()) {}

    Step take(std::span<const std::uint8_t> frame) override {
        if (!ours(frame)) return Step::Refused;
        total_ += frame.size();
        const std::uint8_t status = frame[3];
        const bool final = policy_.ends.contains(status);
        const std::size_t room = final ? output_.size() : storeLimit_;
        if ((storing_ || final) && stored_ + frame.size() <= room) {
            std::memcpy(output_.data() + stored_, frame.data(), frame.size());
            stored_ += frame.size();
        } else if (!callback_) {
            return finish(CommError);  // the overflow bound, reached within a pass
        } else {
            storing_ = false;  // later frames are delivered, not kept
        }
        if (callback_ && policy_.delivers.contains(status)) deliverTagReports(c_, frame, command_);
        if (final) {
            if (c_.callbackMode == 0) outputLength_ = static_cast<std::int32_t>(stored_);
            return finish(status);
        }
        if (policy_.mismatchOnErrorEcho && frame[2] == errorEcho) return finish(ResponseMismatch);
        return Step::More;
    }
    Step passEnded() override {
        if (!callback_ && total_ >= policy_.overflowAt) return finish(CommError);
        return Step::More;
    }
    bool ends(std::span<const std::uint8_t> frame) const override {
        return ours(frame) && (policy_.ends.contains(frame[3]) ||
                               (policy_.mismatchOnErrorEcho && frame[2] == errorEcho));
    }
    int result() const { return result_; }

  private:
    // Only this command's frames, the reader's refusal and the sweep's error echo.
    bool ours(std::span<const std::uint8_t> frame) const {
        return frame[2] == command_ || refusalFrame(frame) ||
               (policy_.mismatchOnErrorEcho && frame[2] == errorEcho);
    }
    Step finish(int result) {
        result_ = result;
        return Step::Done;
    }

    ReaderConnection& c_;
    std::span<std::uint8_t> output_;
    std::int32_t& outputLength_;
    const std::uint8_t command_;
    const CollectPolicy& policy_;
    const bool callback_;
    const std::size_t storeLimit_;
    std::size_t total_ = 0;   // bytes of accepted frames
    std::size_t stored_ = 0;  // of those, kept in the output
    bool storing_ = true;
    int result_ = CommError;
};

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
    const CommandInfo* command = findCommand(commandCode);
    switch (command ? command->records : Records::Plain) {
        case Records::Mixed:
            return {4, 5, 6, RecordLayout::Mixed};
        case Records::ExtMixed:
            return {4, 5, 6, RecordLayout::ExtMixed};
        case Records::ListSearch:
            return listSearchFrame;
        default:
            return inventoryFrame;
    }
}

namespace {

// The length of the record at `at` in one layout. The two CRC bytes follow the records, so a
// record's header is always readable; a header past the records gives a length past them.
template <RecordLayout records>
std::size_t recordLengthAt(const std::uint8_t* at) {
    constexpr std::size_t head = records == RecordLayout::Plain ? 1 : 2;
    const std::uint8_t lengthByte = at[head - 1];
    if constexpr (records == RecordLayout::ExtMixed) {
        return head + lengthByte + 1u + ((at[0] & 0x10u) ? 7u : 0u);
    } else {
        return head + (lengthByte & 0x3Fu) + 1u + ((lengthByte & 0x40u) ? 7u : 0u);
    }
}

// The records of a frame in one layout, walked to its CRC. Every inventory frame passes here
// before it is taken, so the common case, records of one length, is checked without walking:
// each record's start is known at once, and no load waits for the one before it.
template <RecordLayout records>
bool recordsEndAtCrc(const std::uint8_t* at, std::size_t left, unsigned count) {
    if (count == 0) return left == 0;
    const std::size_t first = recordLengthAt<records>(at);
    if (first * count == left) {
        bool same = true;
        for (unsigned i = 1; i < count; ++i) {
            same &= recordLengthAt<records>(at + i * first) == first;
        }
        if (same) return true;
    }
    for (; count > 0; --count) {
        const std::size_t length = recordLengthAt<records>(at);
        if (length > left) return false;
        at += length;
        left -= length;
    }
    return left == 0;
}

// A bare frame (Len 5, nothing after its Status) carries no records; any other needs its
// count byte and records that end at its CRC.
constexpr std::size_t bareFrame = 6;

template <std::size_t countAt, std::size_t recordsAt, RecordLayout records>
bool parses(std::span<const std::uint8_t> frame) {
    if (frame.size() == bareFrame) return true;
    if (frame.size() < recordsAt + 2) return false;
    return recordsEndAtCrc<records>(frame.data() + recordsAt, frame.size() - 2 - recordsAt,
                                    frame[countAt]);
}

// A frame of an inventory with this layout: a record-bearing one has its records parsed
// exactly to the length. A frame of any other Status is the reader's word, taken as it is:
// the collection goes on or ends by it, and the walk stops at it.
template <std::size_t countAt, std::size_t recordsAt, RecordLayout records>
bool wellFormedAs(std::span<const std::uint8_t> frame) {
    const std::uint8_t status = frame[3];
    if (recordBearing.contains(status)) return parses<countAt, recordsAt, records>(frame);
    return true;
}

using FrameCheck = bool (*)(std::span<const std::uint8_t>);

FrameCheck wellFormedFor(const FrameLayout& layout) {
    if (layout.recordsAt == listSearchFrame.recordsAt) {
        return wellFormedAs<listSearchFrame.countAt, listSearchFrame.recordsAt,
                            RecordLayout::Plain>;
    }
    switch (layout.records) {
        case RecordLayout::Mixed:
            return wellFormedAs<5, 6, RecordLayout::Mixed>;
        case RecordLayout::ExtMixed:
            return wellFormedAs<5, 6, RecordLayout::ExtMixed>;
        case RecordLayout::Plain:
            break;
    }
    return wellFormedAs<5, 6, RecordLayout::Plain>;
}

// A frame still arriving reads as one of an inventory while its records run on within its
// length: a record-bearing Status whose count and record lengths, as far as they are in, end
// at its CRC. A frame of any other Status is short: its antenna byte and six statistics bytes
// at most (longestStatusFrame).

template <RecordLayout records>
Arriving recordsRunOn(std::span<const std::uint8_t> arrived, const FrameLayout& layout) {
    constexpr std::size_t head = records == RecordLayout::Plain ? 1 : 2;
    const std::size_t recordsEnd = std::size_t{arrived[0]} + 1 - 2;
    if (arrived.size() <= layout.countAt) return Arriving::Undecided;
    const unsigned count = arrived[layout.countAt];
    std::size_t at = layout.recordsAt;
    for (unsigned walked = 0; walked < count; ++walked) {
        if (at >= recordsEnd) return Arriving::ReadsNot;
        if (at + head > arrived.size()) return Arriving::Reads;
        at += recordLengthAt<records>(arrived.data() + at);
        if (at > recordsEnd) return Arriving::ReadsNot;
    }
    return at == recordsEnd ? Arriving::Reads : Arriving::ReadsNot;
}

Arriving arrivingAs(std::span<const std::uint8_t> arrived, const FrameLayout& layout) {
    if (arrived.size() < 4) return Arriving::Undecided;
    const std::size_t length = std::size_t{arrived[0]} + 1;
    if (!recordBearing.contains(arrived[3])) {
        return length <= longestStatusFrame ? Arriving::Reads : Arriving::ReadsNot;
    }
    if (length == bareFrame) return Arriving::Reads;
    if (length < layout.recordsAt + 2) return Arriving::ReadsNot;
    switch (layout.records) {
        case RecordLayout::Mixed:
            return recordsRunOn<RecordLayout::Mixed>(arrived, layout);
        case RecordLayout::ExtMixed:
            return recordsRunOn<RecordLayout::ExtMixed>(arrived, layout);
        case RecordLayout::Plain:
            break;
    }
    return recordsRunOn<RecordLayout::Plain>(arrived, layout);
}

}  // namespace

Arriving inventoryFrameArriving(std::span<const std::uint8_t> arrived) {
    if (arrived.size() < 3) return Arriving::Undecided;
    return arrivingAs(arrived, frameLayoutFor(arrived[2]));
}

bool recordsParse(std::span<const std::uint8_t> frame, const FrameLayout& layout) {
    if (frame.size() == bareFrame) return true;
    if (frame.size() < layout.recordsAt + 2) return false;
    const std::uint8_t* at = frame.data() + layout.recordsAt;
    const std::size_t left = frame.size() - 2 - layout.recordsAt;
    const unsigned count = frame[layout.countAt];
    switch (layout.records) {
        case RecordLayout::Mixed:
            return recordsEndAtCrc<RecordLayout::Mixed>(at, left, count);
        case RecordLayout::ExtMixed:
            return recordsEndAtCrc<RecordLayout::ExtMixed>(at, left, count);
        case RecordLayout::Plain:
            break;
    }
    return recordsEndAtCrc<RecordLayout::Plain>(at, left, count);
}

bool inventoryFrameWellFormed(std::span<const std::uint8_t> frame) {
    return wellFormedFor(frameLayoutFor(frame[2]))(frame);
}

CollectPolicy collectPolicy(CollectVariant variant, std::uint32_t transportKind) {
    const bool usb = transportKind == UsbTransport;
    switch (variant) {
        case CollectVariant::Fast:
            if (usb)
                return {.timing = usbTiming(transportKind, 0), .overflowAt = workBufferSize + 1};
            break;
        case CollectVariant::Sensor:
            return {.timing = usbTiming(transportKind)};
        case CollectVariant::Standard:
            if (usb) return {.timing = usbTiming(transportKind)};
            break;
    }
    return {.timing = serialTcpTiming(transportKind)};
}

CollectPolicy sweepPolicy(const ReaderConnection& c) {
    const std::uint32_t allowance = static_cast<std::uint32_t>(c.scanTime) * 100;
    return CollectPolicy{
        .timing = {.firstByteMs = allowance + 4000,
                   .silenceMs = silenceLimitMs,
                   .passPauseMs = 5,
                   .readSize = linkReadSize(c.transportKind),
                   .readFailureEnds = false,
                   .stop = StopRule::EveryStep,
                   .stallMs = seriesStallMs},
        .marker = true,
        .usbServed = false,
        .stopIsSuccess = true,
        .mismatchOnErrorEcho = true,
        .delivers = {VARNEL_STATUS_INVENTORY_DONE, VARNEL_STATUS_SCAN_TIME_OVER,
                     VARNEL_STATUS_MORE_FRAMES, VARNEL_STATUS_ANTENNA_ERROR},
        .ends = {VARNEL_STATUS_INVENTORY_DONE, VARNEL_STATUS_SCAN_TIME_OVER,
                 VARNEL_STATUS_COMMAND_FAILED, VARNEL_STATUS_NO_TAG, VARNEL_STATUS_LENGTH_ERROR,
                 VARNEL_STATUS_UNKNOWN_COMMAND, VARNEL_STATUS_PARAMETER_ERROR}};
}

// Four bytes at a time: their eight digits go out in one store, every TagReport needs them.
void formatHex(std::span<const std::uint8_t> bytes, char* text) {
    const std::uint8_t* b = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 4; n -= 4, b += 4, text += 8) {
        char digits[8];
        std::memcpy(digits, &hexPairs[2u * b[0]], 2);
        std::memcpy(digits + 2, &hexPairs[2u * b[1]], 2);
        std::memcpy(digits + 4, &hexPairs[2u * b[2]], 2);
        std::memcpy(digits + 6, &hexPairs[2u * b[3]], 2);
        std::memcpy(text, digits, 8);
    }
    for (; n > 0; --n, ++b, text += 2) std::memcpy(text, &hexPairs[2u * *b], 2);
    *text = '\0';
}

int collectFrames(ReaderConnection& c, std::span<std::uint8_t> output, std::int32_t& outputLength,
                  std::uint8_t commandCode, const CollectPolicy& policy) {
    outputLength = 0;
    if (linkLost(c)) return CommError;
    if (!collectable(c) || (!policy.usbServed && c.transportKind == UsbTransport)) {
        return InvalidHandle;
    }
    if (!c.transportUsable()) return CommError;  // a serial or TCP channel already closed
    // Frames of this command from this reader with the structure of its answer, or the
    // reader's refusal; the sweep frames follow their marker, from any Adr.
    const FrameRule rule = policy.marker ? FrameRule{.command = commandCode,
                                                     .marker = true,
                                                     .wellFormed = sweepFrameWellFormed,
                                                     .arriving = inventoryFrameArriving}
                                         : FrameRule{.command = commandCode,
                                                     .addressed = true,
                                                     .refusalAccepted = true,
                                                     .wellFormed = inventoryFrameWellFormed,
                                                     .arriving = inventoryFrameArriving};
    Collection collection(c, output, outputLength, commandCode, policy);
    const ReceiveEnd end = receiveFrames(c, policy.timing, rule, collection);
    if (end == ReceiveEnd::Done) return collection.result();
    if (end == ReceiveEnd::Stopped && policy.stopIsSuccess) return ResultOk;
    return receiveFailure(end);
}

void deliverTagReports(ReaderConnection& c, std::span<const std::uint8_t> frame,
                       std::uint8_t commandCode) {
    const TagCallback callback = c.tagCallback;
    const TagCallbackEx callbackEx = c.tagCallbackEx;
    void* const userData = c.callbackUserData;
    const FrameLayout layout = frameLayoutFor(commandCode);
    if ((callback == nullptr && callbackEx == nullptr) || frame.size() < layout.recordsAt + 2)
        return;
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
        if (callbackEx) {
            callbackEx(&report, extended ? 2 : 1, userData);
        } else {
            callback(&report, extended ? 2 : 1);
        }
        at += length;
    }
}

WalkResult walkRecords(std::span<const std::uint8_t> frames, const RecordWalk& walk,
                       unsigned char* destination) {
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
            const std::size_t n =
                std::min(frame.size() - 2 - layout.recordsAt, workBufferSize - result.recordBytes);
            if (destination) {
                std::memcpy(destination + result.recordBytes, frame.data() + layout.recordsAt, n);
            }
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
    const std::span<const std::uint8_t> frames = std::span(c.rxFrame).first(received);
    const RecordWalk walk{inventoryFrame};
    // The statistics block, when the walk stops at one, comes first: a look at the frame
    // headers finds where the walk stops, then the records go straight behind the block.
    const WalkResult stop = walkRecords(frames, walk, nullptr);
    const int status = statusOf(stop.stopFrame);
    std::size_t written = 0;
    if (withStatistics && status == statisticsFrame) {
        // Bytes 5 to 10; a frame too short for them gives zeros, never the bytes behind it.
        const std::span<const std::uint8_t> frame = stop.stopFrame;
        const std::size_t dataEnd = frame.size() >= 2 ? frame.size() - 2 : 0;
        for (std::size_t i = 0; i < 6; ++i) output[i] = 5 + i < dataEnd ? frame[5 + i] : 0;
        written = 6;
    }
    const WalkResult walked = walkRecords(frames, walk, output + written);
    *tagCount = walked.tagCount;
    if (walked.antenna >= 0) *antennaOut = static_cast<unsigned char>(walked.antenna);
    *outputLength = static_cast<int>(written + walked.recordBytes);
    return status;
}

}  // namespace varnel
