// A fleet through one gateway: N virtual readers (default 255, each on its own loopback
// address), varneld, a mosquitto broker and a subscriber. Reports the tag events per second the
// subscriber receives, the latency from each read to its arrival (p50, p99), and varneld's CPU
// and resident memory; beside it, as the baselines of the same run, the reads per second the
// library itself gets from the same readers without the gateway, and what a plain libmosquitto
// publisher of the same messages delivers through the same broker to the same subscriber.
//   varneld_fleet_bench [readers] [tags per reader] [seconds] [pause between rounds, ms]
//                       [broker outage, s] [console pages]
// The virtual readers answer far faster than real ones; the pause sets the offered load
// (default: 255 readers x 100 tags x 5 rounds/s, about 127,000 reads/s). With an outage the
// broker is stopped that long two seconds into the measurement and started again; the bench
// then checks that every event made arrives, in order per reader, none twice once repeats of
// a (source, id) are dropped, and reports the replay rate and the time to catch up. With
// console pages (and no outage) three more windows follow: without pages, with that many live
// feeds of the console open (the fleet's and readers' tags), and without again; the delivered
// rate with them against the mean of the two without is the console's cost.
// Environment: VARNELD_BENCH_SGTIN=1 gives every tag an SGTIN-96 EPC (so that every event
// carries its decoded identity) instead of random bytes; VARNELD_BENCH_BINARY runs another
// varneld build (for example the one before a change) against the same fleet;
// VARNELD_BENCH_ZONES=1 puts every four readers' antennas in a zone.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "../tests/feed_reader.hpp"
#include "../tests/harness.hpp"
#include "metric_watch.hpp"
#include "reader_uri.hpp"
#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

using namespace varneld::test;
using varneld::bench::MetricWatch;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* baselineTopic = "bench/baseline/r0/tags";

std::string readerHost(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2024-05-01T12:00:00.123Z" to microseconds since the epoch; the second's value is remembered,
// so that the subscriber keeps up with a fast gateway.
std::int64_t parseTime(const char* text) {
    static thread_local char lastSecond[19] = {};
    static thread_local std::int64_t lastSeconds = 0;
    if (std::memcmp(lastSecond, text, sizeof lastSecond) != 0) {
        std::tm utc{};
        std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec);
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        lastSeconds = static_cast<std::int64_t>(timegm(&utc));
        std::memcpy(lastSecond, text, sizeof lastSecond);
    }
    const int millis = (text[20] - '0') * 100 + (text[21] - '0') * 10 + (text[22] - '0');
    return lastSeconds * 1000000 + millis * 1000;
}

std::uint64_t numberAfter(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return 0;
    return std::strtoull(text.data() + at + key.size(), nullptr, 10);
}

std::string textAfter(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    const auto end = text.find('"', at + key.size());
    return std::string(text.substr(at + key.size(), end - at - key.size()));
}

// What the subscriber saw of one message, for the delivery checks.
struct Seen {
    std::string id;
    std::uint64_t epoch;
    std::uint64_t sequence;
    std::uint32_t events;
};

struct Tally {
    std::mutex mutex;
    bool measuring = false;
    bool recording = false;  // every message, for the delivery checks
    std::uint64_t events = 0;
    std::vector<std::int64_t> latencies;  // microseconds
    std::uint64_t baselineMessages = 0;
    std::string sample;  // a message of the gateway's, for the publisher baseline
    std::map<std::string, std::vector<Seen>> bySource;
    std::int64_t lastArrival = 0;
};

