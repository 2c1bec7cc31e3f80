// The HTTP port as an attacker tries it, with raw sockets against a varneld process: slow,
// idle and greedy clients must not keep a good client from being served; heads and bodies are
// capped before they are buffered, in every encoding; a head must arrive whole in time.
#include <netinet/tcp.h>
#include <poll.h>

#include "fixture.hpp"

namespace varneld::test {
namespace {

// A client socket from `source` (any 127.x address) to the gateway's port.
class Raw {
  public:
    Raw(int port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in from = ipv4(source, 0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        const sockaddr_in to = ipv4("127.0.0.1", port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        // A server that stops reading must not hang the test's sends.
        const timeval patience{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    }
    ~Raw() {
        if (fd_ >= 0) ::close(fd_);
    }
    Raw(Raw&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    Raw(const Raw&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // What arrives within `patience`, until the server closes or `enough` says so.
    std::string receive(std::chrono::milliseconds patience,
                        const std::function<bool(const std::string&)>& enough = {}) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + patience;
        do {
            pollfd wait{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0)
                continue;
            char buffer[8192];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
            if (enough && enough(got)) break;
        } while (std::chrono::steady_clock::now() < end);
        return got;
    }
    // Whether the server has closed its side (read returns end of stream or a reset).
    bool closedByServer(std::chrono::milliseconds patience) {
        receive(patience);
        return closed_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

int statusOf(const std::string& answer) {
    std::smatch match;
    if (!std::regex_search(answer, match, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) return 0;
    return std::stoi(match[1]);
}

bool headComplete(const std::string& text) {
    return text.find("\r\n\r\n") != std::string::npos;
}

// One request on a connection of its own, as a good client sends it: its status, 0 when no
// answer came within 5 s.
int goodRequest(int port, const std::string& path) {
    Raw client(port);
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return 0;
    return statusOf(client.receive(5s, headComplete));
}

class HttpPortTest : public GatewayTest {};

TEST_F(HttpPortTest, GoodClientsAreServedUnderSlowIdleAndGreedyOnes) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.1", 2, 21);
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}});
    const int port = gateway.httpPort();
    ASSERT_GT(port, 0) << gateway.log();

    struct Attack {
        const char* what;
        int clients;
        const char* source;
        std::string opening;  // sent on each connection; the slow ones trickle on
        bool trickles;
    };
    const Attack attacks[] = {
        {"slow heads", 300, "127.0.0.1", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", true},
        {"idle connections", 600, "127.0.0.1", "", false},
        {"idle from another address", 600, "127.0.0.9", "", false},
        {"feeds", 200, "127.0.0.1", "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         false},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.what);
        std::vector<Raw> attackers;
        for (int i = 0; i < attack.clients; ++i) {
            attackers.emplace_back(port, attack.source);
            if (!attack.opening.empty()) attackers.back().send(attack.opening);
        }
        // While they stay (the slow ones sending a header line now and then), everyone else
        // is served: health, figures and the page.
        for (int round = 0; round < 3; ++round) {
            if (attack.trickles)
                for (Raw& slow : attackers) slow.send("X-Slow: 1\r\n");
            EXPECT_EQ(goodRequest(port, "/healthz"), 200) << round;
            EXPECT_EQ(goodRequest(port, "/api/v1/readers"), 200) << round;
            EXPECT_EQ(goodRequest(port, "/"), 200) << round;
        }
        if (std::string(attack.what) == "feeds") {
            // 16 watch; the others were told at once to come back later (or, waiting still,
            // made room for the good client).
            int watching = 0, refused = 0;
            for (Raw& feed : attackers) {
                const std::string answer = feed.receive(2s, headComplete);
                const int status = statusOf(answer);
                EXPECT_TRUE(status == 200 || status == 429 || status == 0) << answer;
                if (status == 200) ++watching;
                if (status == 429) {
                    ++refused;
                    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
                }
            }
            EXPECT_EQ(watching, 16);
            EXPECT_GT(refused, attack.clients / 2);
        }
    }
    EXPECT_GT(gateway.metric("varneld_http_connections_evicted_total"), 0);
}

TEST_F(HttpPortTest, AHeadMustArriveWholeWithinItsDeadline) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.1", 2, 22);
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}},
                    "[http]\nhead_timeout_ms = 300\n");
    const int port = gateway.httpPort();
    ASSERT_GT(port, 0) << gateway.log();

    // A header line every 100 ms: each read comes in time, the head never does. It is closed
    // long before its 30 lines are sent.
    Raw slow(port);
    ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    bool closed = false;
    for (int line = 0; line < 30 && !closed; ++line) {
        closed = !slow.send("X-Slow: 1\r\n") || slow.closedByServer(100ms);
    }
    EXPECT_TRUE(closed);
    // An idle connection, and one kept alive after its answer, go the same way.
    Raw idle(port);
    EXPECT_TRUE(idle.closedByServer(3s));
    Raw kept(port);
    ASSERT_TRUE(kept.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(statusOf(kept.receive(3s, headComplete)), 200);
    EXPECT_TRUE(kept.closedByServer(3s));
    EXPECT_GE(gateway.metric("varneld_http_head_timeouts_total"), 3);
    EXPECT_EQ(goodRequest(port, "/healthz"), 200);
}

// The largest resident size of the process so far, in KiB.
long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

TEST_F(HttpPortTest, HeadsAndBodiesAreCappedBeforeTheyAreBuffered) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.1", 2, 23);
    const std::string token = "p0rt-token-7c1d9e3a55";
    const fs::path file = directory_ / "token";
    std::ofstream(file) << token << "\n";
    ::chmod(file.c_str(), 0600);
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}},
                    "[http]\ntoken_file = \"" + file.string() + "\"\n");
    const int port = gateway.httpPort();
    ASSERT_GT(port, 0) << gateway.log();
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    const long before = peakResidentKiB(gateway.pid());

    struct Case {
        const char* what;
        std::string head;
        std::string body;  // sent again and again after the head, up to 64 MiB, while it may
        int status;
    };
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
    std::string manyHeaders, oneLongHeader = "X-Long: " + std::string(64 << 10, 'b') + "\r\n";
    for (int i = 0; i < 300; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    const Case cases[] = {
        {"a chunked body without end",
         "POST /reload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
             "Content-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n",
         chunk, 413},
        {"a declared length over the cap",
         "POST /reload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
             "Content-Type: application/json\r\nContent-Length: 536870912\r\n\r\n",
         std::string(0x4000, ' '), 413},
        {"a body without the token",
         "POST /reload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         chunk, 401},
        {"too many headers", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + manyHeaders,
         "", 431},
        {"a header too long", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + oneLongHeader, "",
         431},
        {"a head without end", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         "X-More: " + std::string(1000, 'c') + "\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw client(port);
        ASSERT_TRUE(client.send(c.head));
        std::string answer;
        std::size_t sent = 0;
        while (!c.body.empty() && sent < (64u << 20) && client.send(c.body)) {
            sent += c.body.size();
            answer += client.receive(0ms, headComplete);
            if (headComplete(answer)) break;
        }
        answer += client.receive(3s, headComplete);
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
        EXPECT_LT(sent, 8u << 20) << "sent before the answer";
    }
    // Nothing of it was kept: the gateway grew by far less than one of those bodies.
    EXPECT_LT(peakResidentKiB(gateway.pid()) - before, 32 << 10);
    EXPECT_EQ(goodRequest(port, "/console.js"), 200);
}

}  // namespace
}  // namespace varneld::test
