/*
 * Renders a gateway's figures as text in two forms: Prometheus metrics for scraping, and a JSON
 * health report paired with a yes or no verdict. Both metric functions build a string through one
 * small writer, which appends a family's header lines and then its samples, so the order of calls
 * is the order of the output. The health report runs the broker link and each reader through one
 * shared rule that allows a limited time down, while the queue gets no such allowance. Nothing is
 * kept between calls except a constant table of reader metrics; the input is a snapshot or a set
 * of counters that these functions only read.
 */
#include "serve/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace varneld {
namespace {

// Appends metrics in the Prometheus text format to a string the caller owns. It does not check the
// order of calls: family() has to come first, followed by that family's samples with no other
// family between them, because the format wants a family's lines in one group.
class MetricWriter {
  public:
    explicit MetricWriter(std::string& out) : out_(out) {}

    void family(std::string_view name, std::string_view type, std::string_view help) {
        // The help text is an argument and not part of the format string, so braces in it would be
        // harmless, but a line break would cut the HELP line short.
        fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }
    // Labels come ready made, without the outer braces, and are written unescaped. The value has
    // to be a number: fmt writes a bool as true or false, which is no sample value in this format,
    // so callers turn flags into 1 or 0 first.
    template <typename Value>
    void sample(std::string_view name, std::string_view labels, Value value) {
        // The doubled braces in the second format are literal ones. With labels reader="dock-1"
        // and value 5 the line ends in {reader="dock-1"} 5, while without labels the name and
        // value stand alone.
        if (labels.empty())
            fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
        else
            fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
    // For a family with exactly one unlabelled sample. Calling it again for the same name would
    // repeat the HELP and TYPE lines, so labelled families call family() once and then sample() in
    // a loop.
    template <typename Value>
    void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
        family(name, type, help);
        sample(name, "", value);
    }

  private:
    // Held by reference, so the string must outlive the writer.
    std::string& out_;
};

// Reader names are topic names (letters, digits, '-', '_', '.'): nothing to escape.
std::string readerLabel(const std::string& name) {
    // Gives the bare pair, as in reader="dock-1", so that a caller can add further labels after a
    // comma, as the reader state metric does.
    return fmt::format("reader=\"{}\"", name);
}

}  // namespace

// Writes the HTTP server's own counts apart from the gateway's. No family name here occurs in
// prometheusText, so the two texts can be joined without a family appearing twice.
std::string httpMetricsText(const HttpServerCounters& counters) {
    std::string out;
    MetricWriter metrics(out);
    metrics.single("varneld_http_connections", "gauge", "Connections to the HTTP port open now",
                   counters.connections);
    metrics.single("varneld_http_connections_accepted_total", "counter",
                   "Connections the HTTP port accepted", counters.accepted);
    metrics.single("varneld_http_connections_evicted_total", "counter",
                   "Connections waiting for a request closed to make room for a newer one",
                   counters.evicted);
    metrics.single("varneld_http_connections_refused_total", "counter",
                   "Connections closed at once: the port, or their address, was full of busy ones",
                   counters.refused);
    metrics.single("varneld_http_head_timeouts_total", "counter",
                   "Requests whose head or body did not arrive whole in time",
                   counters.headTimeouts);
    metrics.single("varneld_http_too_large_total", "counter",
                   "Requests refused for a head or body over its cap", counters.tooLarge);
    return out;
}

