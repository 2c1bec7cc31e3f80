// One LLRP client's control of one reader: the messages it sends, the answers and reports it
// gets, and the ROSpecs it runs, as a state machine without I/O or clocks of its own. Bytes and
// the time come in, bytes go out (`output()`); the reader is driven only through the gateway's
// command layer (`ReaderControl`), whose answers come back later on the same thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fronts/llrp/codec.hpp"
#include "readers/tag_events.hpp"

namespace varneld::llrp {

// What a session asks of its reader: a command of the one command layer by name, with JSON
// arguments; `answered` runs later, on the session's thread, with the command's answer.
class ReaderControl {
  public:
    virtual ~ReaderControl() = default;
    virtual void ask(std::string command, nlohmann::json arguments,
                     std::function<void(const nlohmann::json&)> answered) = 0;
};

struct Now {
    std::int64_t steadyMicros = 0;  // for the triggers and time-outs
    std::int64_t wallMicros = 0;    // for the UTC timestamps a client sees
};

// The reader as a session describes it, learnt from the command layer's get-info.
struct ReaderFacts {
    bool known = false;
    unsigned model = 0;
    std::string firmware;
    unsigned band = 0;
    int maxAntennas = 8;
    std::vector<int> connectedAntennas;
    int powerLow = 0;  // dBm
    int powerHigh = 30;
};

// The LLRP PeakRSSI (dBm) of the reader's RSSI byte: byte - 128, at most 0 dBm. The reader's
// byte is a relative strength whose zero point the family does not document; this keeps
// stronger tags higher and every value in the signed byte LLRP carries.
std::int8_t peakRssiDbm(int readerRssi);

// ConnectionAttemptEvent statuses.
enum class ConnectionStatus : std::uint16_t {
    Success = 0,
    ClientConnectionExists = 2,
    OtherReason = 3,
};
// READER_EVENT_NOTIFICATION with a ConnectionAttemptEvent: what a refused client is told.
Bytes connectionEvent(ConnectionStatus status, std::int64_t wallMicros);

class Session {
  public:
    struct Options {
        std::string reader;
        // The reader's own settings, restored when the client goes.
        std::vector<int> antennas;
        std::optional<int> power;
        int session = 0;
        int q = 4;
        int target = 0;
        bool resumeInventory = true;
        // A message begun and not finished within this is given up with the connection.
        std::int64_t partialMessageMicros = 10'000'000;
    };
    Session(Options options, ReaderControl& reader, Now now);
    // Gives the reader back: stops what runs and restores its own settings.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Bytes from the client, in whatever pieces they came.
    void received(ByteView bytes, Now now);
    // A round's tag events of this reader.
    void tags(std::span<const TagEvent> events, Now now);
    // Runs the triggers and time-outs due by `now`.
    void tick(Now now);
    // When tick() next has something to do (steady clock), if ever.
    std::optional<std::int64_t> nextDeadline() const;

    // Bytes to send, in order; the caller takes them.
    Bytes& output() { return output_; }
    // The session is over: send what is in output() and close.
    bool closing() const { return closing_; }
    // Answers still waiting for the reader: the caller stops reading while many are.
    std::size_t waiting() const { return pending_.size(); }
    std::uint64_t reportsSent() const { return reportsSent_; }

  private:
    struct Reply {
        bool ready = false;
        Bytes bytes;
    };
    using ReplyPointer = std::shared_ptr<Reply>;
    struct ReportSpec {
        std::uint8_t trigger = 2;  // 0 none, 1 N tags or end of AISpec, 2 N tags or end of ROSpec
        std::uint16_t n = 0;
        std::uint16_t contents = 0;  // TagReportContentSelector's bits
        bool crc = false;
        bool pc = false;
    };
    struct AiSpec {
        std::vector<std::uint16_t> antennas;  // {0}: all
        std::uint8_t stopType = 0;            // 0 null, 1 duration, 3 tag observation
        std::uint32_t durationMs = 0;
        std::uint8_t observationType = 0;  // 0 N tags, 1 no new tag for T
        std::uint16_t observationTags = 0;
        std::uint16_t observationIdleMs = 0;
        std::uint32_t observationTimeoutMs = 0;
        std::optional<int> powerIndex;
        std::optional<int> session;
        std::optional<int> tagPopulation;
        std::uint16_t inventoryParameterSpecId = 0;
    };
    struct RoSpec {
        std::uint32_t id = 0;
        std::uint8_t priority = 0;
        std::uint8_t state = 0;      // 0 disabled, 1 inactive, 2 active
        std::uint8_t startType = 0;  // 0 null, 1 immediate, 2 periodic
        std::uint32_t offsetMs = 0;
        std::uint32_t periodMs = 0;
        std::uint8_t stopType = 0;  // 0 null, 1 duration
        std::uint32_t durationMs = 0;
        std::vector<AiSpec> aiSpecs;
        std::optional<ReportSpec> report;
        Bytes encoded;  // the parameter as added, for GET_ROSPECS
        std::optional<std::int64_t> nextStart;
    };
    // An OpSpec: C1G2Read or C1G2Write, through the command layer's read-memory and
    // write-memory.
    struct OpSpec {
        std::uint16_t id = 0;
        bool write = false;
        std::uint32_t password = 0;
        std::uint8_t bank = 0;
        std::uint16_t wordPointer = 0;
        std::uint16_t wordCount = 0;
        std::vector<std::uint16_t> data;
    };
    struct AccessSpec {
        std::uint32_t id = 0;
        std::uint16_t antenna = 0;   // 0: any
        std::uint32_t roSpecId = 0;  // 0: any
        bool enabled = false;
        std::uint16_t operations = 0;  // 0: no limit; else it goes after this many tags
        std::uint16_t done = 0;
        // The target: EPC-bank bits from `pointer` (bit 32 is the EPC's first), by mask.
        std::uint16_t pointer = 0;
        Bytes mask;
        Bytes data;
        std::uint16_t maskBits = 0;
        bool match = true;
        std::vector<OpSpec> ops;
        Bytes encoded;
        std::set<std::string, std::less<>> accessed;  // tags done in this ROSpec run
    };
    struct TagEntry {
        Bytes epc;
        int antenna = 0;
        std::int8_t peakRssi = -128;
        std::uint64_t firstSeen = 0;
        std::uint64_t lastSeen = 0;
        std::uint64_t count = 0;
        std::uint32_t roSpecId = 0;
        std::uint16_t specIndex = 0;
        std::uint16_t inventoryParameterSpecId = 0;
    };

