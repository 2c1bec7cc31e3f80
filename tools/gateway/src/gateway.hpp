// The gateway: its configuration, the broker link, the outbox, a supervisor per reader and the
// HTTP endpoint, started and stopped together. A reload changes the set of readers while the
// rest runs on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "commands/commands.hpp"
#include "delivery/mqtt_link.hpp"
#include "delivery/outbox.hpp"
#include "events/zone_engine.hpp"
#include "events/zone_store.hpp"
#include "events/zone_stream.hpp"
#include "fronts/llrp/front.hpp"
#include "readers/supervisor.hpp"
#include "serve/http_api.hpp"
#include "serve/snapshot.hpp"

namespace varneld {

// The outbox's bounds for the configured output: the MQTT defaults, or the [nats] window.
OutboxOptions outboxOptions(const GatewayConfig& config);
// The settings a reload cannot apply that differ between the running configuration and the next,
// each named as the file names it ("http.token_file", "nats.servers"), never with its value.
std::vector<std::string> restartOnlyChanges(const GatewayConfig& running,
                                            const GatewayConfig& next);

class Gateway : public SupervisorHost,
                public GatewayOperations,
                public HttpHost,
                public llrp::LlrpHost {
  public:
    explicit Gateway(GatewayConfig config);  // QueueError when the queue cannot be used
    ~Gateway() override;

    // Binds HTTP (std::runtime_error when it cannot), connects, starts the readers.
    void start();
    // Stops the readers, flushes or keeps the queue, says offline, disconnects.
    void stop();

    void publishTags(const std::string& reader, const RoundStamp& round,
                     std::span<const TagEvent> events, const ReportOptions& report) override;
    void observeRound(const std::string& reader, const RoundStamp& round,
                      std::span<const TagRead> reads) override;
    void publishStatus(const std::string& reader, const std::string& status) override;
    void answer(const CommandRequest& request, const nlohmann::json& reply) override;

    // Rereads the configuration file: readers added start, removed ones stop, changed ones
    // restart, the others run on untouched. A file with errors changes nothing.
    ReloadOutcome reload() override;
    // A gateway command, from whoever asks (a signal, HTTP, the broker).
    nlohmann::json command(const CommandRequest& request) override;
    // A reader command, from the broker or HTTP, waiting for the answer (HTTP).
    nlohmann::json askReader(std::string_view readerName, CommandRequest request) override;
    bool hasReader(std::string_view readerName) const override;
    std::optional<nlohmann::json> zoneTags(std::string_view zone, std::size_t limit) const override;
    // A reader command from the LLRP front, answered through request.answered.
    void submitReaderCommand(std::string_view readerName, CommandRequest request) override;

    GatewaySnapshot snapshot() const override;

  private:
    // The JetStream output and the leases (gateway_fleet.cpp), when [nats] is configured.
    struct Fleet;
    struct FleetDeleter {
        void operator()(Fleet* fleet) const;
    };
    Output& makeFleet();
    void startFleet();
    void giveUpLeases();
    void stopFleet(const std::string& lastWords);
    void fleetStatus(const std::string& key, const std::string& value);
    void fleetRespond(const std::string& reply, const std::string& payload);
    bool fleetConnected() const;
    std::optional<LeaseStatistics> fleetLeases() const;
    std::uint64_t fleetConnects() const;
    // Without leases every reader counts as held.
    bool fleetHolds(const std::string& reader) const;
    void attachFence(Supervisor& supervisor);
    // A reader a reload removed, once closed; under readersMutex_ held exclusively.
    void detachFence(const std::string& reader);

    std::string topic(std::string_view reader, std::string_view leaf) const;
    std::string gatewayStatus(std::string_view state, std::string_view reason) const;
    void startHttp();
    // A reader command, from the broker or HTTP: queued for the reader's thread, or refused.
    void submitToReader(std::string_view readerName, CommandRequest request);
    void stopHttp();
    void onConnection(bool connected);
    void onMessage(const IncomingMessage& message);
    void runControl();
    std::unique_ptr<Supervisor> makeSupervisor(const ReaderConfig& reader);

    // Fixed for the run: what a reload cannot change without a restart.
    const GatewayConfig started_;
    std::string gatewayTopic_;
    std::string startedAt_;
    std::unique_ptr<MqttLink> link_;  // null with [nats]
    std::unique_ptr<Fleet, FleetDeleter> fleet_;
    std::unique_ptr<Outbox> outbox_;
    // One stream per reader name for the whole run: a reader restarted keeps its sequence.
    std::mutex streamsLock_;
    std::map<std::string, std::unique_ptr<TagStream>, std::less<>> streams_;

    // The running set and what a reload may change, under readersMutex_; the MQTT and HTTP
    // threads read them, a reload replaces them.
    mutable std::shared_mutex readersMutex_;
    GatewayConfig config_;
    std::vector<std::unique_ptr<Supervisor>> supervisors_;
    std::map<std::string, Supervisor*, std::less<>> byName_;
    // Readers a reload removed: their retained statuses are cleared at every broker session, so
    // that one removed while the broker was away goes too.
    std::set<std::string, std::less<>> removedReaders_;
    // Readers removed by a reload: where their numbering stopped (should they come back in this
    // run) and the events they made.
    std::map<std::string, ReaderNumbering, std::less<>> retired_;
    std::uint64_t retiredEvents_ = 0;

    // One reload at a time, never during stop().
    std::mutex reloadMutex_;
    bool running_ = false;

    // Gateway commands from the broker run here, off the MQTT thread: a reload waits for
    // readers to stop, and they may wait for the broker's acknowledgements.
    std::mutex controlMutex_;
    std::condition_variable controlWake_;
    std::deque<CommandRequest> control_;
    bool controlStopping_ = false;
    std::thread controlThread_;

    // Zones: the engine, where their tags are kept between runs (opened with the first zone),
    // and one stream per zone name for the run. One round at a time goes from the engine to the
    // outbox, so that each zone's messages keep the order of its events.
    void openZoneStore(const std::string& path);
    std::mutex zonesMutex_;
    std::unique_ptr<ZoneEngine> zones_;
    std::unique_ptr<ZoneStore> zoneStore_;
    std::atomic<bool> zoneStoreFailing_{false};
    std::map<std::string, std::unique_ptr<ZoneStream>, std::less<>> zoneStreams_;

    // The HTTP port (http_api.hpp), made with the gateway: its console sees every round.
    std::unique_ptr<HttpApi> http_;
    // The LLRP faces of the readers ([llrp]); null without.
    std::unique_ptr<llrp::LlrpFront> llrp_;
};

}  // namespace varneld
