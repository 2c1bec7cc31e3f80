#include "tag_field.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace varnel::sim {
namespace {

constexpr std::size_t epcBankBytes = 4 + 62;  // StoredCRC, PC, up to 31 EPC words
constexpr std::size_t memory6bBytes = 224;
constexpr std::size_t fdMemoryBytes = 4096;
constexpr std::uint32_t userBlockWords = 4;

Bytes randomBytes(std::uint32_t seed, std::uint64_t stream, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(mix(seed, stream, i) >> 24);
    return out;
}

Tag gen2Tag(const FieldOptions& o, int index, TagKind kind) {
    Tag tag;
    tag.kind = kind;
    tag.index = index;
    const std::uint64_t stream =
        (kind == TagKind::Gb ? 0x6B000000ull : 0) + static_cast<std::uint64_t>(index);
    tag.antenna =
        1 + static_cast<int>(mix(o.seed, stream, 101) %
                             static_cast<std::uint64_t>(std::clamp(o.antennaCount, 1, 8)));
    tag.rssi = static_cast<std::uint8_t>(0x30 + mix(o.seed, stream, 102) % 0x30);
    tag.banks[0] = Bytes(8, 0);
    tag.banks[1] = Bytes(epcBankBytes, 0);
    const std::size_t epcLength =
        static_cast<std::size_t>(std::clamp(o.epcBytes, 2, 62)) & ~std::size_t{1};
    Bytes epc = randomBytes(o.seed, stream * 4 + 1, epcLength);
    if (kind == TagKind::Gb) epc[0] = 0xC0;  // keeps GB EPCs apart from Gen2 ones
    // The index in the last bytes keeps the EPCs of one population distinct.
    for (std::size_t i = 0; i < std::min<std::size_t>(4, epcLength); ++i)
        epc[epcLength - 1 - i] =
            static_cast<std::uint8_t>(static_cast<std::uint32_t>(index) >> (8 * i));
    tag.setEpc(epc);
    // Class E2, mask designer 1, model 0x105, an XTID whose header announces a 48-bit serial.
    tag.banks[2] = Bytes{0xE2, 0x80, 0x11, 0x05, 0x20, 0x00};
    const Bytes serial = randomBytes(o.seed, stream * 4 + 2, 6);
    tag.banks[2].insert(tag.banks[2].end(), serial.begin(), serial.end());
    tag.banks[3] = Bytes(static_cast<std::size_t>(std::clamp(o.userWords, 0, 4096)) * 2, 0);
    tag.locks[LockTid] = PermaLocked;
    tag.baseTemperature = 18.0 + static_cast<double>(mix(o.seed, stream, 103) % 100) / 10.0;
    return tag;
}

Tag iso6bTag(const FieldOptions& o, int index) {
    Tag tag;
    tag.kind = TagKind::Iso6B;
    tag.index = index;
    tag.antenna =
        1 + static_cast<int>(mix(o.seed, 0x6B6B0000ull + index, 101) %
                             static_cast<std::uint64_t>(std::clamp(o.antennaCount, 1, 8)));
    tag.rssi = static_cast<std::uint8_t>(0x30 + mix(o.seed, 0x6B6B0000ull + index, 102) % 0x30);
    const Bytes uid = randomBytes(o.seed, 0x6B6B0000ull + index, 8);
    std::copy(uid.begin(), uid.end(), tag.uid.begin());
    tag.uid[0] = 0xE0;
    tag.uid[7] = static_cast<std::uint8_t>(index);
    tag.memory6b = Bytes(memory6bBytes, 0);
    std::copy(tag.uid.begin(), tag.uid.end(), tag.memory6b.begin());
    tag.locked6b = std::vector<bool>(memory6bBytes, false);
    for (int i = 0; i < 8; ++i) tag.locked6b[i] = true;  // the UID is factory-locked
    return tag;
}

void makeFd(Tag& tag) {
    tag.fd = true;
    tag.temperatureSensor = true;
    tag.fdMemory = Bytes(fdMemoryBytes, 0);
}

std::uint32_t passwordAt(const Tag& tag, std::size_t offset) {
    return be32(std::span(tag.banks[0]).subspan(offset, 4));
}

bool securedWith(const Tag& tag, std::uint32_t password) {
    return tag.accessPassword() == 0 || password == tag.accessPassword();
}

// The lock that guards `bank` word `word` for writes (and, in bank 0, for reads).
std::uint8_t lockFor(const Tag& tag, std::uint8_t bank, std::uint32_t word) {
    if (bank == 0) return tag.locks[word < 2 ? LockKill : LockAccess];
    return tag.locks[bank + 1];
}

TagResult allowed(std::uint8_t lock, bool secured) {
    if (lock == PermaLocked) return tagerror::MemoryLocked;
    if (lock == Secured && !secured) return tagerror::MemoryLocked;
    return std::nullopt;
}

}  // namespace

