// The HTTP port's server against the thread-per-connection server it replaced (cpp-httplib as
// the gateway set it up: 32 threads, 10 s per read), both in this process on loopback, serving
// the same small JSON route, in the same run (the old server given TCP_NODELAY, which the
// gateway had not set, so that the two servers are compared and not their settings):
//   - quiet: requests per second from 8 keep-alive clients, and the ratio of the two;
//   - under attack: a good client's requests while 100 slow clients trickle header lines and
//     200 idle ones hold connections: answered within 2 s or not, and the median time.
//   varneld_http_bench [seconds per measurement]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "serve/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const std::string body = R"({"status":"ok","components":{"broker":"up","readers":255}})";

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double requestsPerSecond(int port, std::chrono::seconds length) {
    std::atomic<std::uint64_t> done{0};
    const auto end = Clock::now() + length;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            while (Clock::now() < end)
                if (client.Get("/healthz")) ++done;
        });
    }
    for (auto& client : clients) client.join();
    return static_cast<double>(done) / static_cast<double>(length.count());
}

struct UnderAttack {
    int asked = 0, answered = 0;
    double medianMs = 0;
};

UnderAttack underAttack(int port, std::chrono::seconds length) {
    std::vector<int> attackers;
    for (int i = 0; i < 100; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) continue;
        const std::string line = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        attackers.push_back(fd);
    }
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i)
        if (const int fd = connectTo(port); fd >= 0) idle.push_back(fd);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : attackers) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            std::this_thread::sleep_for(1s);
        }
    });
    UnderAttack result;
    std::vector<double> times;
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(2, 0);
        const auto start = Clock::now();
        ++result.asked;
        if (client.Get("/healthz")) {
            ++result.answered;
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    trickle.join();
    for (int fd : attackers) ::close(fd);
    for (int fd : idle) ::close(fd);
    if (!times.empty()) {
        std::ranges::sort(times);
        result.medianMs = times[times.size() / 2];
    }
    return result;
}

void report(const char* name, double rate, const UnderAttack& attack) {
    std::printf("%-28s %10.0f requests/s quiet; under attack %d of %d answered within 2 s", name,
                rate, attack.answered, attack.asked);
    if (attack.answered > 0) std::printf(", median %.1f ms", attack.medianMs);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 3);

    httplib::Server baseline;
    baseline.new_task_queue = [] { return new httplib::ThreadPool(32); };
    baseline.set_read_timeout(10, 0);
    // Not as the gateway had it, but fair to the server: without it each keep-alive answer
    // waited for a delayed acknowledgement (40 ms).
    baseline.set_tcp_nodelay(true);
    baseline.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    });
    const int baselinePort = baseline.bind_to_any_port("127.0.0.1");
    std::thread baselineThread([&] { baseline.listen_after_bind(); });

    varneld::HttpServer server(varneld::HttpServerOptions{});
    server.route(
        "GET", "/healthz",
        [](varneld::HttpRequest&, varneld::HttpResponse& response) {
            response.setContent(body, "application/json");
        },
        varneld::HttpServer::Runs::onLoop);
    const int port = server.start();

    const double baselineRate = requestsPerSecond(baselinePort, length);
    const double rate = requestsPerSecond(port, length);
    const UnderAttack baselineAttack = underAttack(baselinePort, length);
    const UnderAttack attack = underAttack(port, length);

    report("thread per connection", baselineRate, baselineAttack);
    report("event loop (varneld)", rate, attack);
    std::printf("quiet throughput ratio (event loop / thread per connection): %.2f\n",
                rate / baselineRate);
    std::printf("answered under attack: %.0f%% against %.0f%%\n",
                100.0 * attack.answered / std::max(attack.asked, 1),
                100.0 * baselineAttack.answered / std::max(baselineAttack.asked, 1));
    server.stop();
    baseline.stop();
    baselineThread.join();
}