// Writes the gateway's metrics, leaving out whole families that do not apply: NATS or MQTT names
// by the kind of broker, and zones, leases and LLRP just when the snapshot has them. The reader
// and queue families are written every time. The snapshot's outbox must be set, since it is
// dereferenced without a test.
std::string prometheusText(const GatewaySnapshot& snapshot) {
    std::string out;
    MetricWriter metrics(out);
    if (snapshot.nats) {
        // Under names of their own: a dashboard of MQTT gateways must not read the cluster's
        // link as a broker session.
        metrics.single("varneld_nats_connected", "gauge",
                       "1 while the link to the NATS cluster is up, its stream and status bucket "
                       "in place",
                       snapshot.brokerConnected ? 1 : 0);
        metrics.single("varneld_nats_connects_total", "counter",
                       "Links to the NATS cluster established (the client's own reconnects to "
                       "another server of the cluster not counted)",
                       snapshot.brokerConnects);
    } else {
        metrics.single("varneld_mqtt_connected", "gauge", "1 while the broker session is up",
                       snapshot.brokerConnected ? 1 : 0);
        metrics.single("varneld_mqtt_connects_total", "counter", "Broker sessions established",
                       snapshot.brokerConnects);
        metrics.family("varneld_mqtt_connect_failures_total", "counter",
                       "Broker connection attempts that failed, by reason (the log says each "
                       "reason when it is new)");
        // One sample for each reason recorded so far. With none recorded the family still has its
        // HELP and TYPE lines, but no sample.
        for (const auto& [reason, count] : snapshot.brokerConnectFailures)
            metrics.sample("varneld_mqtt_connect_failures_total",
                           fmt::format("reason=\"{}\"", reason), count);
    }

    // The store gauge sits inside this block too, so a gateway without zones reports nothing about
    // a presence file.
    if (!snapshot.zones.empty()) {
        metrics.family("varneld_zone_tags_present", "gauge", "Tags whose location is the zone");
        for (const ZoneStatistics& zone : snapshot.zones)
            metrics.sample("varneld_zone_tags_present", fmt::format("zone=\"{}\"", zone.zone),
                           zone.present);
        metrics.family("varneld_zone_events_total", "counter",
                       "Zone events made, by zone and event (moved: into the zone)");
        // Three samples for each zone, one per event. The first pair is spelled out because the
        // list's element type is deduced from it; the two braced ones after it are then converted
        // to that type.
        for (const ZoneStatistics& zone : snapshot.zones) {
            for (const auto& [event, count] : {std::pair{"arrived", zone.arrived},
                                               {"moved", zone.moved},
                                               {"departed", zone.departed}})
                metrics.sample("varneld_zone_events_total",
                               fmt::format("zone=\"{}\",event=\"{}\"", zone.zone, event), count);
        }
        metrics.single("varneld_zone_store_failing", "gauge",
                       "1 while the zones' presence file cannot be written (a restart would not "
                       "know the tags present)",
                       snapshot.zoneStoreFailing ? 1 : 0);
    }

    // Without leases these families are absent, rather than zero, which would read as a gateway
    // that holds none.
    if (const auto& leases = snapshot.leases) {
        metrics.single("varneld_leases_held", "gauge", "Readers whose lease this gateway holds",
                       leases->held);
        metrics.single("varneld_lease_renewals_total", "counter", "Lease renewals the cluster took",
                       leases->renewals);
        metrics.single("varneld_lease_renewal_failures_total", "counter",
                       "Lease renewals the cluster did not answer", leases->renewalFailures);
        metrics.single("varneld_leases_lapsed_total", "counter",
                       "Leases that reached their deadline unrenewed (their readers closed)",
                       leases->lapsed);
    }

    // One row describes one family with a sample per reader. The value is a plain function
    // pointer, so a row's lambda may not capture anything and has to return a 64-bit unsigned
    // count; that is why the tags present are cast.
    struct ReaderMetric {
        const char* name;
        const char* type;
        const char* help;
        std::uint64_t (*value)(const ReaderCounters&);
    };
    // Built once, on the first call. A new figure per reader needs just a new row here, as the
    // loop below writes whatever the table holds.
    static const ReaderMetric readerMetrics[] = {
        {"varneld_reader_rounds_total", "counter", "Inventory rounds the reader answered",
         [](const ReaderCounters& c) { return c.rounds; }},
        {"varneld_reader_tag_reads_total", "counter", "Tag reads reported by the reader",
         [](const ReaderCounters& c) { return c.reads; }},
        {"varneld_reader_events_total", "counter", "Tag events made from the reads",
         [](const ReaderCounters& c) { return c.events; }},
        {"varneld_reader_round_errors_total", "counter", "Inventory calls that failed",
         [](const ReaderCounters& c) { return c.roundErrors; }},
        {"varneld_reader_reconnects_total", "counter",
         "Opens tried again after a failed open or a lost link",
         [](const ReaderCounters& c) { return c.reconnects; }},
        {"varneld_reader_open_failures_total", "counter",
         "Opens that failed (the log and lastError say why)",
         [](const ReaderCounters& c) { return c.openFailures; }},
        {"varneld_reader_commands_total", "counter", "Commands run on the reader",
         [](const ReaderCounters& c) { return c.commands; }},
        {"varneld_reader_tags_present", "gauge", "Tags in the field (arrive-depart policy)",
         [](const ReaderCounters& c) { return static_cast<std::uint64_t>(c.present); }},
        {"varneld_link_frames_sent_total", "counter", "Frames sent to the reader",
         [](const ReaderCounters& c) { return c.link.framesSent; }},
        {"varneld_link_bytes_sent_total", "counter", "Bytes sent to the reader",
         [](const ReaderCounters& c) { return c.link.bytesSent; }},
        {"varneld_link_frames_received_total", "counter", "CRC-valid frames from the reader",
         [](const ReaderCounters& c) { return c.link.framesReceived; }},
        {"varneld_link_bytes_received_total", "counter", "Bytes received from the reader (all)",
         [](const ReaderCounters& c) { return c.link.bytesReceived; }},
        {"varneld_link_frames_dropped_crc_total", "counter", "Frames dropped for a bad CRC",
         [](const ReaderCounters& c) { return c.link.framesDroppedCrc; }},
        {"varneld_link_noise_bytes_total", "counter", "Received bytes that could not start a frame",
         [](const ReaderCounters& c) { return c.link.noiseBytes; }},
        {"varneld_link_frames_refused_total", "counter",
         "Whole, CRC-valid frames refused as no answer to what was asked",
         [](const ReaderCounters& c) { return c.link.framesRefused; }},
        {"varneld_link_bytes_overflowed_total", "counter",
         "Received bytes that a receive could not hold",
         [](const ReaderCounters& c) { return c.link.bytesOverflowed; }},
        {"varneld_link_bytes_pending_total", "counter",
         "Received bytes a receive still held when it ended",
         [](const ReaderCounters& c) { return c.link.bytesPending; }},
        {"varneld_link_receive_timeouts_total", "counter", "Receives that timed out",
         [](const ReaderCounters& c) { return c.link.receivesTimedOut; }},
    };
    // Metrics are the outer loop and readers the inner one, which keeps a family's samples
    // together under its header. Swapping the loops would scatter each family over the readers and
    // repeat its header for every one of them.
    for (const ReaderMetric& metric : readerMetrics) {
        metrics.family(metric.name, metric.type, metric.help);
        for (const auto& [name, counters] : snapshot.readers)
            metrics.sample(metric.name, readerLabel(name), metric.value(counters));
    }
    metrics.family("varneld_reader_state", "gauge", "1 for the reader's current state");
    // Each reader gets five samples, 1 for its current state and 0 for the other four, so a state
    // it has left drops to 0 instead of keeping a stale 1. A state added to the enum must be added
    // to this list as well, or a reader in it would show five zeros.
    for (const auto& [name, counters] : snapshot.readers) {
        for (ReaderState state : {ReaderState::Connecting, ReaderState::Running, ReaderState::Idle,
                                  ReaderState::Reconnecting, ReaderState::Stopped}) {
            metrics.sample("varneld_reader_state",
                           fmt::format("{},state=\"{}\"", readerLabel(name), stateName(state)),
                           counters.state == state ? 1 : 0);
        }
    }

    if (!snapshot.llrp.empty()) {
        metrics.family("varneld_llrp_controlled", "gauge",
                       "1 while an LLRP client controls the reader");
        // An empty client means that nobody controls the reader, which gives 0.
        for (const LlrpController& face : snapshot.llrp)
            metrics.sample("varneld_llrp_controlled", readerLabel(face.reader),
                           face.client.empty() ? 0 : 1);
        metrics.family("varneld_llrp_reports_total", "counter",
                       "RO_ACCESS_REPORTs sent to the reader's latest LLRP client");
        for (const LlrpController& face : snapshot.llrp)
            metrics.sample("varneld_llrp_reports_total", readerLabel(face.reader), face.reports);
        metrics.family("varneld_llrp_refused_total", "counter",
                       "LLRP connections turned away (another client controls it, or not allowed)");
        for (const LlrpController& face : snapshot.llrp)
            metrics.sample("varneld_llrp_refused_total", readerLabel(face.reader), face.refused);
    }

    // Bound by reference, so nothing is copied. Each figure is loaded on its own, and two of them
    // are not guaranteed to belong to the same moment.
    const OutboxStatistics& q = *snapshot.outbox;
    metrics.single("varneld_queue_messages", "gauge",
                   "Tag messages not yet acknowledged by the broker (memory, disk, in flight)",
                   q.depthMessages.load());
    metrics.single("varneld_queue_events", "gauge", "Tag events in those messages",
                   q.depthEvents.load());
    metrics.single("varneld_queue_disk_messages", "gauge", "Messages in the on-disk queue",
                   q.diskMessages.load());
    metrics.single("varneld_queue_errors_total", "counter", "Failed writes or reads of the queue",
                   q.queueErrors.load());
    metrics.single("varneld_queue_failing", "gauge", "1 while the queue cannot be written",
                   q.queueFailing.load() ? 1 : 0);
    metrics.single("varneld_queue_memory_only_messages", "gauge",
                   "Messages not yet acknowledged nor on disk: what a crash now would lose",
                   q.memoryOnlyMessages.load());
    metrics.single("varneld_queue_memory_only_events", "gauge", "Tag events in those messages",
                   q.memoryOnlyEvents.load());
    // Kept in microseconds but reported in seconds, as the name says: 2500000 becomes 2.5. The
    // division is done in floating point so the fraction survives.
    metrics.single("varneld_queue_memory_only_age_seconds", "gauge",
                   "How long the oldest of those has waited",
                   static_cast<double>(q.memoryOnlyOldestMicros.load()) / 1e6);
    metrics.single("varneld_queue_writes_total", "counter",
                   "Transactions that wrote messages to the queue", q.queueWrites.load());
    metrics.single("varneld_messages_replayed_total", "counter",
                   "Messages handed to the broker again from the queue", q.messagesReplayed.load());
    metrics.single("varneld_messages_published_total", "counter",
                   "Tag messages the broker acknowledged", q.messagesPublished.load());
    metrics.single("varneld_events_published_total", "counter",
                   "Tag events the broker acknowledged", q.eventsPublished.load());
    metrics.family("varneld_events_dropped_total", "counter",
                   "Tag events given up: queue full (oldest first), queue unwritable, or refused "
                   "by the broker");
    // The three reasons are fixed and written even at zero, so each series exists before the first
    // loss and an increase from zero can be seen.
    metrics.sample("varneld_events_dropped_total", "reason=\"queue_full\"",
                   q.eventsDroppedFull.load());
    metrics.sample("varneld_events_dropped_total", "reason=\"queue_error\"",
                   q.eventsDroppedError.load());
    metrics.sample("varneld_events_dropped_total", "reason=\"refused\"", q.eventsRefused.load());
    metrics.family("varneld_publish_latency_seconds", "histogram",
                   "From the read of a message's oldest tag to the broker's acknowledgement");
    // The stored buckets each count their own range, while a Prometheus bucket counts everything
    // up to its bound, so a running total is written. With two bounds and stored counts of 3, 2
    // and 1, the samples are 3, 5 and, for +Inf, 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < std::size(OutboxStatistics::latencyBounds); ++i) {
        cumulative += q.latencyBuckets[i].load();
        metrics.sample("varneld_publish_latency_seconds_bucket",
                       fmt::format("le=\"{}\"", OutboxStatistics::latencyBounds[i]), cumulative);
    }
    // The bucket array has one more element than there are bounds; this last one takes the
    // latencies above the highest bound. It must be added after the loop, so that +Inf covers all
    // the buckets.
    cumulative += q.latencyBuckets[std::size(OutboxStatistics::latencyBounds)].load();
    metrics.sample("varneld_publish_latency_seconds_bucket", "le=\"+Inf\"", cumulative);
    // In seconds, the unit in the family's name, so that sum divided by count gives a mean latency
    // in seconds.
    metrics.sample("varneld_publish_latency_seconds_sum", "",
                   static_cast<double>(q.latencyMicrosSum.load()) / 1e6);
    metrics.sample("varneld_publish_latency_seconds_count", "", q.latencyCount.load());
    return out;
}

