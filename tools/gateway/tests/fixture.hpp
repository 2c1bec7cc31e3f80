// The gateway's tests' common ground: varnel-sim readers as processes, varneld as a process
// with its configuration file, and the test fixture with a directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>
#include <set>

#include "harness.hpp"
#include "varnel_sim/simulator.hpp"

namespace varneld::test {

namespace fs = std::filesystem;

// A virtual reader in its own varnel-sim process, which a test may kill and start again.
class SimProcess {
  public:
    SimProcess(fs::path directory, std::string host, int tags, std::uint32_t seed,
               std::vector<std::string> extra = {})
        : directory_(std::move(directory)),
          host_(std::move(host)),
          port_(freePort(host_.c_str())),
          tags_(tags),
          seed_(seed),
          extra_(std::move(extra)) {
        start();
    }
    void start() {
        std::vector<std::string> args = {VARNEL_SIM_PATH,
                                         "--tcp",
                                         host_ + ":" + std::to_string(port_),
                                         "--tags",
                                         std::to_string(tags_),
                                         "--seed",
                                         std::to_string(seed_),
                                         "--scan-time",
                                         "1"};
        args.insert(args.end(), extra_.begin(), extra_.end());
        process_ = Process(args, directory_ / ("sim-" + host_ + ".log"));
        waitUntil([&] { return accepting(host_.c_str(), port_); }, 10s);
    }
    void kill() { process_.stop(SIGKILL); }
    std::string uri() const { return "tcp://" + host_ + ":" + std::to_string(port_); }
    int port() const { return port_; }
    const std::string& host() const { return host_; }
    // The Gen2 field this reader answers with: the same seed in-process.
    std::set<std::string> field() const {
        varnel::sim::ReaderOptions options;
        options.field.tagCount = tags_;
        options.field.seed = seed_;
        options.log = [](const std::string&) {};
        varnel::sim::Simulator reader(options);
        const auto epcs = reader.epcs();
        return {epcs.begin(), epcs.end()};
    }

  private:
    fs::path directory_;
    std::string host_;
    int port_;
    int tags_;
    std::uint32_t seed_;
    std::vector<std::string> extra_;
    Process process_;
};

struct ReaderEntry {
    std::string name;
    std::string uri;
    std::string extra;  // more TOML lines of the [[reader]]
};

class Gateway {
  public:
    Gateway(const fs::path& directory, const std::string& brokerUrl,
            const std::vector<ReaderEntry>& readers, const std::string& extra = "",
            ChildOptions child = {})
        : directory_(directory),
          brokerUrl_(brokerUrl),
          config_(directory / "varneld.toml"),
          log_(directory / "varneld.log") {
        rewrite(readers, extra);
        fs::remove(log_);
        process_ = Process({VARNELD_PATH, "--config", config_.string()}, log_, std::move(child));
        const std::regex listening("https?://127\\.0\\.0\\.[0-9]+:([0-9]+)");
        waitUntil(
            [&] {
                std::smatch match;
                const std::string text = process_.output();
                if (!std::regex_search(text, match, listening)) return false;
                httpPort_ = std::stoi(match[1]);
                return true;
            },
            10s);
    }
    // Writes the configuration file anew (the running gateway reads it at a reload).
    // `brokerUrl`: another broker than the one it started with.
    void rewrite(const std::vector<ReaderEntry>& readers, const std::string& extra = "",
                 const std::string& brokerUrl = "") const {
        // Keys of a [queue] or an [http] in `extra` join the tables written here.
        std::string rest = extra;
        auto keysOf = [&](const std::string& header) {
            std::string keys;
            if (const auto at = rest.find(header); at != std::string::npos) {
                const auto end = rest.find("\n[", at + header.size() - 1);
                keys = rest.substr(at + header.size(), end == std::string::npos
                                                           ? std::string::npos
                                                           : end + 1 - (at + header.size()));
                rest.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            }
            return keys;
        };
        const std::string queueKeys = keysOf("[queue]\n");
        const std::string httpKeys = keysOf("[http]\n");
        const bool listens = httpKeys.find("listen") != std::string::npos;
        std::ofstream config(config_);
        config << "[gateway]\nname = \"dock1\"\n[mqtt]\nurl = \""
               << (brokerUrl.empty() ? brokerUrl_ : brokerUrl) << "\"\n"
               << "[http]\n"
               << (listens ? "" : "listen = \"127.0.0.1:0\"\n") << httpKeys << "[queue]\npath = \""
               << (directory_ / "queue.db").string() << "\"\n"
               << queueKeys << "[reconnect]\ninitial_ms = 100\nmax_ms = 400\n"
               << (rest.find("[inventory]") == std::string::npos ? "[inventory]\ninterval_ms = 20\n"
                                                                 : "")
               << rest;
        for (const ReaderEntry& reader : readers) {
            config << "[[reader]]\nname = \"" << reader.name << "\"\nuri = \"" << reader.uri
                   << "\"\n"
                   << reader.extra << "\n";
        }
    }
    int stop(int signal = SIGTERM) { return process_.stop(signal); }
    int httpPort() const { return httpPort_; }
    pid_t pid() const { return process_.pid(); }
    void signal(int signal) const { ::kill(process_.pid(), signal); }
    bool running() const { return process_.running(); }
    std::string log() const { return process_.output(); }
    // One sample of /metrics, by its full name with labels.
    double metric(const std::string& sample) const { return metricSample(httpPort_, sample); }
    std::pair<int, std::string> health() const {
        httplib::Client http("127.0.0.1", httpPort_);
        const auto response = http.Get("/healthz");
        return response ? std::pair{response->status, response->body} : std::pair{0, std::string()};
    }
    std::pair<int, std::string> post(const std::string& path, const std::string& body = "") const {
        httplib::Client http("127.0.0.1", httpPort_);
        http.set_read_timeout(30, 0);
        const auto response = http.Post(path, body, "application/json");
        return response ? std::pair{response->status, response->body} : std::pair{0, std::string()};
    }

