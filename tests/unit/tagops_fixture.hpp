// A connection on the scripted transport for the tag-operation tests, the argument buffers
// the exports take, and the frames they are expected to send.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "core/crc16.hpp"
#include "scripted_transport.hpp"
#include "varnel.h"

namespace varnel::tagops_test {

using testing::Bytes;
using testing::concat;
using testing::responseFrame;

inline constexpr std::uint8_t sentTo = 0x55;      // *address before a call
inline constexpr std::uint8_t answeredBy = 0x01;  // Adr of the answering reader
inline constexpr int untouchedCode = 1234;

// A CommandFrame as the library must build it.
inline Bytes commandFrame(std::uint8_t command, const Bytes& data, std::uint8_t adr = sentTo) {
    return testing::commandFrame(adr, command, data);
}

// Byte i of a pattern buffer is base + i.
template <std::size_t N>
std::array<unsigned char, N> pattern(unsigned char base) {
    std::array<unsigned char, N> bytes{};
    std::iota(bytes.begin(), bytes.end(), base);
    return bytes;
}
inline Bytes first(const unsigned char* bytes, std::size_t n) {
    return Bytes(bytes, bytes + n);
}

struct TagOpsTest : ::testing::Test {
    explicit TagOpsTest(TransportKind kind = SerialTransport) : kind_(kind) {}

    testing::ScopedVirtualClock clock{1000};
    TransportKind kind_;
    std::unique_ptr<testing::TestConnection> test = testing::installTestConnection(*clock, kind_);
    ReaderConnection& c = *test->connection;
    testing::Script& script = *test->script;
    int handle = test->handle;

    // Arguments: EPC words 0xE0.., password, mask address and bits, caller-side outputs.
    std::array<unsigned char, 256> epc = pattern<256>(0xE0);
    std::array<unsigned char, 4> password{0x11, 0x22, 0x33, 0x44};
    std::array<unsigned char, 2> maskAdr{0x00, 0x20};
    std::array<unsigned char, 32> maskData = pattern<32>(0xA0);
    std::array<unsigned char, 256> writeData = pattern<256>(0x40);
    std::array<unsigned char, 2> twoBytes{0x12, 0x34};
    unsigned char address = sentTo;
    int errorCode = untouchedCode;
    // Short names for the argument lists of the call tables.
    unsigned char* a = &address;
    unsigned char* e = epc.data();
    unsigned char* p = password.data();
    unsigned char* ma = maskAdr.data();
    unsigned char* md = maskData.data();
    unsigned char* wd = writeData.data();
    unsigned char* two = twoBytes.data();

    Bytes epcWords(std::size_t words) const { return first(epc.data(), 2 * words); }
    Bytes pw() const { return first(password.data(), 4); }
    Bytes mask(std::uint8_t maskMem, std::uint8_t maskLen) const {
        return concat({{maskMem, maskAdr[0], maskAdr[1], maskLen},
                       first(maskData.data(), (maskLen + 7u) / 8u)});
    }

    // The reader answers the next request after 2 ms.
    void answer(Bytes frame) { script.afterNextSend(2, std::move(frame)); }
    void answer(std::uint8_t command, std::uint8_t status, const Bytes& data = {}) {
        answer(responseFrame(answeredBy, command, status, data));
    }
    std::vector<Bytes> sent() const { return script.sent(); }
    Bytes lastSent() const { return sent().empty() ? Bytes{} : sent().back(); }
};

}  // namespace varnel::tagops_test
