// The shared table runner of the configuration tests. A row names an export call, the request
// it must send and how it treats the answer (address out, when outputs are written); the runner
// plays every answer a reader can give against it: Status 0, a non-zero Status, a bad CRC, a
// wrong echo, a wrong sub-command echo and silence.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "config/config_exchange.hpp"
#include "scripted_transport.hpp"

namespace varnel::testing {

inline constexpr std::uint8_t requestAdr = 0x03;
inline constexpr std::uint8_t answerAdr = 0x07;
inline constexpr std::uint8_t sentinel = 0xCC;

// Caller input bytes: inputs()[i] is 0x10 + i; seq(first, n) are the bytes first .. first+n-1.
inline unsigned char* inputs() {
    static std::array<unsigned char, 256> bytes = [] {
        std::array<unsigned char, 256> b{};
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(0x10 + i);
        return b;
    }();
    return bytes.data();
}
inline Bytes seq(std::uint8_t first, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    return concat(parts);
}
inline std::vector<std::size_t> upTo(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}
inline std::vector<std::size_t> range(std::size_t first, std::size_t last) {
    std::vector<std::size_t> v;
    for (std::size_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

using Call = std::function<int(unsigned char* address, unsigned char* out, int handle)>;

struct ConfigCase {
    const char* name;
    Call call;  // outputs go to `out`; the row picks offsets so that out[i] receives d(i)
    std::uint8_t command;
    Bytes request;  // data bytes in wire order
    AddressOut address = AddressOut::No;
    Written outputs = Written::OnSuccess;
    std::vector<std::size_t> written = {};  // the i with out[i] <- d(i)
    int answerData = -1;                    // data bytes in the answer (-1: what `written` needs)
    int subCommand = -1;                    // d0 the answer must echo
    bool matched = false;                   // stray frames are skipped until the own answer
    bool keepsFlag = false;                 // awaitingInventory is left as it was
};

inline const char* transportName(TransportKind kind) {
    return kind == SerialTransport ? "Serial" : kind == TcpTransport ? "Tcp" : "Usb";
}

struct ConfigTableTest : ::testing::TestWithParam<TransportKind> {
    ScopedVirtualClock clock{1000};
    std::unique_ptr<TestConnection> test = installTestConnection(*clock, GetParam());
    ReaderConnection& c = *test->connection;
    Script& script = *test->script;

    enum class Answer { Success, Refusal, BadCrc, WrongEcho, WrongSubCommand, Silence };

    static Bytes answerData(const ConfigCase& row) {
        std::size_t n =
            row.written.empty() ? 0 : *std::max_element(row.written.begin(), row.written.end()) + 1;
        if (row.answerData >= 0) n = static_cast<std::size_t>(row.answerData);
        if (row.subCommand >= 0) n = std::max<std::size_t>(n, 1);
        Bytes data = seq(0xA0, n);
        if (row.subCommand >= 0) data[0] = static_cast<std::uint8_t>(row.subCommand);
        return data;
    }

    static int expectedResult(const ConfigCase& row, Answer answer) {
        switch (answer) {
            case Answer::Success:
                return ResultOk;
            case Answer::Refusal:
                return 0x05;
            // A damaged answer is a CrcError once nothing follows it; the matched receive
            // goes on looking for its own answer until its time is up.
            case Answer::BadCrc:
                return row.matched ? CommError : CrcError;
            case Answer::WrongEcho:
                return row.matched ? CommError : ResponseMismatch;
            case Answer::WrongSubCommand:
                return ResponseMismatch;
            case Answer::Silence:
                return CommError;
        }
        return -1;
    }

    void play(const ConfigCase& row, Answer answer) {
        static constexpr const char* names[] = {"Status 0",   "Status 5",          "bad CRC",
                                                "wrong echo", "wrong sub-command", "silence"};
        SCOPED_TRACE(std::string(row.name) + ", answer: " + names[static_cast<int>(answer)]);
        Bytes data = answerData(row);
        if (answer == Answer::WrongSubCommand) data[0] ^= 0x01;
        const std::uint8_t status = answer == Answer::Refusal ? 0x05 : 0x00;
        const std::uint8_t echo = answer == Answer::WrongEcho ? row.command ^ 0x01 : row.command;
        Bytes frame = responseFrame(answerAdr, echo, status, data);
        if (answer == Answer::BadCrc) frame.back() ^= 0x5A;
        if (answer != Answer::Silence) script.afterNextSend(5, frame);

        std::array<unsigned char, 300> out;
        out.fill(sentinel);
        unsigned char address = requestAdr;
        c.awaitingInventory = 1;
        const std::size_t sentBefore = script.sent().size();

        EXPECT_EQ(row.call(&address, out.data(), test->handle), expectedResult(row, answer));

        const auto sent = script.sent();
        ASSERT_EQ(sent.size(), sentBefore + 1) << "one request per call";
        EXPECT_EQ(sent.back(), commandFrame(requestAdr, row.command, row.request));
        EXPECT_EQ(c.awaitingInventory.load(), row.keepsFlag ? 1 : 0);

        const bool valid = answer == Answer::Success || answer == Answer::Refusal;
        const bool success = answer == Answer::Success;
        const bool addressWritten =
            valid && (row.address == AddressOut::Any || (row.address == AddressOut::Ok && success));
        EXPECT_EQ(address, addressWritten ? answerAdr : requestAdr);
        const bool outputsWritten =
            valid && (success || row.outputs == Written::AfterAnyValidResponse);
        std::array<unsigned char, 300> expected;
        expected.fill(sentinel);
        if (outputsWritten) {
            for (std::size_t i : row.written) expected[i] = data[i];
        }
        EXPECT_EQ(out, expected);
    }

    void run(const std::vector<ConfigCase>& table) {
        for (const ConfigCase& row : table) {
            for (Answer answer : {Answer::Success, Answer::Refusal, Answer::BadCrc,
                                  Answer::WrongEcho, Answer::Silence}) {
                play(row, answer);
            }
            if (row.subCommand >= 0) play(row, Answer::WrongSubCommand);
        }
    }
};

#define VARNEL_CONFIG_TABLE_TRANSPORTS(Suite)                                \
    INSTANTIATE_TEST_SUITE_P(                                                \
        Transports, Suite, ::testing::Values(SerialTransport, UsbTransport), \
        [](const auto& info) { return std::string(transportName(info.param)); })

// A single connection for the cases the table does not cover.
struct ConfigTest : ::testing::Test {
    ScopedVirtualClock clock{1000};
    std::unique_ptr<TestConnection> test = installTestConnection(*clock, SerialTransport);
    ReaderConnection& c = *test->connection;
    Script& script = *test->script;
    int handle = test->handle;
    unsigned char address = requestAdr;

    void answer(std::uint8_t status, const Bytes& data, std::uint8_t echo) {
        script.afterNextSend(5, responseFrame(answerAdr, echo, status, data));
    }
    Bytes lastSent() const {
        const auto sent = script.sent();
        return sent.empty() ? Bytes{} : sent.back();
    }
};

}  // namespace varnel::testing
