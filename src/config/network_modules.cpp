// Network modules: MAC addresses of the Ethernet, WiFi, Bluetooth and BLE modules, link status,
// and the WiFi search, the one configuration command answered by a series of frames.
#include <algorithm>
#include <cstring>

#include "config/config_exchange.hpp"
#include "core/receive_engine.hpp"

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
        [&](Request& r) { r.u8(VARNEL_MAC_GUARD_BYTE).u8(module).outputs(mac); },
        [&](const Response& r) { putData(mac, r, 0, 6); });
}

int connectStatus(int handle, unsigned char* address, std::uint8_t module,
                  unsigned char* linkStatus, unsigned char* info1, unsigned char* info2,
                  unsigned char* info3) {
    return configure(
        handle, address, 0xE6, {.address = Ok},
        [&](Request& r) {
            r.u8(connectStatusSubCommand).u8(module).outputs(linkStatus, info1, info2, info3);
        },
        [&](const Response& r) {
            put(linkStatus, r.data(1));
            putData(info1, r, 2, 4);
            putData(info2, r, 6, 4);
            putData(info3, r, 10, 4);
        });
}

// The search's collection: a series of Status 0x03 frames, each a piece of the network list,
// ended by a frame of any other Status. The list is staged in the connection's store and
// written to the caller only after a final frame.
constexpr std::size_t listCapacity = 60000;  // what the caller's list is documented to hold
constexpr std::uint32_t searchWindowMs = 20000;
constexpr std::uint32_t emptyReadPauseMs = 1;
constexpr std::uint8_t errorEcho = 0xEE;

class WifiSearch final : public FrameConsumer {
  public:
    explicit WifiSearch(ReaderConnection& c)
        : c_(c), list_(std::span(c.store).first(listCapacity)) {}

    Step take(std::span<const std::uint8_t> bytes) override {
        const Response frame(bytes);
        if (!ours(bytes)) return Step::Refused;
        if (frame.status() != VARNEL_STATUS_MORE_FRAMES) {
            std::copy(bytes.begin(), bytes.end(), c_.rxFrame.begin());
            c_.rxCount = static_cast<std::int32_t>(bytes.size());
            completed_ = true;
            return finish(ResultOk);
        }
        if (frame.reCmd() == errorEcho) return finish(ResponseMismatch);
        // The piece is d1 to the end of the data; d0 echoes the sub-command.
        const std::span<const std::uint8_t> piece =
            frame.data().empty() ? frame.data() : frame.data().subspan(1);
        if (listLength_ + piece.size() > list_.size()) return finish(CommError);
        std::copy(piece.begin(), piece.end(),
                  list_.begin() + static_cast<std::ptrdiff_t>(listLength_));
        listLength_ += piece.size();
        ++pieces_;
        return Step::More;
    }

    // Any frame but a piece ends the search; a piece of the error echo ends it as a mismatch.
    bool ends(std::span<const std::uint8_t> bytes) const override {
        const Response frame(bytes);
        return ours(bytes) &&
               (frame.status() != VARNEL_STATUS_MORE_FRAMES || frame.reCmd() == errorEcho);
    }
    int result() const { return result_; }
    bool completed() const { return completed_; }
    int pieces() const { return pieces_; }
    std::span<const std::uint8_t> list() const { return list_.first(listLength_); }

  private:
    static bool ours(std::span<const std::uint8_t> bytes) {
        const Response frame(bytes);
        const bool echoed = frame.reCmd() == 0xE6 ||
                            (!frame.data().empty() && frame.data()[0] == wifiSearchSubCommand);
        return echoed || refusalFrame(bytes);
    }
    Step finish(int result) {
        result_ = result;
        return Step::Done;
    }

    ReaderConnection& c_;
    std::span<std::uint8_t> list_;
    std::size_t listLength_ = 0;
    int pieces_ = 0;
    bool completed_ = false;
    int result_ = CommError;
};

// A frame of the search: a piece follows the echoed sub-command in every Status 0x03 frame.
bool searchFrameWellFormed(std::span<const std::uint8_t> bytes) {
    const Response frame(bytes);
    return frame.status() != VARNEL_STATUS_MORE_FRAMES ||
           (!frame.data().empty() && frame.data()[0] == wifiSearchSubCommand);
}

int collectSearchSeries(ReaderConnection& c, void* context) {
    WifiSearch& search = *static_cast<WifiSearch*>(context);
    if (!c.transportUsable()) return CommError;  // the channel went away with the request
    // A failed USB request is a pass that read nothing; on the other links it ends the search.
    const ReceiveTiming timing{.silenceMs = searchWindowMs,
                               .passPauseMs = noPassPause,
                               .emptyReadPauseMs = emptyReadPauseMs,
                               .readSize = linkReadSize(c.transportKind),
                               .readFailureEnds = c.transportKind != UsbTransport,
                               .stallMs = seriesStallMs};
    // Frames of the series echo 0xE6 or the sub-command as d0, or are the reader's refusal.
    const FrameRule rule{.command = 0xE6,
                         .refusalAccepted = true,
                         .subCommandEcho = wifiSearchSubCommand,
                         .wellFormed = searchFrameWellFormed};
    const ReceiveEnd end = receiveFrames(c, timing, rule, search);
    return end == ReceiveEnd::Done ? search.result() : receiveFailure(end);
}

}  // namespace

extern "C" {

// Serves every transport (USB through the driver's queue). The list, its length and the piece
// count are written only when the series ended with a final frame and carried a piece.
VARNEL_API int SearchWIFI(unsigned char* address, unsigned char* list, int* listLength, int* count,
                          int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        WifiSearch search(c);
        Request request(c, address, 0xE6);
        request.u8(wifiSearchSubCommand).outputs(list, listLength, count);
        const int result =
            exchange(
                c, request,
                {.compareEcho = false, .receiver = collectSearchSeries, .receiverContext = &search})
                .result();
        if (!search.completed() || search.pieces() == 0) return result;
        std::copy(search.list().begin(), search.list().end(), list);
        *listLength = static_cast<int>(search.list().size());
        *count = search.pieces();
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
