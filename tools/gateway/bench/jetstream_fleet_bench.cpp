// varneld_jetstream_fleet_bench: a fleet of virtual readers through three varneld sharing them
// by leases into an R3 stream of a three-server cluster, against a plain libnats publisher of
// the same message size to the same cluster in the same run; then the takeover time after a
// kill -9 of one gateway, over several trials.
//   varneld_jetstream_fleet_bench [readers=255] [tags=100] [seconds=10] [lease ms=10000]
//                                 [trials=10] [interval ms=0] [window]
// `window` sets the gateways' [nats] window (default: theirs).
// The plain publisher runs first, on the idle cluster, with messages of one round's size; the
// fleet then runs its readers back to back (interval 0), so both are at their ceiling.

#include <map>

#include "delivery/nats_link.hpp"
#include "metric_watch.hpp"
#include "nats_cluster.hpp"
#include "nats_plain.hpp"
#include "varnel_sim/simulator.hpp"

namespace {

using namespace varneld::test;
using namespace varneld::bench;
namespace fs = std::filesystem;
namespace nats = varneld::nats;

// The latency histogram's p99 bound over a span: from two samples of the cumulative buckets.
double p99Bound(const std::map<std::string, double>& before,
                const std::map<std::string, double>& after) {
    const std::string family = "varneld_publish_latency_seconds_bucket{le=\"";
    std::vector<std::pair<double, double>> buckets;  // bound, count in the span
    double total = 0;
    for (const auto& [name, value] : after) {
        if (name.rfind(family, 0) != 0) continue;
        const std::string bound = name.substr(family.size(), name.size() - family.size() - 2);
        const double count = value - (before.contains(name) ? before.at(name) : 0);
        buckets.emplace_back(bound == "+Inf" ? 1e9 : std::stod(bound), count);
        if (bound == "+Inf") total = count;
    }
    std::ranges::sort(buckets);
    for (const auto& [bound, count] : buckets)
        if (count >= 0.99 * total) return bound;
    return 0;
}

struct Gateway {
    std::string name;
    int httpPort = 0;
    fs::path config;
    fs::path log;
    Process process;
    void start() { process = Process({VARNELD_PATH, "--config", config.string()}, log); }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
    const int readers = argc > 1 ? std::atoi(argv[1]) : 255;
    const int tags = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int leaseMs = argc > 4 ? std::atoi(argv[4]) : 10000;
    const int trials = argc > 5 ? std::atoi(argv[5]) : 10;
    const int intervalMs = argc > 6 ? std::atoi(argv[6]) : 0;
    const int window = argc > 7 ? std::atoi(argv[7]) : 0;
    const fs::path directory =
        fs::temp_directory_path() / ("varneld-js-fleet-bench-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    // Room for the stream to take a whole span without reaching its bound: a stream at its
    // bound discards its oldest messages with every new one, which roughly halves what the
    // servers take, and would measure that instead of the gateways.
    NatsCluster cluster(NATS_SERVER_PATH, directory / "cluster", 3, 30s, {}, "8GB");
    constexpr std::int64_t streamBytes = 6LL << 30;

    std::vector<std::unique_ptr<varnel::sim::Simulator>> simulators;
    std::vector<std::string> uris;
    for (int i = 0; i < readers; ++i) {
        varnel::sim::ReaderOptions options;
        options.field.tagCount = tags;
        options.field.seed = static_cast<std::uint32_t>(i + 1);
        options.scanTime = 1;
        options.log = [](const std::string&) {};
        simulators.push_back(std::make_unique<varnel::sim::Simulator>(options));
        const std::string host =
            "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        uris.push_back("tcp://" + host + ":" +
                       std::to_string(simulators.back()->listenTcp(host, 0)));
    }

