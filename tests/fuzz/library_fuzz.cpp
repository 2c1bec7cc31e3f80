// libFuzzer target: the fuzz input is what the reader sends. Its first byte picks the export
// and the transport (bit 7: the CRC of every Len-delimited frame is made right, so the input
// reaches the parsers behind the CRC check); the rest is the byte stream, released in one
// chunk after each frame the export sends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/crc16.hpp"
#include "random_answers_fixture.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace varnel::testing::random_answers;

namespace {

struct Target {
    const Case* c;
    TransportKind kind;
};

const std::vector<Target>& targets() {
    static const std::vector<Target> all = [] {
        std::vector<Target> t;
        for (const Case& c : cases()) {
            for (TransportKind kind : {SerialTransport, TcpTransport, UsbTransport}) {
                if (c.kinds & (1 << kind)) t.push_back({&c, kind});
            }
        }
        return t;
    }();
    return all;
}

// Walks the stream frame by frame (by Len) and sets each frame's CRC.
void repairFrames(Bytes& stream) {
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t length = stream[at] + 1u;
        if (length < 6 || at + length > stream.size()) break;
        const std::uint16_t crc =
            crc16(std::span<const std::uint8_t>(stream.data() + at, length - 2));
        stream[at + length - 2] = static_cast<std::uint8_t>(crc & 0xFF);
        stream[at + length - 1] = static_cast<std::uint8_t>(crc >> 8);
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static ScopedVirtualClock clock{1000};
    const Target& target = targets()[(data[0] & 0x7F) % targets().size()];
    Bytes stream(data + 1, data + size);
    if (data[0] & 0x80) repairFrames(stream);
    const std::string fault = runCase(
        *clock, *target.c, target.kind,
        [&] {
            return std::vector<std::pair<std::uint32_t, Bytes>>{{0, stream}};
        },
        target.kind == SerialTransport ? -1 : 0);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s over transport %d: %s\n", target.c->name, target.kind,
                     fault.c_str());
        std::abort();
    }
    return 0;
}
