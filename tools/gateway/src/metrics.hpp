// /metrics in the Prometheus text format and /healthz, from the supervisors' counters and the
// outbox's statistics.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "outbox.hpp"
#include "supervisor.hpp"

namespace varneld {

struct GatewaySnapshot {
    std::string gateway;
    bool brokerConnected = false;
    std::uint64_t brokerConnects = 0;
    std::vector<std::pair<std::string, ReaderCounters>> readers;
    const OutboxStatistics* outbox = nullptr;
    std::string queueError;
};

std::string prometheusText(const GatewaySnapshot& snapshot);
// The body of /healthz and whether it is healthy (the queue can be written).
std::pair<bool, std::string> healthReport(const GatewaySnapshot& snapshot);

}  // namespace varneld
