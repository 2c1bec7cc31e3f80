// varneld_nats_bench: the ceiling the gateway's JetStream output is measured against. A plain
// libnats publisher sends messages of the gateway's size (11.6 KB: one round of 100 tags) into
// an R3 stream of a three-server cluster on loopback, asynchronously with a window of pending
// acknowledgements; then the same through the gateway's JetStream link, in the same run.
//   varneld_nats_bench [seconds=5] [window=256] [bytes=11600]
#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "delivery/nats_link.hpp"
#include "nats_cluster.hpp"
#include "nats_plain.hpp"

namespace {

using namespace varneld::test;
using namespace varneld::bench;

void print(const char* what, const Figures& f, std::size_t bytes, std::size_t window) {
    std::printf(
        "%s: %zu messages of %zu bytes in %.2f s: %.0f messages/s (%.1f MB/s), "
        "publish to ack p50 %.2f ms p99 %.2f ms, window %zu, %zu failed\n",
        what, f.messages, bytes, f.seconds, f.messages / f.seconds,
        f.messages * static_cast<double>(bytes) / f.seconds / 1e6, percentile(f.latencies, 0.50),
        percentile(f.latencies, 0.99), window, f.failures);
}

Figures throughLink(const std::vector<std::string>& urls, std::chrono::seconds duration,
                    std::size_t window, const std::string& payload) {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::uint64_t, Clock::time_point> sent;
    Figures figures;
    varneld::nats::ConnectSettings settings;
    settings.servers = urls;
    settings.window = window;
    varneld::nats::Link link(
        settings, [&](std::uint64_t token, const varneld::nats::PublishOutcome& outcome) {
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            const auto found = sent.find(token);
            if (found == sent.end()) return;
            if (outcome.stored) {
                ++figures.messages;
                figures.latencies.push_back(
                    std::chrono::duration<double, std::milli>(now - found->second).count());
            } else {
                ++figures.failures;
            }
            sent.erase(found);
            changed.notify_all();
        });
    link.ensureStream({"LINK", {"varnel.link.*.tags"}, 3, 120s});
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                              payload.size());
    const auto start = Clock::now();
    const auto end = start + duration;
    std::uint64_t next = 0;
    while (Clock::now() < end) {
        ++next;
        {
            std::lock_guard lock(mutex);
            sent.emplace(next, Clock::now());
        }
        const std::string id = "door1/1-" + std::to_string(next);
        varneld::nats::Link::Sent result;
        while ((result = link.publish("varnel.link.door1.tags", id, bytes, next)) ==
               varneld::nats::Link::Sent::WindowFull) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 5ms, [&] { return sent.size() <= window; });
        }
        if (result == varneld::nats::Link::Sent::Failed) {
            std::lock_guard lock(mutex);
            sent.erase(next);
            ++figures.failures;
        }
    }
    link.drain(10s);
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(mutex);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 5);
    const std::size_t window = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 256;
    const std::size_t bytes = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 11600;
    const auto directory = std::filesystem::temp_directory_path() /
                           ("varneld-nats-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    int status = 0;
    {
        NatsCluster cluster(NATS_SERVER_PATH, directory);
        const std::string payload(bytes, 'x');
        const Figures baseline = plain(cluster.urls(), duration, window, payload);
        print("plain libnats publisher, R3 stream, 3 servers", baseline, bytes, window);
        const Figures link = throughLink(cluster.urls(), duration, window, payload);
        print("varneld JetStream link,   R3 stream, 3 servers", link, bytes, window);
        std::printf("link / plain: %.2f of the messages/s\n",
                    (link.messages / link.seconds) / (baseline.messages / baseline.seconds));
        status = baseline.failures || link.failures ? 1 : 0;
    }
    std::filesystem::remove_all(directory);
    return status;
}