std::uint32_t be32(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) value = (value << 8) | bytes[i];
    return value;
}

Bytes Tag::epc() const {
    const Bytes& bank = banks[1];
    if (bank.size() < 4) return {};
    const std::size_t words = static_cast<std::size_t>(bank[2] >> 3);
    const std::size_t length = std::min(words * 2, bank.size() - 4);
    return Bytes(bank.begin() + 4, bank.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

void Tag::setEpc(std::span<const std::uint8_t> epc) {
    Bytes& bank = banks[1];
    if (bank.size() < epcBankBytes) bank.resize(epcBankBytes, 0);
    const std::size_t length = std::min(epc.size() & ~std::size_t{1}, bank.size() - 4);
    std::fill(bank.begin() + 4, bank.end(), 0);
    std::copy(epc.begin(), epc.begin() + static_cast<std::ptrdiff_t>(length), bank.begin() + 4);
    bank[2] = static_cast<std::uint8_t>(((length / 2) << 3) | (bank[2] & 0x07));
}

std::uint32_t Tag::killPassword() const {
    return passwordAt(*this, 0);
}
std::uint32_t Tag::accessPassword() const {
    return passwordAt(*this, 4);
}

TagField::TagField(const FieldOptions& options) : options_(options) {
    options_.antennaCount = std::clamp(options_.antennaCount, 1, 8);
    options_.churnPeriodMs = std::max(options_.churnPeriodMs, 1);
    if (!options_.tagFile.empty()) {
        loadFile(options_.tagFile);
    } else {
        generate();
    }
}

void TagField::generate() {
    tags_.clear();
    const int count = std::clamp(options_.tagCount, 0, 100000);
    for (int i = 0; i < count; ++i) {
        Tag tag = gen2Tag(options_, i, TagKind::Gen2);
        if (i < options_.temperatureTags) tag.temperatureSensor = true;
        if (i >= options_.temperatureTags && i < options_.temperatureTags + options_.fdTags)
            makeFd(tag);
        tags_.push_back(std::move(tag));
    }
    for (int i = 0; i < std::clamp(options_.tags6b, 0, 1000); ++i)
        tags_.push_back(iso6bTag(options_, i));
    for (int i = 0; i < std::clamp(options_.tagsGb, 0, 1000); ++i)
        tags_.push_back(gen2Tag(options_, i, TagKind::Gb));
}

namespace {

// A tag file that cannot be used: the message names the file, the tag's index and the key.
[[noreturn]] void refuseTagFile(const std::string& path, int index, const std::string& key,
                                const std::string& problem) {
    std::string where = "tag file " + path;
    if (index >= 0) where += ", tag " + std::to_string(index);
    if (!key.empty()) where += ", \"" + key + "\"";
    throw std::runtime_error(where + ": " + problem);
}

// The keys a tag of each kind may have; anything else is a typing error worth naming.
const std::set<std::string>& keysOf(const std::string& kind) {
    static const std::set<std::string> gen2 = {
        "kind",         "antenna",        "rssi",   "epc",         "tid",     "user",
        "killPassword", "accessPassword", "sensor", "temperature", "lockEpc", "writeFault"};
    static const std::set<std::string> iso6b = {"kind", "antenna", "rssi", "uid", "memory"};
    return kind == "6b" ? iso6b : gen2;
}

}  // namespace

void TagField::loadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read tag file " + path);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        refuseTagFile(path, -1, "", e.what());
    }
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            if (key != "tags")
                refuseTagFile(path, -1, key, "unknown key (the file holds \"tags\")");
        }
        if (!document.contains("tags")) refuseTagFile(path, -1, "tags", "missing");
    } else if (!document.is_array()) {
        refuseTagFile(path, -1, "", "expected {\"tags\": [...]} or a list of tags");
    }
    const nlohmann::json& list = document.is_array() ? document : document["tags"];
    if (!list.is_array()) refuseTagFile(path, -1, "tags", "must be a list of tags");
    tags_.clear();
    int index = 0;
    for (const nlohmann::json& entry : list) {
        const auto refuse = [&](const std::string& key, const std::string& problem) {
            refuseTagFile(path, index, key, problem);
        };
        if (!entry.is_object()) refuse("", "a tag is an object of keys");
        const auto bytesOf = [&](const char* key, Bytes& out) {
            if (!entry.contains(key)) return false;
            if (!entry[key].is_string() || !unhex(entry[key].get<std::string>(), out))
                refuse(key, "must be hex text");
            return true;
        };
        const auto integer = [&](const char* key, int low, int high, int fallback) {
            if (!entry.contains(key)) return fallback;
            const nlohmann::json& value = entry[key];
            if (!value.is_number_integer() || value.get<long long>() < low ||
                value.get<long long>() > high) {
                refuse(key, "must be a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high));
            }
            return value.get<int>();
        };
        if (entry.contains("kind") && !entry["kind"].is_string())
            refuse("kind", "must be \"gen2\", \"gb\" or \"6b\"");
        const std::string kind = entry.value("kind", "gen2");
        if (kind != "gen2" && kind != "gb" && kind != "6b")
            refuse("kind", "must be \"gen2\", \"gb\" or \"6b\", not \"" + kind + "\"");
        for (const auto& [key, value] : entry.items()) {
            if (keysOf(kind).count(key) == 0) refuse(key, "unknown key for a " + kind + " tag");
        }
        Bytes value;
        Tag tag;
        if (kind == "6b") {
            tag = iso6bTag(options_, index);
            if (bytesOf("uid", value)) {
                if (value.size() != 8) refuse("uid", "a 6B UID has 8 bytes");
                std::copy(value.begin(), value.end(), tag.uid.begin());
                std::copy(value.begin(), value.end(), tag.memory6b.begin());
            }
            if (bytesOf("memory", value)) {
                if (value.size() > memory6bBytes - 8)
                    refuse("memory", "at most " + std::to_string(memory6bBytes - 8) + " bytes");
                std::copy(value.begin(), value.end(), tag.memory6b.begin() + 8);
            }
        } else {
            tag = gen2Tag(options_, index, kind == "gb" ? TagKind::Gb : TagKind::Gen2);
            if (bytesOf("epc", value)) {
                if (value.size() % 2 != 0 || value.size() > 62)
                    refuse("epc", "an EPC has an even number of bytes, at most 62");
                tag.setEpc(value);
            }
            if (bytesOf("tid", value)) {
                if (value.size() % 2 != 0) refuse("tid", "a bank holds whole words");
                tag.banks[2] = value;
            }
            if (bytesOf("user", value)) {
                if (value.size() % 2 != 0) refuse("user", "a bank holds whole words");
                tag.banks[3] = value;
            }
            if (bytesOf("killPassword", value)) {
                if (value.size() != 4) refuse("killPassword", "a password has 4 bytes");
                std::copy(value.begin(), value.end(), tag.banks[0].begin());
            }
            if (bytesOf("accessPassword", value)) {
                if (value.size() != 4) refuse("accessPassword", "a password has 4 bytes");
                std::copy(value.begin(), value.end(), tag.banks[0].begin() + 4);
            }
            if (entry.contains("sensor")) {
                const nlohmann::json& sensor = entry["sensor"];
                if (!sensor.is_string() || (sensor != "temperature" && sensor != "fd"))
                    refuse("sensor", "must be \"temperature\" or \"fd\"");
                if (sensor == "temperature") tag.temperatureSensor = true;
                if (sensor == "fd") makeFd(tag);
            }
            if (entry.contains("lockEpc")) {
                const nlohmann::json& lock = entry["lockEpc"];
                if (lock == "secured")
                    tag.locks[LockEpc] = Secured;
                else if (lock == "permalocked")
                    tag.locks[LockEpc] = PermaLocked;
                else
                    refuse("lockEpc", "must be \"secured\" or \"permalocked\"");
            }
            if (entry.contains("writeFault")) {
                const nlohmann::json& fault = entry["writeFault"];
                if (fault == "fails")
                    tag.writeFault = Tag::WriteFault::Fails;
                else if (fault == "readBackDiffers")
                    tag.writeFault = Tag::WriteFault::ReadBackDiffers;
                else
                    refuse("writeFault", "must be \"fails\" or \"readBackDiffers\"");
            }
            if (entry.contains("temperature")) {
                if (!entry["temperature"].is_number())
                    refuse("temperature", "must be a number (degrees Celsius)");
                tag.baseTemperature = entry["temperature"].get<double>();
            }
        }
        tag.antenna = integer("antenna", 1, 8, tag.antenna);
        tag.rssi = static_cast<std::uint8_t>(integer("rssi", 0, 255, tag.rssi));
        tag.index = index++;
        tags_.push_back(std::move(tag));
    }
}