void countMessage(Tally& tally, const char* topic, const char* payload, std::size_t length) {
    const std::int64_t now = wallMicros();
    if (std::strcmp(topic, baselineTopic) == 0) {
        std::lock_guard lock(tally.mutex);
        if (tally.measuring) ++tally.baselineMessages;
        return;
    }
    const std::string_view text(payload, length);
    std::size_t at = text.find("\"events\":[");
    std::vector<std::int64_t> found;
    while ((at = text.find("\"time\":\"", at)) != std::string_view::npos) {
        at += 8;
        found.push_back(now - parseTime(payload + at));
    }
    std::lock_guard lock(tally.mutex);
    tally.lastArrival = now;
    if (tally.recording) {
        tally.bySource[textAfter(text, "\"source\":\"")].push_back(
            {textAfter(text, "\"id\":\""), numberAfter(text, "\"epoch\":"),
             numberAfter(text, "\"sequence\":"), static_cast<std::uint32_t>(found.size())});
    }
    if (!tally.measuring) return;
    if (tally.sample.empty()) tally.sample.assign(text);
    tally.events += found.size();
    tally.latencies.insert(tally.latencies.end(), found.begin(), found.end());
}

struct ProcessUsage {
    double cpuSeconds = 0;
    long rssKiB = 0;
};

ProcessUsage usageOf(pid_t pid) {
    ProcessUsage usage;
    std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i == 14 || i == 15) usage.cpuSeconds += std::stod(field) / sysconf(_SC_CLK_TCK);
    }
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stol(line.substr(6));
    }
    return usage;
}

std::atomic<std::uint64_t> directReads{0};
extern "C" void countRead(TagReport*, int, void*) {
    directReads.fetch_add(1, std::memory_order_relaxed);
}

// The library alone: one thread per reader, inventory rounds with the callback, for `seconds`.
double directRate(const std::vector<std::string>& uris, int seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::mutex openLock;
    for (const std::string& uri : uris) {
        threads.emplace_back([&, uri] {
            const auto location = varnel::tools::parseReaderUri(uri);
            unsigned char address = 0xFF;
            int handle = -1;
            {
                std::lock_guard lock(openLock);
                if (varnel::tools::openReader(location, address, handle) != VARNEL_RESULT_OK)
                    return;
            }
            InitRFIDCallBackEx(countRead, 1, nullptr, handle);
            static unsigned char list[65536];
            unsigned char mask[2]{}, antennaOut = 0;
            int total = 0, count = 0;
            while (!stop)
                Inventory_G2(&address, 4, 0, 0, mask, 0, mask, 0, 0, 0, 0, 0, 0, 10, 0, list,
                             &antennaOut, &total, &count, handle);
            // Closes may overlap (only opens take turns): 255 close pauses at once, not in a row.
            varnel::tools::closeReader(location.kind, handle);
        });
    }
    std::this_thread::sleep_for(1s);
    const std::uint64_t start = directReads.load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double rate = static_cast<double>(directReads.load() - start) / seconds;
    stop = true;
    for (auto& thread : threads) thread.join();
    return rate;
}

// A plain libmosquitto publisher: QoS 1, as many unacknowledged as the broker takes.
struct Publisher {
    mosquitto* client = nullptr;
    std::atomic<int> inFlight{0};
};

// The same messages as varneld's from a publisher of the library's own loop, for `seconds`;
// the subscriber counts what arrives. Messages per second.
double publisherRate(Publisher& publisher, Tally& tally, const std::string& sample, int seconds) {
    {
        std::lock_guard lock(tally.mutex);
        tally.baselineMessages = 0;
        tally.measuring = true;
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (publisher.inFlight.load() >= 1000) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        ++publisher.inFlight;
        mosquitto_publish(publisher.client, nullptr, baselineTopic, static_cast<int>(sample.size()),
                          sample.data(), 1, false);
    }
    std::uint64_t delivered;
    {
        std::lock_guard lock(tally.mutex);
        tally.measuring = false;
        delivered = tally.baselineMessages;
    }
    return static_cast<double>(delivered) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

// Drops repeats of a (source, id), then checks each source's order key only grows; the
// events that remain, and what was wrong.
std::pair<std::uint64_t, std::string> checkDelivery(
    const std::map<std::string, std::vector<Seen>>& bySource, std::uint64_t& repeats) {
    std::uint64_t events = 0;
    std::string problems;
    for (const auto& [source, messages] : bySource) {
        std::set<std::string> seen;
        std::pair<std::uint64_t, std::uint64_t> last{0, 0};
        for (const Seen& message : messages) {
            if (!seen.insert(message.id).second) {
                ++repeats;
                continue;
            }
            const std::pair key{message.epoch, message.sequence};
            if (key <= last && problems.size() < 400)
                problems += fmt::format("{}: {} after {}-{}; ", source, message.id, last.first,
                                        last.second);
            if (key.first == last.first && key.second != last.second + 1 && problems.size() < 400)
                problems += fmt::format("{}: gap before {}; ", source, message.id);
            last = key;
            events += message.events;
        }
    }
    return {events, problems};
}

}  // namespace

