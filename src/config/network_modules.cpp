// Network modules: MAC addresses of the Ethernet, WiFi, Bluetooth and BLE modules, link status,
// and the WiFi search, the one configuration command answered by a series of frames.
#include <algorithm>
#include <cstring>

#include "config/config_exchange.hpp"
#include "core/clock.hpp"
#include "core/crc16.hpp"
#include "core/transport/operations.hpp"

using namespace varnel;
using enum AddressOut;

namespace {

constexpr std::uint8_t rj45Module = 0x52;
constexpr std::uint8_t wifiModule = 0x53;
constexpr std::uint8_t bluetoothModule = 0x54;
constexpr std::uint8_t bleModule = 0x55;
constexpr std::uint8_t connectStatusSubCommand = 0x0C;
constexpr std::uint8_t wifiSearchSubCommand = 0x0B;

int setMac(int handle, unsigned char* address, unsigned char* mac, AddressOut addressOut) {
    return configure(handle, address, 0xF1, {.address = addressOut},
                     [&](Request& r) { r.u8(VARNEL_MAC_GUARD_BYTE).u8(rj45Module).bytes(mac, 6); });
}

int getMac(int handle, unsigned char* address, unsigned char* mac, std::uint8_t module) {
    return configure(
        handle, address, 0xF2, {.address = Ok},
        [&](Request& r) { r.u8(VARNEL_MAC_GUARD_BYTE).u8(module); },
        [&](const Response& r) { putData(mac, r, 0, 6); });
}

int connectStatus(int handle, unsigned char* address, std::uint8_t module,
                  unsigned char* linkStatus, unsigned char* info1, unsigned char* info2,
                  unsigned char* info3) {
    return configure(
        handle, address, 0xE6, {.address = Ok},
        [&](Request& r) { r.u8(connectStatusSubCommand).u8(module); },
        [&](const Response& r) {
            put(linkStatus, r.data(1));
            putData(info1, r, 2, 4);
            putData(info2, r, 6, 4);
            putData(info3, r, 10, 4);
        });
}

// The search's collection. A partial frame holds at most 255 bytes, so its assembly area takes
// that plus one read of the largest transport chunk (TCP, 2,048 bytes).
constexpr std::size_t assemblySize = 255 + 2048;
constexpr std::size_t listCapacity = 60000;  // what the caller's list is documented to hold
constexpr std::uint32_t searchWindowMs = 20000;
constexpr std::uint32_t emptyPassPauseMs = 1;
constexpr std::uint8_t moreData = 0x03;
constexpr std::uint8_t errorEcho = 0xEE;
constexpr std::size_t shortestFrameLen = 5;  // Len, Adr, reCmd, Status and the CRC

struct WifiSearch {
    std::span<std::uint8_t> list;
    std::size_t listLength = 0;
    int pieces = 0;
    bool completed = false;
};

enum class Candidate { Keep, Drop, NeedMore };

// A frame of the series echoes 0xE6 or the sub-command as d0; 0x00 marks the reader's own
// error form. Whether d0 matches waits until d0 has arrived.
Candidate judgeFront(std::span<const std::uint8_t> held) {
    if (held[0] < shortestFrameLen) return Candidate::Drop;
    if (held.size() < 4) return Candidate::NeedMore;
    if (held[2] == 0xE6 || held[2] == 0x00) return Candidate::Keep;
    if (held.size() < 5) return Candidate::NeedMore;
    return held[4] == wifiSearchSubCommand ? Candidate::Keep : Candidate::Drop;
}

// Takes every whole frame at the front of the held bytes. ResultOk with `search.completed` set
// when a final frame ended the series (it is then in rxFrame), ResultOk when more bytes are
// needed, or the search's failure.
int takeFrames(ReaderConnection& c, WifiSearch& search, std::span<const std::uint8_t> assembly,
               std::size_t& start, std::size_t end, std::uint32_t& windowStart) {
    while (start < end) {
        const std::span<const std::uint8_t> held = assembly.subspan(start, end - start);
        const Candidate candidate = judgeFront(held);
        if (candidate == Candidate::NeedMore) return ResultOk;
        const std::size_t frameLength = static_cast<std::size_t>(held[0]) + 1;
        if (candidate == Candidate::Keep && held.size() < frameLength) return ResultOk;
        if (candidate == Candidate::Drop || !frameIntact(held.first(frameLength))) {
            ++start;
            continue;
        }
        const Response frame(held.first(frameLength));
        windowStart = varnel::clock().ticks();
        if (frame.status() != moreData) {
            std::copy(frame.bytes().begin(), frame.bytes().end(), c.rxFrame.begin());
            c.rxCount = static_cast<std::int32_t>(frameLength);
            search.completed = true;
            return ResultOk;
        }
        if (frame.reCmd() == errorEcho) return ResponseMismatch;
        // The piece is d1 to the end of the data; d0 echoes the sub-command.
        const std::span<const std::uint8_t> piece =
            frame.data().empty() ? frame.data() : frame.data().subspan(1);
        if (search.listLength + piece.size() > search.list.size()) return CommError;
        std::copy(piece.begin(), piece.end(),
                  search.list.begin() + static_cast<std::ptrdiff_t>(search.listLength));
        search.listLength += piece.size();
        ++search.pieces;
        start += frameLength;
    }
    return ResultOk;
}

int collectSearchSeries(ReaderConnection& c, void* context) {
    WifiSearch& search = *static_cast<WifiSearch*>(context);
    const std::span<std::uint8_t> assembly = std::span(c.reassemblyBuffer).first(assemblySize);
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t windowStart = varnel::clock().ticks();
    for (;;) {
        // What is held is a partial frame (at most 255 bytes): moved to the front, it leaves
        // room for a whole read.
        std::memmove(assembly.data(), assembly.data() + start, end - start);
        end -= start;
        start = 0;
        const int n = readWaiting(c, assembly.subspan(end));
        // A failed USB request is a pass that read nothing; a lost transport ends the search.
        if (n < 0 && (c.transportKind != UsbTransport || !c.transportUsable())) return CommError;
        if (n == 0) {
            varnel::clock().sleep(emptyPassPauseMs);
        } else {
            end += static_cast<std::size_t>(n);
        }
        const int taken = takeFrames(c, search, assembly, start, end, windowStart);
        if (taken != ResultOk || search.completed) return taken;
        if (elapsed(windowStart, varnel::clock().ticks()) > searchWindowMs) return CommError;
    }
}

}  // namespace

