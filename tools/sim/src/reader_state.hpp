// The reader's settings: named byte registers, each stored as its set command sent it and
// returned by its get command. Optionally kept in a JSON file across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "protocol.hpp"

namespace varnel::sim {

class ReaderState {
  public:
    ReaderState(std::uint8_t address, std::uint8_t scanTime);

    Bytes get(const std::string& key) const;
    std::uint8_t byte(const std::string& key, std::size_t index = 0) const;
    void set(const std::string& key, std::span<const std::uint8_t> value);
    void set(const std::string& key, std::initializer_list<std::uint8_t> value) {
        set(key, std::span<const std::uint8_t>(value.begin(), value.size()));
    }
    // Writes `value` over the register from `offset` on, growing it where needed.
    void patch(const std::string& key, std::size_t offset, std::span<const std::uint8_t> value);
    const std::map<std::string, Bytes>& all() const { return registers_; }

    // Loads what the file holds over the defaults; a missing file is not an error. Throws
    // std::runtime_error for a file that cannot be parsed.
    void load(const std::string& path);
    // Writes the file (owner-only: it holds the reader's passwords), replacing it atomically.
    bool save(const std::string& path) const;

  private:
    std::map<std::string, Bytes> registers_;
};

}  // namespace varnel::sim
