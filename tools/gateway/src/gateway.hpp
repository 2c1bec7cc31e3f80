// The gateway: its configuration, the broker link, the outbox, a supervisor per reader and the
// HTTP endpoint, started and stopped together.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "metrics.hpp"
#include "mqtt_link.hpp"
#include "outbox.hpp"
#include "supervisor.hpp"

namespace httplib {
class Server;
}

namespace varneld {

class Gateway : public SupervisorHost {
  public:
    explicit Gateway(GatewayConfig config);  // QueueError when the queue cannot be used
    ~Gateway() override;

    // Binds HTTP (std::runtime_error when it cannot), connects, starts the readers.
    void start();
    // Stops the readers, flushes or keeps the queue, says offline, disconnects.
    void stop();

    void publishTags(const std::string& reader, const RoundStamp& round,
                     std::span<const TagEvent> events, const ReportOptions& report) override;
    void publishStatus(const std::string& reader, const std::string& status) override;
    void answer(const CommandRequest& request, const nlohmann::json& reply) override;

    GatewaySnapshot snapshot() const;

  private:
    std::string topic(std::string_view reader, std::string_view leaf) const;
    std::string gatewayStatus(std::string_view state, std::string_view reason) const;
    void stopHttp();
    void onConnection(bool connected);
    void onMessage(const IncomingMessage& message);

    GatewayConfig config_;
    std::string gatewayTopic_;
    std::string started_;
    std::unique_ptr<MqttLink> link_;
    std::unique_ptr<Outbox> outbox_;
    // One stream per reader name for the whole run: a reader restarted keeps its sequence.
    std::mutex streamsLock_;
    std::map<std::string, std::unique_ptr<TagStream>, std::less<>> streams_;
    std::vector<std::unique_ptr<Supervisor>> supervisors_;
    std::map<std::string, Supervisor*, std::less<>> byName_;
    std::unique_ptr<httplib::Server> http_;
    std::thread httpThread_;
    bool running_ = false;
};

}  // namespace varneld