bool TagField::present(const Tag& tag, std::uint64_t nowMs) const {
    if (tag.killed) return false;
    if (!options_.churn) return true;
    const auto period = static_cast<std::uint64_t>(options_.churnPeriodMs);
    const std::uint64_t phase = mix(options_.seed, tag.index, 7) % period;
    const std::uint64_t slot = (nowMs + phase) / period;
    return mix(options_.seed,
               static_cast<std::uint64_t>(tag.index) * 3 + static_cast<std::uint64_t>(tag.kind),
               slot) %
               5 !=
           0;
}

bool TagField::visible(const Tag& tag, std::uint64_t nowMs) const {
    return present(tag, nowMs) && !tag.privacy && !tag.protectedMode;
}

bool TagField::answers(const Tag& tag, std::uint64_t round) const {
    if (options_.readRate >= 1.0) return true;
    const double draw =
        static_cast<double>(mix(options_.seed,
                                tag.index + 0x10000ull * static_cast<std::uint64_t>(tag.kind),
                                round) >>
                            11) /
        9007199254740992.0;
    return draw < options_.readRate;
}

std::uint8_t TagField::rssiOf(const Tag& tag, std::uint64_t round) const {
    const int jitter = static_cast<int>(mix(options_.seed, tag.index, round + 0x5151) % 7) - 3;
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(tag.rssi) + jitter, 0, 255));
}

