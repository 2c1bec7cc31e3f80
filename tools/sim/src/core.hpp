// One simulated reader: its settings, its tag field, its volatile state, the command table
// that answers every command code, and the fault shaping of what it sends.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "reader_state.hpp"
#include "tag_field.hpp"
#include "varnel_sim/simulator.hpp"

namespace varnel::sim {

// A frame as it goes out; `offset` is 1 when a marker byte (0xA0 of the sweep) precedes it.
struct OutFrame {
    Bytes bytes;
    std::size_t offset = 0;
};

class ReaderCore;

// What a handler works with: the request, the reader, and the frames it answers with.
struct Context {
    Context(ReaderCore& c, ReaderState& s, TagField& f, std::uint8_t address, std::uint8_t command,
            std::span<const std::uint8_t> data, std::uint64_t time)
        : core(c), state(s), field(f), adr(address), cmd(command), in(data), now(time) {}

    ReaderCore& core;
    ReaderState& state;
    TagField& field;
    std::uint8_t adr;  // the address the reader answers from
    std::uint8_t cmd;
    RequestReader in;
    std::uint64_t now;
    std::vector<OutFrame> frames;
    const char* name = "";
    std::string note;      // what the log line adds
    bool changed = false;  // a setting changed: the state file is rewritten

    void reply(std::uint8_t statusByte, std::span<const std::uint8_t> data = {}) {
        frames.push_back({responseFrame(adr, cmd, statusByte, data), 0});
    }
    void reply(std::uint8_t statusByte, std::initializer_list<std::uint8_t> data) {
        reply(statusByte, std::span<const std::uint8_t>(data.begin(), data.size()));
    }
    void ok(std::span<const std::uint8_t> data = {}) { reply(status::Ok, data); }
    void ok(std::initializer_list<std::uint8_t> data) { reply(status::Ok, data); }
    void tagError(std::uint8_t code) { reply(status::TagError, {code}); }
    void noTag() { reply(status::NoTag); }
    // False, with a ParameterError answer, when the request was short or had bytes left over.
    bool complete() {
        if (!in.failed() && in.atEnd()) return true;
        reply(status::ParameterError);
        return false;
    }
};

using Handler = void (*)(Context&);
struct Command {
    std::uint8_t code;
    Handler handler;
};
// The one table from command code to handler, and that of the 0xE6 sub-commands.
std::span<const Command> commandTable();
std::span<const Command> subcommandTable();
const Command* findCommand(std::uint8_t code);
const Command* findSubcommand(std::uint8_t code);

struct BufferedTag {
    Bytes epc;
    std::uint8_t rssi = 0;
    std::uint8_t antenna = 0;
    std::uint32_t count = 0;
    std::uint32_t firstSeen = 0;  // seconds since the reader started
};

struct Selection {
    bool active = false;
    MaskFilter mask;
    std::uint8_t action = 0;
    std::uint32_t antennaMask = 0xFFFFFFFF;
};

class ReaderCore {
  public:
    explicit ReaderCore(ReaderOptions options);

    // A complete CommandFrame with a good CRC.
    Delivery handleFrame(std::span<const std::uint8_t> frame);
    // The lone byte 0xA5 that ends the self-test mode.
    Delivery handleSelfTestExit();
    // Output of the autonomous reading started by StartRead, when it is due.
    Delivery streamTick();

    std::uint64_t now() const;
    std::uint8_t address() const { return state.byte("address"); }
    bool selfTest() const { return selfTestMode; }

    mutable std::mutex mutex;  // taken by Engine and Simulator around every use
    ReaderOptions options;
    ReaderState state;
    TagField field;

    std::vector<BufferedTag> gen2Buffer;
    std::vector<BufferedTag> tagBuffer;
    Selection selection;
    std::vector<Bytes> epcList;
    bool streaming = false;
    std::uint64_t lastStreamMs = 0;
    bool selfTestMode = false;
    bool updateMode = false;
    std::uint32_t updateCrc = 0;
    std::uint32_t updateBlocks = 0;
    std::uint64_t round = 0;
    std::uint64_t totalReads = 0;
    std::uint64_t identifyCounter = 0;
    int commandsHandled = 0;

  private:
    Delivery shape(std::vector<OutFrame> frames);
    void logCommand(const Context& context, std::span<const std::uint8_t> frame);

    std::uint64_t framesSent_ = 0;
    std::uint64_t faultDraws_ = 0;
    Bytes previousAnswer_;
    std::uint64_t startMs_ = 0;
};

// Shared by the command families.
std::uint8_t antennaByte(int antenna);  // the antenna bit of a frame (antennas 1..8)
void addToBuffer(std::vector<BufferedTag>& buffer, const Tag& tag, std::uint8_t rssi,
                 std::uint32_t seconds);

}  // namespace varnel::sim
