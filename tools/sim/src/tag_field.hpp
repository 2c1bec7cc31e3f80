// The field of simulated tags: Gen2 tags (some with temperature or Fd sensors), ISO 18000-6B
// tags and GB/JB tags, with memory, passwords and locks that behave as a tag's do.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "varnel_sim/simulator.hpp"

namespace varnel::sim {

enum class TagKind { Gen2, Iso6B, Gb };

// Lock targets of the Gen2 lock command, and the actions on each.
enum LockTarget { LockKill = 0, LockAccess = 1, LockEpc = 2, LockTid = 3, LockUser = 4 };
enum LockAction : std::uint8_t { Open = 0, PermaOpen = 1, Secured = 2, PermaLocked = 3 };

struct Tag {
    TagKind kind = TagKind::Gen2;
    int index = 0;
    int antenna = 1;  // 1-based
    std::uint8_t rssi = 0x40;
    // Gen2 and GB/JB: banks 0 reserved (kill, access password), 1 EPC (CRC, PC, EPC), 2 TID, 3
    // user.
    std::array<Bytes, 4> banks;
    std::array<std::uint8_t, 5> locks{};  // LockAction per LockTarget
    std::uint8_t blockLocks = 0;          // user blocks (4 words each) permalocked, bit per block
    bool killed = false;
    // A faulty tag: writes to the EPC bank fail (insufficient power), or store a flipped bit.
    enum class WriteFault { None, Fails, ReadBackDiffers } writeFault = WriteFault::None;
    bool privacy = false;
    bool eas = false;
    bool protectedMode = false;
    bool alarm = false;
    std::uint8_t qtControl = 0;
    std::uint8_t led = 0;
    // Sensors.
    bool temperatureSensor = false;
    double baseTemperature = 22.0;
    bool fd = false;
    std::map<std::uint16_t, std::uint16_t> registers;
    Bytes fdMemory;
    bool logging = false;
    bool sleeping = false;
    // ISO 18000-6B: UID and byte memory with per-byte permanent locks.
    std::array<std::uint8_t, 8> uid{};
    Bytes memory6b;
    std::vector<bool> locked6b;

    Bytes epc() const;  // the EPC as the PC word gives its length
    void setEpc(std::span<const std::uint8_t> epc);
    std::uint32_t killPassword() const;
    std::uint32_t accessPassword() const;
};

// The outcome of a tag memory operation: no value, or the tag error code.
using TagResult = std::optional<std::uint8_t>;

class TagField {
  public:
    TagField() = default;
    explicit TagField(const FieldOptions& options);

    // Throws std::runtime_error for an unreadable or malformed tag file.
    void loadFile(const std::string& path);

    const FieldOptions& options() const { return options_; }
    std::vector<Tag>& tags() { return tags_; }
    const std::vector<Tag>& tags() const { return tags_; }

    // In the field at time nowMs (not killed; churn decides the rest).
    bool present(const Tag& tag, std::uint64_t nowMs) const;
    // Answers inventories: present and neither private nor protected.
    bool visible(const Tag& tag, std::uint64_t nowMs) const;
    // Answers in inventory round `round` (read rate).
    bool answers(const Tag& tag, std::uint64_t round) const;
    std::uint8_t rssiOf(const Tag& tag, std::uint64_t round) const;
    double temperatureOf(const Tag& tag, std::uint64_t nowMs) const;

    std::vector<std::string> epcs(std::uint64_t nowMs) const;

  private:
    void generate();
    FieldOptions options_;
    std::vector<Tag> tags_;
};

// Mask match of a bank against bits at a bit address (the mask quartet of the protocol).
bool maskMatches(const Tag& tag, std::uint8_t bank, std::uint32_t bitAddress,
                 std::uint32_t bitLength, std::span<const std::uint8_t> mask);

// A mask over tag memory, as the mask quartet of the protocol sends it: maskMem, maskAdr (2, most
// significant first), maskLen (bits), data.
struct MaskFilter {
    bool present = false;
    std::uint8_t bank = 1;
    std::uint32_t bitAddress = 0;
    std::uint32_t bitLength = 0;
    Bytes data;
    bool matches(const Tag& tag) const {
        return !present || maskMatches(tag, bank, bitAddress, bitLength, data);
    }
};
// Gen2 memory semantics (also used for GB/JB tags). Password 0 leaves the tag in the open
// state unless its access password is 0; a wrong non-zero password is refused.
TagResult readWords(const Tag& tag, std::uint8_t bank, std::uint32_t wordPtr, std::uint32_t count,
                    std::uint32_t password, Bytes& out);
TagResult writeWords(Tag& tag, std::uint8_t bank, std::uint32_t wordPtr,
                     std::span<const std::uint8_t> data, std::uint32_t password);
TagResult lockTag(Tag& tag, std::uint8_t target, std::uint8_t action, std::uint32_t password);
TagResult killTag(Tag& tag, std::uint32_t killPassword);
// The password check alone: nothing when the tag may go to the secured state.
TagResult secure(const Tag& tag, std::uint32_t password);
// The password check of the commands that need the secured state (lock, privacy, EAS...).
TagResult requireSecured(const Tag& tag, std::uint32_t password);

// ISO 18000-6B byte memory.
TagResult read6b(const Tag& tag, std::uint32_t start, std::uint32_t count, Bytes& out);
TagResult write6b(Tag& tag, std::uint32_t start, std::span<const std::uint8_t> data);
TagResult lock6b(Tag& tag, std::uint32_t address);

// The 4 sensor bytes and 3 calibration bytes of a temperature reading (sensor word format
// decoded by the library's GetTemperature, calibration kind 0).
Bytes sensorWord(double celsius);

std::uint32_t be32(std::span<const std::uint8_t> bytes);

}  // namespace varnel::sim
