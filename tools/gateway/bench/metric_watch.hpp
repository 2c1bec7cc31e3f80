// varneld's /metrics as the benchmarks watch it: the latest and the highest of every sample.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace varneld::bench {

// varneld's /metrics, sampled ten times a second.
class MetricWatch {
  public:
    explicit MetricWatch(int port) : port_(port) {
        thread_ = std::thread([this] {
            while (!stop_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~MetricWatch() {
        stop_ = true;
        thread_.join();
    }
    double last(const std::string& name) {
        std::lock_guard lock(mutex_);
        return last_[name];
    }
    double highest(const std::string& name) {
        std::lock_guard lock(mutex_);
        return highest_[name];
    }
    // The sum of a family's samples (every reader's), sampled now.
    double sum(const std::string& family) {
        sample();
        std::lock_guard lock(mutex_);
        double total = 0;
        for (const auto& [name, value] : last_) {
            if (name.rfind(family + "{", 0) == 0) total += value;
        }
        return total;
    }
    // Every sample as of now, by its full name with labels.
    std::map<std::string, double> now() {
        sample();
        std::lock_guard lock(mutex_);
        return last_;
    }
    void resetHighest() {
        std::lock_guard lock(mutex_);
        highest_.clear();
    }

  private:
    void sample() {
        httplib::Client http("127.0.0.1", port_);
        http.set_connection_timeout(1);
        const auto response = http.Get("/metrics");
        if (!response) return;
        std::istringstream lines(response->body);
        std::lock_guard lock(mutex_);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            const auto space = line.rfind(' ');
            const std::string name = line.substr(0, space);
            const double value = std::atof(line.c_str() + space + 1);
            last_[name] = value;
            highest_[name] = std::max(highest_[name], value);
        }
    }
    int port_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, double> last_, highest_;
    std::thread thread_;
};

}  // namespace varneld::bench
