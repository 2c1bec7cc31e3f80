#include "scripted_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "core/crc16.hpp"

namespace varnel::testing {

Bytes responseFrame(std::uint8_t adr, std::uint8_t reCmd, std::uint8_t status,
                    std::span<const std::uint8_t> data) {
    Bytes frame{static_cast<std::uint8_t>(5 + data.size()), adr, reCmd, status};
    frame.reserve(frame.size() + data.size() + 2);  // one allocation; no g++ 12 -Warray-bounds
    frame.insert(frame.end(), data.begin(), data.end());
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Bytes responseFrame(std::uint8_t adr, std::uint8_t reCmd, std::uint8_t status,
                    std::initializer_list<std::uint8_t> data) {
    return responseFrame(adr, reCmd, status,
                         std::span<const std::uint8_t>(data.begin(), data.size()));
}

Bytes commandFrame(std::uint8_t adr, std::uint8_t command, std::span<const std::uint8_t> data) {
    Bytes frame{static_cast<std::uint8_t>(4 + data.size()), adr, command};
    frame.reserve(frame.size() + data.size() + 2);
    frame.insert(frame.end(), data.begin(), data.end());
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Bytes commandFrame(std::uint8_t adr, std::uint8_t command,
                   std::initializer_list<std::uint8_t> data) {
    return commandFrame(adr, command, std::span<const std::uint8_t>(data.begin(), data.size()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Script::Script(VirtualClock& c, TransportKind k, ReadWait w) : clock(c), kind(k), wait(w) {}

void Script::at(std::uint32_t tick, Bytes bytes) {
    std::lock_guard hold(mutex_);
    auto position = std::upper_bound(
        chunks_.begin(), chunks_.end(), tick,
        [](std::uint32_t t, const Chunk& c) { return static_cast<std::int32_t>(t - c.at) < 0; });
    chunks_.insert(position, Chunk{tick, std::move(bytes)});
    arrived_.notify_all();
}

void Script::shutdownTransport() {
    std::lock_guard hold(mutex_);
    shutDown = true;
    arrived_.notify_all();
}

std::size_t Script::takeWaiting(std::span<std::uint8_t> destination, std::size_t limit) {
    std::unique_lock hold(mutex_);
    ++blockedReads;
    std::size_t n = 0;
    arrived_.wait(hold, [&] {
        if (shutDown) return true;
        // Bytes scheduled later arrive now: nothing else moves time while this read waits.
        if (!chunks_.empty()) clock.advanceTo(chunks_.front().at);
        n = take(destination, limit);
        return n > 0;
    });
    --blockedReads;
    return n;
}

void Script::afterNextSend(std::uint32_t delayMs, Bytes bytes) {
    std::lock_guard hold(mutex_);
    onNextSend_.push_back(Chunk{delayMs, std::move(bytes)});
}

void Script::afterSend(std::uint32_t delayMs, Bytes bytes) {
    at(sendTick_ + delayMs, std::move(bytes));
}

std::vector<Bytes> Script::sent() const {
    std::lock_guard hold(mutex_);
    return sent_;
}

std::size_t Script::pendingChunks() const {
    std::lock_guard hold(mutex_);
    return chunks_.size();
}

void Script::recordSend(std::span<const std::uint8_t> bytes) {
    std::lock_guard hold(mutex_);
    sendTick_ = clock.now();
    Bytes frame(bytes.begin(), bytes.end());
    sent_.push_back(frame);
    auto queued = std::move(onNextSend_);
    onNextSend_.clear();
    for (Chunk& chunk : queued) at(sendTick_ + chunk.at, std::move(chunk.bytes));
    if (responder) responder(frame, *this);
}

std::uint32_t Script::nextRelease() const {
    std::lock_guard hold(mutex_);
    return chunks_.empty() ? std::numeric_limits<std::uint32_t>::max() : chunks_.front().at;
}

std::size_t Script::availableNow() const {
    std::lock_guard hold(mutex_);
    std::size_t total = 0;
    const std::uint32_t now = clock.now();
    for (const Chunk& chunk : chunks_) {
        if (static_cast<std::int32_t>(now - chunk.at) < 0) break;
        total += chunk.bytes.size();
    }
    return total;
}

// One read takes at most one released chunk (so chunk boundaries reach the receive loops as
// scripted), and at most `limit` bytes of it.
bool Script::peerGone() const {
    return closeAt != std::numeric_limits<std::uint32_t>::max() &&
           static_cast<std::int32_t>(clock.now() - closeAt) >= 0;
}

std::size_t Script::take(std::span<std::uint8_t> destination, std::size_t limit) {
    std::lock_guard hold(mutex_);
    if (chunks_.empty() || static_cast<std::int32_t>(clock.now() - chunks_.front().at) < 0)
        return 0;
    Chunk& chunk = chunks_.front();
    if (maxRead != 0) limit = std::min(limit, maxRead);
    const std::size_t n = std::min({limit, destination.size(), chunk.bytes.size()});
    std::copy_n(chunk.bytes.begin(), n, destination.begin());
    chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.bytes.empty()) chunks_.pop_front();
    return n;
}

namespace {

class ScriptedSerialTcp final : public Transport {
  public:
    explicit ScriptedSerialTcp(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    bool handleValid() const override { return script_->open; }
    int write(std::span<const std::uint8_t> bytes, bool) override {
        if (!script_->open || script_->shutDown || script_->failWrites) return CommError;
        script_->recordSend(bytes);
        return ResultOk;
    }
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (!script_->open || script_->shutDown) return ReadResult::closed();
        if (script_->readChunkResult <= 0) {
            script_->clock.advance(1);
            return script_->readChunkResult == 0 ? ReadResult::nothing() : ReadResult::failed(EIO);
        }
        if (script_->blockingReads) {
            // Blocks in real time until bytes come or another thread shuts the transport down.
            const std::size_t limit = script_->kind == TcpTransport ? 2048 : 256;
            const std::size_t got = script_->takeWaiting(destination, limit);
            return got > 0 ? ReadResult::bytes(got) : ReadResult::closed();
        }
        const std::uint32_t wait = std::min(waitMs, readWaitLimitMs());
        if (const auto result = now(destination)) return *result;
        const std::uint32_t current = script_->clock.now();
        const std::uint32_t next = std::min(script_->nextRelease(), script_->closeAt);
        if (next != std::numeric_limits<std::uint32_t>::max() &&
            static_cast<std::int32_t>(next - current) <= static_cast<std::int32_t>(wait)) {
            script_->clock.advanceTo(next);
            if (const auto result = now(destination)) return *result;
            return ReadResult::nothing();
        }
        script_->clock.advance(wait);
        return ReadResult::nothing();
    }
    std::uint32_t readWaitLimitMs() const override {
        if (script_->speedSwitched) return 0;
        switch (script_->wait) {
            case ReadWait::Immediate:
                return 0;
            case ReadWait::SerialTimeouts:
                return 1290;
            case ReadWait::TcpReadiness:
                return 1000;
        }
        return 0;
    }
    void shutdown() override { script_->shutdownTransport(); }
    int close() override {
        ++script_->closeCount;
        if (script_->failClose) return CommError;
        script_->open = false;
        return ResultOk;
    }
    int switchSpeed(std::uint8_t baudCode) override {
        if (script_->failSpeedSwitch) {
            script_->open = false;
            return CommError;
        }
        script_->lastBaudCode = baudCode;
        script_->speedSwitched = true;
        return ResultOk;
    }

  private:
    // What a read finds at this moment, if anything: bytes, or the peer's close or reset.
    std::optional<ReadResult> now(std::span<std::uint8_t> destination) {
        if (script_->peerGone() && script_->closeError != 0)
            return ReadResult::closed(script_->closeError);
        const std::size_t limit = script_->kind == TcpTransport ? 2048 : 256;
        if (const std::size_t n = script_->take(destination, limit)) return ReadResult::bytes(n);
        if (script_->peerGone()) return ReadResult::closed(script_->closeError);
        return std::nullopt;
    }

    std::shared_ptr<Script> script_;
};

class SimulatedUsbDevice final : public UsbDevice {
  public:
    SimulatedUsbDevice(std::shared_ptr<Script> script, std::shared_ptr<UsbKnobs> knobs)
        : script_(std::move(script)), knobs_(std::move(knobs)) {}

    Issue issue(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::uint32_t& transferred) override {
        knobs_->codes.push_back(code);
        if (outstanding_) ++knobs_->overlappingRequests;
        transferred = 0;
        if (knobs_->issueFails || !script_->open || script_->peerGone()) return Issue::Failed;
        if (script_->failWrites && code == IoctlWriteFrame) return Issue::Failed;
        code_ = code;
        input_.assign(input.begin(), input.end());
        output_ = output;
        if (code == IoctlReadData && knobs_->pendingReads > 0) {
            --knobs_->pendingReads;
            outstanding_ = true;
            return Issue::Pending;
        }
        if (code == IoctlGetAvailable && knobs_->availableWaits && script_->availableNow() == 0) {
            outstanding_ = true;
            return Issue::Pending;
        }
        transferred = complete();
        return Issue::Completed;
    }

    Wait wait(std::uint32_t milliseconds, std::uint32_t& transferred) override {
        transferred = 0;
        if (knobs_->waitFails) return Wait::Failed;
        if (code_ == IoctlGetAvailable && knobs_->availableWaits) {
            const std::uint32_t until = std::min(script_->nextRelease(), script_->closeAt);
            const std::uint32_t now = script_->clock.now();
            const bool soon =
                until != std::numeric_limits<std::uint32_t>::max() &&
                static_cast<std::int32_t>(until - now) <= static_cast<std::int32_t>(milliseconds);
            script_->clock.advanceTo(soon ? until : now + milliseconds);
            outstanding_ = false;
            transferred = complete();
            return Wait::Completed;
        }
        if (knobs_->pendingCompletes && knobs_->pendingMs <= milliseconds) {
            script_->clock.advance(knobs_->pendingMs);
            outstanding_ = false;
            transferred = complete();
            return Wait::Completed;
        }
        script_->clock.advance(milliseconds);
        return Wait::TimedOut;
    }

    void cancel() override {
        // A driver that finishes the request anyway: its bytes land in the buffer the request
        // was issued with, before cancel returns, and never in a later request's buffer.
        if (outstanding_ && knobs_->lateCompletion) complete();
        outstanding_ = false;
    }
    void flush() override {}
    int close() override {
        ++script_->closeCount;
        if (script_->failClose) return CommError;
        script_->open = false;
        return ResultOk;
    }
    bool handleValid() const override { return script_->open; }
    int lastError() const override { return script_->peerGone() ? script_->closeError : 0; }
    bool gone() const override { return script_->peerGone(); }

  private:
    std::uint32_t complete() {
        switch (code_) {
            case IoctlWriteFrame:
                script_->recordSend(input_);
                return 0;
            case IoctlGetAvailable: {
                std::uint32_t available = knobs_->availableOverride
                                              ? knobs_->availableOverride
                                              : static_cast<std::uint32_t>(script_->availableNow());
                if (output_.size() >= 4) std::memcpy(output_.data(), &available, 4);
                return 4;
            }
            case IoctlReadData: {
                std::size_t total = 0;
                while (total < output_.size()) {
                    const std::size_t n =
                        script_->take(output_.subspan(total), output_.size() - total);
                    if (n == 0) break;
                    total += n;
                }
                return static_cast<std::uint32_t>(total);
            }
            default:
                return 0;
        }
    }

    std::shared_ptr<Script> script_;
    std::shared_ptr<UsbKnobs> knobs_;
    bool outstanding_ = false;
    std::uint32_t code_ = 0;
    Bytes input_;
    std::span<std::uint8_t> output_;
};

}  // namespace

std::unique_ptr<Transport> makeScriptedTransport(std::shared_ptr<Script> script,
                                                 std::shared_ptr<UsbKnobs> usb) {
    if (script->kind == UsbTransport) {
        if (!usb) usb = std::make_shared<UsbKnobs>();
        return makeUsbTransport(
            std::make_unique<SimulatedUsbDevice>(std::move(script), std::move(usb)));
    }
    return std::make_unique<ScriptedSerialTcp>(std::move(script));
}

ScriptedFactory::ScriptedFactory(VirtualClock& clock) : clock_(clock) {
    installTransportFactory(this);
}
ScriptedFactory::~ScriptedFactory() {
    installTransportFactory(nullptr);
}

std::shared_ptr<Script> ScriptedFactory::nextSerial(ReadWait wait) {
    serial_.push_back(std::make_shared<Script>(clock_, SerialTransport, wait));
    return serial_.back();
}
std::shared_ptr<Script> ScriptedFactory::nextTcp(ReadWait wait) {
    tcp_.push_back(std::make_shared<Script>(clock_, TcpTransport, wait));
    return tcp_.back();
}
std::shared_ptr<Script> ScriptedFactory::nextUsb(std::shared_ptr<UsbKnobs> knobs) {
    if (!knobs) knobs = std::make_shared<UsbKnobs>();
    usb_.emplace_back(std::make_shared<Script>(clock_, UsbTransport, ReadWait::Immediate), knobs);
    return usb_.back().first;
}

std::unique_ptr<Transport> ScriptedFactory::openSerial(const std::string& device, std::uint8_t) {
    serialDevicesTried.push_back(device);
    if (!serialDevicesPresent.empty() &&
        std::find(serialDevicesPresent.begin(), serialDevicesPresent.end(), device) ==
            serialDevicesPresent.end()) {
        return nullptr;
    }
    if (serial_.empty()) return nullptr;
    auto script = serial_.front();
    serial_.pop_front();
    return makeScriptedTransport(script);
}

std::unique_ptr<Transport> ScriptedFactory::connectTcp(std::uint16_t port,
                                                       const std::string& ipAddress) {
    tcpPeersTried.push_back(ipAddress);
    tcpPortsTried.push_back(port);
    if (duringTcpConnect) duringTcpConnect();
    if (tcp_.empty()) return nullptr;
    auto script = tcp_.front();
    tcp_.pop_front();
    return makeScriptedTransport(script);
}

std::unique_ptr<Transport> ScriptedFactory::openUsb() {
    if (usb_.empty()) return nullptr;
    auto [script, knobs] = usb_.front();
    usb_.pop_front();
    return makeScriptedTransport(script, knobs);
}

Bytes readerInformation(std::uint8_t adr, std::uint8_t scanTime) {
    const std::uint8_t data[12] = {0x03, 0x01,     0x0C, 0x00, 0x3E, 0x00,
                                   0x1E, scanTime, 0x00, 0x00, 0x00, 0x00};
    return responseFrame(adr, 0x21, 0x00, data);
}

void answerHandshake(Script& script, std::uint8_t adr, std::uint8_t scanTime) {
    script.afterNextSend(5, readerInformation(adr, scanTime));
}

TestConnection::~TestConnection() {
    if (handle > 0) destroyConnection(handle);
}

std::unique_ptr<TestConnection> installTestConnection(VirtualClock& clock, TransportKind kind,
                                                      ReadWait wait, std::uint8_t lastAddress) {
    auto test = std::make_unique<TestConnection>();
    if (installConnection(test->handle) != ResultOk) return test;
    test->connection = connectionAt(test->handle);
    test->script = std::make_shared<Script>(clock, kind, wait);
    if (kind == UsbTransport) test->usb = std::make_shared<UsbKnobs>();
    test->connection->transport = makeScriptedTransport(test->script, test->usb);
    test->connection->transportKind = kind;
    test->connection->isOpen = 1;
    test->connection->lastAddress = lastAddress;
    return test;
}

}  // namespace varnel::testing
