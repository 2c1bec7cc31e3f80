// The plain libnats publisher the gateway's JetStream figures are measured against: messages
// of a given size into an R3 stream, asynchronously with a window of pending acknowledgements.
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace varneld::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Figures {
    std::size_t messages = 0;
    double seconds = 0;
    std::vector<double> latencies;  // publish to acknowledgement, ms
    std::size_t failures = 0;
};

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Send times by the message the client holds, as the acknowledgement hands it back.
struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<const void*, Clock::time_point> sent;
    Figures figures;
};

inline void acknowledged(jsCtx*, natsMsg* message, jsPubAck*, jsPubAckErr* failure, void* closure) {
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

// Adds an R3 file-stored stream with the gateway's duplicate window on one subject filter;
// maxBytes 0 leaves its size unbounded.
inline bool addReplicatedStream(jsCtx* js, const char* name, const char* subject,
                                std::int64_t maxBytes = 0) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {subject};
    config.Name = name;
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = 3;
    config.Duplicates = 120LL * 1'000'000'000;
    if (maxBytes > 0) config.MaxBytes = maxBytes;
    return js_AddStream(nullptr, js, &config, nullptr, nullptr) == NATS_OK;
}

inline Figures plain(const std::vector<std::string>& urls, std::chrono::seconds duration,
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
    if (!addReplicatedStream(js, "PLAIN", "plain.*.tags")) {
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
        natsMsg_Create(&message, "plain.door1.tags", nullptr, payload.data(),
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

}  // namespace varneld::bench