double TagField::temperatureOf(const Tag& tag, std::uint64_t nowMs) const {
    // A slow drift of a degree or so around the tag's own temperature.
    const double phase =
        static_cast<double>(mix(options_.seed, tag.index, 9) % 1000) / 1000.0 * 6.283185307;
    return tag.baseTemperature + 1.5 * std::sin(static_cast<double>(nowMs) / 60000.0 + phase);
}

std::vector<std::string> TagField::epcs(std::uint64_t nowMs) const {
    std::vector<std::string> out;
    for (const Tag& tag : tags_)
        if (tag.kind == TagKind::Gen2 && visible(tag, nowMs)) out.push_back(hex(tag.epc()));
    return out;
}

bool maskMatches(const Tag& tag, std::uint8_t bank, std::uint32_t bitAddress,
                 std::uint32_t bitLength, std::span<const std::uint8_t> mask) {
    if (bitLength == 0) return true;
    if (bank > 3 || mask.size() * 8 < bitLength) return false;
    const Bytes& memory = tag.banks[bank];
    if (static_cast<std::uint64_t>(bitAddress) + bitLength > memory.size() * 8ull) return false;
    for (std::uint32_t i = 0; i < bitLength; ++i) {
        const std::uint32_t at = bitAddress + i;
        const int have = (memory[at / 8] >> (7 - at % 8)) & 1;
        const int want = (mask[i / 8] >> (7 - i % 8)) & 1;
        if (have != want) return false;
    }
    return true;
}

TagResult secure(const Tag& tag, std::uint32_t password) {
    if (password != 0 && password != tag.accessPassword()) return tagerror::WrongPassword;
    return std::nullopt;
}

TagResult requireSecured(const Tag& tag, std::uint32_t password) {
    if (auto refused = secure(tag, password)) return refused;
    if (!securedWith(tag, password)) return tagerror::MemoryLocked;
    return std::nullopt;
}

TagResult readWords(const Tag& tag, std::uint8_t bank, std::uint32_t wordPtr, std::uint32_t count,
                    std::uint32_t password, Bytes& out) {
    if (auto refused = secure(tag, password)) return refused;
    if (bank > 3) return tagerror::MemoryOverrun;
    const Bytes& memory = tag.banks[bank];
    const std::uint32_t words = static_cast<std::uint32_t>(memory.size() / 2);
    if (wordPtr >= words && !(count == 0 && wordPtr == words)) return tagerror::MemoryOverrun;
    if (count == 0)
        count = std::min<std::uint32_t>(words - wordPtr, 125);  // whole bank, as Gen2 reads it
    if (static_cast<std::uint64_t>(wordPtr) + count > words) return tagerror::MemoryOverrun;
    if (bank == 0) {
        const bool secured = securedWith(tag, password);
        for (std::uint32_t w = wordPtr; w < wordPtr + count; ++w)
            if (auto refused = allowed(lockFor(tag, 0, w), secured)) return refused;
    }
    out.assign(memory.begin() + wordPtr * 2, memory.begin() + (wordPtr + count) * 2);
    return std::nullopt;
}

