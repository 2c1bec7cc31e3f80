// /metrics in the Prometheus text format and /healthz, from a snapshot of the supervisors'
// counters and the outbox's statistics (serve/snapshot.hpp).
#pragma once

#include <string>
#include <utility>

#include "serve/http_server.hpp"
#include "serve/snapshot.hpp"

namespace varneld {

std::string prometheusText(const GatewaySnapshot& snapshot);
// The HTTP port's own: its connections, and those it closed to keep serving.
std::string httpMetricsText(const HttpServerCounters& counters);
// The body of /healthz, one object per component, and whether all is healthy: the queue can be
// written, the broker has not been unreachable and no reader has been down for longer than
// their limits.
std::pair<bool, std::string> healthReport(const GatewaySnapshot& snapshot);

}  // namespace varneld