// One reader's field as a tag file: SGTIN-96 EPCs, serial reader * 100000 + tag.
std::string sgtinTagFile(const fs::path& directory, int reader, int tags) {
    const fs::path path = directory / fmt::format("sgtin-{}.json", reader);
    std::ofstream out(path);
    out << "{\"tags\": [";
    for (int tag = 0; tag < tags; ++tag) {
        const std::string uri = fmt::format("urn:epc:tag:sgtin-96:3.0614141.812345.{}",
                                            static_cast<long long>(reader) * 100000 + tag);
        unsigned char epc[12];
        int bytes = 0;
        VarnelEpcFromTagUri(uri.c_str(), epc, sizeof epc, &bytes);
        std::string hex;
        for (int i = 0; i < bytes; ++i) hex += fmt::format("{:02X}", epc[i]);
        out << (tag ? "," : "") << "{\"epc\": \"" << hex << "\", \"antenna\": " << 1 + tag % 4
            << "}";
    }
    out << "]}";
    return path.string();
}

int main(int argc, char** argv) {
    const int readers = argc > 1 ? std::atoi(argv[1]) : 255;
    const int tags = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int pauseMs = argc > 4 ? std::atoi(argv[4]) : 200;
    const int outage = argc > 5 ? std::atoi(argv[5]) : 0;
    const int pages = argc > 6 ? std::atoi(argv[6]) : 0;
    const fs::path directory =
        fs::temp_directory_path() / ("varneld-bench-" + std::to_string(::getpid()));
    fs::create_directories(directory);

    Broker broker(directory, "max_inflight_messages 1000\nmax_queued_messages 10000000\n");
    Tally tally;
    mosquitto_lib_init();
    // A persistent session, so that what is published while it reconnects after an outage
    // waits for it at the broker.
    mosquitto* subscriber = mosquitto_new("bench-consumer", false, &tally);
    mosquitto_int_option(subscriber, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(subscriber, MOSQ_OPT_RECEIVE_MAXIMUM, 1000);
    mosquitto_reconnect_delay_set(subscriber, 1, 1, false);
    mosquitto_connect_v5_callback_set(
        subscriber, [](mosquitto* m, void*, int rc, int, const mosquitto_property*) {
            if (rc != 0) return;
            mosquitto_subscribe(m, nullptr, "varnel/bench/+/tags", 1);
            mosquitto_subscribe(m, nullptr, baselineTopic, 1);
        });
    mosquitto_message_v5_callback_set(
        subscriber,
        [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
            countMessage(*static_cast<Tally*>(self), message->topic,
                         static_cast<const char*>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
        });
    // libmosquitto's network loop watches its socket with select(), which cannot take a
    // descriptor numbered FD_SETSIZE (1024) or above: the loop would end at once and nothing
    // arrive. The virtual readers take four descriptors each, so the subscriber and the
    // baseline publisher connect first.
    mosquitto_property* session = nullptr;
    mosquitto_property_add_int32(&session, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    const bool subscribed = mosquitto_connect_bind_v5(subscriber, "127.0.0.1", broker.port(), 30,
                                                      nullptr, session) == MOSQ_ERR_SUCCESS &&
                            mosquitto_socket(subscriber) < FD_SETSIZE &&
                            mosquitto_loop_start(subscriber) == MOSQ_ERR_SUCCESS;
    mosquitto_property_free_all(&session);
    Publisher publisher;
    publisher.client = mosquitto_new("bench-publisher", true, &publisher);
    mosquitto_publish_callback_set(publisher.client, [](mosquitto*, void* self, int) {
        --static_cast<Publisher*>(self)->inFlight;
    });
    if (!subscribed ||
        mosquitto_connect(publisher.client, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_socket(publisher.client) >= FD_SETSIZE ||
        mosquitto_loop_start(publisher.client) != MOSQ_ERR_SUCCESS) {
        std::printf("the subscriber cannot connect to the broker at %s\n", broker.url().c_str());
        return 1;
    }

    const char* sgtin = std::getenv("VARNELD_BENCH_SGTIN");
    const bool sgtinField = sgtin && std::string_view(sgtin) == "1";
    std::vector<std::unique_ptr<varnel::sim::Simulator>> simulators;
    std::vector<std::string> uris;
    for (int i = 0; i < readers; ++i) {
        varnel::sim::ReaderOptions options;
        options.field.tagCount = tags;
        options.field.seed = static_cast<std::uint32_t>(i + 1);
        if (sgtinField) options.field.tagFile = sgtinTagFile(directory, i, tags);
        options.scanTime = 1;
        options.log = [](const std::string&) {};
        simulators.push_back(std::make_unique<varnel::sim::Simulator>(options));
        const auto port = simulators.back()->listenTcp(readerHost(i), 0);
        uris.push_back("tcp://" + readerHost(i) + ":" + std::to_string(port));
    }
    const double baseline = directRate(uris, std::min(seconds, 5));

    const int httpPort = freePort();
    {
        std::ofstream config(directory / "bench.toml");
        config << "[gateway]\nname = \"bench\"\n[mqtt]\nurl = \"" << broker.url() << "\"\n"
               << "[http]\nlisten = \"127.0.0.1:" << httpPort << "\"\n[queue]\npath = \""
               << (directory / "queue.db").string() << "\"\nmax_messages = 1000000\n"
               << "[inventory]\ninterval_ms = " << pauseMs << "\n";
        for (int i = 0; i < readers; ++i)
            config << "[[reader]]\nname = \"r" << i << "\"\nuri = \"" << uris[i] << "\"\n";
        // Zones of four readers' antennas each, over the whole fleet.
        const char* zones = std::getenv("VARNELD_BENCH_ZONES");
        if (zones && std::string_view(zones) == "1") {
            config << "[zones]\npath = \"" << (directory / "zones.db").string() << "\"\n";
            for (int i = 0; i < readers; ++i) {
                if (i % 4 == 0) config << "[[zone]]\nname = \"z" << i / 4 << "\"\nantennas = [";
                for (int antenna = 1; antenna <= 4; ++antenna)
                    config << "\"r" << i << ":" << antenna << "\"" << (antenna < 4 ? ", " : "");
                config << (i % 4 == 3 || i + 1 == readers ? "]\n" : ", ");
            }
        }
    }
    {
        std::lock_guard lock(tally.mutex);
        tally.recording = outage > 0;
    }
    const char* binary = std::getenv("VARNELD_BENCH_BINARY");
    Process gateway({binary && *binary ? binary : VARNELD_PATH, "--config",
                     (directory / "bench.toml").string()},
                    directory / "varneld.log");
    std::optional<MetricWatch> metrics;
    metrics.emplace(httpPort);
    std::this_thread::sleep_for(3s);  // connect and warm up
    metrics->resetHighest();
    const ProcessUsage before = usageOf(gateway.pid());
    const double madeBefore = metrics->sum("varneld_reader_events_total");
    {
        std::lock_guard lock(tally.mutex);
        tally.measuring = true;
    }
    const auto start = Clock::now();
    double replayed = 0, replaySeconds = 0, catchUp = 0, backlog = 0;
    if (outage > 0) {
        std::this_thread::sleep_for(2s);
        broker.stop();
        std::this_thread::sleep_for(std::chrono::seconds(outage));
        backlog = metrics->last("varneld_queue_messages");
        const double replayedBefore = metrics->last("varneld_messages_replayed_total");
        broker.start();
        const auto back = Clock::now();
        // Caught up: nothing left on disk and no more waiting than a paced second holds.
        double lastReplayed = replayedBefore;
        auto lastReplay = back;
        while (Clock::now() - back < 300s) {
            std::this_thread::sleep_for(100ms);
            const double now = metrics->last("varneld_messages_replayed_total");
            if (now > lastReplayed) {
                lastReplayed = now;
                lastReplay = Clock::now();
            }
            if (metrics->last("varneld_mqtt_connected") == 1 &&
                metrics->last("varneld_queue_disk_messages") == 0 &&
                metrics->last("varneld_queue_messages") < readers * 2.0)
                break;
        }
        catchUp = std::chrono::duration<double>(Clock::now() - back).count();
        replayed = lastReplayed - replayedBefore;
        replaySeconds = std::chrono::duration<double>(lastReplay - back).count();
        const auto measured = Clock::now() - start;
        if (measured < std::chrono::seconds(seconds))
            std::this_thread::sleep_for(std::chrono::seconds(seconds) - measured);
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    std::uint64_t events;
    std::vector<std::int64_t> latencies;
    std::string sample;
    {
        std::lock_guard lock(tally.mutex);
        tally.measuring = false;
        events = tally.events;
        latencies.swap(tally.latencies);
        sample = tally.sample;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double madeAfter = metrics->sum("varneld_reader_events_total");
    const ProcessUsage after = usageOf(gateway.pid());
    const double offered = (madeAfter - madeBefore) / elapsed;
    const double memoryOnlyEvents = metrics->highest("varneld_queue_memory_only_events");
    const double memoryOnlyMessages = metrics->highest("varneld_queue_memory_only_messages");
    const double queueWrites = metrics->last("varneld_queue_writes_total");
    const double memoryOnlyAge = metrics->highest("varneld_queue_memory_only_age_seconds");

    // The console's pages open: the delivered rate with their feeds beside the rate without
    // them just before and just after, in windows of the same length of this run.
    double withoutPages = 0, withPages = 0, pageBytes = 0;
    if (pages > 0 && outage == 0) {
        auto window = [&] {
            std::uint64_t first;
            {
                std::lock_guard lock(tally.mutex);
                tally.measuring = true;
                first = tally.events;
            }
            const auto begin = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            std::lock_guard lock(tally.mutex);
            tally.measuring = false;
            tally.latencies.clear();
            return static_cast<double>(tally.events - first) /
                   std::chrono::duration<double>(Clock::now() - begin).count();
        };
        const double before = window();
        std::vector<std::unique_ptr<FeedReader>> feeds;
        // The fleet's page, and the others each on one reader's tags.
        for (int i = 0; i < pages; ++i)
            feeds.push_back(std::make_unique<FeedReader>(
                httpPort, i == 0 ? "" : "?reader=r" + std::to_string(i * readers / pages)));
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline &&
               !std::ranges::all_of(feeds, [](const auto& feed) { return feed->started(); }))
            std::this_thread::sleep_for(50ms);
        std::uint64_t bytesBefore = 0;
        for (const auto& feed : feeds) bytesBefore += feed->bytes();
        withPages = window();
        for (const auto& feed : feeds) pageBytes += static_cast<double>(feed->bytes());
        pageBytes = (pageBytes - static_cast<double>(bytesBefore)) / seconds;
        feeds.clear();
        withoutPages = (before + window()) / 2;
    }
    metrics.reset();
    gateway.stop(SIGTERM);
    const std::string log = gateway.output();

    std::uint64_t made = 0, delivered = 0, repeats = 0;
    std::string problems;
    if (outage > 0) {
        std::smatch totals;
        if (std::regex_search(log, totals, std::regex(R"(stopped: (\d+) event\(s\) made)")))
            made = std::stoull(totals[1]);
        // Everything made is published before the stop (or kept): wait for it to arrive.
        const auto end = Clock::now() + 60s;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(tally.mutex);
                repeats = 0;
                delivered = checkDelivery(tally.bySource, repeats).first;
                if (delivered >= made && wallMicros() - tally.lastArrival > 1000000) break;
            }
            std::this_thread::sleep_for(200ms);
        }
        std::lock_guard lock(tally.mutex);
        repeats = 0;
        std::tie(delivered, problems) = checkDelivery(tally.bySource, repeats);
    }

    // The baseline publisher: the same messages, the same broker and subscriber.
    const double publisherMessages =
        sample.empty() ? 0 : publisherRate(publisher, tally, sample, std::min(seconds, 10));
    const double eventsPerMessage = sample.empty() ? 0 : [&] {
        std::size_t count = 0, at = sample.find("\"events\":[");
        while ((at = sample.find("\"time\":\"", at)) != std::string::npos) {
            ++count;
            at += 8;
        }
        return static_cast<double>(count);
    }();
    const double publisherEvents = publisherMessages * eventsPerMessage;

    mosquitto_disconnect(publisher.client);
    mosquitto_loop_stop(publisher.client, true);
    mosquitto_destroy(publisher.client);
    mosquitto_disconnect(subscriber);
    mosquitto_loop_stop(subscriber, true);
    mosquitto_destroy(subscriber);
    broker.stop();
    for (auto& simulator : simulators) simulator->stop();

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))] / 1000.0;
    };
    const double rate = events / elapsed;
    std::printf("readers %d, tags per reader %d, %d ms between rounds, %d s measured\n", readers,
                tags, pauseMs, seconds);
    std::printf("baseline, library alone, no pause: %7.0f tag reads/s\n", baseline);
    std::printf(
        "baseline, plain libmosquitto publisher of the same %zu-byte messages: %.0f "
        "messages/s = %.0f tag events/s\n",
        sample.size(), publisherMessages, publisherEvents);
    std::printf("through varneld to a subscriber: %9.0f tag events/s (%.2f of the baseline)\n",
                rate, baseline > 0 ? rate / baseline : 0.0);
    std::printf("through varneld to a subscriber: %.2f of the publisher baseline\n",
                publisherEvents > 0 ? rate / publisherEvents : 0.0);
    std::printf("offered (events varneld made): %.0f tag events/s; delivered %.3f of it\n", offered,
                offered > 0 ? rate / offered : 0.0);
    std::printf("latency read -> subscriber:      p50 %.1f ms, p99 %.1f ms (timestamps in ms)\n",
                percentile(0.5), percentile(0.99));
    std::printf("varneld: %.2f CPU cores, %ld MiB resident\n",
                (after.cpuSeconds - before.cpuSeconds) / elapsed, after.rssKiB / 1024);
    std::printf(
        "varneld: at most %.0f event(s) in %.0f message(s) in memory only (what kill -9 "
        "loses), the oldest %.0f ms old; %.0f queue write transaction(s)\n",
        memoryOnlyEvents, memoryOnlyMessages, memoryOnlyAge * 1000, queueWrites);
    if (pages > 0 && outage == 0)
        std::printf(
            "with %d console page(s) open (the fleet, and readers' tags): %.0f tag events/s "
            "delivered against %.0f without (the windows before and after): %.4f; the pages "
            "got %.0f KiB/s\n",
            pages, withPages, withoutPages, withoutPages > 0 ? withPages / withoutPages : 0.0,
            pageBytes / 1024);
    if (outage > 0) {
        std::printf(
            "outage %d s: %.0f message(s) waiting when the broker came back; %.0f "
            "replayed from disk at %.0f messages/s; caught up %.1f s after\n",
            outage, backlog, replayed, replaySeconds > 0 ? replayed / replaySeconds : 0, catchUp);
        std::printf(
            "delivery: %llu event(s) made, %llu arrived once dropping %llu repeat(s) of "
            "a (source, id)%s%s\n",
            static_cast<unsigned long long>(made), static_cast<unsigned long long>(delivered),
            static_cast<unsigned long long>(repeats), problems.empty() ? ", in order" : "; ",
            problems.c_str());
    }
    if (events == 0 || (outage > 0 && (delivered != made || !problems.empty()))) {
        std::printf("see %s\n", directory.c_str());
        return 1;
    }
    fs::remove_all(directory);
    return 0;
}
