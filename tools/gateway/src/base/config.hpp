// base/: what every part of the gateway stands on and nothing of the gateway's own: the
// configuration file, the log, time as text and the state directory. It uses only the library
// and tools/common; every other folder may use it.
//
// The gateway's configuration: one TOML file, checked whole at start and at each reload. Every
// error names the file, the line and column, and the key; a check reports all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reader_uri.hpp"

namespace varneld {

// What a reader's tag events report.
enum class ReportPolicy { EveryRead, ArriveDepart };
// How events are grouped into messages.
enum class Batching { Round, Event };

struct ReportOptions {
    ReportPolicy policy = ReportPolicy::EveryRead;
    std::chrono::milliseconds goneTimeout{3000};
    Batching batching = Batching::Round;
    int maxEventsPerMessage = 1000;

    bool operator==(const ReportOptions&) const = default;
};

struct InventoryOptions {
    int q = 4;
    int session = 0;
    int target = 0;
    int scanTime = 10;          // 100 ms units
    std::vector<int> antennas;  // 1..8; empty: the reader's own antenna choice
    std::chrono::milliseconds interval{0};
    std::optional<int> power;  // set when the link comes up
    bool startInventory = true;

    bool operator==(const InventoryOptions&) const = default;
};

struct ReaderConfig {
    std::string name;
    varnel::tools::ReaderLocation location;
    InventoryOptions inventory;
    ReportOptions report;
    int llrpPort = 0;  // its LLRP port when [llrp] is on (default 5084 + its index)

    bool operator==(const ReaderConfig&) const = default;
};

struct MqttConfig {
    std::string url = "mqtt://127.0.0.1:1883";
    bool tls = false;
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;  // default varneld-<gateway>
    std::string username;
    std::string password;  // never logged or shown
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    int keepAliveSeconds = 30;
    std::string topicPrefix = "varnel";

    bool operator==(const MqttConfig&) const = default;
};

struct QueueConfig {
    std::string path;  // SQLite file
    std::int64_t maxMessages = 100000;
    std::chrono::milliseconds flushTimeout{5000};
    double replayRate = 0;  // messages/s from the queue after an outage; 0: as fast as acked
};

struct ReconnectConfig {
    std::chrono::milliseconds initial{500};
    std::chrono::milliseconds maximum{30000};
    int commErrors = 3;  // CommError results in a row that count as a dead link

    bool operator==(const ReconnectConfig&) const = default;
};

struct HttpConfig {
    std::string host = "127.0.0.1";
    int port = 9108;
    bool enabled = true;
    // The bearer token every request needs (required off loopback), in a file only its owner
    // reads; the token itself is read at start, never kept in the configuration.
    std::string tokenFile;
    std::string certFile;  // both set: HTTPS
    std::string keyFile;
    // A request's head must arrive whole within this; connections in all and per client address.
    std::chrono::milliseconds headTimeout{10000};
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerAddress = 64;

    bool operator==(const HttpConfig&) const = default;
};

// When /healthz turns 503: a broker unreachable, or a reader down, for longer than these.
struct HealthConfig {
    std::chrono::milliseconds brokerDown{30000};
    std::chrono::milliseconds readerDown{60000};
};

// Where captures asked for by command go and how large one may grow.
struct CaptureConfig {
    std::string directory;  // "" when there is no state directory and none was set
    std::int64_t maxBytes = 64 << 20;

    bool operator==(const CaptureConfig&) const = default;
};

// A JetStream cluster in place of the MQTT broker ([nats]), and readers shared with the other
// gateways of the fleet by leases.
struct NatsConfig {
    bool enabled = false;  // a [nats] section is there
    std::vector<std::string> servers;
    std::string stream = "VARNEL_TAGS";
    int replicas = 3;
    std::chrono::seconds duplicateWindow{120};
    std::string credsFile;
    bool tls = false;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::chrono::milliseconds ackWait{5000};
    // Messages handed to the stream and not yet acknowledged at most; memory holds twice as
    // many. Larger than the MQTT output's 128: an R3 acknowledgement takes tens of ms, and a
    // gateway delivers about window / acknowledgement time.
    std::size_t window = 512;
    bool leases = true;  // share the readers with the other gateways
    std::chrono::milliseconds lease{10000};

