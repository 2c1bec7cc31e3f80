#include "gateway.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "base/log.hpp"
#include "base/time_text.hpp"

namespace varneld {
namespace {

constexpr std::size_t maxWaitingGatewayCommands = 8;

}  // namespace

// These settings shape the broker session or the cluster's link, the queue file, the HTTP
// listener and every topic, all made once at start.
namespace {
// The LLRP faces: which reader on which port. They are bound at start.
std::map<std::string, int> llrpPorts(const GatewayConfig& config) {
    std::map<std::string, int> ports;
    for (const ReaderConfig& reader : config.readers) ports[reader.name] = reader.llrpPort;
    return ports;
}
}  // namespace

std::vector<std::string> restartOnlyChanges(const GatewayConfig& running,
                                            const GatewayConfig& next) {
    const MqttConfig& a = running.mqtt;
    const MqttConfig& b = next.mqtt;
    const HttpConfig& h = running.http;
    const HttpConfig& i = next.http;
    const NatsConfig& n = running.nats;
    const NatsConfig& m = next.nats;
    // [nats] added or taken away changes the output itself: that alone is said.
    const bool natsKeys = n.enabled == m.enabled;
    const std::pair<const char*, bool> keys[] = {
        {"gateway.name", running.name != next.name},
        {"mqtt.url", a.url != b.url},
        {"mqtt.client_id", a.clientId != b.clientId},
        {"mqtt.username", a.username != b.username},
        {"mqtt.password", a.password != b.password},
        {"mqtt.ca_file", a.caFile != b.caFile},
        {"mqtt.cert_file", a.certFile != b.certFile},
        {"mqtt.key_file", a.keyFile != b.keyFile},
        {"mqtt.keepalive_s", a.keepAliveSeconds != b.keepAliveSeconds},
        {"mqtt.topic_prefix", a.topicPrefix != b.topicPrefix},
        {"nats", n.enabled != m.enabled},
        {"nats.servers", natsKeys && n.servers != m.servers},
        {"nats.stream", natsKeys && n.stream != m.stream},
        {"nats.replicas", natsKeys && n.replicas != m.replicas},
        {"nats.duplicate_window_s", natsKeys && n.duplicateWindow != m.duplicateWindow},
        {"nats.creds_file", natsKeys && n.credsFile != m.credsFile},
        {"nats.tls.enabled", natsKeys && n.tls != m.tls},
        {"nats.tls.ca_file", natsKeys && n.caFile != m.caFile},
        {"nats.tls.cert_file", natsKeys && n.certFile != m.certFile},
        {"nats.tls.key_file", natsKeys && n.keyFile != m.keyFile},
        {"nats.ack_wait_ms", natsKeys && n.ackWait != m.ackWait},
        {"nats.window", natsKeys && n.window != m.window},
        {"nats.leases", natsKeys && n.leases != m.leases},
        {"nats.lease_ms", natsKeys && n.lease != m.lease},
        {"queue.path", running.queue.path != next.queue.path},
        {"queue.max_messages", running.queue.maxMessages != next.queue.maxMessages},
        {"http.listen", h.enabled != i.enabled || h.host != i.host || h.port != i.port},
        {"http.token_file", h.tokenFile != i.tokenFile},
        {"http.cert_file", h.certFile != i.certFile},
        {"http.key_file", h.keyFile != i.keyFile},
        {"http.head_timeout_ms", h.headTimeout != i.headTimeout},
        {"http.max_connections", h.maxConnections != i.maxConnections},
        {"http.max_connections_per_address",
         h.maxConnectionsPerAddress != i.maxConnectionsPerAddress},
        {"capture.directory", running.capture.directory != next.capture.directory},
        {"capture.max_bytes", running.capture.maxBytes != next.capture.maxBytes},
        {"zones.path", running.zonesPath != next.zonesPath},
        {"llrp", running.llrp != next.llrp},
        {"reader.llrp_port", running.llrp.enabled && llrpPorts(running) != llrpPorts(next)},
    };
    std::vector<std::string> changed;
    for (const auto& [key, differs] : keys) {
        if (differs) changed.emplace_back(key);
    }
    // A setting the rows above do not know yet is still reported, by its table.
    const auto named = [&](std::string_view table) {
        return std::ranges::any_of(changed, [&](const std::string& key) {
            return key == table || key.starts_with(std::string(table) + ".");
        });
    };
    if (!(n == m) && !named("nats")) changed.emplace_back("nats");
    if (!(h == i) && !named("http")) changed.emplace_back("http");
    return changed;
}

namespace {

// As at start (main says it there): a reload may bring the password in.
void warnIfExposed(const GatewayConfig& config) {
    if (config.fileReadableByOthers)
        logWarning("{} holds the broker password and others can read it: chmod 600 it",
                   config.file);
}

}  // namespace

OutboxOptions outboxOptions(const GatewayConfig& config) {
    OutboxOptions options{.path = config.queue.path,
                          .maxMessages = config.queue.maxMessages,
                          .replayRate = config.queue.replayRate};
    // The window follows the output's acknowledgement time; memory keeps the same rule for
    // both (twice the window: half is left for messages that may go to disk in an outage).
    if (config.nats.enabled) {
        options.window = config.nats.window;
        options.memoryMessages = 2 * config.nats.window;
    }
    return options;
}

Gateway::Gateway(GatewayConfig config) : started_(config), config_(std::move(config)) {
    gatewayTopic_ = fmt::format("{}/{}/status", started_.mqtt.topicPrefix, started_.name);
    startedAt_ = rfc3339(wallMicros());
    const std::string commands = fmt::format("{}/{}", started_.mqtt.topicPrefix, started_.name);
    Output* output = started_.nats.enabled ? &makeFleet() : nullptr;
    if (!output) {
        link_ = std::make_unique<MqttLink>(
            started_.mqtt, gatewayTopic_, gatewayStatus("offline", "connection lost"),
            std::vector<std::string>{commands + "/+/cmd/+", commands + "/cmd/+"},
            MqttLink::Handlers{
                .connection = [this](bool connected) { onConnection(connected); },
                .acknowledged = [this](int id,
                                       int reasonCode) { outbox_->acknowledged(id, reasonCode); },
                .message = [this](const IncomingMessage& message) { onMessage(message); }});
        output = link_.get();
    }
    outbox_ = std::make_unique<Outbox>(outboxOptions(started_), *output);
    for (const ReaderConfig& reader : config_.readers) {
        supervisors_.push_back(makeSupervisor(reader));
        byName_[reader.name] = supervisors_.back().get();
    }
    zones_ = std::make_unique<ZoneEngine>(config_.zones, wallMicros());
    if (!config_.zones.empty()) openZoneStore(started_.zonesPath);
    if (started_.http.enabled) http_ = std::make_unique<HttpApi>(started_.http, *this);
    if (started_.llrp.enabled)
        llrp_ = std::make_unique<llrp::LlrpFront>(started_.llrp, config_.readers, *this);
}

// The tags the zones held when the gateway last stopped, or was killed: they are present still
// until their zones' readers have looked for them for departed_after_ms.
void Gateway::openZoneStore(const std::string& path) {
    zoneStore_ = std::make_unique<ZoneStore>(path);
    const std::vector<ZonePresence> present = zoneStore_->load();
    zones_->restore(present);
    if (!present.empty())
        logInfo("zones: {} tag(s) present when the gateway stopped, from {}", present.size(), path);
}

Gateway::~Gateway() {
    stop();
}

std::unique_ptr<Supervisor> Gateway::makeSupervisor(const ReaderConfig& reader) {
    auto supervisor = std::make_unique<Supervisor>(reader, config_.reconnect, started_.capture,
                                                   started_.name, *this);
    attachFence(*supervisor);
    return supervisor;
}

std::string Gateway::topic(std::string_view reader, std::string_view leaf) const {
    return fmt::format("{}/{}/{}/{}", started_.mqtt.topicPrefix, started_.name, reader, leaf);
}

std::string Gateway::gatewayStatus(std::string_view state, std::string_view reason) const {
    std::size_t readers;
    {
        std::shared_lock lock(readersMutex_);
        readers = config_.readers.size();
    }
    nlohmann::json status = {{"gateway", started_.name},
                             {"state", state},
                             {"version", VarnelVersion()},
                             {"readers", readers}};
    if (state == "online")
        status["since"] = startedAt_;
    else
        status["reason"] = reason;
    if (state != "online" && reason != "connection lost") status["time"] = rfc3339(wallMicros());
    return status.dump();
}

void Gateway::start() {
    outbox_->start();
    if (link_)
        link_->start();
    else
        startFleet();
    {
        std::lock_guard serial(reloadMutex_);
        std::shared_lock lock(readersMutex_);
        for (auto& supervisor : supervisors_) supervisor->start();
        running_ = true;
        // A server URL may carry a password: the count only.
        logInfo("gateway {}: {} reader(s), {}", started_.name, supervisors_.size(),
                link_ ? "broker " + started_.mqtt.url
                      : fmt::format("{} NATS server(s)", started_.nats.servers.size()));
    }
    controlThread_ = std::thread([this] { runControl(); });
    if (llrp_) llrp_->start();
    if (started_.http.enabled) startHttp();
}

void Gateway::startHttp() {
    http_->start();
}

void Gateway::stop() {
    {
        std::lock_guard serial(reloadMutex_);
        if (!running_) {
            if (llrp_) llrp_->stop();
            stopHttp();
            return;
        }
        running_ = false;
    }
    // The LLRP clients go first: their readers return to their own rounds as they stop.
    if (llrp_) llrp_->stop();
    {
        std::lock_guard lock(controlMutex_);
        controlStopping_ = true;
    }
    controlWake_.notify_all();
    if (controlThread_.joinable()) controlThread_.join();
    // No reload runs any more: the set stays as it is.
    std::uint64_t made = retiredEvents_;
    outbox_->stopWaiting();  // a reader waiting on a full memory finishes its round
    {
        std::shared_lock lock(readersMutex_);
        for (auto& supervisor : supervisors_) supervisor->requestStop();
        for (auto& supervisor : supervisors_) supervisor->join();
        for (const auto& supervisor : supervisors_) made += supervisor->counters().events;
    }
    {
        // Where every tag stands now, its latest reads included, for the next start.
        std::lock_guard zones(zonesMutex_);
        if (zoneStore_) {
            try {
                zoneStore_->replace(zones_->present());
            } catch (const ZoneStoreError& e) {
                logError("{}", e.what());
            }
        }
    }
    giveUpLeases();  // every reader is closed: the others may take them at once
    const auto [kept, keptEvents] = outbox_->stop(config_.queue.flushTimeout);
    if (link_)
        link_->stop(gatewayTopic_, gatewayStatus("offline", "stopped"), 2000);
    else
        stopFleet(gatewayStatus("offline", "stopped"));
    stopHttp();
    const OutboxStatistics& statistics = outbox_->statistics();
    logInfo(
        "gateway {}: stopped: {} event(s) made, {} published, {} dropped; {} message(s) with "
        "{} event(s) kept in {}",
        started_.name, made, statistics.eventsPublished.load(),
        statistics.eventsDroppedFull.load() + statistics.eventsDroppedError.load() +
            statistics.eventsRefused.load(),
        kept, keptEvents, started_.queue.path);
}

void Gateway::stopHttp() {
    if (http_) http_->stop();
}

ReloadOutcome Gateway::reload() {
    std::lock_guard serial(reloadMutex_);
    ReloadOutcome outcome;
    if (!running_) {
        outcome.refused = true;
        return outcome;
    }
    GatewayConfig next;
    try {
        next = loadConfig(started_.file);
    } catch (const ConfigError& e) {
        outcome.errors = e.errors();
        logError("reload: {} error(s) in {}; the running configuration stays",
                 outcome.errors.size(), started_.file);
        for (const std::string& error : outcome.errors) logError("reload: {}", error);
        return outcome;
    }
    warnIfExposed(next);
    outcome.restartNeeded = restartOnlyChanges(started_, next);
    for (const std::string& key : outcome.restartNeeded)
        logWarning("reload: {} changed: that takes a restart; the running value stays", key);

    // The new set, in the file's order: unchanged readers move over as they run, changed ones
    // get a new supervisor that starts once the old one has closed its link.
    struct Replacement {
        Supervisor* next;
        Supervisor* earlier;  // null for a reader added
    };
    std::vector<Replacement> starting;
    std::vector<std::unique_ptr<Supervisor>> leaving;
    {
        std::unique_lock lock(readersMutex_);
        std::map<std::string, std::pair<std::unique_ptr<Supervisor>, ReaderConfig>, std::less<>>
            running;
        for (std::size_t i = 0; i < supervisors_.size(); ++i)
            running.emplace(config_.readers[i].name,
                            std::pair{std::move(supervisors_[i]), config_.readers[i]});
        config_.reconnect = next.reconnect;
        config_.health = next.health;
        config_.queue.flushTimeout = next.queue.flushTimeout;
        std::vector<std::unique_ptr<Supervisor>> set;
        for (const ReaderConfig& reader : next.readers) {
            const auto found = running.find(reader.name);
            if (found != running.end() && found->second.second == reader) {
                found->second.first->setReconnect(next.reconnect);
                set.push_back(std::move(found->second.first));
                outcome.unchanged.push_back(reader.name);
                running.erase(found);
                continue;
            }
            set.push_back(makeSupervisor(reader));
            if (found != running.end()) {
                starting.push_back({set.back().get(), found->second.first.get()});
                leaving.push_back(std::move(found->second.first));
                outcome.restarted.push_back(reader.name);
                running.erase(found);
            } else {
                starting.push_back({set.back().get(), nullptr});
                outcome.added.push_back(reader.name);
                if (const auto retired = retired_.find(reader.name); retired != retired_.end()) {
                    set.back()->continueNumbering(retired->second);
                    retired_.erase(retired);
                }
            }
        }
        for (auto& [name, removed] : running) {
            outcome.removed.push_back(name);
            leaving.push_back(std::move(removed.first));
            removedReaders_.insert(name);
        }
        for (const std::string& name : outcome.added) removedReaders_.erase(name);
        supervisors_ = std::move(set);
        config_.readers = next.readers;
        byName_.clear();
        for (const auto& supervisor : supervisors_) byName_[supervisor->name()] = supervisor.get();
    }

    // The zones: kept by name with their tags, the new set written to the presence file.
    if (!(next.zones == config_.zones)) {
        std::lock_guard zones(zonesMutex_);
        zones_->configure(next.zones);
        if (zoneStore_) {
            try {
                zoneStore_->replace(zones_->present());
            } catch (const ZoneStoreError& e) {
                logError("reload: {}", e.what());
            }
        } else if (!next.zones.empty()) {
            try {
                openZoneStore(started_.zonesPath);
            } catch (const ZoneStoreError& e) {
                logError("reload: {}; the zones' tags will not outlive this run", e.what());
            }
        }
        std::unique_lock lock(readersMutex_);
        config_.zones = next.zones;
        logInfo("reload: {} zone(s)", next.zones.size());
    }
    {
        std::unique_lock lock(readersMutex_);
        config_.epcis = next.epcis;
    }
    // The leaving readers close their links together; then the new ones open theirs, so that a
    // reader moved to another's address and port never meets the one that was there.
    for (auto& supervisor : leaving) supervisor->requestStop();
    for (auto& supervisor : leaving) supervisor->join();
    for (auto& supervisor : leaving) {
        const auto replaced = std::ranges::find(starting, supervisor.get(), &Replacement::earlier);
        if (replaced != starting.end()) {
            replaced->next->continueNumbering(supervisor->numbering());
            replaced->next->continueCounters(supervisor->counters());
            logInfo("reload: reader {}: its settings changed; restarting", supervisor->name());
        } else {
            retired_[supervisor->name()] = supervisor->numbering();
            retiredEvents_ += supervisor->counters().events;
            {
                std::unique_lock lock(readersMutex_);
                detachFence(supervisor->name());
            }
            // Its retained status goes: the reader is no longer part of this gateway.
            if (link_ && link_->connected())
                link_->publishWith(topic(supervisor->name(), "status"), "", true);
            logInfo("reload: reader {}: removed", supervisor->name());
        }
    }
    leaving.clear();
    for (const Replacement& start : starting) {
        if (!start.earlier) logInfo("reload: reader {}: added", start.next->name());
        start.next->start();
    }
    if (starting.size() != outcome.restarted.size() || !outcome.removed.empty()) {
        if (link_ && link_->connected())
            link_->publishWith(gatewayTopic_, gatewayStatus("online", ""), true);
    }
    logInfo("reload: {}: {} reader(s) added, {} removed, {} restarted, {} unchanged", started_.file,
            outcome.added.size(), outcome.removed.size(), outcome.restarted.size(),
            outcome.unchanged.size());
    return outcome;
}

nlohmann::json Gateway::command(const CommandRequest& request) {
    return runGatewayCommand(request, *this);
}

void Gateway::runControl() {
    std::unique_lock lock(controlMutex_);
    for (;;) {
        controlWake_.wait(lock, [&] { return controlStopping_ || !control_.empty(); });
        if (controlStopping_) break;
        CommandRequest request = std::move(control_.front());
        control_.pop_front();
        lock.unlock();
        answer(request, command(request));
        lock.lock();
    }
    for (const CommandRequest& request : control_)
        answer(request, refusal(request.name, VARNEL_CONNECTION_BUSY, "the gateway is stopping"));
    control_.clear();
}

void Gateway::publishTags(const std::string& reader, const RoundStamp& round,
                          std::span<const TagEvent> events, const ReportOptions& report) {
    TagStream* stream;
    {
        std::lock_guard lock(streamsLock_);
        // Under a lease the fencing number is the epoch: each lease numbers its messages
        // afresh. The earlier lease's stream is done with (numbers only grow, and one
        // supervisor at a time encodes for a reader), so it goes rather than piling up.
        const std::uint64_t epoch = round.epoch ? round.epoch : outbox_->epoch();
        auto& slot = streams_[reader];
        if (!slot || slot->epoch() != epoch)
            slot = std::make_unique<TagStream>(link_ ? started_.mqtt.topicPrefix : "varnel",
                                               started_.name, reader, epoch);
        stream = slot.get();
    }
    if (llrp_) llrp_->observe(reader, events);
    // By the file's word a reader under LLRP control reports to its client alone.
    const bool toBroker = !llrp_ || started_.llrp.publishToBroker || !llrp_->controlled(reader);
    std::vector<Message> messages;
    if (toBroker) stream->encode(round, events, report, messages);
    for (Message& message : messages) outbox_->push(std::move(message));
    if (http_) http_->observe(reader, events, report);
}

void Gateway::observeRound(const std::string& reader, const RoundStamp& round,
                           std::span<const TagRead> reads) {
    std::vector<ZoneEvent> events;
    std::lock_guard zones(zonesMutex_);
    zones_->round(reader, reads, round.micros, events);
    if (events.empty()) return;
    if (zoneStore_) {
        try {
            zoneStore_->apply(events);
            if (zoneStoreFailing_) logInfo("zones: {} is written again", zoneStore_->path());
            zoneStoreFailing_ = false;
        } catch (const ZoneStoreError& e) {
            // The events still go out; only a restart would miss them.
            if (!zoneStoreFailing_) logError("{}", e.what());
            zoneStoreFailing_ = true;
        }
    }
    // One message per zone and round, in the order the events were made.
    std::stable_sort(events.begin(), events.end(),
                     [](const ZoneEvent& a, const ZoneEvent& b) { return a.zone < b.zone; });
    std::vector<Message> messages;
    ZoneConfig zoneCopy;  // as the running configuration has it, a reload may replace that
    for (auto first = events.begin(); first != events.end();) {
        const auto last = std::find_if(first, events.end(),
                                       [&](const ZoneEvent& e) { return e.zone != first->zone; });
        auto& stream = zoneStreams_[first->zone];
        if (!stream)
            stream = std::make_unique<ZoneStream>(link_ ? started_.mqtt.topicPrefix : "varnel",
                                                  started_.name, first->zone, outbox_->epoch());
        const ZoneConfig* zone = nullptr;
        EpcisConfig epcis;
        {
            std::shared_lock lock(readersMutex_);
            epcis = config_.epcis;
            const auto found = std::ranges::find(config_.zones, first->zone, &ZoneConfig::name);
            if (found != config_.zones.end()) {
                zoneCopy = *found;
                zone = &zoneCopy;
            }
        }
        stream->encode(round.micros, std::span(first, last), messages,
                       epcis.enabled ? &epcis : nullptr, zone);
        first = last;
    }
    for (Message& message : messages) outbox_->push(std::move(message));
}

void Gateway::publishStatus(const std::string& reader, const std::string& status) {
    if (!link_) return fleetStatus(fmt::format("{}.{}", started_.name, reader), status);
    // While the broker is away the status goes nowhere; the next session republishes it.
    if (link_->connected()) link_->publishWith(topic(reader, "status"), status, true);
}

void Gateway::answer(const CommandRequest& request, const nlohmann::json& reply) {
    if (request.answered) {
        request.answered(reply);
        return;
    }
    if (request.responseTopic.empty()) return;
    if (!link_) return fleetRespond(request.responseTopic, reply.dump());
    link_->publishWith(request.responseTopic, reply.dump(), false, &request.correlationData);
}

void Gateway::onConnection(bool connected) {
    if (connected) {
        link_->publishWith(gatewayTopic_, gatewayStatus("online", ""), true);
        std::shared_lock lock(readersMutex_);
        for (auto& supervisor : supervisors_)
            link_->publishWith(topic(supervisor->name(), "status"), supervisor->statusJson(), true);
        for (const std::string& name : removedReaders_)
            link_->publishWith(topic(name, "status"), "", true);
    }
    outbox_->linkChanged();
}

void Gateway::onMessage(const IncomingMessage& message) {
    // PREFIX/GATEWAY/READER/cmd/NAME, or PREFIX/GATEWAY/cmd/NAME for the gateway itself.
    const std::string head = fmt::format("{}/{}/", started_.mqtt.topicPrefix, started_.name);
    if (message.topic.rfind(head, 0) != 0) return;
    const std::string_view rest = std::string_view(message.topic).substr(head.size());
    const bool forGateway = rest.starts_with("cmd/") && rest.find('/', 4) == std::string_view::npos;
    const auto slash = forGateway ? std::string_view::npos : rest.find("/cmd/");
    if (!forGateway && slash == std::string_view::npos) return;
    const std::string_view readerName = forGateway ? "" : rest.substr(0, slash);
    CommandRequest request{
        .name = std::string(forGateway ? rest.substr(4) : rest.substr(slash + 5)),
        .payload = message.payload,
        .responseTopic = message.responseTopic,
        .correlationData = message.correlationData};
    if (request.responseTopic.empty()) {
        logWarning("command {} for {} {} has no response topic: not run", request.name,
                   forGateway ? "gateway" : "reader", forGateway ? started_.name : readerName);
        return;
    }
    if (forGateway) {
        if (!isGatewayCommandName(request.name)) {
            answer(request, refusal(request.name, VARNEL_PARAMETER_ERROR, "unknown command"));
            return;
        }
        bool queued = false;
        {
            std::lock_guard lock(controlMutex_);
            if (!controlStopping_ && control_.size() < maxWaitingGatewayCommands) {
                control_.push_back(request);
                queued = true;
            }
        }
        if (queued)
            controlWake_.notify_all();
        else
            answer(request, refusal(request.name, VARNEL_CONNECTION_BUSY,
                                    "too many commands are waiting for the gateway"));
        return;
    }
    submitToReader(readerName, std::move(request));
}

void Gateway::submitToReader(std::string_view readerName, CommandRequest request) {
    std::shared_lock lock(readersMutex_);
    const auto found = byName_.find(readerName);
    if (found == byName_.end()) {
        answer(request, refusal(request.name, VARNEL_PARAMETER_ERROR, "no such reader"));
    } else if (!isCommandName(request.name)) {
        answer(request, refusal(request.name, VARNEL_PARAMETER_ERROR, "unknown command"));
    } else if (!found->second->submit(request)) {
        answer(request, refusal(request.name, VARNEL_CONNECTION_BUSY,
                                "too many commands are waiting for this reader"));
    }
}

void Gateway::submitReaderCommand(std::string_view readerName, CommandRequest request) {
    submitToReader(readerName, std::move(request));
}

nlohmann::json Gateway::askReader(std::string_view readerName, CommandRequest request) {
    // The answer comes on the reader's thread, perhaps after this waiter gave up: the promise
    // is shared with it.
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    std::future<nlohmann::json> answered = promise->get_future();
    const std::string name = request.name;
    request.answered = [promise](const nlohmann::json& reply) { promise->set_value(reply); };
    submitToReader(readerName, std::move(request));
    // A command waits for the round in progress; the longest scan time is 25.5 s.
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return refusal(name, VARNEL_CONNECTION_BUSY, "the reader did not take the command in time");
    return answered.get();
}

bool Gateway::hasReader(std::string_view readerName) const {
    std::shared_lock lock(readersMutex_);
    return byName_.contains(readerName);
}

std::optional<nlohmann::json> Gateway::zoneTags(std::string_view zone, std::size_t limit) const {
    const std::vector<std::string> names = zones_->zoneNames();
    if (std::ranges::find(names, zone) == names.end()) return std::nullopt;
    std::vector<ZonePresence> present = zones_->present();
    std::erase_if(present, [&](const ZonePresence& tag) { return tag.zone != zone; });
    std::ranges::sort(present, std::greater<>(), &ZonePresence::lastSeen);
    nlohmann::json tags = nlohmann::json::array();
    for (const ZonePresence& tag : present) {
        if (tags.size() == limit) break;
        nlohmann::json row = {{"epc", tag.epc.view()}};
        row.update(nlohmann::json::parse(identityObject(tag.epc.view())));
        row["firstSeen"] = rfc3339(tag.firstSeen);
        row["lastSeen"] = rfc3339(tag.lastSeen);
        row["readCount"] = tag.readCount;
        row["meanRssi"] = std::round(tag.meanRssi * 10) / 10;
        row["peakRssi"] = tag.peakRssi;
        tags.push_back(std::move(row));
    }
    return nlohmann::json{{"zone", zone}, {"present", present.size()}, {"tags", std::move(tags)}};
}

GatewaySnapshot Gateway::snapshot() const {
    GatewaySnapshot snapshot;
    snapshot.gateway = started_.name;
    snapshot.nowMicros = steadyMicros();
    snapshot.nats = !link_;
    snapshot.brokerConnected = link_ ? link_->connected() : fleetConnected();
    snapshot.brokerConnects = link_ ? link_->connects() : fleetConnects();
    if (link_) snapshot.brokerConnectFailures = link_->connectFailuresByReason();
    // As the outbox's sender last saw the output; down and not seen yet: down from now.
    if (!snapshot.brokerConnected) {
        const std::int64_t since = outbox_->statistics().outputDownSinceMicros.load();
        snapshot.brokerDownSinceMicros = since != 0 ? since : snapshot.nowMicros;
    }
    if (!link_) snapshot.leases = fleetLeases();
    {
        std::shared_lock lock(readersMutex_);
        snapshot.health = config_.health;
        for (const auto& supervisor : supervisors_)
            if (fleetHolds(supervisor->name()))  // another gateway's now: not ours to report
                snapshot.readers.emplace_back(supervisor->name(), supervisor->counters());
    }
    snapshot.zones = zones_->statistics();
    snapshot.zoneStoreFailing = zoneStoreFailing_.load();
    if (llrp_) snapshot.llrp = llrp_->controllers();
    snapshot.outbox = &outbox_->statistics();
    if (snapshot.outbox->queueFailing) snapshot.queueError = outbox_->lastError();
    return snapshot;
}

}  // namespace varneld
