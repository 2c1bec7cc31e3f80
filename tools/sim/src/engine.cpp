// The pure engine: CommandFrames cut out of the host's byte stream, handed to the reader.
#include <exception>

#include "core.hpp"

namespace varnel::sim {
namespace {

// A reader keeps at most this many bytes of an unfinished frame; a flood only costs old bytes.
constexpr std::size_t maxPending = 4096;

// The start of the first complete frame with a good CRC from `from` on, or the end.
std::size_t nextIntactFrame(const Bytes& pending, std::size_t from) {
    for (std::size_t at = from; at < pending.size(); ++at) {
        const std::size_t length = pending[at];
        if (length >= 4 && pending.size() - at >= length + 1 &&
            frameIntact(std::span(pending).subspan(at, length + 1)))
            return at;
    }
    return pending.size();
}

}  // namespace

struct Engine::Cutter {
    Bytes pending;
};

Engine::Engine(ReaderOptions options) : Engine(std::make_shared<ReaderCore>(std::move(options))) {}

Engine::Engine(std::shared_ptr<ReaderCore> core)
    : core_(std::move(core)), cutter_(std::make_unique<Cutter>()) {}

Engine::~Engine() = default;

std::size_t Engine::pendingBytes() const {
    std::lock_guard lock(core_->mutex);
    return cutter_->pending.size();
}

std::vector<Delivery> Engine::feedPlanned(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(core_->mutex);
    Bytes& pending = cutter_->pending;
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    if (pending.size() > maxPending) pending.erase(pending.begin(), pending.end() - maxPending);
    std::vector<Delivery> out;
    auto deliver = [&](Delivery delivery) {
        if (!delivery.pieces.empty() || delivery.closeAfter) out.push_back(std::move(delivery));
    };
    std::size_t at = 0;
    while (at < pending.size()) {
        if (pending[at] == 0xA5 && core_->selfTest()) {
            deliver(core_->handleSelfTestExit());
            ++at;
            continue;
        }
        const std::size_t length = pending[at];
        if (length < 4) {  // no CommandFrame is this short: not a frame start
            ++at;
            continue;
        }
        if (pending.size() - at < length + 1) {
            // A stray byte may announce a long frame; a good frame behind it shows it was none.
            const std::size_t next = nextIntactFrame(pending, at + 1);
            if (next == pending.size()) break;
            at = next;
            continue;
        }
        const std::span<const std::uint8_t> frame(pending.data() + at, length + 1);
        if (!frameIntact(frame)) {  // a reader ignores a bad frame and looks again one byte on
            ++at;
            continue;
        }
        const std::uint8_t adr = frame[1];
        if (adr == core_->address() || adr == 0xFF) {
            try {
                deliver(core_->handleFrame(frame));
            } catch (const std::exception& e) {
                // A handler fault must not take the reader down: the command goes unanswered.
                core_->options.log(std::string("command failed: ") + e.what());
            }
        }
        at += length + 1;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

std::vector<std::uint8_t> Engine::feed(std::span<const std::uint8_t> bytes) {
    Bytes out;
    for (const Delivery& delivery : feedPlanned(bytes))
        for (const Piece& piece : delivery.pieces)
            out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    return out;
}

std::vector<Delivery> Engine::idle() {
    std::lock_guard lock(core_->mutex);
    std::vector<Delivery> out;
    Bytes& pending = cutter_->pending;
    if (!pending.empty() && pending[0] == 0xA5) out.push_back(core_->handleSelfTestExit());
    pending.clear();
    return out;
}

std::vector<Delivery> Engine::stream() {
    std::lock_guard lock(core_->mutex);
    Delivery delivery = core_->streamTick();
    if (delivery.pieces.empty()) return {};
    return {std::move(delivery)};
}

}  // namespace varnel::sim
