#include "reader_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace varnel::sim {

ReaderState::ReaderState(std::uint8_t address, std::uint8_t scanTime) {
    const std::uint8_t power = 0x1E;
    registers_ = {
        {"address", {address}},
        {"scanTime", {scanTime}},
        {"baudCode", {0x05}},
        {"version", {0x03, 0x01}},
        {"readerType", {0x0C}},
        {"protocols", {0x0F}},
        {"region", {0x3E, 0x00, 0x00, 0x00}},
        {"rfPower", {power}},
        {"storedRfPower", {power}},
        {"antennaPowers", {power, power, power, power}},
        {"antennaCount", {0x04}},
        {"antennaConfig", {0x0F}},
        {"moduleVersion", {0x01, 0x05}},
        {"moduleDetails", {0x01, 0x05, 0x02, 0x00}},
        {"moduleDescription",
         {'V', 'A', 'R', 'N', 'E', 'L', ' ', 'S', 'I', 'M', ' ', 'R', 'E', 'A', 'D', 'R'}},
        {"startInformation", {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"readParameter", {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"qs", {0x04, 0x00}},
        {"serial", {0x20, 0x24, 0x00, 0x01}},
        {"userPassword", {0x00, 0x00, 0x00, 0x00}},
        {"readerPassword", {0x00, 0x00, 0x00, 0x00}},
        {"readerTemperature", {0x00, 0x23}},
        {"clockOffset", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"mac:52", {0x02, 0x56, 0x53, 0x00, 0x00, 0x52}},
        {"mac:53", {0x02, 0x56, 0x53, 0x00, 0x00, 0x53}},
        {"mac:54", {0x02, 0x56, 0x53, 0x00, 0x00, 0x54}},
        {"mac:55", {0x02, 0x56, 0x53, 0x00, 0x00, 0x55}},
        {"optAntenna", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"dwell", {0x10, 0x00, 0x00}},
        {"b0", {0x00, 0x00, 0x00}},
        {"customFilter", {0x00, 0x00, 0x00}},
        {"wiegand", {0x00, 0x00, 0x00, 0x00, 0x00}},
    };
}

Bytes ReaderState::get(const std::string& key) const {
    const auto it = registers_.find(key);
    return it == registers_.end() ? Bytes{} : it->second;
}

std::uint8_t ReaderState::byte(const std::string& key, std::size_t index) const {
    const auto it = registers_.find(key);
    return it == registers_.end() || index >= it->second.size() ? 0 : it->second[index];
}

void ReaderState::set(const std::string& key, std::span<const std::uint8_t> value) {
    registers_[key] = Bytes(value.begin(), value.end());
}

void ReaderState::patch(const std::string& key, std::size_t offset,
                        std::span<const std::uint8_t> value) {
    Bytes& bytes = registers_[key];
    if (bytes.size() < offset + value.size()) bytes.resize(offset + value.size(), 0);
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ReaderState::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return;
    try {
        const nlohmann::json document = nlohmann::json::parse(in);
        for (const auto& [key, value] : document.at("registers").items()) {
            Bytes bytes;
            if (!value.is_string() || !unhex(value.get<std::string>(), bytes))
                throw std::runtime_error("register " + key + " is not hex text");
            registers_[key] = bytes;
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("state file " + path + ": " + e.what());
    }
}

bool ReaderState::save(const std::string& path) const {
    nlohmann::json registers = nlohmann::json::object();
    for (const auto& [key, value] : registers_) registers[key] = hex(value);
    const std::string text = nlohmann::json{{"registers", registers}}.dump(2) + "\n";
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace varnel::sim
