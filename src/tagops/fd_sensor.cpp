// Fd sensor tags: registers, memory, temperature, logger, LED and deep sleep. *errorCode is 0
// after any matching answer (some commands then report the first reply byte); *address is
// never written. Fd_ExtReadMemory collects a series of numbered chunks.
#include <algorithm>

#include "core/command_table.hpp"
#include "core/exchange.hpp"
#include "core/receive_engine.hpp"
#include "core/transport/operations.hpp"
#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

constexpr TagCommand initRegfileCommand{0xC0, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand readRegCommand{0xC1, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand writeRegCommand{0xC2, fdTarget, ErrorRule::FdFirstByte, Never, true};
constexpr TagCommand readMemoryCommand{0xC3, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand writeMemoryCommand{0xC4, fdTarget, ErrorRule::FdFirstByte, Never, true};
constexpr TagCommand getTemperatureCommand{0xC5, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand startLoggingCommand{0xC6, fdTarget, ErrorRule::FdFirstByte, Never, true};
constexpr TagCommand stopLoggingCommand{0xC7, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand opModeCommand{0xC8, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand ledCommand{0xC9, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand deepSleepCommand{0xCA, fdTarget, ErrorRule::Fd, Never, true};
constexpr TagCommand extReadMemoryCommand{0xCB, fdTarget, ErrorRule::None, Never, true};

constexpr std::size_t auxDataLength = 4;
constexpr std::uint32_t seriesTimeMs = 15000;
constexpr std::uint8_t chunkFollows = VARNEL_STATUS_MORE_FRAMES;
constexpr std::uint8_t seriesComplete = VARNEL_STATUS_INVENTORY_DONE;

constexpr StatusSet endsSeries{seriesComplete,
                               VARNEL_STATUS_ANTENNA_ERROR,
                               VARNEL_STATUS_COMMAND_FAILED,
                               VARNEL_STATUS_NO_TAG,
                               VARNEL_STATUS_LENGTH_ERROR,
                               VARNEL_STATUS_UNKNOWN_COMMAND,
                               VARNEL_STATUS_PARAMETER_ERROR};

// The chunks of a series, staged in order until the series ends. The first fault (a chunk out
// of order, a chunk that overruns its frame or the length asked for) stops the staging.
class ChunkSeries {
  public:
    ChunkSeries(std::span<std::uint8_t> staging, std::size_t limit)
        : staging_(staging.first(std::min(limit, staging.size()))) {}

    void add(const Response& frame) {
        const std::uint8_t status = frame.status();
        if (fault_ != ResultOk || (status != seriesComplete && status != chunkFollows)) return;
        const std::span<const std::uint8_t> data = frame.data();
        if (status == seriesComplete && data.empty()) return;  // a closing frame without a chunk
        if (data.size() < 3 || data.size() - 3 < data[2]) {
            fault_ = ResponseMismatch;
            return;
        }
        if ((data[0] << 8 | data[1]) != expected_) {
            fault_ = SequenceError;
            return;
        }
        const std::size_t n = data[2];
        if (n > staging_.size() - total_) {
            fault_ = ResponseMismatch;
            return;
        }
        std::copy_n(data.begin() + 3, n, staging_.begin() + total_);
        total_ += n;
        ++expected_;
    }

    int fault() const { return fault_; }
    std::span<const std::uint8_t> bytes() const { return staging_.first(total_); }

  private:
    std::span<std::uint8_t> staging_;
    std::size_t total_ = 0;
    int expected_ = 0;
    int fault_ = ResultOk;
};

// A frame of the series: a chunk (sequence number, length n, n bytes) exactly, or the closing
// frame without one. A frame of any other Status is the reader's word, taken as it is: it
// ends the series or contributes nothing.
bool chunkFrameWellFormed(std::span<const std::uint8_t> bytes) {
    const Response frame(bytes);
    const std::uint8_t status = frame.status();
    if (status == chunkFollows || (status == seriesComplete && !frame.data().empty())) {
        const std::span<const std::uint8_t> data = frame.data();
        return data.size() >= 3 && data.size() - 3 == data[2];
    }
    return true;
}

// The same, still arriving: a chunk's length byte (data byte 2) ends it; any other frame is
// short.
Arriving chunkFrameArriving(std::span<const std::uint8_t> arrived) {
    if (arrived.size() < 4) return Arriving::Undecided;
    const std::size_t length = std::size_t{arrived[0]} + 1;
    const std::uint8_t status = arrived[3];
    if (status != chunkFollows && !(status == seriesComplete && length > 6)) {
        return length <= longestStatusFrame ? Arriving::Reads : Arriving::ReadsNot;
    }
    constexpr std::size_t chunkLengthAt = 6;  // data byte 2
    if (arrived.size() <= chunkLengthAt) return Arriving::Undecided;
    return length == chunkLengthAt + 3u + arrived[chunkLengthAt] ? Arriving::Reads
                                                                 : Arriving::ReadsNot;
}

// Feeds every frame of the series, from this reader with the command's echo or the reader's
// refusal, to the series until one ends it; its Status goes to `last`.
class SeriesFrames final : public FrameConsumer {
  public:
    SeriesFrames(ChunkSeries& series, std::uint8_t& last) : series_(series), last_(last) {}
    Step take(std::span<const std::uint8_t> bytes) override {
        const Response frame(bytes);
        if (!ours(bytes)) return Step::Refused;
        series_.add(frame);
        if (!endsSeries.contains(frame.status())) return Step::More;
        last_ = frame.status();
        return Step::Done;
    }

    bool ends(std::span<const std::uint8_t> bytes) const override {
        return ours(bytes) && endsSeries.contains(Response(bytes).status());
    }

  private:
    static bool ours(std::span<const std::uint8_t> bytes) {
        return Response(bytes).reCmd() == extReadMemoryCommand.code || refusalFrame(bytes);
    }

    ChunkSeries& series_;
    std::uint8_t& last_;
};

int collectSeries(ReaderConnection& c, ChunkSeries& series, std::uint8_t& last) {
    if (!c.transportUsable()) return InvalidHandle;
    const ReceiveTiming timing{.totalMs = seriesTimeMs,
                               .passPauseMs = noPassPause,
                               .emptyReadPauseMs = 10,
                               .readSize = linkReadSize(c.transportKind),
                               .stallMs = seriesStallMs};
    const FrameRule rule{.command = extReadMemoryCommand.code,
                         .addressed = true,
                         .refusalAccepted = true,
                         .wellFormed = chunkFrameWellFormed,
                         .arriving = chunkFrameArriving};
    SeriesFrames frames(series, last);
    const ReceiveEnd end = receiveFrames(c, timing, rule, frames);
    return end == ReceiveEnd::Done ? ResultOk : receiveFailure(end);
}

int extReadMemory(ReaderConnection& c, unsigned char* address, const TagTarget& target,
                  BuildFields build, std::size_t readLength, unsigned char* data, int* totalLen) {
    Request request(c, address, extReadMemoryCommand.code);
    request.outputs(data, totalLen);
    if (!buildTagRequest(request, extReadMemoryCommand, target, build)) {
        forgetRequest(c);
        return ParameterError;
    }
    c.awaitingInventory.store(1, std::memory_order_relaxed);
    sendFrame(c, request.finish());
    forgetRequest(c);
    ChunkSeries series(c.store, readLength);
    std::uint8_t last = 0;
    const int collected =
        c.transportKind == UsbTransport ? InvalidHandle : collectSeries(c, series, last);
    c.awaitingInventory.store(0, std::memory_order_relaxed);
    if (collected != ResultOk) return collected;

    std::copy(series.bytes().begin(), series.bytes().end(), data);
    if (series.fault() != ResultOk) return series.fault();
    *totalLen = static_cast<int>(series.bytes().size());
    return last;
}

}  // namespace
}  // namespace varnel::tagops

using namespace varnel;
using namespace varnel::tagops;

extern "C" {

VARNEL_API int Fd_InitRegfile(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char* password,
                              unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                              unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(handle, initRegfileCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(password); });
}

VARNEL_API int Fd_ReadReg(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                          unsigned char* regAddr, unsigned char* password, unsigned char maskMem,
                          unsigned char* maskAdr, unsigned char maskLen, unsigned char* maskData,
                          unsigned char* regValue, int* errorCode, int handle) {
    return tagAccess(
        handle, readRegCommand, address, {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}},
        errorCode,
        [&](TagRequest& r) { r.target().bytes(regAddr, 2).password(password).outputs(regValue); },
        [&](const Reply& reply) { return reply.field(0, regValue, 2); });
}

VARNEL_API int Fd_WriteReg(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                           unsigned char* regAddr, unsigned char* regValue, unsigned char* password,
                           unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                           unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(
        handle, writeRegCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
        [&](TagRequest& r) { r.target().bytes(regAddr, 2).bytes(regValue, 2).password(password); });
}

VARNEL_API int Fd_ReadMemory(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                             unsigned char* memAddr, unsigned char readLen, unsigned char* password,
                             unsigned char auxByte, unsigned char* auxData, unsigned char maskMem,
                             unsigned char* maskAdr, unsigned char maskLen, unsigned char* maskData,
                             unsigned char* data, int* errorCode, int handle) {
    // A reply shorter than readLen gives what it holds.
    return tagAccess(
        handle, readMemoryCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
        [&](TagRequest& r) {
            r.target()
                .bytes(memAddr, 2)
                .u8(readLen)
                .password(password)
                .u8(auxByte)
                .bytes(auxData, auxDataLength)
                .outputs(data);
        },
        [&](const Reply& reply) { return reply.upTo(0, data, readLen); });
}

VARNEL_API int Fd_WriteMemory(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char* memAddr,
                              unsigned char writeLen, unsigned char* writeData,
                              unsigned char* password, unsigned char auxByte,
                              unsigned char* auxData, unsigned char maskMem, unsigned char* maskAdr,
                              unsigned char maskLen, unsigned char* maskData, int* errorCode,
                              int handle) {
    return tagAccess(handle, writeMemoryCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) {
                         r.u8(writeLen).target().bytes(memAddr, 2).bytes(writeData, writeLen);
                         r.password(password).u8(auxByte).bytes(auxData, auxDataLength);
                     });
}

VARNEL_API int Fd_GetTemperature(unsigned char* address, unsigned char* epc,
                                 unsigned char epcWordCount, unsigned char param1,
                                 unsigned char param2, unsigned char param3, unsigned char param4,
                                 unsigned char param5, unsigned char* password,
                                 unsigned char maskMem, unsigned char* maskAdr,
                                 unsigned char maskLen, unsigned char* maskData, short* temperature,
                                 int* errorCode, int handle) {
    return tagAccess(
        handle, getTemperatureCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
        [&](TagRequest& r) {
            r.target().u8(param1).u8(param2).u8(param3).u8(param4).u8(param5).password(password);
            r.outputs(temperature);
        },
        [&](const Reply& reply) { return reply.field(0, temperature); });
}

VARNEL_API int Fd_StartLogging(unsigned char* address, unsigned char* epc,
                               unsigned char epcWordCount, unsigned char* setting1,
                               unsigned char* setting2, unsigned char* password,
                               unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                               unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(handle, startLoggingCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) {
                         r.target().bytes(setting1, 2).bytes(setting2, 2).password(password);
                     });
}

VARNEL_API int Fd_StopLogging(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char* auxData,
                              unsigned char* password, unsigned char maskMem,
                              unsigned char* maskAdr, unsigned char maskLen,
                              unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(
        handle, stopLoggingCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
        [&](TagRequest& r) { r.target().bytes(auxData, auxDataLength).password(password); });
}

VARNEL_API int Fd_OP_Mode_Chk(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char param1,
                              unsigned char* password, unsigned char maskMem,
                              unsigned char* maskAdr, unsigned char maskLen,
                              unsigned char* maskData, short* opMode, int* errorCode, int handle) {
    return tagAccess(
        handle, opModeCommand, address, {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}},
        errorCode, [&](TagRequest& r) { r.target().u8(param1).password(password).outputs(opMode); },
        [&](const Reply& reply) { return reply.field(0, opMode); });
}

VARNEL_API int Fd_LedCtr(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                         unsigned char param1, unsigned char* password, unsigned char maskMem,
                         unsigned char* maskAdr, unsigned char maskLen, unsigned char* maskData,
                         int* errorCode, int handle) {
    return tagAccess(handle, ledCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().u8(param1).password(password); });
}

VARNEL_API int Fd_DeepSleep(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                            unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                            unsigned char maskLen, unsigned char* maskData, int* errorCode,
                            int handle) {
    return tagAccess(handle, deepSleepCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(password); });
}

VARNEL_API int Fd_ExtReadMemory(unsigned char* address, unsigned char* epc,
                                unsigned char epcWordCount, unsigned char* memAddr,
                                unsigned char* readLen, unsigned char* password,
                                unsigned char auxByte, unsigned char* auxData,
                                unsigned char maskMem, unsigned char* maskAdr,
                                unsigned char maskLen, unsigned char* maskData, unsigned char* data,
                                int* totalLen, int* /*errorCode*/, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        // readLen as the reader reads it, high byte first: the most that data receives.
        const std::size_t readLength = readLen ? (std::size_t{readLen[0]} << 8 | readLen[1]) : 0;
        return extReadMemory(
            c, address, {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}},
            [&](TagRequest& r) {
                r.target().bytes(memAddr, 2).bytes(readLen, 2).password(password);
                r.u8(auxByte).bytes(auxData, auxDataLength);
            },
            readLength, data, totalLen);
    });
}

}  // extern "C"