TagResult writeWords(Tag& tag, std::uint8_t bank, std::uint32_t wordPtr,
                     std::span<const std::uint8_t> data, std::uint32_t password) {
    if (auto refused = secure(tag, password)) return refused;
    if (bank > 3) return tagerror::MemoryOverrun;
    Bytes& memory = tag.banks[bank];
    const std::uint32_t count = static_cast<std::uint32_t>(data.size() / 2);
    if (static_cast<std::uint64_t>(wordPtr) + count > memory.size() / 2)
        return tagerror::MemoryOverrun;
    const bool secured = securedWith(tag, password);
    for (std::uint32_t w = wordPtr; w < wordPtr + count; ++w) {
        if (auto refused = allowed(lockFor(tag, bank, w), secured)) return refused;
        if (bank == 3 && w / userBlockWords < 8 && (tag.blockLocks >> (w / userBlockWords)) & 1)
            return tagerror::MemoryLocked;
    }
    if (bank == 1 && tag.writeFault == Tag::WriteFault::Fails) return tagerror::InsufficientPower;
    std::copy(data.begin(), data.begin() + count * 2, memory.begin() + wordPtr * 2);
    if (bank == 1 && count > 0 && tag.writeFault == Tag::WriteFault::ReadBackDiffers)
        memory[(wordPtr + count) * 2 - 1] ^= 0x01;
    return std::nullopt;
}

TagResult lockTag(Tag& tag, std::uint8_t target, std::uint8_t action, std::uint32_t password) {
    if (auto refused = requireSecured(tag, password)) return refused;
    if (target > LockUser || action > PermaLocked) return tagerror::Other;
    const std::uint8_t current = tag.locks[target];
    if ((current == PermaOpen || current == PermaLocked) && current != action)
        return tagerror::MemoryLocked;
    tag.locks[target] = action;
    return std::nullopt;
}

TagResult killTag(Tag& tag, std::uint32_t killPassword) {
    if (tag.killPassword() == 0)
        return tagerror::Other;  // a tag without a kill password cannot be killed
    if (killPassword != tag.killPassword()) return tagerror::WrongPassword;
    tag.killed = true;
    return std::nullopt;
}

TagResult read6b(const Tag& tag, std::uint32_t start, std::uint32_t count, Bytes& out) {
    if (static_cast<std::uint64_t>(start) + count > tag.memory6b.size())
        return tagerror::MemoryOverrun;
    out.assign(tag.memory6b.begin() + start, tag.memory6b.begin() + start + count);
    return std::nullopt;
}

TagResult write6b(Tag& tag, std::uint32_t start, std::span<const std::uint8_t> data) {
    if (static_cast<std::uint64_t>(start) + data.size() > tag.memory6b.size())
        return tagerror::MemoryOverrun;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (tag.locked6b[start + i]) return tagerror::MemoryLocked;
    std::copy(data.begin(), data.end(), tag.memory6b.begin() + start);
    return std::nullopt;
}

TagResult lock6b(Tag& tag, std::uint32_t address) {
    if (address >= tag.memory6b.size()) return tagerror::MemoryOverrun;
    tag.locked6b[address] = true;
    return std::nullopt;
}

Bytes sensorWord(double celsius) {
    // Inverse of the calibration-kind-0 formula with D = 10000:
    //   T = 11984.47 / (V / 2752 + K + 20.25) - 301.57
    const double denominator = 11984.47 / (celsius + 301.57);
    const int k = std::clamp(static_cast<int>(std::floor(denominator - 20.25)), 0, 31);
    const long v = std::clamp(std::lround((denominator - 20.25 - k) * 2752.0), 0L, 65535L);
    std::uint32_t code =
        (static_cast<std::uint32_t>(k) << 19) | (static_cast<std::uint32_t>(v) << 3);
    // Bits 2, 1 and 0 make each of the three five-bit parity groups odd.
    for (int group = 0; group < 3; ++group) {
        int ones = 0;
        for (int bit = group + 3; bit <= 14; bit += 3) ones += (code >> bit) & 1;
        if (ones % 2 == 0) code |= 1u << group;
    }
    return Bytes{static_cast<std::uint8_t>(0xF0 | ((code >> 20) & 0x0F)),
                 static_cast<std::uint8_t>(code >> 12),
                 static_cast<std::uint8_t>((code >> 8) & 0x0F),
                 static_cast<std::uint8_t>(code),
                 0x27,
                 0x10,
                 0x00};
}

}  // namespace varnel::sim
