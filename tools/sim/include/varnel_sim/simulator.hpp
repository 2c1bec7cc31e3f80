// The virtual reader: the reader side of the host protocol, with a field of simulated tags and
// fault injection, over TCP, a pseudo-terminal or in-process.
//
//   Engine     the pure protocol engine: feed it host bytes, take the answer bytes (no I/O, no
//              threads); for unit tests and fuzzing.
//   Simulator  an Engine behind real links; owns its I/O thread, stop() or the destructor ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnel::sim {

struct FieldOptions {
    int tagCount = 20;         // Gen2 tags (temperature and Fd sensor tags are among them)
    int epcBytes = 12;         // EPC length of the generated tags, 2 to 62 bytes (even)
    std::uint32_t seed = 1;    // everything random (EPCs, RSSI, churn, faults) follows it
    bool churn = false;        // tags enter and leave the field over time
    int churnPeriodMs = 2000;  // how long a tag stays in (or out) before it may change
    std::string tagFile;       // a JSON file listing tags; replaces the generated population
    int antennaCount = 4;      // the generated tags sit on antennas 1..antennaCount (at most 8)
    int temperatureTags = 2;   // the first Gen2 tags that also carry a temperature sensor
    int fdTags = 1;            // then the Fd sensor tags (registers, memory, logger)
    int tags6b = 2;            // ISO 18000-6B tags
    int tagsGb = 2;            // GB/JB tags
    int userWords = 32;        // user-bank size of the generated Gen2 tags
    double readRate = 1.0;     // chance that a present tag answers one inventory round
};

struct FaultOptions {
    std::vector<int> chunkSizes;   // split each answer into chunks of these sizes (cycled)
    int chunkDelayMs = 0;          // pause between two chunks
    int corruptNth = 0;            // corrupt the CRC of the n-th frame sent (1-based), once
    double corruptFraction = 0.0;  // corrupt the CRC of this fraction of frames
    int garbageBytes = 0;          // random bytes put in front of every frame
    int noiseBytes = 0;            // 0 to this many random bytes, any value, before every frame
    int randomPieceMax = 0;        // send each answer in random pieces of 1 to this many bytes
    int randomPauseMs = 0;         // with a random pause of 0 to this many ms before each piece
    int stallMs = 0;               // wait this long before every answer
    std::optional<std::uint8_t> wrongAddress;  // answer from this address instead of our own
    bool wrongEcho = false;                    // answer with reCmd = Cmd XOR 0x80
    bool lateAnswer = false;      // send the previous command's answer again before each answer
    bool closeMidAnswer = false;  // send half of the next answer, then close the link (once)
};

struct ReaderOptions {
    std::uint8_t address = 0x00;  // the reader's bus address (it also answers 0xFF)
    std::uint8_t scanTime = 10;   // inventory scan time, 100 ms units (reader information byte 7)
    FieldOptions field;
    FaultOptions faults;
    std::string stateFile;        // JSON file that keeps the reader's settings across restarts
    bool verbose = false;         // log one line per command handled
    bool emulateLineRate = true;  // serial link: bytes take the time of the line's bit rate
    // Where log lines go (default: standard error).
    std::function<void(const std::string&)> log;
    // Milliseconds since some fixed start; the engine's only source of time (clock, churn).
    std::function<std::uint64_t()> now;
};

// One stretch of an answer as it goes on the wire: wait delayMs, then send bytes.
struct Piece {
    int delayMs = 0;
    std::vector<std::uint8_t> bytes;
};
// Everything the reader sends for one command.
struct Delivery {
    std::vector<Piece> pieces;
    bool closeAfter = false;  // the link is closed after the pieces (fault: close mid-answer)
};

// A host's TCP link as the reader saw it, kept after it closed: who drove the reader, when.
struct HostLink {
    std::string local{};        // the address and port the host connected to: "127.0.0.1:4001"
    std::string peer{};         // the host's
    std::uint64_t answers = 0;  // commands of the host that the reader answered
    std::chrono::steady_clock::time_point opened{};
    std::chrono::steady_clock::time_point firstAnswer{};  // set once answers > 0
    std::chrono::steady_clock::time_point lastAnswer{};
    std::optional<std::chrono::steady_clock::time_point> closed{};  // none while it is open
};

class ReaderCore;

class Engine {
  public:
    explicit Engine(ReaderOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Host bytes in; the reader's answers, flattened, out (delays ignored).
    std::vector<std::uint8_t> feed(std::span<const std::uint8_t> bytes);
    // Host bytes in; the reader's answers as they go on the wire, faults applied.
    std::vector<Delivery> feedPlanned(std::span<const std::uint8_t> bytes);
    // The line fell silent: a lone 0xA5 (self-test exit) is taken as such, and a partial frame
    // is dropped, as a reader's inter-byte time-out does.
    std::vector<Delivery> idle();
    // Bytes the reader sends on its own while it reads autonomously (StartRead); empty when not.
    std::vector<Delivery> stream();

    // A second engine on the same reader: another host link with its own byte stream.
    explicit Engine(std::shared_ptr<ReaderCore> core);

    ReaderCore& core() { return *core_; }
    const std::shared_ptr<ReaderCore>& sharedCore() const { return core_; }
    std::size_t pendingBytes() const;

  private:
    struct Cutter;
    std::shared_ptr<ReaderCore> core_;
    std::unique_ptr<Cutter> cutter_;
};

// Thread-safe access to a running reader's faults: holds the reader's lock while it lives.
//   simulator.faults()->stallMs = 200;
class FaultsAccess {
  public:
    FaultsAccess(std::unique_lock<std::mutex> lock, FaultOptions& options)
        : lock_(std::move(lock)), options_(options) {}
    FaultOptions* operator->() { return &options_; }
    FaultOptions& operator*() { return options_; }

  private:
    std::unique_lock<std::mutex> lock_;
    FaultOptions& options_;
};

class Simulator {
  public:
    explicit Simulator(ReaderOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens for hosts (several at once); returns the bound port (port 0: a free one).
    std::uint16_t listenTcp(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
    // Opens a pseudo-terminal, returns the path of its device side; with linkPath, also makes
    // a symbolic link of that name to it (an existing symbolic link there is replaced).
    std::string openPty(const std::string& linkPath = "");
    void stop();

    FaultsAccess faults();
    void setFaults(const FaultOptions& faults);
    // A snapshot of the Gen2 tags in the field now (EPCs as uppercase hex).
    std::vector<std::string> epcs() const;
    std::uint8_t address() const;
    int commandsHandled() const;
    // The TCP links hosts opened, in the order they came: the latest 4,096.
    std::vector<HostLink> hostLinks() const;
    // The bit rate the host set on the pseudo-terminal, 0 when there is none or it is unknown.
    std::uint32_t lineRate() const;

  private:
    struct Io;
    std::shared_ptr<ReaderCore> core_;
    std::unique_ptr<Io> io_;
};

}  // namespace varnel::sim
