#include "gateway.hpp"

#include <httplib.h>

#include "log.hpp"
#include "time_text.hpp"

namespace varneld {

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)) {
    gatewayTopic_ = fmt::format("{}/{}/status", config_.mqtt.topicPrefix, config_.name);
    started_ = rfc3339(wallMicros());
    link_ = std::make_unique<MqttLink>(
        config_.mqtt, gatewayTopic_, gatewayStatus("offline", "connection lost"),
        std::vector<std::string>{
            fmt::format("{}/{}/+/cmd/+", config_.mqtt.topicPrefix, config_.name)},
        MqttLink::Handlers{
            .connection = [this](bool connected) { onConnection(connected); },
            .acknowledged = [this](int id,
                                   int reasonCode) { outbox_->acknowledged(id, reasonCode); },
            .message = [this](const IncomingMessage& message) { onMessage(message); }});
    outbox_ = std::make_unique<Outbox>(OutboxOptions{.path = config_.queue.path,
                                                     .maxMessages = config_.queue.maxMessages,
                                                     .replayRate = config_.queue.replayRate},
                                       *link_);
    for (const ReaderConfig& reader : config_.readers) {
        supervisors_.push_back(
            std::make_unique<Supervisor>(reader, config_.reconnect, config_.name, *this));
        byName_[reader.name] = supervisors_.back().get();
    }
}

Gateway::~Gateway() {
    stop();
}

std::string Gateway::topic(std::string_view reader, std::string_view leaf) const {
    return fmt::format("{}/{}/{}/{}", config_.mqtt.topicPrefix, config_.name, reader, leaf);
}

std::string Gateway::gatewayStatus(std::string_view state, std::string_view reason) const {
    nlohmann::json status = {{"gateway", config_.name},
                             {"state", state},
                             {"version", VarnelVersion()},
                             {"readers", config_.readers.size()}};
    if (state == "online")
        status["since"] = started_;
    else
        status["reason"] = reason;
    if (state != "online" && reason != "connection lost") status["time"] = rfc3339(wallMicros());
    return status.dump();
}

void Gateway::start() {
    outbox_->start();
    link_->start();
    for (auto& supervisor : supervisors_) supervisor->start();
    running_ = true;
    logInfo("gateway {}: {} reader(s), broker {}", config_.name, supervisors_.size(),
            config_.mqtt.url);
    if (!config_.http.enabled) return;
    http_ = std::make_unique<httplib::Server>();
    http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(prometheusText(snapshot()), "text/plain; version=0.0.4");
    });
    http_->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        const auto [healthy, body] = healthReport(snapshot());
        response.status = healthy ? 200 : 503;
        response.set_content(body, "application/json");
    });
    int port = config_.http.port;
    if (port == 0)
        port = http_->bind_to_any_port(config_.http.host);
    else if (!http_->bind_to_port(config_.http.host, port))
        port = -1;
    if (port < 0) {
        http_.reset();
        throw std::runtime_error(
            fmt::format("http: cannot listen on {}:{}", config_.http.host, config_.http.port));
    }
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    for (int i = 0; i < 400 && !http_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    logInfo("http: /healthz and /metrics on http://{}:{}", config_.http.host, port);
}

void Gateway::stop() {
    if (!running_) {
        stopHttp();
        return;
    }
    running_ = false;
    for (auto& supervisor : supervisors_) supervisor->requestStop();
    for (auto& supervisor : supervisors_) supervisor->join();
    const auto [kept, keptEvents] = outbox_->stop(config_.queue.flushTimeout);
    link_->stop(gatewayTopic_, gatewayStatus("offline", "stopped"), 2000);
    stopHttp();
    std::uint64_t made = 0;
    for (const auto& supervisor : supervisors_) made += supervisor->counters().events;
    const OutboxStatistics& statistics = outbox_->statistics();
    logInfo(
        "gateway {}: stopped: {} event(s) made, {} published, {} dropped; {} message(s) with "
        "{} event(s) kept in {}",
        config_.name, made, statistics.eventsPublished.load(),
        statistics.eventsDroppedFull.load() + statistics.eventsDroppedError.load() +
            statistics.eventsRefused.load(),
        kept, keptEvents, config_.queue.path);
}

void Gateway::stopHttp() {
    if (http_) http_->stop();
    if (httpThread_.joinable()) httpThread_.join();
}

void Gateway::publishTags(const std::string& reader, const RoundStamp& round,
                          std::span<const TagEvent> events, const ReportOptions& report) {
    TagStream* stream;
    {
        std::lock_guard lock(streamsLock_);
        auto& slot = streams_[reader];
        if (!slot)
            slot = std::make_unique<TagStream>(config_.mqtt.topicPrefix, config_.name, reader,
                                               outbox_->epoch());
        stream = slot.get();
    }
    std::vector<Message> messages;
    stream->encode(round, events, report, messages);
    for (Message& message : messages) outbox_->push(std::move(message));
}

void Gateway::publishStatus(const std::string& reader, const std::string& status) {
    // While the broker is away the status goes nowhere; the next session republishes it.
    if (link_->connected()) link_->publishWith(topic(reader, "status"), status, true);
}

void Gateway::answer(const CommandRequest& request, const nlohmann::json& reply) {
    if (request.responseTopic.empty()) return;
    link_->publishWith(request.responseTopic, reply.dump(), false, &request.correlationData);
}

void Gateway::onConnection(bool connected) {
    if (connected) {
        link_->publishWith(gatewayTopic_, gatewayStatus("online", ""), true);
        for (auto& supervisor : supervisors_)
            link_->publishWith(topic(supervisor->name(), "status"), supervisor->statusJson(), true);
    }
    outbox_->linkChanged();
}

void Gateway::onMessage(const IncomingMessage& message) {
    // PREFIX/GATEWAY/READER/cmd/NAME
    const std::string head = fmt::format("{}/{}/", config_.mqtt.topicPrefix, config_.name);
    if (message.topic.rfind(head, 0) != 0) return;
    const std::string_view rest = std::string_view(message.topic).substr(head.size());
    const auto slash = rest.find("/cmd/");
    if (slash == std::string_view::npos) return;
    const std::string_view readerName = rest.substr(0, slash);
    CommandRequest request{.name = std::string(rest.substr(slash + 5)),
                           .payload = message.payload,
                           .responseTopic = message.responseTopic,
                           .correlationData = message.correlationData};
    if (request.responseTopic.empty()) {
        logWarning("command {} for reader {} has no response topic: not run", request.name,
                   readerName);
        return;
    }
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

GatewaySnapshot Gateway::snapshot() const {
    GatewaySnapshot snapshot;
    snapshot.gateway = config_.name;
    snapshot.brokerConnected = link_->connected();
    snapshot.brokerConnects = link_->connects();
    for (const auto& supervisor : supervisors_)
        snapshot.readers.emplace_back(supervisor->name(), supervisor->counters());
    snapshot.outbox = &outbox_->statistics();
    if (snapshot.outbox->queueFailing) snapshot.queueError = outbox_->lastError();
    return snapshot;
}

}  // namespace varneld
