// The gateway's MQTT 5 session over libmosquitto: its network thread, reconnects with backoff,
// the last will, the command subscription and QoS 1 publishes from any thread.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "outbox.hpp"

namespace varneld {

struct IncomingMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic;    // MQTT 5 response topic, "" when none
    std::string correlationData;  // MQTT 5 correlation data, as bytes
};

class MqttLink : public MessageSink {
  public:
    struct Handlers {
        std::function<void(bool connected)> connection;  // on the network thread
        std::function<void(int id, int reasonCode)> acknowledged;
        std::function<void(const IncomingMessage&)> message;
    };

    MqttLink(const MqttConfig& config, std::string willTopic, std::string willPayload,
             std::vector<std::string> subscriptions, Handlers handlers);
    ~MqttLink() override;
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    void start();
    // Sends `lastWords` (retained) on `lastTopic`, waits up to `timeout` for it, disconnects.
    void stop(const std::string& lastTopic, const std::string& lastWords, int timeoutMs);

    bool connected() const override { return connected_.load(); }
    std::optional<int> publish(const std::string& topic, const std::string& payload) override;
    // Retained (statuses) or not, QoS 1, optional correlation data (command answers).
    bool publishWith(const std::string& topic, const std::string& payload, bool retain,
                     const std::string* correlationData = nullptr);
    std::uint64_t connects() const { return connects_.load(); }

  private:
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int id, int reasonCode,
                          const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message*,
                          const mosquitto_property*);

    MqttConfig config_;
    std::vector<std::string> subscriptions_;
    Handlers handlers_;
    mosquitto* client_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> connects_{0};
    std::atomic<int> lastWordsId_{-1};
    std::atomic<bool> lastWordsAcknowledged_{false};
    bool started_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> looping_{false};
    std::thread connector_;
};

}  // namespace varneld