    bool operator==(const NatsConfig&) const = default;
};

// How a zone judges its tags ([zones] for every zone, each [[zone]] may set its own). RSSI is the
// reader's byte, one unit a dB step.
struct ZoneSettings {
    int minRssi = 0;  // reads below count for nothing
    std::chrono::milliseconds departedAfter{5000};
    // A tag moves to another zone when that zone's mean RSSI has led its location's by the margin
    // for the holdoff: the whole margin for the holdoff after the tag's last change, then less by
    // the decay, to three quarters of the margin at least.
    double movedMarginDb = 6;
    std::chrono::milliseconds movedHoldoff{500};
    double movedDecayDbPerS = 1;
    int rssiWindow = 20;  // reads averaged per tag and zone, 1 to 32

    bool operator==(const ZoneSettings&) const = default;
};

struct ZoneAntenna {
    std::string reader;
    int antenna = 0;  // 1..8

    bool operator==(const ZoneAntenna&) const = default;
    auto operator<=>(const ZoneAntenna&) const = default;
};

// The business step and disposition an EPCIS event of a zone names: a CBV 2.0 word ("arriving")
// or a URI of the site's own; "" for none.
struct EpcisVocabulary {
    std::string bizStep;
    std::string disposition;

    bool operator==(const EpcisVocabulary&) const = default;
};

// GS1 EPCIS 2.0 ObjectEvents for the zone events ([epcis], an empty one too).
struct EpcisConfig {
    bool enabled = false;
    bool arrivedAdd = false;      // arrived as action ADD, else OBSERVE
    bool departedDelete = false;  // departed as action DELETE, else OBSERVE
    EpcisVocabulary arrived{"arriving", "in_progress"};
    EpcisVocabulary moved{"arriving", "in_progress"};
    EpcisVocabulary departed{"departing", "in_transit"};
    bool digitalLink = false;      // epcList as Digital Link URIs, else EPC URNs
    bool omitUndecodable = false;  // else an EPC that does not decode goes in as its raw URI
    // The gateway's own namespace for the extension fields (zone, RSSI): its JSON-LD prefix
    // `varnel`.
    std::string extensionNamespace = "urn:varnel:epcis:";

    bool operator==(const EpcisConfig&) const = default;
};

// A named place made of reader antennas ([[zone]]).
struct ZoneConfig {
    std::string name;
    std::vector<ZoneAntenna> antennas;
    std::string readPoint{};    // an identifier (an SGLN URN or another URI); "" for none
    std::string bizLocation{};  // the same
    ZoneSettings settings{};
    // Per event, from [epcis] unless the zone says (arrived_biz_step, departed_disposition...).
    EpcisVocabulary arrived{};
    EpcisVocabulary moved{};
    EpcisVocabulary departed{};

    bool operator==(const ZoneConfig&) const = default;
};

// The LLRP front ([llrp]): each reader an LLRP reader on a port of its own. LLRP has no
// authentication of its own: off loopback only for the client addresses listed, and in plain
// text only when the file says so.
struct LlrpConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";
    bool allowPlaintext = false;
    std::string certFile;  // both set: LLRP over TLS
    std::string keyFile;
    std::vector<std::string> allowedClients;  // IP addresses; empty: any (loopback only)
    // Whether a reader under LLRP control still publishes its tags to the broker.
    bool publishToBroker = true;

    bool operator==(const LlrpConfig&) const = default;
};

struct GatewayConfig {
    std::string file;
    std::string name;
    MqttConfig mqtt;
    NatsConfig nats;
    QueueConfig queue;
    ReconnectConfig reconnect;
    HttpConfig http;
    HealthConfig health;
    CaptureConfig capture;
    LlrpConfig llrp;
    std::vector<ReaderConfig> readers;
    std::vector<ZoneConfig> zones;
    EpcisConfig epcis;
    std::string zonesPath;              // the zones' presence (SQLite), beside the queue by default
    bool fileReadableByOthers = false;  // and it holds a password
};

// Every error of a file, in the order of their lines: "FILE:LINE:COLUMN: KEY: what is wrong".
// what() holds them one a line.
class ConfigError : public std::runtime_error {
  public:
    explicit ConfigError(std::vector<std::string> errors);
    explicit ConfigError(std::string error) : ConfigError(std::vector{std::move(error)}) {}
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    std::vector<std::string> errors_;
};

// Reads and checks the whole file; ConfigError with all it found.
GatewayConfig loadConfig(const std::string& path);
// The same from text already read (tests); `file` names it in messages.
GatewayConfig parseConfig(std::string_view text, const std::string& file);

// An identifier as a zone's read_point and biz_location take it: "urn:epc:id:sgln:" with a GLN's
// company prefix and location reference (13 digits with their '.') and an extension, or another
// absolute URI. The text of what is wrong, or "".
std::string identifierProblem(std::string_view text);

// A name that may stand in a topic level: letters, digits, '-', '_' and '.'.
bool isTopicName(std::string_view name);

}  // namespace varneld
