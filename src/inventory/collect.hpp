// The multi-frame receive that every inventory shares (`CollectFrames` and its variants), the
// delivery of tag records to the TagCallback (`DeliverTagReports`), and the walk that turns
// collected frames into the caller's record list (`ExtractRecords` and its relatives).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/command_table.hpp"
#include "core/connection.hpp"
#include "core/receive_engine.hpp"

namespace varnel {

inline constexpr std::uint8_t statisticsFrame = VARNEL_STATUS_STATISTICS;
inline constexpr std::uint8_t moreFrames = VARNEL_STATUS_MORE_FRAMES;
inline constexpr StatusSet recordBearing{VARNEL_STATUS_INVENTORY_DONE, VARNEL_STATUS_SCAN_TIME_OVER,
                                         VARNEL_STATUS_MORE_FRAMES};
inline constexpr StatusSet completeRun{VARNEL_STATUS_INVENTORY_DONE, VARNEL_STATUS_SCAN_TIME_OVER};
inline constexpr StatusSet finalStatuses = inventoryFinalStatuses;
// The statuses with which the reader ends a run in error.
inline constexpr StatusSet readerErrors{
    VARNEL_STATUS_ANTENNA_ERROR, VARNEL_STATUS_COMMAND_FAILED,  VARNEL_STATUS_NO_TAG,
    VARNEL_STATUS_LENGTH_ERROR,  VARNEL_STATUS_UNKNOWN_COMMAND, VARNEL_STATUS_PARAMETER_ERROR};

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

// Whether the frame's count byte and records, read in `layout`, end exactly at its CRC (a
// bare frame, nothing after its Status, has none).
bool recordsParse(std::span<const std::uint8_t> frame, const FrameLayout& layout);
// The structure of an inventory frame (its command in reCmd): for a record-bearing Status the
// records parsed exactly to the length; a frame of any other Status passes.
bool inventoryFrameWellFormed(std::span<const std::uint8_t> frame);
// How an inventory frame still arriving (`arrived`: Len first) reads so far: as one while its
// records run on within its length (a frame of another Status is short).
Arriving inventoryFrameArriving(std::span<const std::uint8_t> arrived);

// How one collection waits, which frames it takes and when it ends; one value per caller and
// transport.
struct CollectPolicy {
    ReceiveTiming timing;
    bool marker = false;               // each frame follows a 0xA0 byte; no echo or address test
    bool usbServed = true;             // else a USB connection gives InvalidHandle
    bool stopIsSuccess = false;        // stopRequested ends with ResultOk (else CommError)
    std::size_t overflowAt = 65535;    // collected bytes that end a run without TagCallback
    bool mismatchOnErrorEcho = false;  // a non-final frame with reCmd 0xEE: ResponseMismatch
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

// Whether the connection has a TagCallback of either kind.
inline bool hasTagCallback(const ReaderConnection& c) {
    return c.tagCallback != nullptr || c.tagCallbackEx != nullptr;
}

// `DeliverTagReports`: one TagCallback call per record of `frame`, never reading past its CRC.
// The callback with context (InitRFIDCallBackEx) when one is registered, else the plain one.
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
    StatusSet ends = completeRun;
    bool antennaOut = true;
};
struct WalkResult {
    std::span<const std::uint8_t> stopFrame;  // the frame where the walk stopped (may be empty)
    std::size_t recordBytes = 0;              // written to the destination
    int tagCount = 0;
    int antenna = -1;  // antenna byte of the last record frame, if any
};
// Walks `frames` (whole frames back to back) and writes their records straight to
// `destination` (null: only counts them); never copies a negative or out-of-frame length, and
// never more than one receive buffer's worth.
WalkResult walkRecords(std::span<const std::uint8_t> frames, const RecordWalk& walk,
                       unsigned char* destination);
inline int statusOf(std::span<const std::uint8_t> frame) {
    return frame.size() > 3 ? frame[3] : 0;
}

// `ExtractRecords`: walks rxFrame into the caller's outputs; the Status where the walk stopped.
int extractRecords(ReaderConnection& c, bool withStatistics, unsigned char* output,
                   int* outputLength, int* tagCount, unsigned char* antennaOut);

}  // namespace varnel