    // A POST as `curl -X POST` sends it: no body and no Content-Length. The status and body.
    std::pair<int, std::string> postWithoutLength(const std::string& path) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(httpPort_));
        address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
        const timeval patience{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request =
                "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (::write(fd, request.data(), request.size()) ==
                static_cast<ssize_t>(request.size())) {
                char buffer[4096];
                for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
                    answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(fd);
        std::smatch status;
        if (!std::regex_search(answer, status, std::regex(R"(^HTTP/1\.1 (\d{3}))")))
            return {0, answer};
        const auto bodyAt = answer.find("\r\n\r\n");
        return {std::stoi(status[1]), bodyAt == std::string::npos ? "" : answer.substr(bodyAt + 4)};
    }

  private:
    fs::path directory_;
    std::string brokerUrl_;
    fs::path config_;
    fs::path log_;
    Process process_;
    int httpPort_ = 0;
};

class GatewayTest : public ::testing::Test {
  protected:
    GatewayTest() {
        directory_ = fs::temp_directory_path() /
                     ("varneld-test-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    ~GatewayTest() override {
        if (!HasFailure()) fs::remove_all(directory_);
    }

    // EPCs per reader, from the tag messages received.
    static std::map<std::string, std::set<std::string>> epcsByReader(
        const std::vector<Json>& messages) {
        std::map<std::string, std::set<std::string>> seen;
        for (const Json& message : messages) {
            for (const Json& event : message["data"]["events"])
                seen[message["data"]["reader"]].insert(event["epc"]);
        }
        return seen;
    }
    static Json lastStatus(const Client& client, const std::string& reader) {
        const auto statuses = client.json("/dock1/" + reader + "/status");
        return statuses.empty() ? Json() : statuses.back();
    }

    fs::path directory_;
};

// The sequence numbers of one reader's messages, in arrival order.
// An MQTT 5 request to the gateway, answered on answers/operator: the answer, or null after 10 s.
inline Json ask(Client& client, const std::string& topic, const Json& args,
                const std::string& correlation) {
    client.request(topic, args.dump(), "answers/operator", correlation);
    Json reply;
    waitUntil(
        [&] {
            for (const Received& message : client.messages()) {
                if (message.topic == "answers/operator" && message.correlation == correlation) {
                    reply = Json::parse(message.payload);
                    return true;
                }
            }
            return false;
        },
        10s);
    return reply;
}

inline std::vector<std::uint64_t> sequences(const std::vector<Json>& messages,
                                            const std::string& reader) {
    std::vector<std::uint64_t> found;
    for (const Json& message : messages) {
        if (message["data"]["reader"] == reader) found.push_back(message["data"]["sequence"]);
    }
    return found;
}

inline std::uint64_t eventCount(const std::vector<Json>& messages) {
    std::uint64_t count = 0;
    for (const Json& message : messages) count += message["data"]["events"].size();
    return count;
}

}  // namespace varneld::test