    void handle(const Header& header, ByteView body, Now now);
    void reply(Bytes bytes);
    ReplyPointer replyLater();
    void flush();
    void status(std::uint16_t responseType, std::uint32_t id, const Fault& fault);
    void error(std::uint32_t id, const Fault& fault);
    // Asks the reader; `done` gets the answer, null when it went wrong (its sentence in why).
    void ask(std::string command, nlohmann::json arguments,
             std::function<void(const nlohmann::json& answer)> done);

    void capabilities(const Header& header, ByteView body);
    void getConfig(const Header& header, ByteView body);
    void setConfig(const Header& header, ByteView body, Now now);
    void addRoSpec(const Header& header, ByteView body, Now now);
    void roSpecCommand(const Header& header, ByteView body, Now now);
    void getRoSpecs(const Header& header);
    void accessSpecCommand(const Header& header, ByteView body);
    std::optional<AccessSpec> parseAccessSpec(ByteView body, ByteView encoded, Fault& fault) const;
    bool targets(const AccessSpec& item, std::string_view epcHex) const;
    // Runs the AccessSpecs that target a tag just seen; their results come in a report.
    void access(const std::string& epcHex, int antenna, std::uint32_t roSpecId);

    std::optional<RoSpec> parseRoSpec(ByteView body, ByteView encoded, Fault& fault) const;
    std::optional<ReportSpec> parseReportSpec(ByteView body, Fault& fault) const;
    bool parseAntennaConfiguration(ByteView body, std::optional<int>& powerIndex,
                                   std::optional<int>& session, std::optional<int>& population,
                                   Fault& fault) const;
    void writeCapabilities(Writer& out, std::uint8_t requested) const;
    void writeConfig(Writer& out, std::uint16_t antenna, std::uint8_t requested, int power) const;
    int powerIndexOf(int dBm) const;

    void startRoSpec(RoSpec& item, Now now);
    void startAiSpec(Now now);
    void endAiSpec(Now now);
    void stopRoSpec(RoSpec& item, Now now, bool byClient);
    void roSpecEvent(std::uint8_t type, std::uint32_t id, Now now);
    // An RO_ACCESS_REPORT of the tags waiting, as the ROSpec `item` (or the reader) asks for them.
    void report(std::uint32_t id, const RoSpec* item);
    const ReportSpec& reportSpecOf(const RoSpec* item) const;
    RoSpec* active();

    Options options_;
    ReaderControl& reader_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Bytes input_;
    std::optional<std::int64_t> partialSince_;
    Bytes output_;
    bool closing_ = false;
    std::deque<ReplyPointer> pending_;
    ReaderFacts facts_;
    std::optional<int> power_;  // dBm, as last known

    // The reader's LLRP configuration.
    ReportSpec reportSpec_;
    std::uint8_t keepaliveType_ = 0;
    std::uint32_t keepaliveMs_ = 0;
    std::int64_t nextKeepalive_ = 0;
    std::uint32_t keepaliveId_ = 0;
    std::map<std::uint16_t, bool> events_;  // EventNotificationState by event type
    std::uint32_t configurationState_ = 1;

    std::map<std::uint32_t, RoSpec> roSpecs_;
    std::map<std::uint32_t, AccessSpec> accessSpecs_;
    std::optional<std::uint32_t> activeId_;
    std::size_t aiIndex_ = 0;
    bool aiRunning_ = false;
    std::int64_t aiStarted_ = 0;
    std::int64_t lastNewTag_ = 0;
    std::optional<std::int64_t> roStop_;
    std::vector<TagEntry> tags_;
    std::map<std::string, std::size_t, std::less<>> tagIndex_;
    std::uint64_t reportsSent_ = 0;
    std::uint32_t eventId_ = 0;
};

}  // namespace varneld::llrp
