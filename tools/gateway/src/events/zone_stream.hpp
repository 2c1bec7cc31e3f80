// One zone's stream of messages: its zone events in the gateway's message model (CloudEvents,
// and EPCIS documents beside them when [epcis] asks;
// type varnel.zone-events, source varnel/<gateway>/zone/<zone>, id
// <gateway>/zone/<zone>/<epoch>-<sequence>), on the topic <prefix>/<gateway>/zone/<zone>/events.
// The gateway keeps one per zone name for the run, as it keeps one per reader.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/message.hpp"
#include "events/zone_engine.hpp"

namespace varneld {

class ZoneStream {
  public:
    ZoneStream(std::string_view topicPrefix, std::string_view gateway, std::string_view zone,
               std::uint64_t epoch);

    // The zone's events of one round as one message with the next sequence, appended to `out`;
    // with `epcis`, their EPCISDocument too (topic <prefix>/<gateway>/epcis, id
    // <gateway>/epcis/<zone>/<epoch>-<sequence>, the same sequence).
    void encode(std::int64_t roundMicros, std::span<const ZoneEvent> events,
                std::vector<Message>& out, const EpcisConfig* epcis = nullptr,
                const ZoneConfig* zone = nullptr);

    std::uint64_t epoch() const { return epoch_; }

  private:
    std::string gateway_;
    std::string zone_;
    std::string topic_;
    std::string source_;
    std::string idPrefix_;
    std::string epcisTopic_;
    std::string epcisIdPrefix_;
    std::uint64_t epoch_;
    std::mutex mutex_;
    std::uint64_t sequence_ = 0;
};

std::string_view zoneEventName(ZoneEventKind kind);

}  // namespace varneld
