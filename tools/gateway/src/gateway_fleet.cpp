// The gateway on a JetStream cluster ([nats]): the output in the MQTT link's place, statuses in
// the varnel_status bucket, commands as requests handed to the one command path, and, with
// leases, the readers driven only while this gateway holds them.
#include "base/log.hpp"
#include "gateway.hpp"

#ifdef VARNELD_WITH_NATS
#include "delivery/nats_output.hpp"
#include "fleet/leases.hpp"
#endif

namespace varneld {

#ifdef VARNELD_WITH_NATS

struct Gateway::Fleet {
    std::unique_ptr<NatsOutput> output;
    std::unique_ptr<LeaseManager> leases;  // null when the gateway drives all its readers
    std::map<std::string, std::shared_ptr<Fence>, std::less<>> fences;
};

void Gateway::FleetDeleter::operator()(Fleet* fleet) const {
    delete fleet;
}

Output& Gateway::makeFleet() {
    fleet_.reset(new Fleet);
    const NatsConfig& nats = started_.nats;
    if (nats.leases) {
        std::map<std::string, std::shared_ptr<Fence>> fences;
        for (const ReaderConfig& reader : config_.readers)
            fences[reader.name] = fleet_->fences[reader.name] = std::make_shared<Fence>();
        fleet_->leases = std::make_unique<LeaseManager>(
            LeaseSettings{.gateway = started_.name, .lease = nats.lease, .replicas = nats.replicas},
            std::move(fences));
    }
    fleet_->output = std::make_unique<NatsOutput>(
        nats, started_.name, started_.mqtt.topicPrefix,
        NatsOutput::Handlers{.acknowledged = [this](int token) { outbox_->acknowledged(token, 0); },
                             .request =
                                 [this](const std::string& topic, const std::string& payload,
                                        const std::string& reply) {
                                     onMessage({.topic = topic,
                                                .payload = payload,
                                                .responseTopic = reply,
                                                .correlationData = {}});
                                 },
                             .ready =
                                 [this](const nats::ConnectSettings& settings) {
                                     if (fleet_->leases) fleet_->leases->start(settings);
                                 }});
    return *fleet_->output;
}

void Gateway::startFleet() {
    fleet_->output->start();
    fleetStatus(started_.name, gatewayStatus("online", ""));
}

void Gateway::giveUpLeases() {
    if (fleet_ && fleet_->leases) fleet_->leases->stop();
}

void Gateway::stopFleet(const std::string& lastWords) {
    fleet_->output->stop(lastWords, std::chrono::milliseconds(2000));
}

void Gateway::fleetStatus(const std::string& key, const std::string& value) {
    fleet_->output->status(key, value);
}

void Gateway::fleetRespond(const std::string& reply, const std::string& payload) {
    fleet_->output->respond(reply, payload);
}

bool Gateway::fleetConnected() const {
    return fleet_->output->connected();
}

std::uint64_t Gateway::fleetConnects() const {
    return fleet_->output->connects();
}

std::optional<LeaseStatistics> Gateway::fleetLeases() const {
    if (!fleet_ || !fleet_->leases) return std::nullopt;
    return fleet_->leases->statistics();
}

bool Gateway::fleetHolds(const std::string& reader) const {
    if (!fleet_ || !fleet_->leases) return true;
    const auto fence = fleet_->fences.find(reader);
    return fence != fleet_->fences.end() && fence->second->number.load() != 0;
}

void Gateway::attachFence(Supervisor& supervisor) {
    if (!fleet_ || !fleet_->leases) return;
    auto& fence = fleet_->fences[supervisor.name()];
    if (!fence) {
        // Added by a reload: claimed like the others from the next look on.
        fence = std::make_shared<Fence>();
        fleet_->leases->add(supervisor.name(), fence);
    }
    supervisor.setFence(fence);
}

void Gateway::detachFence(const std::string& reader) {
    if (!fleet_ || !fleet_->leases) return;
    // Its supervisor has closed it: the lease goes, and the fence with it, so that a reader
    // added again later is claimed afresh.
    fleet_->leases->remove(reader);
    fleet_->fences.erase(reader);
}

#else  // built without libnats: the configuration refuses [nats], so none of these is reached

struct Gateway::Fleet {};
void Gateway::FleetDeleter::operator()(Fleet* fleet) const {
    delete fleet;
}
Output& Gateway::makeFleet() {
    throw std::logic_error("varneld was built without NATS");
}
void Gateway::startFleet() {}
void Gateway::giveUpLeases() {}
void Gateway::stopFleet(const std::string&) {}
void Gateway::fleetStatus(const std::string&, const std::string&) {}
void Gateway::fleetRespond(const std::string&, const std::string&) {}
bool Gateway::fleetConnected() const {
    return false;
}
std::uint64_t Gateway::fleetConnects() const {
    return 0;
}
std::optional<LeaseStatistics> Gateway::fleetLeases() const {
    return std::nullopt;
}
bool Gateway::fleetHolds(const std::string&) const {
    return true;
}
void Gateway::attachFence(Supervisor&) {}
void Gateway::detachFence(const std::string&) {}

#endif

}  // namespace varneld