    std::vector<Gateway> gateways(3);
    for (int g = 0; g < 3; ++g) {
        Gateway& gateway = gateways[g];
        gateway.name = "gw" + std::to_string(g);
        gateway.httpPort = freePort();
        gateway.config = directory / (gateway.name + ".toml");
        gateway.log = directory / (gateway.name + ".log");
        std::ofstream config(gateway.config);
        config << "[gateway]\nname = \"" << gateway.name << "\"\n[nats]\nservers = [";
        for (int i = 0; i < cluster.size(); ++i)
            config << (i ? ", " : "") << '"' << cluster.url(i) << '"';
        config << "]\n";
        if (window > 0) config << "window = " << window << "\n";
        config << "lease_ms = " << leaseMs << "\n[http]\nlisten = \"127.0.0.1:" << gateway.httpPort
               << "\"\n[queue]\npath = \"" << (directory / (gateway.name + ".db")).string()
               << "\"\nmax_messages = 1000000\n[inventory]\ninterval_ms = " << intervalMs << "\n";
        for (int i = 0; i < readers; ++i)
            config << "[[reader]]\nname = \"r" << i << "\"\nuri = \"" << uris[i] << "\"\n";
    }
    // The ceiling: a plain publisher on the idle cluster, messages of one round of `tags`
    // (about 110 bytes an event in the gateway's JSON).
    const std::size_t roundBytes = static_cast<std::size_t>(tags) * 108 + 170;
    const Figures baseline =
        plain(cluster.urls(), std::chrono::seconds(seconds), 256, std::string(roundBytes, 'x'));
    const double plainRate = baseline.messages / baseline.seconds;
    std::printf(
        "plain libnats publisher, idle cluster: %.0f messages/s of %zu bytes, publish to "
        "ack p50 %.2f ms, p99 %.2f ms\n",
        plainRate, roundBytes, percentile(baseline.latencies, 0.5),
        percentile(baseline.latencies, 0.99));
    // The plain publisher's stream goes, and the fleet's is made beforehand with a size bound
    // (the gateways accept it: the settings they compare are the same), so that the takeover
    // trials cannot fill the servers' stores.
    natsConnection* admin = nullptr;
    jsCtx* adminJs = nullptr;
    natsConnection_ConnectTo(&admin, cluster.url(0).c_str());
    natsConnection_JetStream(&adminJs, admin, nullptr);
    js_DeleteStream(adminJs, "PLAIN", nullptr, nullptr);
    if (!addReplicatedStream(adminJs, "VARNEL_TAGS", "varnel.*.*.tags", streamBytes)) {
        std::printf("cannot make the fleet's stream: %s\n", nats_GetLastError(nullptr));
        return 1;
    }
    for (Gateway& gateway : gateways) gateway.start();

