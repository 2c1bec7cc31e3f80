// libFuzzer target: the fuzz input is what the reader sends. Its first byte picks the export
// and the transport (bit 7: the CRC of every Len-delimited frame is made right, so the input
// reaches the parsers behind the CRC check); its second byte shapes the link (below); the rest
// is the byte stream, released after each frame the export sends.
//
// Link byte: bits 0-1 how the stream ends (stays open; the peer closes after it; the peer resets
// in the middle of it; every read fails), bits 2-3 a stall before it (0, 0.5, 3 or 21 s),
// bit 4 in pieces of 1 to 8 bytes, bit 5 sixteen noise bytes ahead of it.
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
    if (size < 2) return 0;
    static ScopedVirtualClock clock{1000};
    const Target& target = targets()[(data[0] & 0x7F) % targets().size()];
    const std::uint8_t link = data[1];
    Bytes stream(data + 2, data + size);
    if (data[0] & 0x80) repairFrames(stream);
    if (link & 0x20) {
        Bytes noise(16);
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<std::uint8_t>(i * 37 + size);
        stream.insert(stream.begin(), noise.begin(), noise.end());
    }
    constexpr std::uint32_t stalls[] = {0, 500, 3000, 21000};
    const std::uint32_t stall = stalls[(link >> 2) & 3];
    const std::size_t piece = (link & 0x10) ? 1 + size % 8 : stream.size() + 1;
    const auto answers = [&] {
        std::vector<std::pair<std::uint32_t, Bytes>> chunks;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t end = std::min(stream.size(), at + piece);
            chunks.emplace_back(at == 0 ? stall : 1,
                                Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        return chunks;
    };
    const auto shape = [&](Script& script) {
        switch (link & 3) {
            case 1:  // the peer closes once it has sent the stream
                script.closeAt =
                    clock->now() + stall + 2 + static_cast<std::uint32_t>(stream.size());
                break;
            case 2:  // the peer resets halfway through it
                script.closeAt = clock->now() + stall + 1 +
                                 static_cast<std::uint32_t>(stream.size() / (2 * piece));
                script.closeError = 104;  // ECONNRESET
                break;
            case 3:
                script.readChunkResult = -1;
                break;
            default:
                break;
        }
    };
    const std::string fault = runCase(*clock, *target.c, target.kind, answers,
                                      target.kind == SerialTransport ? -1 : 0, shape);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s over transport %d: %s\n", target.c->name, target.kind,
                     fault.c_str());
        std::abort();
    }
    return 0;
}
