// A fleet through one gateway: N virtual readers (default 255, each on its own loopback
// address), varneld, a mosquitto broker and a subscriber. Reports the tag events per second the
// subscriber receives, the latency from each read to its arrival (p50, p99), and varneld's CPU
// and resident memory; beside it, as the baseline of the same run, the reads per second the
// library itself gets from the same readers without the gateway.
//   varneld_fleet_bench [readers] [tags per reader] [seconds] [pause between rounds, ms]
// The virtual readers answer far faster than real ones; the pause sets the offered load
// (default: 255 readers x 100 tags x 5 rounds/s, about 127,000 reads/s).
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "../tests/harness.hpp"
#include "reader_uri.hpp"
#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

using namespace varneld::test;
namespace fs = std::filesystem;

std::string readerHost(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2024-05-01T12:00:00.123Z" to microseconds since the epoch.
std::int64_t parseTime(const char* text) {
    std::tm utc{};
    std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                &utc.tm_hour, &utc.tm_min, &utc.tm_sec);
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const int millis = (text[20] - '0') * 100 + (text[21] - '0') * 10 + (text[22] - '0');
    return static_cast<std::int64_t>(timegm(&utc)) * 1000000 + millis * 1000;
}

struct Tally {
    std::mutex mutex;
    bool measuring = false;
    std::uint64_t events = 0;
    std::vector<std::int64_t> latencies;  // microseconds
};

void countMessage(Tally& tally, const char* payload, std::size_t length) {
    const std::int64_t now = wallMicros();
    const std::string_view text(payload, length);
    std::size_t at = text.find("\"events\":[");
    std::vector<std::int64_t> found;
    while ((at = text.find("\"time\":\"", at)) != std::string_view::npos) {
        at += 8;
        found.push_back(now - parseTime(payload + at));
    }
    std::lock_guard lock(tally.mutex);
    if (!tally.measuring) return;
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

}  // namespace

int main(int argc, char** argv) {
    const int readers = argc > 1 ? std::atoi(argv[1]) : 255;
    const int tags = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int pauseMs = argc > 4 ? std::atoi(argv[4]) : 200;
    const fs::path directory =
        fs::temp_directory_path() / ("varneld-bench-" + std::to_string(::getpid()));
    fs::create_directories(directory);

    Broker broker(directory, "max_inflight_messages 1000\n");
    Tally tally;
    mosquitto_lib_init();
    mosquitto* subscriber = mosquitto_new("bench-consumer", true, &tally);
    mosquitto_int_option(subscriber, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(
        subscriber,
        [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
            countMessage(*static_cast<Tally*>(self), static_cast<const char*>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
        });
    // libmosquitto's network loop watches its socket with select(), which cannot take a
    // descriptor numbered FD_SETSIZE (1024) or above: the loop would end at once and nothing
    // arrive. The virtual readers take four descriptors each, so the subscriber connects first.
    if (mosquitto_connect(subscriber, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_socket(subscriber) >= FD_SETSIZE ||
        mosquitto_subscribe(subscriber, nullptr, "varnel/bench/+/tags", 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(subscriber) != MOSQ_ERR_SUCCESS) {
        std::printf("the subscriber cannot connect to the broker at %s\n", broker.url().c_str());
        return 1;
    }

    std::vector<std::unique_ptr<varnel::sim::Simulator>> simulators;
    std::vector<std::string> uris;
    for (int i = 0; i < readers; ++i) {
        varnel::sim::ReaderOptions options;
        options.field.tagCount = tags;
        options.field.seed = static_cast<std::uint32_t>(i + 1);
        options.scanTime = 1;
        options.log = [](const std::string&) {};
        simulators.push_back(std::make_unique<varnel::sim::Simulator>(options));
        const auto port = simulators.back()->listenTcp(readerHost(i), 0);
        uris.push_back("tcp://" + readerHost(i) + ":" + std::to_string(port));
    }
    const double baseline = directRate(uris, std::min(seconds, 5));

    {
        std::ofstream config(directory / "bench.toml");
        config << "[gateway]\nname = \"bench\"\n[mqtt]\nurl = \"" << broker.url() << "\"\n"
               << "[http]\nlisten = \"\"\n[queue]\npath = \"" << (directory / "queue.db").string()
               << "\"\n[inventory]\ninterval_ms = " << pauseMs << "\n";
        for (int i = 0; i < readers; ++i)
            config << "[[reader]]\nname = \"r" << i << "\"\nuri = \"" << uris[i] << "\"\n";
    }
    Process gateway({VARNELD_PATH, "--config", (directory / "bench.toml").string()},
                    directory / "varneld.log");
    std::this_thread::sleep_for(3s);  // connect and warm up
    const ProcessUsage before = usageOf(gateway.pid());
    {
        std::lock_guard lock(tally.mutex);
        tally.measuring = true;
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::uint64_t events;
    std::vector<std::int64_t> latencies;
    {
        std::lock_guard lock(tally.mutex);
        tally.measuring = false;
        events = tally.events;
        latencies.swap(tally.latencies);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ProcessUsage after = usageOf(gateway.pid());
    gateway.stop(SIGTERM);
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
    const double delivered = events / elapsed;
    std::printf("readers %d, tags per reader %d, %d ms between rounds, %d s measured\n", readers,
                tags, pauseMs, seconds);
    std::printf("baseline, library alone, no pause: %7.0f tag reads/s\n", baseline);
    std::printf("through varneld to a subscriber: %9.0f tag events/s (%.2f of the baseline)\n",
                delivered, baseline > 0 ? delivered / baseline : 0.0);
    std::printf("latency read -> subscriber:      p50 %.1f ms, p99 %.1f ms (timestamps in ms)\n",
                percentile(0.5), percentile(0.99));
    std::printf("varneld: %.2f CPU cores, %ld MiB resident\n",
                (after.cpuSeconds - before.cpuSeconds) / elapsed, after.rssKiB / 1024);
    if (events == 0) {
        std::printf("nothing arrived; see %s\n", directory.c_str());
        return 1;
    }
    fs::remove_all(directory);
    return 0;
}
