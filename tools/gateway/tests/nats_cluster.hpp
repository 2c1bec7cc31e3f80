// A JetStream cluster of real nats-server processes on loopback: each with its own client,
// route and monitoring port, its store under the test's directory, started, killed, paused
// and restarted by pid. The gateway's tests and benchmarks run the JetStream link against it.
#pragma once

#include <httplib.h>

#include <set>

#include "harness.hpp"

namespace varneld::test {

// Where a cluster's servers take clients. Routes and monitoring stay on 127.0.0.1.
struct NatsClients {
    std::string listen = "127.0.0.1";
    // The servers tell clients none of the cluster's addresses: a client reaches only the
    // addresses it was given (a test that cuts one address off relies on it).
    bool noAdvertise = false;
};

class NatsCluster {
  public:
    struct Server {
        std::string name;
        int clientPort = 0;
        int routePort = 0;
        int monitorPort = 0;
        std::filesystem::path config;
        std::filesystem::path log;
        Process process;
    };

    // Starts `size` servers under `directory` and waits until they elected a leader of the
    // cluster's JetStream (throws when they do not within `patience`). `maxFileStore` bounds
    // each server's store (a benchmark's stream needs more than a test's).
    NatsCluster(std::string serverPath, std::filesystem::path directory, int size = 3,
                std::chrono::milliseconds patience = 30s, NatsClients clients = {},
                std::string maxFileStore = "2GB")
        : serverPath_(std::move(serverPath)),
          directory_(std::move(directory)),
          clients_(std::move(clients)),
          maxFileStore_(std::move(maxFileStore)) {
        std::filesystem::create_directories(directory_);
        // A port given back may be handed out again at once: none twice among ours.
        std::set<int> taken;
        const auto port = [&] {
            int found = freePort();
            while (!taken.insert(found).second) found = freePort();
            return found;
        };
        for (int i = 0; i < size; ++i) {
            Server server;
            server.name = "n" + std::to_string(i);
            server.clientPort = port();
            server.routePort = port();
            server.monitorPort = port();
            server.config = directory_ / (server.name + ".conf");
            server.log = directory_ / (server.name + ".log");
            servers_.push_back(std::move(server));
        }
        for (const Server& server : servers_) writeConfig(server);
        for (int i = 0; i < size; ++i) start(i);
        if (!waitReady(patience))
            throw std::runtime_error("the NATS cluster did not become ready:\n" + logs());
    }
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;
    ~NatsCluster() {
        for (Server& server : servers_) server.process.stop(SIGKILL);
    }

    int size() const { return static_cast<int>(servers_.size()); }
    // host: another of the addresses the servers listen on (with NatsClients::listen "0.0.0.0").
    std::string url(int i, const std::string& host = "127.0.0.1") const {
        return "nats://" + host + ":" + std::to_string(servers_.at(i).clientPort);
    }
    std::vector<std::string> urls(const std::string& host = "127.0.0.1") const {
        std::vector<std::string> all;
        for (int i = 0; i < size(); ++i) all.push_back(url(i, host));
        return all;
    }
    int clientPort(int i) const { return servers_.at(i).clientPort; }
    // The server listening on this URL's port, or -1.
    int serverOf(const std::string& someUrl) const {
        for (int i = 0; i < size(); ++i) {
            const std::string port = ":" + std::to_string(servers_[i].clientPort);
            if (someUrl.size() >= port.size() &&
                someUrl.compare(someUrl.size() - port.size(), port.size(), port) == 0)
                return i;
        }
        return -1;
    }
    pid_t pid(int i) const { return servers_.at(i).process.pid(); }
    bool running(int i) const { return servers_.at(i).process.running(); }

    void start(int i) {
        Server& server = servers_.at(i);
        server.process = Process({serverPath_, "-c", server.config.string()}, server.log);
    }
    void kill(int i) { servers_.at(i).process.stop(SIGKILL); }
    void terminate(int i) { servers_.at(i).process.stop(SIGTERM); }
    void pause(int i) { ::kill(pid(i), SIGSTOP); }
    void resume(int i) { ::kill(pid(i), SIGCONT); }
    void restart(int i) {
        kill(i);
        start(i);
    }

    // Every running server answers healthy (its JetStream current with the cluster) and
    // names the same meta leader.
    bool waitReady(std::chrono::milliseconds patience = 30s) {
        return waitUntil(
            [&] {
                std::string leader;
                int runningCount = 0;
                bool peersCurrent = false;
                for (int i = 0; i < size(); ++i) running(i) && ++runningCount;
                for (int i = 0; i < size(); ++i) {
                    if (!running(i)) continue;
                    const auto health = get(i, "/healthz");
                    if (!health || health->first != 200) return false;
                    const auto jsz = get(i, "/jsz");
                    if (!jsz || jsz->first != 200) return false;
                    const Json state = Json::parse(jsz->second, nullptr, false);
                    const std::string named =
                        state.value(Json::json_pointer("/meta_cluster/leader"), std::string());
                    if (named.empty() || (!leader.empty() && named != leader)) return false;
                    leader = named;
                    // A stream of several replicas is placed only on peers the leader counts
                    // as current: a leader that has just been elected may not see them yet.
                    const Json replicas =
                        state.value(Json::json_pointer("/meta_cluster/replicas"), Json::array());
                    if (replicas.is_array() &&
                        static_cast<int>(replicas.size()) >= runningCount - 1) {
                        int current = 0;
                        for (const auto& peer : replicas)
                            if (peer.value("current", false) && !peer.value("offline", false))
                                ++current;
                        if (current >= runningCount - 1) peersCurrent = true;
                    }
                }
                return !leader.empty() && (peersCurrent || runningCount == 1);
            },
            patience);
    }

    // A monitoring endpoint's status and body, or nullopt when the server does not answer.
    std::optional<std::pair<int, std::string>> get(int i, const std::string& path) const {
        httplib::Client client("127.0.0.1", servers_.at(i).monitorPort);
        client.set_connection_timeout(0, 300'000);
        client.set_read_timeout(1, 0);
        const auto answer = client.Get(path);
        if (!answer) return std::nullopt;
        return std::pair{answer->status, answer->body};
    }

    std::string logs() const {
        std::string all;
        for (const Server& server : servers_)
            all += "--- " + server.name + "\n" + readFile(server.log);
        return all;
    }

  private:
    void writeConfig(const Server& server) const {
        std::ofstream config(server.config);
        config << "server_name: " << server.name << "\n"
               << "listen: " << clients_.listen << ":" << server.clientPort << "\n"
               << "http: 127.0.0.1:" << server.monitorPort << "\n"
               << "jetstream {\n  store_dir: \"" << (directory_ / server.name).string()
               << "\"\n  max_memory_store: 64MB\n  max_file_store: " << maxFileStore_ << "\n}\n"
               << "cluster {\n  name: varnel\n  listen: 127.0.0.1:" << server.routePort
               << (clients_.noAdvertise ? "\n  no_advertise: true" : "") << "\n  routes: [\n";
        for (const Server& other : servers_) {
            if (other.name != server.name)
                config << "    nats-route://127.0.0.1:" << other.routePort << "\n";
        }
        config << "  ]\n}\n";
    }

    std::string serverPath_;
    std::filesystem::path directory_;
    NatsClients clients_;
    std::string maxFileStore_;
    std::vector<Server> servers_;
};

}  // namespace varneld::test
