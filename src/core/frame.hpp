// CommandFrame builder over txFrame and ResponseFrame view over rxFrame.
//
//   CommandFrame:  Len Adr Cmd data... CRClo CRChi     (Len = 4 + data count, at most 255)
//   ResponseFrame: Len Adr reCmd Status data... CRClo CRChi
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/connection.hpp"
#include "core/crc16.hpp"

namespace varnel {

inline constexpr std::size_t maxCommandData = txFrameSize - 5;  // Len 255 leaves 251 data bytes

class Request {
  public:
    Request(ReaderConnection& c, std::uint8_t address, std::uint8_t command)
        : frame_(c.txFrame), secrets_(c.txSecrets), command_(command) {
        secrets_.clear();
        frame_[1] = address;
        frame_[2] = command;
    }
    // The Adr from the caller's ReaderAddress byte; a null pointer makes the request unfit.
    Request(ReaderConnection& c, const unsigned char* address, std::uint8_t command)
        : Request(c, address ? *address : std::uint8_t{0}, command) {
        overflowed_ = address == nullptr;
    }

    Request& u8(std::uint8_t value) {
        if (room(1)) frame_[length_++] = value;
        return *this;
    }
    // A 16-bit value, most significant byte first.
    Request& u16(std::uint16_t value) {
        return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value));
    }
    Request& bytes(std::span<const std::uint8_t> values) {
        if (room(values.size())) {
            std::copy(values.begin(), values.end(), frame_.begin() + length_);
            length_ += values.size();
        }
        return *this;
    }
    // `count` bytes from a caller's pointer; a null pointer with a non-zero count does not fit.
    Request& bytes(const unsigned char* values, std::size_t count) {
        if (count == 0) return *this;
        if (values == nullptr) {
            overflowed_ = true;
            return *this;
        }
        return bytes(std::span<const std::uint8_t>(values, count));
    }
    // A password or key: sent as given, marked so that no trace shows it.
    Request& secret(const unsigned char* values, std::size_t count) {
        const std::size_t offset = length_;
        bytes(values, count);
        if (length_ > offset) secrets_.add(offset, length_ - offset);
        return *this;
    }
    Request& bytesIf(bool present, const unsigned char* values, std::size_t count) {
        return present ? bytes(values, count) : *this;
    }

    // The mask quartet that tag commands, inventories and Select share: maskMem (1),
    // maskAdr (2, in the caller's byte order), maskLen (1, bits), then ceil(maskLen / 8) bytes.
    Request& mask(std::uint8_t maskMem, const unsigned char* maskAdr, std::uint8_t maskLen,
                  const unsigned char* maskData) {
        return u8(maskMem).bytes(maskAdr, 2).u8(maskLen).bytes(maskData, maskBytes(maskLen));
    }
    static constexpr std::size_t maskBytes(std::uint8_t maskLen) { return (maskLen + 7u) / 8u; }

    // False once anything failed to fit: the request must not be sent (ParameterError).
    bool fits() const { return !overflowed_; }
    std::uint8_t command() const { return command_; }
    std::size_t dataLength() const { return length_ - 3; }

    // Sets Len and appends the CRC; the whole frame (Len + 1 bytes).
    std::span<const std::uint8_t> finish() {
        frame_[0] = static_cast<std::uint8_t>(length_ + 1);
        const std::uint16_t crc = crc16(std::span<const std::uint8_t>(frame_.data(), length_));
        frame_[length_] = static_cast<std::uint8_t>(crc & 0xFF);
        frame_[length_ + 1] = static_cast<std::uint8_t>(crc >> 8);
        return std::span<const std::uint8_t>(frame_.data(), length_ + 2);
    }

  private:
    bool room(std::size_t count) {
        if (overflowed_ || length_ + count > 3 + maxCommandData) {
            overflowed_ = true;
            return false;
        }
        return true;
    }

    std::span<std::uint8_t, txFrameSize> frame_;
    SecretMarks& secrets_;
    std::uint8_t command_;
    std::size_t length_ = 3;
    bool overflowed_ = false;
};

// Marks the awaited answer as carrying passwords or keys for one exchange, so that the trace
// shows its data masked.
class SecretAnswer {
  public:
    SecretAnswer(ReaderConnection& c, bool holdsSecrets = true) : c_(c) {
        c_.answerHoldsSecrets = holdsSecrets;
    }
    ~SecretAnswer() { c_.answerHoldsSecrets = false; }
    SecretAnswer(const SecretAnswer&) = delete;
    SecretAnswer& operator=(const SecretAnswer&) = delete;

  private:
    ReaderConnection& c_;
};

class Response {
  public:
    explicit Response(const ReaderConnection& c)
        : frame_(c.rxFrame.data(),
                 static_cast<std::size_t>(std::clamp<std::int32_t>(c.rxCount, 0, workBufferSize))) {
    }
    explicit Response(std::span<const std::uint8_t> frame) : frame_(frame) {}

    std::uint8_t length() const { return at(0); }
    std::uint8_t adr() const { return at(1); }
    std::uint8_t reCmd() const { return at(2); }
    std::uint8_t status() const { return at(3); }
    // The data bytes between Status and the CRC (none for a frame shorter than 6 bytes).
    std::span<const std::uint8_t> data() const {
        return frame_.size() >= 6 ? frame_.subspan(4, frame_.size() - 6)
                                  : std::span<const std::uint8_t>();
    }
    std::size_t dataLength() const { return data().size(); }
    // Data byte i, or 0 past the end: a short answer never reads outside the frame.
    std::uint8_t data(std::size_t i) const { return i < dataLength() ? data()[i] : 0; }
    std::span<const std::uint8_t> bytes() const { return frame_; }

    // Writes the answering reader's Adr back to the caller's ReaderAddress byte.
    void writeAddress(unsigned char* address) const {
        if (address) *address = adr();
    }

  private:
    std::uint8_t at(std::size_t i) const { return i < frame_.size() ? frame_[i] : 0; }
    std::span<const std::uint8_t> frame_;
};

}  // namespace varnel
