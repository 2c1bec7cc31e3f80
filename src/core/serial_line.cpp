// The two commands that concern the reader's serial line.
#include "core/exchange.hpp"
#include "core/export.hpp"

using namespace varnel;

extern "C" {

// The reader switches speed first; only after its Status 0 does a serial host port follow.
VARNEL_API int SetBaudRate(unsigned char* address, unsigned char baudCode, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x28);
        request.u8(baudCode);
        const Outcome outcome = exchange(c, request, {.compareEcho = false});
        if (!outcome.succeeded() || c.transportKind != SerialTransport) return outcome.result();
        // A port that cannot follow is closed; its connection stays in the slot, still marked
        // open, so later commands answer InvalidHandle and CloseSpecComPort removes it.
        return c.transport->switchSpeed(baudCode);
    });
}

VARNEL_API int SetCommType(unsigned char* address, unsigned char commType, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x6A);
        request.u8(commType);
        const Outcome outcome = exchange(c, request);
        if (outcome.succeeded()) Response(c).writeAddress(address);
        return outcome.result();
    });
}

}  // extern "C"
