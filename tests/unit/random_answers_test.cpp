// Random reader answers never crash an export, hold it past its time-outs, or make it write
// outside the caller's buffers. Fixed seeds: a failure names its case, transport, stream kind
// and seed, and repeats.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "random_answers_fixture.hpp"

namespace varnel::testing::random_answers {
namespace {

// Per case, transport and stream kind: one of each callback mode; a flood costs the most.
constexpr int iterations = 3;
constexpr int floods = 1;

const char* kindName(TransportKind kind) {
    return kind == SerialTransport ? "serial" : kind == TcpTransport ? "tcp" : "usb";
}

// A call that never returns stops the run with its name instead of hanging it.
class Watchdog {
  public:
    Watchdog()
        : thread_([this] {
              std::unique_lock hold(mutex_);
              while (!done_) {
                  const std::string before = current_;
                  if (!wake_.wait_for(hold, std::chrono::seconds(30),
                                      [&] { return done_ || current_ != before; })) {
                      std::fprintf(stderr, "hung: %s\n", current_.c_str());
                      std::abort();
                  }
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard hold(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void running(std::string what) {
        {
            std::lock_guard hold(mutex_);
            current_ = std::move(what);
        }
        wake_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string current_;
    bool done_ = false;
    std::thread thread_;
};

TEST(RandomAnswers, EveryExportSurvivesEveryKindOfStream) {
    ScopedVirtualClock clock{1000};
    Watchdog watchdog;
    int calls = 0;
    for (std::size_t index = 0; index < cases().size(); ++index) {
        const Case& c = cases()[index];
        for (TransportKind kind : {SerialTransport, TcpTransport, UsbTransport}) {
            if ((c.kinds & (1 << kind)) == 0) continue;
            for (Stream stream : streams) {
                for (int i = 0; i < (stream == Stream::Flood ? floods : iterations); ++i) {
                    const std::uint32_t seed = static_cast<std::uint32_t>(
                        index << 16 | static_cast<std::uint32_t>(kind) << 12 |
                        static_cast<std::uint32_t>(stream) << 8 | static_cast<std::uint32_t>(i));
                    const std::string what = std::string(c.name) + " over " + kindName(kind) +
                                             ", " + streamName(stream) + ", seed " +
                                             std::to_string(seed);
                    watchdog.running(what);
                    AnswerMaker maker(seed, c, stream);
                    // Inventories alternate between no callback, callback and buffer, callback
                    // only.
                    const int callbackMode = i % 3 - 1;
                    const std::string fault = runCase(
                        *clock, c, kind, [&] { return maker.chunks(); }, callbackMode);
                    EXPECT_EQ(fault, "") << what;
                    ++calls;
                }
            }
            // The link itself fails under the answer: the peer closes, resets, or every read
            // fails.
            for (int loss = 0; loss < 3; ++loss) {
                const std::string what = std::string(c.name) + " over " + kindName(kind) +
                                         ", link loss " + std::to_string(loss);
                watchdog.running(what);
                AnswerMaker maker(static_cast<std::uint32_t>(index * 7 + loss), c, Stream::Frames);
                const std::string fault = runCase(
                    *clock, c, kind, [&] { return maker.chunks(); }, -1,
                    [&](Script& script) {
                        if (loss == 2) {
                            script.readChunkResult = -1;
                            return;
                        }
                        script.closeAt = clock->now() + 20;
                        script.closeError = loss == 1 ? ECONNRESET : 0;
                    });
                EXPECT_EQ(fault, "") << what;
                ++calls;
            }
        }
    }
    RecordProperty("calls", calls);
}

}  // namespace
}  // namespace varnel::testing::random_answers
