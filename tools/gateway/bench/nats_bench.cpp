// varneld_nats_bench: the ceiling the gateway's JetStream output is measured against. A plain
// libnats publisher sends messages of the gateway's size (11.6 KB: one round of 100 tags) into
// an R3 stream of a three-server cluster on loopback, asynchronously with a window of pending
// acknowledgements; then the same through the gateway's JetStream link, in the same run.
//   varneld_nats_bench [seconds=5] [window=256] [bytes=11600]
#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "nats_cluster.hpp"
#include "nats_link.hpp"

namespace {

using namespace varneld::test;
using Clock = std::chrono::steady_clock;

struct Figures {
    std::size_t messages = 0;
    double seconds = 0;
    std::vector<double> latencies;  // publish to acknowledgement, ms
    std::size_t failures = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

void print(const char* what, const Figures& f, std::size_t bytes, std::size_t window) {
    std::printf(
        "%s: %zu messages of %zu bytes in %.2f s: %.0f messages/s (%.1f MB/s), "
        "publish to ack p50 %.2f ms p99 %.2f ms, window %zu, %zu failed\n",
        what, f.messages, bytes, f.seconds, f.messages / f.seconds,
        f.messages * static_cast<double>(bytes) / f.seconds / 1e6, percentile(f.latencies, 0.50),
        percentile(f.latencies, 0.99), window, f.failures);
}

// Send times by the message the client holds, as the acknowledgement hands it back.
struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<const void*, Clock::time_point> sent;
    Figures figures;
};

void acknowledged(jsCtx*, natsMsg* message, jsPubAck*, jsPubAckErr* failure, void* closure) {
    auto* pending = static_cast<Pending*>(closure);
    const auto now = Clock::now();
    std::lock_guard lock(pending->mutex);
    const auto found = pending->sent.find(message);
    natsMsg_Destroy(message);  // handed back to us: ours to free
    if (found == pending->sent.end()) return;
    if (failure) {
        ++pending->figures.failures;
    } else {
        ++pending->figures.messages;
        pending->figures.latencies.push_back(
            std::chrono::duration<double, std::milli>(now - found->second).count());
    }
    pending->sent.erase(found);
    pending->changed.notify_all();
}

Figures plain(const std::vector<std::string>& urls, std::chrono::seconds duration,
              std::size_t window, const std::string& payload) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    std::vector<const char*> servers;
    for (const auto& url : urls) servers.push_back(url.c_str());
    natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    natsConnection* connection = nullptr;
    if (natsConnection_Connect(&connection, options) != NATS_OK) {
        std::fprintf(stderr, "cannot connect: %s\n", nats_GetLastError(nullptr));
        std::exit(1);
    }
    Pending pending;
    jsOptions jsOptions;
    jsOptions_Init(&jsOptions);
    jsOptions.PublishAsync.MaxPending = static_cast<std::int64_t>(window);
    jsOptions.PublishAsync.AckHandler = acknowledged;
    jsOptions.PublishAsync.AckHandlerClosure = &pending;
    jsCtx* js = nullptr;
    natsConnection_JetStream(&js, connection, &jsOptions);
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {"varnel.plain.*.tags"};
    config.Name = "PLAIN";
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = 3;
    config.Duplicates = 120LL * 1'000'000'000;
    if (js_AddStream(nullptr, js, &config, nullptr, nullptr) != NATS_OK) {
        std::fprintf(stderr, "cannot create the stream: %s\n", nats_GetLastError(nullptr));
        std::exit(1);
    }
    const auto start = Clock::now();
    const auto end = start + duration;
    std::uint64_t next = 0;
    while (Clock::now() < end) {
        {
            std::unique_lock lock(pending.mutex);
            pending.changed.wait(lock, [&] { return pending.sent.size() < window; });
        }
        natsMsg* message = nullptr;
        natsMsg_Create(&message, "varnel.plain.door1.tags", nullptr, payload.data(),
                       static_cast<int>(payload.size()));
        const std::string id = "door1/1-" + std::to_string(++next);
        jsPubOptions publish;
        jsPubOptions_Init(&publish);
        publish.MsgId = id.c_str();
        const void* key = message;
        {
            std::lock_guard lock(pending.mutex);
            pending.sent.emplace(key, Clock::now());
        }
        if (js_PublishMsgAsync(js, &message, &publish) != NATS_OK) {
            std::lock_guard lock(pending.mutex);
            pending.sent.erase(key);
            ++pending.figures.failures;
        }
        natsMsg_Destroy(message);
    }
    {
        std::unique_lock lock(pending.mutex);
        pending.changed.wait_for(lock, 10s, [&] { return pending.sent.empty(); });
    }
    pending.figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    natsOptions_Destroy(options);
    std::lock_guard lock(pending.mutex);
    return pending.figures;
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
