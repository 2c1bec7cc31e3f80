// What the gateway's tests run it among: a real mosquitto broker with its own configuration on
// a free loopback port, virtual readers (varnel-sim processes and in-process ones), varneld
// itself as a process, and an MQTT 5 client. Everything started here is stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varneld::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// host:port as the socket calls take it.
inline sockaddr_in ipv4(const char* host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = ::inet_addr(host);
    return address;
}

// Whether a TCP socket could bind host:port now (without SO_REUSEADDR, as a server that finds
// it taken would fail).
inline bool bindable(const char* host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4(host, port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A port where nobody listens, held so for the object's life: bound and not listening, so a
// connection to it is refused and no server a test beside this one starts can take it.
class ClosedPort {
  public:
    explicit ClosedPort(const char* host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = ipv4(host, 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port for a server a test starts. Below the kernel's range for outgoing connections, so that
// no client's connection (tests beside this one make thousands) takes it between the pick and
// the server's bind, and at random, so that tests running side by side rarely pick alike.
inline int freePort(const char* host = "127.0.0.1") {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    static thread_local std::mt19937 random(std::random_device{}());
    if (low > 11024) {
        std::uniform_int_distribution<int> pick(low - 10000, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = pick(random);
            if (bindable(host, port)) return port;
        }
    }
    return ClosedPort(host).port();  // one the kernel hands out
}

inline bool accepting(const char* host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = ipv4(host, port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// One sample of the /metrics a gateway serves on this port ("name" or "name{labels}"); -1 when
// it does not answer or has no such line.
inline double metricSample(int port, const std::string& sample) {
    httplib::Client http("127.0.0.1", port);
    const auto response = http.Get("/metrics");
    if (!response) return -1;
    std::istringstream lines(response->body);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
    }
    return -1;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a child starts, beside its arguments.
struct ChildOptions {
    std::optional<rlim_t> fileSizeLimit{};
    // Descriptors the child holds when it starts (on /dev/null), so that what it opens itself
    // is numbered above them.
    int heldDescriptors = 0;
    // NAME=VALUE to set, or NAME alone to remove, in the child's environment.
    std::vector<std::string> environment{};
    std::filesystem::path workingDirectory{};
};

// A child process; its standard output and error go to one log file.
class Process {
  public:
    Process() = default;
    Process(std::vector<std::string> args, std::filesystem::path log, ChildOptions options = {})
        : log_(std::move(log)) {
        // Everything the child needs is made before the fork: after it only system calls.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view variable(*entry);
            const bool replaced = std::ranges::any_of(options.environment, [&](const auto& change) {
                const std::string_view name = std::string_view(change).substr(0, change.find('='));
                return variable.substr(0, variable.find('=')) == name;
            });
            if (!replaced) environment.emplace_back(variable);
        }
        for (const std::string& change : options.environment) {
            if (change.find('=') != std::string::npos) environment.push_back(change);
        }
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string directory = options.workingDirectory.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // Nothing else of ours: in-process virtual readers and MQTT clients hold sockets
            // the child must not keep (nor count against its descriptors).
            ::close_range(3, ~0U, 0);
            if (options.fileSizeLimit) {
                const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (options.heldDescriptors > 0) {
                rlimit files{};
                ::getrlimit(RLIMIT_NOFILE, &files);
                const rlim_t wanted = static_cast<rlim_t>(options.heldDescriptors) + 1024;
                if (files.rlim_cur < wanted) {
                    files.rlim_cur = std::min(wanted, files.rlim_max);
                    ::setrlimit(RLIMIT_NOFILE, &files);
                }
                for (int i = 0; i < options.heldDescriptors; ++i) ::open("/dev/null", O_RDONLY);
            }
            if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    Process(Process&& other) noexcept { *this = std::move(other); }
    Process& operator=(Process&& other) noexcept {
        stop(SIGKILL);
        pid_ = std::exchange(other.pid_, -1);
        log_ = std::move(other.log_);
        return *this;
    }
    ~Process() { stop(SIGKILL); }

    // Signals it and waits; its exit status (128 + signal when killed), -1 when not running.
    int stop(int signal = SIGTERM, std::chrono::milliseconds patience = 20s) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + patience;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string output() const { return readFile(log_); }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// A mosquitto broker of the test's own, with persistence so that a restart keeps the queued
// messages of persistent sessions.
class Broker {
  public:
    explicit Broker(std::filesystem::path directory, std::string extraConfig = "")
        : directory_(std::move(directory)), port_(freePort()) {
        std::ofstream config(directory_ / "mosquitto.conf");
        config << "listener " << port_ << " 127.0.0.1\n"
               << "allow_anonymous true\n"
               << "persistence true\n"
               << "persistence_location " << (directory_ / "").string() << "\n"
               << "max_queued_messages 100000\n"
               << "user " << ::getpwuid(::getuid())->pw_name << "\n"
               << extraConfig;
        config.close();
        start();
    }
    void start() {
        process_ = Process({MOSQUITTO_PATH, "-c", (directory_ / "mosquitto.conf").string()},
                           directory_ / "mosquitto.log");
        waitUntil([&] { return accepting("127.0.0.1", port_); }, 10s);
    }
    void stop() { process_.stop(SIGTERM); }
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  private:
    std::filesystem::path directory_;
    int port_;
    Process process_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::string correlation;
};

// An MQTT 5 client with a persistent session: what arrives while it is away waits at the
// broker (and survives the broker's restart).
class Client {
  public:
    Client(int port, std::string id, std::vector<std::string> subscriptions)
        : subscriptions_(std::move(subscriptions)) {
        mosquitto_lib_init();
        client_ = mosquitto_new(id.c_str(), false, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(client_, MOSQ_OPT_RECEIVE_MAXIMUM, 1000);
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect_v5_callback_set(
            client_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
                if (rc != 0) return;
                for (const auto& s : static_cast<Client*>(self)->subscriptions_)
                    mosquitto_subscribe_v5(m, nullptr, s.c_str(), 1, 0, nullptr);
                static_cast<Client*>(self)->connected_ = true;
            });
        mosquitto_message_v5_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property* properties) {
                Received received{message->topic,
                                  std::string(static_cast<const char*>(message->payload),
                                              static_cast<std::size_t>(message->payloadlen)),
                                  message->retain,
                                  {}};
                void* data = nullptr;
                std::uint16_t length = 0;
                if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data,
                                                   &length, false)) {
                    received.correlation.assign(static_cast<const char*>(data), length);
                    std::free(data);
                }
                auto* client = static_cast<Client*>(self);
                std::lock_guard lock(client->mutex_);
                client->messages_.push_back(std::move(received));
            });
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 600);
        mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 10, nullptr, properties);
        mosquitto_property_free_all(&properties);
        mosquitto_loop_start(client_);
        waitUntil([&] { return connected_.load(); }, 10s);
        std::this_thread::sleep_for(100ms);  // the subscriptions settle
    }
    ~Client() {
        disconnect();
        mosquitto_destroy(client_);
    }
    // Leaves the broker (the session stays there) and stops receiving; what arrived is kept.
    void disconnect() {
        if (!looping_) return;
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        looping_ = false;
    }

    std::vector<Received> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The JSON messages on topics ending so; an empty one (a retained message cleared) is none.
    std::vector<Json> json(const std::string& topicSuffix) const {
        std::vector<Json> found;
        for (const Received& message : messages()) {
            if (message.payload.empty()) continue;
            if (message.topic.size() >= topicSuffix.size() &&
                message.topic.compare(message.topic.size() - topicSuffix.size(), topicSuffix.size(),
                                      topicSuffix) == 0)
                found.push_back(Json::parse(message.payload));
        }
        return found;
    }
    void request(const std::string& topic, const std::string& payload,
                 const std::string& responseTopic, const std::string& correlation) {
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<std::uint16_t>(correlation.size()));
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false, properties);
        mosquitto_property_free_all(&properties);
    }

  private:
    mosquitto* client_ = nullptr;
    std::vector<std::string> subscriptions_;
    std::atomic<bool> connected_{false};
    bool looping_ = true;
    mutable std::mutex mutex_;
    std::vector<Received> messages_;
};

}  // namespace varneld::test
