// The gateway's JetStream output, chosen by a [nats] section: tag messages to the fleet's
// stream (subject varnel.<gateway>.<reader>.tags, Nats-Msg-Id = the message id), reader and
// gateway statuses to the key-value bucket varnel_status (key <gateway>.<reader>, and
// <gateway> for the gateway itself; the last value written is the status), and commands as
// requests on varnel.<gateway>.<reader>.cmd.<name> and varnel.<gateway>.cmd.<name>, handed to
// the gateway's one command path and answered on the request's reply subject.
//
// It connects on a thread of its own and tries again, with backoff, while the servers cannot
// be reached, refuse the credentials or hold the stream with other settings (each reason is
// logged once when it changes); meanwhile it is not connected and the outbox keeps the
// messages. A message without an acknowledgement within the bound is sent again with its id,
// as an MQTT session resends what was in flight: the stream drops the copy it has.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/config.hpp"
#include "delivery/message.hpp"
#include "delivery/nats_link.hpp"

namespace varneld {

class NatsOutput : public Output {
  public:
    struct Handlers {
        std::function<void(int token)> acknowledged;  // stored (or a duplicate of one stored)
        // A request: the MQTT form of its subject ("<prefix>/<gateway>/<reader>/cmd/<name>"),
        // its payload and where the answer goes.
        std::function<void(const std::string& topic, const std::string& payload,
                           const std::string& reply)>
            request;
        // Once connected with the stream in place (on the connecting thread), with the
        // settings that connected: the leases connect alike.
        std::function<void(const nats::ConnectSettings& settings)> ready;
    };

    NatsOutput(NatsConfig config, std::string gateway, std::string topicPrefix, Handlers handlers);
    ~NatsOutput() override;
    NatsOutput(const NatsOutput&) = delete;
    NatsOutput& operator=(const NatsOutput&) = delete;

    void start();
    // No more requests are handed to the gateway once it returns; the gateway status is
    // written `lastWords` when the cluster can be reached within `timeout`.
    void stop(const std::string& lastWords, std::chrono::milliseconds timeout);

    bool connected() const override;
    std::optional<int> publish(const Message& message) override;
    // Written by the output's thread, the latest per key.
    void status(const std::string& key, const std::string& value);
    bool respond(const std::string& reply, const std::string& payload);
    std::uint64_t connects() const { return connects_.load(); }

    // The subject of a message's MQTT topic: its levels as tokens.
    static std::string subjectOf(std::string_view topic);

  private:
    void run();
    bool connect();
    void onAck(std::uint64_t token, const nats::PublishOutcome& outcome);

    NatsConfig config_;
    std::string gateway_;
    std::string topicPrefix_;
    Handlers handlers_;

    std::atomic<bool> up_{false};
    std::atomic<std::uint64_t> connects_{0};
    std::unique_ptr<nats::Link> link_;  // set once by the output's thread, under mutex_
    std::optional<nats::Bucket> statuses_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool requestsOpen_ = true;
    int handlingRequests_ = 0;
    std::condition_variable requestsDone_;
    int nextToken_ = 0;
    std::unordered_map<int, Message> inFlight_;  // handed to the link, not yet stored
    std::deque<int> resend_;                     // failed: sent again when the link can
    std::map<std::string, std::string> statusesDue_;
    std::string lastFailure_;
    std::thread thread_;
};

}  // namespace varneld
