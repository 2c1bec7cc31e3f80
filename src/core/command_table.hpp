// The one command table of the protocol: for each command code the exports that send it, the
// rule its answer follows and the layout of the records it carries; with the reader Status
// values the library gives meaning to. The library, the virtual reader and the CLI all take
// codes, names and statuses from here.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "varnel.h"

namespace varnel {

// A set of Status values, built at compile time.
class StatusSet {
  public:
    constexpr StatusSet(std::initializer_list<std::uint8_t> statuses) {
        for (std::uint8_t s : statuses) words_[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    static constexpr StatusSet every() {
        StatusSet all{};
        all.words_.fill(~std::uint64_t{0});
        return all;
    }
    constexpr bool contains(std::uint8_t status) const {
        return (words_[status / 64] >> (status % 64)) & 1u;
    }

  private:
    std::array<std::uint64_t, 4> words_{};
};

// The statuses that end an inventory's series of frames.
inline constexpr StatusSet inventoryFinalStatuses{
    VARNEL_STATUS_INVENTORY_DONE,  VARNEL_STATUS_SCAN_TIME_OVER, VARNEL_STATUS_ANTENNA_ERROR,
    VARNEL_STATUS_COMMAND_FAILED,  VARNEL_STATUS_NO_TAG,         VARNEL_STATUS_LENGTH_ERROR,
    VARNEL_STATUS_UNKNOWN_COMMAND, VARNEL_STATUS_PARAMETER_ERROR};

// How a command's answer arrives.
enum class Answer : std::uint8_t {
    Single,   // one frame, the first intact one
    Matched,  // one frame of a fixed Len, anything else skipped
    Series,   // frames up to one with a final Status
    Chunked,  // numbered chunks up to a final Status
    Scan,     // the pass-through reply, found wherever it stands
    Marked,   // frames each behind the marker byte 0xA0, up to a final Status
};

// What the frames of an answer carry after their Status.
enum class Records : std::uint8_t {
    None,              // fields of the command's own
    Plain,             // antenna, count, PlainRecords
    Mixed,             // antenna, count, MixedRecords
    ExtMixed,          // antenna, count, ExtMixedRecords
    ListSearch,        // two bytes, count, PlainRecords
    BufferRecords,     // count, records the library does not look into
    TagBufferRecords,  // 11 bytes, a length n, n bytes: one buffered tag a frame
    Chunks,            // sequence number (2), length n, n bytes
    WifiPieces,        // the sub-command, a piece of the network list
};

struct CommandInfo {
    std::uint8_t code;
    const char* name;           // the exports that send it, '/' between them
    Answer answer;              // the rule of its principal export; others state their own
    std::uint8_t answerLength;  // Matched: the answer's Len
    Records records;
};

// A table of entries with a `code` member, indexed by code (null where none has it).
template <typename Entry, std::size_t N>
constexpr std::array<const Entry*, 256> indexByCode(const Entry (&table)[N]) {
    std::array<const Entry*, 256> index{};
    for (const Entry& entry : table) index[entry.code] = &entry;
    return index;
}

// The commands, by code (null for a code the protocol does not use).
const CommandInfo* findCommand(std::uint8_t code);
// The 0xE6 sub-commands, by their first data byte.
const CommandInfo* findSubcommand(std::uint8_t code);
std::span<const CommandInfo> commandInfos();
std::span<const CommandInfo> subcommandInfos();
// The command's name, or null.
const char* commandName(std::uint8_t code);

// The name of a reader Status the library gives meaning to ("MoreFrames"), or null.
const char* readerStatusName(std::uint8_t status);

}  // namespace varnel
