// The gateway's MQTT 5 session over libmosquitto, driven by a network thread of our own:
// poll(2) on the client's socket and a wake-up descriptor, with mosquitto_loop_read / write /
// misc, so that any descriptor number works (libmosquitto's own loop uses select(), which
// cannot watch one above 1023). Connects and reconnects with backoff, logging each failed
// attempt's reason at once; the last will, the command subscription, and QoS 1 publishes from
// any thread. It is the gateway's tag output.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "delivery/message.hpp"

namespace varneld {

struct IncomingMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic;    // MQTT 5 response topic, "" when none
    std::string correlationData;  // MQTT 5 correlation data, as bytes
};

class MqttLink : public Output {
  public:
    // Why an attempt ended before a session, as /metrics counts them: nothing listens, the
    // name does not resolve, no answer in time, no route, the TLS handshake failed, the broker
    // refused the CONNECT (credentials, ACL), the connection closed, anything else.
    enum class ConnectFailure {
        Refused,
        Unresolved,
        Timeout,
        Unreachable,
        Tls,
        Rejected,
        Closed,
        Other
    };
    static constexpr std::array<std::string_view, 8> connectFailureNames = {
        "refused", "unresolved", "timeout", "unreachable", "tls", "rejected", "closed", "other"};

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
    std::optional<int> publish(const Message& message) override;
    // Retained (statuses) or not, QoS 1, optional correlation data (command answers).
    bool publishWith(const std::string& topic, const std::string& payload, bool retain,
                     const std::string* correlationData = nullptr);
    std::uint64_t connects() const { return connects_.load(); }
    std::uint64_t connectFailures() const { return connectFailures_.load(); }
    // Every reason's count, in the order of connectFailureNames.
    std::vector<std::pair<std::string_view, std::uint64_t>> connectFailuresByReason() const;

  private:
    using Clock = std::chrono::steady_clock;
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int id, int reasonCode,
                          const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message*,
                          const mosquitto_property*);

    void run();
    void wake();
    // An attempt that did not reach the broker: counted, logged when its reason is new, then
    // backoff.
    void attemptFailed(const std::string& why, ConnectFailure reason);

    MqttConfig config_;
    std::vector<std::string> subscriptions_;
    Handlers handlers_;
    mosquitto* client_ = nullptr;
    int wakeFd_ = -1;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> connects_{0};
    std::atomic<std::uint64_t> connectFailures_{0};
    std::array<std::atomic<std::uint64_t>, connectFailureNames.size()> failuresByReason_{};
    std::atomic<int> lastWordsId_{-1};
    std::atomic<bool> lastWordsAcknowledged_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> disconnectWanted_{false};
    bool started_ = false;
    std::thread network_;

    // The network thread's own.
    enum class State { Waiting, Connecting, Up };
    State state_ = State::Waiting;
    bool everConnecting_ = false;
    int attempt_ = 0;
    Clock::time_point nextAttempt_{};
    Clock::time_point attemptStarted_{};
    int attemptErrno_ = 0;
    std::string lastFailure_;
    std::string refusal_;  // the broker's CONNACK refused this attempt: why
};

}  // namespace varneld
