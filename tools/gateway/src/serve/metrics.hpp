// /metrics in the Prometheus text format and /healthz, from the supervisors' counters and the
// outbox's statistics.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/outbox.hpp"
#include "fleet/fence.hpp"
#include "readers/supervisor.hpp"

namespace varneld {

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
    const OutboxStatistics* outbox = nullptr;
    std::string queueError;
};

std::string prometheusText(const GatewaySnapshot& snapshot);
// The body of /healthz, one object per component, and whether all is healthy: the queue can be
// written, the broker has not been unreachable and no reader has been down for longer than
// their limits.
std::pair<bool, std::string> healthReport(const GatewaySnapshot& snapshot);

}  // namespace varneld