// Returns the verdict and the JSON text, ended by a line break. One failing component makes the
// whole gateway failing; a recovering one does not.
std::pair<bool, std::string> healthReport(const GatewaySnapshot& snapshot) {
    // Each component is "ok", "recovering" (down, within its limit) or "failing".
    bool healthy = true;
    // Adds the status to a component's JSON and, when it is down, for how long and against which
    // limit. A downSince of 0 means up. The shared verdict is only ever lowered here, so the order
    // in which components are judged does not matter.
    auto judge = [&](std::int64_t downSince, std::chrono::milliseconds limit,
                     nlohmann::json& component) {
        if (downSince == 0) {
            component["status"] = "ok";
            return;
        }
        // Times are in microseconds and limits in milliseconds, hence the division, which drops
        // the remainder: 1999 microseconds count as 1 ms. The floor of 0 covers a component that
        // went down after the snapshot's time was taken.
        const std::int64_t downMs =
            std::max<std::int64_t>(0, snapshot.nowMicros - downSince) / 1000;
        component["downForMs"] = downMs;
        component["limitMs"] = limit.count();
        // Strictly over the limit: with a limit of 30000 ms, 30000 is still recovering and 30001
        // is failing.
        const bool failing = downMs > limit.count();
        component["status"] = failing ? "failing" : "recovering";
        if (failing) healthy = false;
    };
    nlohmann::json broker = {{"output", snapshot.nats ? "nats" : "mqtt"},
                             {"state", snapshot.brokerConnected ? "connected" : "disconnected"}};
    // A connected broker passes 0, so a down time left from an earlier outage cannot count against
    // it.
    judge(snapshot.brokerConnected ? 0 : snapshot.brokerDownSinceMicros, snapshot.health.brokerDown,
          broker);

    // Read once and kept, so that the verdict, the status and the error text below agree even if
    // the flag changes meanwhile. An unwritable queue fails at once, without a time limit.
    const bool queueOk = !snapshot.outbox->queueFailing.load();
    if (!queueOk) healthy = false;
    nlohmann::json queue = {{"status", queueOk ? "ok" : "failing"},
                            {"messages", snapshot.outbox->depthMessages.load()}};
    if (!queueOk) queue["error"] = snapshot.queueError;

    // Made an object explicitly because a default JSON value is null: a gateway without readers
    // then reports {} and not null.
    nlohmann::json readers = nlohmann::json::object();
    for (const auto& [name, counters] : snapshot.readers) {
        nlohmann::json reader = {{"state", stateName(counters.state)}};
        if (!counters.lastError.empty()) reader["lastError"] = counters.lastError;
        // Every reader is measured against the same limit, but from its own down time, so one
        // reader can be failing while another is still recovering.
        judge(counters.downSinceMicros, snapshot.health.readerDown, reader);
        readers[name] = std::move(reader);
    }
    // Who drives a reader over LLRP, beside its health.
    for (const LlrpController& face : snapshot.llrp) {
        // The test matters because indexing a missing key would create it, and a reader that the
        // snapshot does not list would appear with LLRP details but no state or status.
        if (readers.contains(face.reader))
            readers[face.reader]["llrp"] = {{"port", face.port}, {"client", face.client}};
    }
    // Assembled last, after every component has been judged, because the overall status is fixed
    // at this point.
    const nlohmann::json report = {{"gateway", snapshot.gateway},
                                   {"status", healthy ? "ok" : "failing"},
                                   {"broker", broker},
                                   {"queue", queue},
                                   {"readers", readers}};
    return {healthy, report.dump() + "\n"};
}

}  // namespace varneld
