#pragma once

#include <cstddef>
#include <cstdint>

namespace varneld {

// What a gateway's leases did, for /metrics: a gateway that cannot reach its cluster shows its
// renewals failing and its readers lapsing before anyone else takes them.
struct LeaseStatistics {
    std::size_t held = 0;
    std::uint64_t renewals = 0;  // renewals the cluster took
    // Renewals without an answer: each is tried again until the lease's deadline.
    std::uint64_t renewalFailures = 0;
    std::uint64_t lapsed = 0;  // leases that reached their deadline unrenewed
};

}  // namespace varneld
