// fleet/: gateways sharing readers: the leases in the cluster's key-value bucket, each
// gateway's presence key and the fence a reader is driven under. It uses delivery/'s NATS link
// and base/; the readers read its fence, the gateway's assembly runs it.
//
// Readers shared between gateways by leases in the key-value bucket varnel_leases: key = reader
// name, value = {"gateway", "instance"}, the entry's revision the fencing number. A gateway
// claims a reader that is free, or whose entry it has seen unchanged for lease + margin, renews
// what it holds every third of the lease (each write conditional on the revision it holds),
// and lets the reader's supervisor drive it only until the moment it sent its last successful
// renewal + lease - margin. Each gateway renews a presence key of its own in varnel_gateways;
// the live set gives the share (ceil(readers / live gateways)), rendezvous hashing the order
// in which readers are claimed and given up. No wall time is stored or compared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/nats_link.hpp"
#include "fleet/fence.hpp"
#include "fleet/lease_statistics.hpp"

namespace varneld {

struct LeaseSettings {
    std::string gateway;
    std::chrono::milliseconds lease{10000};
    int replicas = 3;
};

class LeaseManager {
  public:
    // One fence per reader of the fleet list; the supervisors read them.
    LeaseManager(LeaseSettings settings, std::map<std::string, std::shared_ptr<Fence>> fences);
    ~LeaseManager();
    LeaseManager(const LeaseManager&) = delete;
    LeaseManager& operator=(const LeaseManager&) = delete;

    // Starts claiming and renewing, on a connection of its own to the cluster: the leases'
    // small requests never wait behind the tag messages' bulk on a shared socket.
    void start(nats::ConnectSettings settings);
    // After the supervisors closed their readers: gives every lease and the presence up at
    // once, so the others take them without waiting for them to expire.
    void stop();

    // A reader a reload added to the fleet list (or brought back): claimed like the others.
    void add(const std::string& reader, std::shared_ptr<Fence> fence);
    // A reader a reload removed, after its supervisor closed it: its lease is given up at the
    // next look, so that a gateway that still lists it may take it at once.
    void remove(const std::string& reader);

    std::vector<std::string> held() const;
    LeaseStatistics statistics() const;
    // The rendezvous rank of `gateway` for `reader`: higher ranks first.
    static std::uint64_t rank(std::string_view reader, std::string_view gateway);
    // margin: max(0.5 s, 2 % of the lease), for clock rates and the observer's later view.
    std::int64_t marginMicros() const;

  private:
    struct Seen {
        std::uint64_t revision = 0;
        std::int64_t since = 0;  // boot clock when this revision was first seen
        bool ours = true;        // a value of the form we write
    };
    struct Held {
        std::uint64_t revision = 0;
        std::int64_t sentAt = 0;  // boot clock when the last successful write was sent
        bool releasing = false;
    };

    void run();
    void tick(nats::Bucket& leases, nats::Bucket& gateways);
    void renewPresence(nats::Bucket& gateways, std::int64_t now);
    std::set<std::string> liveGateways(nats::Bucket& gateways, std::int64_t now);
    void grant(Fence& fence, std::uint64_t revision, std::int64_t sentAt);
    static void revoke(Fence& fence);

    LeaseSettings settings_;
    std::map<std::string, std::shared_ptr<Fence>> fences_;  // under mutex_; a look copies it
    std::set<std::string> removed_;  // under mutex_: given up, then out of fences_
    // How often the manager looks: a sixth of the lease, within 0.1 s to 1 s.
    std::chrono::milliseconds period_;
    std::string instance_;
    std::string value_;
    nats::ConnectSettings connect_;
    bool started_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Held> held_;
    std::uint64_t renewals_ = 0;  // these three under mutex_
    std::uint64_t renewalFailures_ = 0;
    std::uint64_t lapsed_ = 0;

    // The manager's thread's own.
    std::uint64_t presenceRevision_ = 0;
    std::int64_t presenceSentAt_ = 0;
    std::int64_t claimsFrom_ = 0;
    std::map<std::string, Seen> readersSeen_;
    std::map<std::string, Seen> gatewaysSeen_;
    std::map<std::string, std::int64_t> notBefore_;  // given up: not claimed again before this
    std::unique_ptr<nats::Link> link_;
    std::optional<nats::Bucket> leases_;
    std::optional<nats::Bucket> gateways_;
    std::thread thread_;
};

}  // namespace varneld
