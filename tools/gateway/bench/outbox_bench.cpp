// The outbox's store-and-forward path: messages queued on disk while the broker is away, then
// drained to a sink that acknowledges at once, beside the same messages through memory only
// (the broker there all along) in the same run. Prints both rates in events per second.
//   varneld_outbox_bench [messages] [events per message]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "delivery/outbox.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes every publish and acknowledges it from its own thread, as the MQTT link does.
class AcknowledgingSink final : public varneld::Output {
  public:
    bool connected() const override { return connected_.load(); }
    std::optional<int> publish(const varneld::Message&) override {
        if (!connected_) return std::nullopt;
        const int id = ++nextId_;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(id);
        }
        return id;
    }
    void attach(varneld::Outbox& outbox) { outbox_ = &outbox; }
    void setConnected(bool connected) {
        connected_ = connected;
        outbox_->linkChanged();
    }
    void start() {
        thread_ = std::thread([this] {
            while (!stop_) {
                std::vector<int> ids;
                {
                    std::lock_guard lock(mutex_);
                    ids.swap(pending_);
                }
                // One at a time, as PUBACKs arrive from the broker.
                for (int id : ids) {
                    outbox_->acknowledged(id, 0);
                    std::this_thread::yield();
                }
                if (ids.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~AcknowledgingSink() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> nextId_{0};
    std::mutex mutex_;
    std::vector<int> pending_;
    varneld::Outbox* outbox_ = nullptr;
    std::thread thread_;
};

// Events per second from the first push (memory) or the broker's return (disk) to the last
// acknowledgement.
double run(const fs::path& path, int messages, int events, bool throughDisk) {
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    AcknowledgingSink sink;
    varneld::Outbox outbox({.path = path.string(), .maxMessages = messages + 1}, sink);
    sink.attach(outbox);
    sink.start();
    outbox.start();
    if (!throughDisk) sink.setConnected(true);
    const std::string payload(static_cast<std::size_t>(events) * 120, 'x');
    auto start = Clock::now();
    for (int i = 0; i < messages; ++i)
        outbox.push({.topic = "varnel/bench/r/tags",
                     .id = "bench/r/1-" + std::to_string(i + 1),
                     .payload = payload,
                     .events = static_cast<std::uint32_t>(events),
                     .oldestMicros = 0});
    if (throughDisk) {
        while (outbox.statistics().diskMessages.load() < messages)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        start = Clock::now();
        sink.setConnected(true);
    }
    while (outbox.statistics().messagesPublished.load() < static_cast<std::uint64_t>(messages))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outbox.stop(std::chrono::milliseconds(1000));
    return static_cast<double>(messages) * events / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int events = argc > 2 ? std::atoi(argv[2]) : 10;
    const fs::path path =
        fs::temp_directory_path() / ("varneld-outbox-bench-" + std::to_string(::getpid()) + ".db");
    const double memory = run(path, messages, events, false);
    const double disk = run(path, messages, events, true);
    std::printf("%d messages of %d events\n", messages, events);
    std::printf("memory path (broker there):      %9.0f events/s\n", memory);
    std::printf("disk path (queued, then drained): %9.0f events/s (%.2f of the memory path)\n",
                disk, disk / memory);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    return 0;
}