    nats::ConnectSettings settings;
    settings.servers = cluster.urls();
    nats::Link observer(settings, nullptr);
    const auto holders = [&] {
        std::map<std::string, std::string> held;
        try {
            nats::Bucket leases = observer.bucket({"varnel_leases", 3, 1});
            for (int i = 0; i < readers; ++i) {
                const auto entry = leases.get("r" + std::to_string(i));
                if (!entry) continue;
                const Json value = Json::parse(entry->value, nullptr, false);
                if (value.is_object()) held["r" + std::to_string(i)] = value.value("gateway", "");
            }
        } catch (const nats::Error&) {
        }
        return held;
    };
    const auto allHeld = [&](std::set<std::string> among) {
        const auto held = holders();
        if (static_cast<int>(held.size()) != readers) return false;
        return std::ranges::all_of(held, [&](const auto& h) { return among.contains(h.second); });
    };
    if (!waitUntil([&] { return allHeld({"gw0", "gw1", "gw2"}); }, 120s)) {
        std::printf("the gateways did not take every reader\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);  // warm up
    // The span starts on an empty stream, as the plain publisher's did.
    js_PurgeStream(adminJs, "VARNEL_TAGS", nullptr, nullptr);

    // The fleet's rate and latency over the span, from the gateways' own counters, and the
    // most a gateway held in memory only (what its kill -9 would have lost).
    std::vector<std::unique_ptr<MetricWatch>> watches;
    std::vector<std::map<std::string, double>> before;
    for (const Gateway& gateway : gateways) {
        watches.push_back(std::make_unique<MetricWatch>(gateway.httpPort));
        before.push_back(watches.back()->now());
        watches.back()->resetHighest();
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double span = std::chrono::duration<double>(Clock::now() - start).count();
    double events = 0, messages = 0, bytesIn = 0;
    double p99 = 0, memoryOnlyMessages = 0, memoryOnlyEvents = 0, memoryOnlyAge = 0;
    double queueWrites = 0;
    for (std::size_t g = 0; g < gateways.size(); ++g) {
        auto after = watches[g]->now();
        events +=
            after["varneld_events_published_total"] - before[g]["varneld_events_published_total"];
        messages += after["varneld_messages_published_total"] -
                    before[g]["varneld_messages_published_total"];
        p99 = std::max(p99, p99Bound(before[g], after));
        queueWrites +=
            after["varneld_queue_writes_total"] - before[g]["varneld_queue_writes_total"];
        memoryOnlyMessages =
            std::max(memoryOnlyMessages, watches[g]->highest("varneld_queue_memory_only_messages"));
        memoryOnlyEvents =
            std::max(memoryOnlyEvents, watches[g]->highest("varneld_queue_memory_only_events"));
        memoryOnlyAge =
            std::max(memoryOnlyAge, watches[g]->highest("varneld_queue_memory_only_age_seconds"));
    }
    watches.clear();
    bool reachedBound = false;
    {
        jsStreamInfo* info = nullptr;
        if (js_GetStreamInfo(&info, adminJs, "VARNEL_TAGS", nullptr, nullptr) == NATS_OK) {
            reachedBound =
                info->State.Bytes + (64u << 20) >= static_cast<std::uint64_t>(streamBytes);
            jsStreamInfo_Destroy(info);
        }
    }
    // The messages' size as stored.
    {
        natsMsg* last = nullptr;
        natsConnection* connection = nullptr;
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        natsOptions_SetURL(options, cluster.url(0).c_str());
        jsCtx* js = nullptr;
        if (natsConnection_Connect(&connection, options) == NATS_OK &&
            natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
            js_GetLastMsg(&last, js, "VARNEL_TAGS", "varnel.gw0.>", nullptr, nullptr) == NATS_OK)
            bytesIn = natsMsg_GetDataLength(last);
        natsMsg_Destroy(last);
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
        natsOptions_Destroy(options);
    }
    std::printf(
        "fleet: %d readers x %d tags, 3 gateways, R3 stream: %.0f events/s, %.0f messages/s "
        "of %.0f bytes, read to stream acknowledgement p99 <= %.3f s (histogram bound)\n",
        readers, tags, events / span, messages / span, bytesIn, p99);

    std::printf("fleet / plain: %.2f of the messages/s (stored message %.0f bytes, plain %zu)\n",
                messages / span / plainRate, bytesIn, roundBytes);
    std::printf(
        "held in memory only by one gateway at most: %.0f messages (%.0f events), the oldest "
        "%.0f ms; queue transactions in the span: %.0f\n",
        memoryOnlyMessages, memoryOnlyEvents, memoryOnlyAge * 1000, queueWrites);
    if (reachedBound)
        std::printf("the stream reached its bound in the span: the fleet's figure understates\n");

    // Takeover: kill -9 one gateway, time until every reader is held by the other two; start
    // it again and wait until the three share them once more.
    std::vector<double> takeovers;
    for (int trial = 0; trial < trials; ++trial) {
        Gateway& victim = gateways[trial % 3];
        std::set<std::string> others;
        for (const Gateway& gateway : gateways)
            if (&gateway != &victim) others.insert(gateway.name);
        const auto killed = Clock::now();
        victim.process.stop(SIGKILL);
        if (!waitUntil([&] { return allHeld(others); }, 120s)) {
            std::map<std::string, int> per;
            for (const auto& [reader, gateway] : holders()) ++per[gateway];
            std::printf("trial %d: %s killed, its readers not all taken in 120 s:", trial + 1,
                        victim.name.c_str());
            for (const auto& [gateway, count] : per) std::printf(" %s %d", gateway.c_str(), count);
            std::printf(" (logs kept in %s)\n", directory.c_str());
            return 1;
        }
        takeovers.push_back(std::chrono::duration<double>(Clock::now() - killed).count());
        std::printf("trial %d: %s killed, its readers held by the others after %.2f s\n", trial + 1,
                    victim.name.c_str(), takeovers.back());
        victim.start();
        waitUntil(
            [&] {
                std::map<std::string, int> per;
                for (const auto& [reader, gateway] : holders()) ++per[gateway];
                return per.size() == 3 && std::ranges::all_of(per, [&](const auto& p) {
                           return p.second >= readers / 3 - 1;
                       });
            },
            120s);
    }
    if (!takeovers.empty()) {
        std::ranges::sort(takeovers);
        std::printf(
            "takeover after kill -9 (lease %d ms), %zu trials: median %.2f s, worst %.2f s\n",
            leaseMs, takeovers.size(), takeovers[takeovers.size() / 2], takeovers.back());
    }
    for (Gateway& gateway : gateways) gateway.process.stop(SIGTERM, 60s);
    jsCtx_Destroy(adminJs);
    natsConnection_Destroy(admin);
    fs::remove_all(directory);
    return 0;
}