extern "C" {

// Serves every transport (USB through the driver's queue). The list, its length and the piece
// count are written only when the series ended with a final frame and carried a piece.
VARNEL_API int SearchWIFI(unsigned char* address, unsigned char* list, int* listLength, int* count,
                          int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        WifiSearch search{.list = std::span(c.recordBuffer).first(listCapacity)};
        Request request(c, address, 0xE6);
        request.u8(wifiSearchSubCommand).outputs(list, listLength, count);
        const int result = exchange(
            c, request,
            {.compareEcho = false, .receiver = collectSearchSeries, .receiverContext = &search});
        if (!search.completed || search.pieces == 0) return result;
        std::copy_n(search.list.begin(), search.listLength, list);
        *listLength = static_cast<int>(search.listLength);
        *count = search.pieces;
        return result;
    });
}

VARNEL_API int SetMacAddr(unsigned char* address, unsigned char* mac, int handle) {
    return setMac(handle, address, mac, Ok);
}

VARNEL_API int SetRJ45MacAddr(unsigned char* address, unsigned char* mac, int handle) {
    return setMac(handle, address, mac, No);
}

VARNEL_API int GetMacAddr(unsigned char* address, unsigned char* mac, int handle) {
    return getMac(handle, address, mac, rj45Module);
}

VARNEL_API int GetRJ45MacAddr(unsigned char* address, unsigned char* mac, int handle) {
    return getMac(handle, address, mac, rj45Module);
}

VARNEL_API int GetWIFIMacAddr(unsigned char* address, unsigned char* mac, int handle) {
    return getMac(handle, address, mac, wifiModule);
}

VARNEL_API int GetBluetoothMacAddr(unsigned char* address, unsigned char* mac, int handle) {
    return getMac(handle, address, mac, bluetoothModule);
}

VARNEL_API int GetBleMacAddr(unsigned char* address, unsigned char* mac, int handle) {
    return getMac(handle, address, mac, bleModule);
}

VARNEL_API int ReadRJ45ConnectStatus(unsigned char* address, unsigned char* linkStatus,
                                     unsigned char* info1, unsigned char* info2,
                                     unsigned char* info3, int handle) {
    return connectStatus(handle, address, 0x00, linkStatus, info1, info2, info3);
}

VARNEL_API int ReadWIFIConnectStatus(unsigned char* address, unsigned char* linkStatus,
                                     unsigned char* info1, unsigned char* info2,
                                     unsigned char* info3, int handle) {
    return connectStatus(handle, address, 0x01, linkStatus, info1, info2, info3);
}

}  // extern "C"
