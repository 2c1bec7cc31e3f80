// The unit every output takes: one message of one reader's tag events, already encoded, with the
// identity that stays with it through the disk queue, restarts and replays. Outputs (the MQTT
// link today) sit behind one seam, `Output`; the outbox feeds whichever is configured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varneld {

struct Message {
    // Where it goes: topic levels separated by '/' ("varnel/dock1/door1/tags"); an output with
    // other subjects maps them from this.
    std::string topic;
    // Unique for its source across every run ("dock1/door1/1766700000-42"), and across the
    // readers and gateways of one broker, so an output may use it as its de-duplication key
    // as it is. A replayed message carries the id it was first made with.
    std::string id;
    std::string payload;  // the CloudEvents JSON envelope
    std::uint32_t events = 0;
    std::int64_t oldestMicros = 0;  // wall clock of the earliest read it reports
};

// An output: takes messages and later acknowledges each (Outbox::acknowledged) with the token
// publish() returned.
class Output {
  public:
    virtual ~Output() = default;
    virtual bool connected() const = 0;
    // At least once; nullopt when the output cannot take it now (the outbox tries again).
    virtual std::optional<int> publish(const Message& message) = 0;
};

}  // namespace varneld
