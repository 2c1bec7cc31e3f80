// The multi-frame receive that every inventory shares (`CollectFrames` and its variants), the
// delivery of tag records to the TagCallback (`DeliverTagReports`), and the walk that turns
// collected frames into the caller's record list (`ExtractRecords` and its relatives).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/connection.hpp"

namespace varnel {

// A set of Status values, built at compile time.
class StatusSet {
  public:
    constexpr StatusSet(std::initializer_list<std::uint8_t> statuses) {
        for (std::uint8_t s : statuses) words_[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    constexpr bool contains(std::uint8_t status) const {
        return (words_[status / 64] >> (status % 64)) & 1u;
    }

  private:
    std::array<std::uint64_t, 4> words_{};
};

inline constexpr std::uint8_t statisticsFrame = 0x26;
inline constexpr StatusSet recordBearing{0x01, 0x02, 0x03};
inline constexpr StatusSet finalStatuses{0x01, 0x02, 0xF8, 0xF9, 0xFB, 0xFD, 0xFE, 0xFF};

// Where a frame keeps its antenna byte, record count and records, and how its records read.
enum class RecordLayout { Plain, Mixed, ExtMixed };
struct FrameLayout {
    std::size_t antennaAt;
    std::size_t countAt;
    std::size_t recordsAt;
    RecordLayout records;
};
// The inventory frame: antenna byte 4, record count byte 5, records from byte 6.
inline constexpr FrameLayout inventoryFrame{4, 5, 6, RecordLayout::Plain};
// The EPC-list search frame: two bytes (the first read as the antenna), the record count in
// byte 6, records from byte 7. The TagReports and the walk both read it this way.
inline constexpr FrameLayout listSearchFrame{4, 6, 7, RecordLayout::Plain};
// The layout of the frames an inventory command is answered with.
FrameLayout frameLayoutFor(std::uint8_t commandCode);

// How one collection paces its passes and when it ends; one value per caller and transport.
struct CollectPolicy {
    enum class Framing { LenFirst, Marker };  // Marker: each frame follows a 0xA0 byte
    enum class Stop { Ignored, EndOfPass, EveryStep };
    Framing framing = Framing::LenFirst;
    bool usbServed = true;                // else a USB connection gives InvalidHandle
    bool readFailureEnds = true;          // a serial/TCP read error is CommError at once
    std::uint32_t emptyReadPauseMs = 10;  // after a serial/TCP read that found nothing
    std::uint32_t passPauseMs = 1;        // every pass; 0 is a yield
    std::size_t overflowAt = 65535;       // collected bytes that end a run without TagCallback
    std::uint32_t firstByteMs = 0;        // no byte at all within this: CommError (0: none)
    Stop stop = Stop::EndOfPass;          // EndOfPass: CommError; EveryStep: ResultOk
    bool mismatchOnErrorEcho = false;     // a non-final frame with reCmd 0xEE: ResponseMismatch
    StatusSet delivers = recordBearing;
    StatusSet ends = finalStatuses;
};

enum class CollectVariant { Standard, Fast, Sensor };
CollectPolicy collectPolicy(CollectVariant variant, std::uint32_t transportKind);
// The antenna sweep's collection (serial and TCP only). Its silence allowance follows the
// reader's scanTime, since the sweep always awaits its inventory.
CollectPolicy sweepPolicy(const ReaderConnection& c);

inline constexpr std::uint32_t silenceLimitMs = 5000;

// `CollectFrames`: reads the answer to `commandCode`, delivers TagReports frame by frame and, at
// a final Status, copies the accepted frames to `output` (unless callbackMode asks for callback
// delivery only). Returns the final Status, CommError or InvalidHandle (and for the sweep policy
// ResultOk when stopped, ResponseMismatch for an error echo).
int collectFrames(ReaderConnection& c, std::span<std::uint8_t> output, std::int32_t& outputLength,
                  std::uint8_t commandCode, const CollectPolicy& policy);

// `DeliverTagReports`: one TagCallback call per record of `frame`, never reading past its CRC.
void deliverTagReports(ReaderConnection& c, std::span<const std::uint8_t> frame,
                       std::uint8_t commandCode);

// The hex text of `bytes` ("%02X" each) into `text`, NUL-terminated; `text` holds 2n + 1.
void formatHex(std::span<const std::uint8_t> bytes, char* text);

// The check with which every multi-frame receive begins: USB needs its device, and the kind
// must be known.
inline bool collectable(const ReaderConnection& c) {
    return c.transportKind == SerialTransport || c.transportKind == TcpTransport ||
           (c.transportKind == UsbTransport && c.transportUsable());
}

// A walk over collected frames: which statuses carry records, which end the walk (any other
// status stops it at that frame), and where each frame keeps its count and records.
struct RecordWalk {
    FrameLayout layout;
    StatusSet bearing = recordBearing;
    StatusSet ends{0x01, 0x02};
    bool antennaOut = true;
};
struct WalkResult {
    std::span<const std::uint8_t> stopFrame;  // the frame where the walk stopped (may be empty)
    std::size_t recordBytes = 0;              // appended to recordBuffer
    int tagCount = 0;
    int antenna = -1;  // antenna byte of the last record frame, if any
};
// Walks `frames` (whole frames back to back) into c.recordBuffer; never copies a negative or
// out-of-frame length.
WalkResult walkRecords(ReaderConnection& c, std::span<const std::uint8_t> frames,
                       const RecordWalk& walk);
inline int statusOf(std::span<const std::uint8_t> frame) {
    return frame.size() > 3 ? frame[3] : 0;
}

// `ExtractRecords`: walks rxFrame into the caller's outputs; the Status where the walk stopped.
int extractRecords(ReaderConnection& c, bool withStatistics, unsigned char* output,
                   int* outputLength, int* tagCount, unsigned char* antennaOut);

}  // namespace varnel
