// A console page's live feed (/api/v1/events), read in the background as a browser reads it:
// for the gateway's tests and its fleet benchmark.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace varneld::test {

class FeedReader {
  public:
    FeedReader(int port, const std::string& query) {
        thread_ = std::thread([this, port, query] {
            httplib::Client http("127.0.0.1", port);
            http.set_read_timeout(30, 0);
            const auto result = http.Get(
                "/api/v1/events" + query, httplib::Headers{},
                [&](const httplib::Response& response) {
                    std::lock_guard lock(mutex_);
                    status_ = response.status;
                    return response.status == 200;
                },
                [&](const char* data, std::size_t length) {
                    std::lock_guard lock(mutex_);
                    text_.append(data, length);
                    bytes_ += length;
                    return !done_;
                });
            std::lock_guard lock(mutex_);
            if (!result && status_ == 0) status_ = -1;
            if (result && status_ == 0) status_ = result->status;
        });
    }
    ~FeedReader() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        thread_.join();
    }
    int status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool started() const {
        std::lock_guard lock(mutex_);
        return text_.find("event: snapshot") != std::string::npos;
    }
    std::uint64_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    mutable std::mutex mutex_;
    int status_ = 0;
    std::string text_;
    std::uint64_t bytes_ = 0;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace varneld::test
