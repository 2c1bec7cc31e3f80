// libFuzzer target of the LLRP session's decoder: any bytes from a client, cut into pieces at
// the input's own choice, with the virtual clock moving between them. The input is copied to a
// buffer of exactly its size, so a read past a piece is caught. The oracle: whatever came,
// everything sent is whole LLRP 1.0.1 messages of types a reader sends, each response carrying
// an LLRPStatus that fits it, and a session that closes says why in an ERROR_MESSAGE first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "fronts/llrp/session.hpp"

namespace {

using varneld::llrp::Bytes;
using varneld::llrp::ByteView;

class AnsweringReader : public varneld::llrp::ReaderControl {
  public:
    void ask(std::string command, nlohmann::json,
             std::function<void(const nlohmann::json&)> answered) override {
        // Answered at once, as the busiest reader would: ok, with what get-info and get-power
        // carry.
        nlohmann::json reply = {
            {"command", command}, {"result", 0},        {"power", 20},           {"model", 1},
            {"firmware", "1.0"},  {"antennas", {1, 2}}, {"antennaRange", {1, 4}}};
        if (answered) answered(reply);
    }
};

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Every message the reader sent is whole and of a kind it sends.
void check(const Bytes& sent) {
    static const std::set<int> kinds = {4,  11, 12, 13, 30, 31, 32, 33, 34, 35,
                                        36, 50, 51, 52, 53, 54, 61, 62, 63, 100};
    static const std::set<int> withStatus = {4,  11, 12, 13, 30, 31, 32, 33, 34,
                                             35, 36, 50, 51, 52, 53, 54, 100};
    std::size_t at = 0;
    while (at < sent.size()) {
        if (sent.size() - at < 10) std::abort();
        const int version = (sent[at] >> 2) & 7;
        const int type = (sent[at] & 3) << 8 | sent[at + 1];
        const std::uint32_t length = be32(sent, at + 2);
        if (version != 1 || length < 10 || length > sent.size() - at || !kinds.contains(type))
            std::abort();
        if (withStatus.contains(type)) {
            // The LLRPStatus first, its length inside the message.
            if (length < 14) std::abort();
            const int parameter = (sent[at + 10] & 3) << 8 | sent[at + 11];
            const std::size_t size = static_cast<std::size_t>(sent[at + 12] << 8 | sent[at + 13]);
            if (parameter != 287 || size < 8 || size > length - 10) std::abort();
        }
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AnsweringReader reader;
    varneld::llrp::Now now{0, 1'700'000'000'000'000};
    auto session = std::make_unique<varneld::llrp::Session>(
        varneld::llrp::Session::Options{.reader = "fuzz", .antennas = {1}}, reader, now);
    Bytes sent;
    std::size_t at = 0;
    while (at < size && !session->closing()) {
        // A piece's length and the time before it, from the input itself.
        const std::size_t piece = 1 + data[at] % 64;
        const std::int64_t wait = (data[at] >> 6) * 700'000;
        ++at;
        const std::size_t count = std::min(piece, size - at);
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[count ? count : 1]);
        std::memcpy(copy.get(), data + at, count);
        at += count;
        now.steadyMicros += wait;
        now.wallMicros += wait;
        session->tick(now);
        session->received(ByteView(copy.get(), count), now);
        Bytes& out = session->output();
        sent.insert(sent.end(), out.begin(), out.end());
        out.clear();
    }
    now.steadyMicros += 60'000'000;
    session->tick(now);
    Bytes& out = session->output();
    sent.insert(sent.end(), out.begin(), out.end());
    check(sent);
    // A close the client did not ask for is explained first.
    if (session->closing() && sent.size() >= 10) {
        bool explained = false;
        for (std::size_t m = 0; m + 10 <= sent.size(); m += be32(sent, m + 2)) {
            const int type = (sent[m] & 3) << 8 | sent[m + 1];
            if (type == 100 || type == 4) explained = true;
        }
        if (!explained) std::abort();
    }
    return 0;
}
