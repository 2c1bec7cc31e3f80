// What the HTTP side reads and asks of the gateway. The figures are the parts' own plain structs,
// filled by the parts (a copy of each supervisor's counters and of the lease manager's figures,
// the outbox's statistics where the outbox keeps them), gathered by the gateway; /metrics,
// /healthz and the console read these and never the parts themselves.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "commands/commands.hpp"
#include "delivery/outbox_statistics.hpp"
#include "events/zone_statistics.hpp"
#include "fleet/lease_statistics.hpp"
#include "readers/reader_counters.hpp"

namespace varneld {

// A reader's LLRP face ([llrp]): its port, the client that controls it ("" for none), what it
// sent and whom it turned away.
struct LlrpController {
    std::string reader;
    int port = 0;
    std::string client;
    std::uint64_t reports = 0;
    std::uint64_t refused = 0;
};

struct GatewaySnapshot {
    std::string gateway;
    std::int64_t nowMicros = 0;  // steady clock, as the times below
    bool nats = false;           // the output is a NATS cluster ([nats]), not the MQTT broker
    bool brokerConnected = false;
    std::uint64_t brokerConnects = 0;
    std::vector<std::pair<std::string_view, std::uint64_t>> brokerConnectFailures;  // by reason
    std::int64_t brokerDownSinceMicros = 0;  // 0 while connected
    std::optional<LeaseStatistics> leases;   // when readers are shared between gateways
    HealthConfig health;
    std::vector<std::pair<std::string, ReaderCounters>> readers;
    std::vector<LlrpController> llrp;  // empty without [llrp]
    const OutboxStatistics* outbox = nullptr;
    std::string queueError;
    std::vector<ZoneStatistics> zones;
    bool zoneStoreFailing = false;  // the zones' presence file cannot be written
};

// What the HTTP side asks the gateway; the gateway implements it.
class HttpHost {
  public:
    virtual ~HttpHost() = default;
    virtual GatewaySnapshot snapshot() const = 0;
    virtual bool hasReader(std::string_view reader) const = 0;
    // A gateway command (reload), as from the broker.
    virtual nlohmann::json command(const CommandRequest& request) = 0;
    // A reader command, run on the reader's thread; waits for its answer.
    virtual nlohmann::json askReader(std::string_view reader, CommandRequest request) = 0;
    // The tags located in a zone now, at most `limit`, most recently seen first; nullopt for a
    // zone the gateway does not have.
    virtual std::optional<nlohmann::json> zoneTags(std::string_view zone, std::size_t limit) const {
        (void)zone, (void)limit;
        return std::nullopt;
    }
};

}  // namespace varneld
