#include "mqtt_link.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log.hpp"

namespace varneld {
namespace {

std::once_flag libraryStarted;

}  // namespace

MqttLink::MqttLink(const MqttConfig& config, std::string willTopic, std::string willPayload,
                   std::vector<std::string> subscriptions, Handlers handlers)
    : config_(config), subscriptions_(std::move(subscriptions)), handlers_(std::move(handlers)) {
    std::call_once(libraryStarted, [] { mosquitto_lib_init(); });
    client_ = mosquitto_new(config_.clientId.c_str(), true, this);
    if (!client_) throw std::runtime_error("mqtt: cannot create the client");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, 1024);
    if (mosquitto_will_set_v5(client_, willTopic.c_str(), static_cast<int>(willPayload.size()),
                              willPayload.data(), 1, true, nullptr) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("mqtt: cannot set the last will");
    if (!config_.username.empty() &&
        mosquitto_username_pw_set(client_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str()) !=
            MOSQ_ERR_SUCCESS)
        throw std::runtime_error("mqtt: cannot set the username");
    if (config_.tls) {
        if (config_.caFile.empty()) {
            mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        const int rc =
            mosquitto_tls_set(client_, config_.caFile.empty() ? nullptr : config_.caFile.c_str(),
                              config_.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                              config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
                              config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("mqtt: TLS setup failed: ") +
                                     mosquitto_strerror(rc));
        // The broker's certificate must name the host we connect to.
        mosquitto_tls_insecure_set(client_, false);
    }
    // Brokers are site services: after an outage look again at least every 5 s.
    mosquitto_reconnect_delay_set(client_, 1, 5, true);
    mosquitto_connect_v5_callback_set(client_, onConnect);
    mosquitto_disconnect_v5_callback_set(client_, onDisconnect);
    mosquitto_publish_v5_callback_set(client_, onPublish);
    mosquitto_message_v5_callback_set(client_, onMessage);
}

MqttLink::~MqttLink() {
    stopping_ = true;
    if (connector_.joinable()) connector_.join();
    if (looping_) {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
    }
    mosquitto_destroy(client_);
}

void MqttLink::start() {
    // Until the first connect is under way the network thread would not retry on its own; after
    // it, the thread reconnects with its own backoff.
    connector_ = std::thread([this] {
        for (int attempt = 0; !stopping_; ++attempt) {
            const int rc = mosquitto_connect_bind_async(client_, config_.host.c_str(), config_.port,
                                                        config_.keepAliveSeconds, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) {
                if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
                    logError("mqtt: cannot start the network thread");
                    return;
                }
                looping_ = true;
                return;
            }
            if (attempt == 0)
                logWarning("mqtt: broker {} not reachable yet ({}); retrying", config_.url,
                           rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            const auto delay =
                std::chrono::milliseconds(std::min(200 << std::min(attempt, 5), 5000));
            const auto end = std::chrono::steady_clock::now() + delay;
            while (!stopping_ && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    started_ = true;
}

void MqttLink::stop(const std::string& lastTopic, const std::string& lastWords, int timeoutMs) {
    if (!started_) return;
    stopping_ = true;
    if (connector_.joinable()) connector_.join();
    started_ = false;
    if (!looping_) return;
    if (connected_) {
        int id = 0;
        lastWordsAcknowledged_ = false;
        if (mosquitto_publish_v5(client_, &id, lastTopic.c_str(),
                                 static_cast<int>(lastWords.size()), lastWords.data(), 1, true,
                                 nullptr) == MOSQ_ERR_SUCCESS) {
            lastWordsId_ = id;
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!lastWordsAcknowledged_ && connected_ && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    looping_ = false;
    connected_ = false;
}

std::optional<int> MqttLink::publish(const std::string& topic, const std::string& payload) {
    if (!connected_) return std::nullopt;
    int id = 0;
    const int rc =
        mosquitto_publish_v5(client_, &id, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::nullopt;
    return id;
}

bool MqttLink::publishWith(const std::string& topic, const std::string& payload, bool retain,
                           const std::string* correlationData) {
    mosquitto_property* properties = nullptr;
    if (correlationData && !correlationData->empty()) {
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                      correlationData->data(),
                                      static_cast<std::uint16_t>(correlationData->size()));
    }
    const int rc =
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, properties);
    mosquitto_property_free_all(&properties);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttLink::onConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(self);
    if (rc != 0) {
        logWarning("mqtt: broker {} refused the connection: {}", link->config_.url,
                   mosquitto_reason_string(rc));
        return;
    }
    for (const std::string& pattern : link->subscriptions_)
        mosquitto_subscribe_v5(client, nullptr, pattern.c_str(), 1, 0, nullptr);
    link->connected_ = true;
    if (link->connects_.fetch_add(1) == 0)
        logInfo("mqtt: connected to {}", link->config_.url);
    else
        logInfo("mqtt: connected to {} again", link->config_.url);
    if (link->handlers_.connection) link->handlers_.connection(true);
}

void MqttLink::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(self);
    const bool was = link->connected_.exchange(false);
    if (was && rc != 0)
        logWarning("mqtt: lost the broker {} ({}); events are queued meanwhile", link->config_.url,
                   mosquitto_strerror(rc));
    if (link->handlers_.connection) link->handlers_.connection(false);
}

void MqttLink::onPublish(mosquitto*, void* self, int id, int reasonCode,
                         const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(self);
    if (id == link->lastWordsId_.load()) link->lastWordsAcknowledged_ = true;
    if (link->handlers_.acknowledged) link->handlers_.acknowledged(id, reasonCode);
}

void MqttLink::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                         const mosquitto_property* properties) {
    auto* link = static_cast<MqttLink*>(self);
    if (!link->handlers_.message || !message || !message->topic) return;
    IncomingMessage incoming;
    incoming.topic = message->topic;
    if (message->payload && message->payloadlen > 0)
        incoming.payload.assign(static_cast<const char*>(message->payload),
                                static_cast<std::size_t>(message->payloadlen));
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                       false)) {
        incoming.responseTopic = responseTopic;
        std::free(responseTopic);
    }
    void* correlation = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &length, false)) {
        incoming.correlationData.assign(static_cast<const char*>(correlation), length);
        std::free(correlation);
    }
    link->handlers_.message(incoming);
}

}  // namespace varneld
