// varneld's LLRP face among real components: varneld as a process, varnel-sim readers, the
// broker, and LLRP clients on loopback that speak the binary encoding byte by byte.
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "base/config.hpp"
#include "fixture.hpp"
#include "llrp_wire.hpp"

namespace varneld::test {
namespace {

using namespace wire;

// An LLRP client: a TCP connection and the messages that came on it.
class LlrpClient {
  public:
    explicit LlrpClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = ipv4("127.0.0.1", port);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~LlrpClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // A reset rather than an orderly close.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
    bool connected() const { return connected_; }
    void send(const Bytes& bytes) const {
        [[maybe_unused]] const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads until `done` says so or the time is up; false at the time-out.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return done();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                closed_ = true;
                continue;
            }
            stream_.insert(stream_.end(), buffer, buffer + got);
            EXPECT_TRUE(cut(stream_, messages_)) << "malformed LLRP from the gateway";
        }
        return true;
    }
    // The first message of `type` not taken yet, waiting for it.
    std::optional<Message> take(int type, std::chrono::milliseconds timeout = 10s) {
        std::optional<Message> found;
        readUntil(
            [&] {
                for (auto it = messages_.begin(); it != messages_.end(); ++it) {
                    if (it->type == type) {
                        found = *it;
                        messages_.erase(it);
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    // Sends a request and waits for the answer of `responseType` with its id.
    std::optional<Message> ask(const Bytes& request, int responseType) {
        send(request);
        return take(responseType);
    }
    bool closedByPeer(std::chrono::milliseconds timeout = 10s) {
        return readUntil([&] { return closed_; }, timeout);
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    Bytes stream_;
    std::vector<Message> messages_;
};

// A broker, a virtual reader and varneld with the reader's LLRP face on a free port.
struct LlrpSite {
    LlrpSite(const fs::path& directory, int tags, std::uint32_t seed,
             const std::string& llrpKeys = "")
        : broker(directory),
          door(directory, "127.0.0.2", tags, seed),
          port(freePort()),
          gateway(directory, broker.url(),
                  {{"door1", door.uri(), "llrp_port = " + std::to_string(port)}},
                  "[llrp]\nlisten = \"127.0.0.1\"\n" + llrpKeys) {}
    // By the log, not by a probe: a probe would be a client and take the reader.
    bool listening() const {
        return waitUntil(
            [&] { return gateway.log().find("LLRP: reader door1 on") != std::string::npos; }, 10s);
    }
    Broker broker;
    SimProcess door;
    int port;
    Gateway gateway;
};

using LlrpTest = GatewayTest;

TEST_F(LlrpTest, AClientRunsRoSpecsAndGetsEveryTagWithItsAntennaAndRssi) {
    LlrpSite site(directory_, 9, 4);
    auto& [broker, door, port, gateway] = site;
    ASSERT_TRUE(site.listening()) << gateway.log();
    Client consumer(broker.port(), "consumer", {"varnel/dock1/#"});

    LlrpClient client(port);
    ASSERT_TRUE(client.connected());
    auto welcome = client.take(63);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(connectionStatusOf(*welcome), 0);

    // One controlling client: a second is told why and closed; the first is unharmed.
    {
        LlrpClient second(port);
        const auto refused = second.take(63);
        ASSERT_TRUE(refused);
        EXPECT_EQ(connectionStatusOf(*refused), 2);
        EXPECT_TRUE(second.closedByPeer());
    }

    // Who controls it, as /metrics and /healthz tell the operator.
    EXPECT_EQ(gateway.metric("varneld_llrp_controlled{reader=\"door1\"}"), 1);
    EXPECT_EQ(gateway.metric("varneld_llrp_refused_total{reader=\"door1\"}"), 1);
    const Json health = Json::parse(gateway.health().second);
    EXPECT_TRUE(
        health["readers"]["door1"]["llrp"]["client"].get<std::string>().starts_with("127.0.0.1:"))
        << health;

    const auto version = client.ask(message(46, 1, {}, 2), 100);
    ASSERT_TRUE(version);
    EXPECT_EQ(statusOf(*version), 110);
    EXPECT_EQ(version->version, 1);

    const auto capabilities = client.ask(message(1, 2, u8(0)), 11);
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(statusOf(*capabilities), 0);
    const auto parts = params(capabilities->body, 0);
    ASSERT_TRUE(parts);
    for (int type : {137, 142, 143, 327}) EXPECT_TRUE(find(*parts, type)) << type;

    const auto config = client.ask(message(2, 3, cat({u16(0), u8(0), u16(0), u16(0)})), 12);
    ASSERT_TRUE(config);
    EXPECT_EQ(statusOf(*config), 0);
    const Bytes keepalive = tlv(220, cat({u8(1), u32(300)}));
    const auto set = client.ask(message(3, 4, cat({u8(0), keepalive})), 13);
    ASSERT_TRUE(set);
    EXPECT_EQ(statusOf(*set), 0);
    ASSERT_TRUE(client.take(62));
    client.send(message(72, 5));

    // Every tag of the field, with antenna, RSSI and times, within a ROSpec of 1.5 s.
    const auto added = client.ask(message(20, 6,
                                          roSpec(1, startTrigger(0), stopTrigger(1, 1500),
                                                 aiSpec({0}, 0, 0), reportSpec(2, 0))),
                                  30);
    ASSERT_TRUE(added);
    EXPECT_EQ(statusOf(*added), 0);
    ASSERT_EQ(statusOf(*client.ask(message(24, 7, u32(1)), 34)), 0);
    const std::size_t published = consumer.json("/tags").size();
    ASSERT_EQ(statusOf(*client.ask(message(22, 8, u32(1)), 32)), 0);
    const auto report = client.take(61, 15s);
    ASSERT_TRUE(report) << gateway.log();
    const auto tags = tagsOf(*report);
    ASSERT_TRUE(tags);
    std::set<std::string> epcs;
    for (const Tag& tag : *tags) {
        epcs.insert(tag.epc);
        EXPECT_GE(tag.antenna, 1);
        EXPECT_LE(tag.rssi, 0);
        EXPECT_GE(tag.seenCount, 1);
        EXPECT_EQ(tag.roSpecId, 1);
        EXPECT_LE(tag.firstSeen, tag.lastSeen);
        EXPECT_GT(tag.firstSeen, 1'600'000'000'000'000u);  // microseconds since 1970
    }
    EXPECT_EQ(epcs, door.field());
    // The broker had them too: a reader under LLRP control still publishes.
    EXPECT_TRUE(waitUntil([&] { return consumer.json("/tags").size() > published; }, 10s));

    // A periodic ROSpec with reports of every tag as it comes, then stopped and deleted.
    ASSERT_EQ(statusOf(*client.ask(message(20, 9,
                                           roSpec(2, startTrigger(2, 0, 1000), stopTrigger(0),
                                                  aiSpec({1}, 1, 400), reportSpec(1, 1))),
                                   30)),
              0);
    ASSERT_EQ(statusOf(*client.ask(message(24, 10, u32(2)), 34)), 0);
    const auto single = client.take(61);
    ASSERT_TRUE(single);
    EXPECT_EQ(tagsOf(*single)->size(), 1u);
    ASSERT_EQ(statusOf(*client.ask(message(21, 11, u32(0)), 31)), 0);

    // The reader is under LLRP control meanwhile; after the close it goes back to its rounds.
    const auto closed = client.ask(message(14, 12), 4);
    ASSERT_TRUE(closed);
    EXPECT_EQ(statusOf(*closed), 0);
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(waitUntil(
        [&] { return gateway.metric("varneld_llrp_controlled{reader=\"door1\"}") == 0; }, 5s));
    EXPECT_GE(gateway.metric("varneld_llrp_reports_total{reader=\"door1\"}"), 2);
    const std::size_t before = consumer.json("/tags").size();
    EXPECT_TRUE(waitUntil([&] { return consumer.json("/tags").size() > before + 2; }, 10s));
    EXPECT_EQ(gateway.stop(), 0);
}

TEST_F(LlrpTest, HostileClientsAreClosedAndTheReaderGoesOn) {
    LlrpSite site(directory_, 5, 2);
    auto& [broker, door, port, gateway] = site;
    ASSERT_TRUE(site.listening()) << gateway.log();
    Client consumer(broker.port(), "consumer", {"varnel/dock1/#"});

    {
        LlrpClient garbage(port);
        ASSERT_TRUE(garbage.take(63));
        garbage.send(Bytes(64, 0xFF));  // a length of 4 GiB and more
        const auto error = garbage.take(100);
        ASSERT_TRUE(error);
        EXPECT_TRUE(garbage.closedByPeer());
    }
    {
        // Reset in the middle of a message.
        LlrpClient resetting(port);
        ASSERT_TRUE(resetting.take(63));
        resetting.send(Bytes{0x04, 0x01, 0x00});
        resetting.reset();
    }
    {
        // Connects, asks for ever more, and never reads: closed, with memory bounded.
        LlrpClient deaf(port);
        ASSERT_TRUE(deaf.take(63));
        const Bytes request = message(1, 1, u8(0));
        Bytes many;
        for (int i = 0; i < 200; ++i) many.insert(many.end(), request.begin(), request.end());
        for (int i = 0; i < 20; ++i) deaf.send(many);
    }
    // A good client is served after all that, once the front has seen the last one go.
    std::unique_ptr<LlrpClient> good;
    ASSERT_TRUE(waitUntil(
        [&] {
            good = std::make_unique<LlrpClient>(port);
            const auto welcome = good->take(63);
            return welcome && connectionStatusOf(*welcome) == 0;
        },
        5s))
        << gateway.log();
    EXPECT_EQ(statusOf(*good->ask(message(26, 3), 36)), 0);
    good.reset();
    const std::size_t before = consumer.json("/tags").size();
    EXPECT_TRUE(waitUntil([&] { return consumer.json("/tags").size() > before + 2; }, 10s));
    EXPECT_TRUE(gateway.running());
}

// An AccessSpec over every tag of the field: its TID read, a word of user memory written and
// read back, each tag once, through the library's tag operations on the one connection.
TEST_F(LlrpTest, AnAccessSpecReadsTidAndWritesUserMemoryOfEveryTag) {
    LlrpSite site(directory_, 4, 11);
    auto& [broker, door, port, gateway] = site;
    ASSERT_TRUE(site.listening()) << gateway.log();
    LlrpClient client(port);
    ASSERT_TRUE(client.take(63));
    const Bytes everyTag = tlv(339, cat({u8(0x40 | 0x20), u16(32), u16(0), u16(0)}));
    const Bytes ops = cat({tlv(341, cat({u16(1), u32(0), u8(2 << 6), u16(0), u16(2)})),
                           tlv(342, cat({u16(2), u32(0), u8(3 << 6), u16(0), u16(1), u16(0xBEEF)})),
                           tlv(341, cat({u16(3), u32(0), u8(3 << 6), u16(0), u16(1)}))});
    const Bytes access =
        tlv(207, cat({u32(5), u16(0), u8(1), u8(0), u32(0), tlv(208, cat({u8(0), u16(0)})),
                      tlv(209, cat({tlv(338, everyTag), ops}))}));
    ASSERT_EQ(statusOf(*client.ask(message(40, 1, access), 50)), 0);
    ASSERT_EQ(statusOf(*client.ask(message(42, 2, u32(5)), 52)), 0);
    ASSERT_EQ(statusOf(*client.ask(message(20, 3,
                                           roSpec(1, startTrigger(1), stopTrigger(0),
                                                  aiSpec({0}, 0, 0), reportSpec(0, 0))),
                                   30)),
              0);
    ASSERT_EQ(statusOf(*client.ask(message(24, 4, u32(1)), 34)), 0);
    std::map<std::string, std::vector<Param>> results;  // by EPC hex
    while (results.size() < door.field().size()) {
        const auto report = client.take(61, 15s);
        ASSERT_TRUE(report) << gateway.log();
        const auto data = params(report->body, 0);
        ASSERT_TRUE(data);
        for (const Param& tag : *data) {
            const auto fields = params(tag.body, 0);
            ASSERT_TRUE(fields);
            std::vector<Param> opResults;
            for (const Param& p : *fields)
                if (p.type == 349 || p.type == 350) opResults.push_back(p);
            results[tagsOf(Message{.body = tlv(240, tag.body)})->front().epc] = opResults;
        }
    }
    EXPECT_EQ(results.size(), door.field().size());
    for (const auto& [epc, opResults] : results) {
        SCOPED_TRACE(epc);
        EXPECT_TRUE(door.field().contains(epc));
        ASSERT_EQ(opResults.size(), 3u);
        EXPECT_EQ(opResults[0].body[0], 0);          // read TID: success
        EXPECT_EQ(be(opResults[0].body, 3, 2), 2u);  // two words
        EXPECT_EQ(opResults[1].body, (Bytes{0, 0, 2, 0, 1}));
        EXPECT_EQ(opResults[2].body, (Bytes{0, 0, 3, 0, 1, 0xBE, 0xEF}));
    }
    ASSERT_EQ(statusOf(*client.ask(message(41, 5, u32(0)), 51)), 0);
    ASSERT_EQ(statusOf(*client.ask(message(14, 6), 4)), 0);
}

// LLRP over TLS: a client that checks the gateway's certificate is served; plain text on the
// same port gets no LLRP at all.
TEST_F(LlrpTest, OverTlsAClientIsServedAndPlainTextIsNot) {
    const fs::path cert = directory_ / "cert.pem", key = directory_ / "key.pem";
    Process openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                     "-keyout", key.string(), "-out", cert.string()},
                    directory_ / "openssl.log");
    ASSERT_TRUE(waitUntil([&] { return !openssl.running(); }, 60s));
    ASSERT_TRUE(fs::exists(cert)) << readFile(directory_ / "openssl.log");
    LlrpSite site(directory_, 3, 5,
                  "cert_file = \"" + cert.string() + "\"\nkey_file = \"" + key.string() + "\"\n");
    auto& [broker, door, port, gateway] = site;
    ASSERT_TRUE(site.listening()) << gateway.log();

    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), cert.c_str(), nullptr), 1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4("127.0.0.1", port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::unique_ptr<SSL, void (*)(SSL*)> tls(SSL_new(context.get()), SSL_free);
    SSL_set_fd(tls.get(), fd);
    SSL_set1_host(tls.get(), "127.0.0.1");
    ASSERT_EQ(SSL_connect(tls.get()), 1) << gateway.log();
    Bytes stream;
    std::vector<Message> messages;
    auto await = [&](int type) {
        for (int reads = 0; reads < 50; ++reads) {
            for (const Message& m : messages)
                if (m.type == type) return std::optional<Message>(m);
            std::uint8_t buffer[8192];
            const int got = SSL_read(tls.get(), buffer, sizeof buffer);
            if (got <= 0) break;
            stream.insert(stream.end(), buffer, buffer + got);
            EXPECT_TRUE(cut(stream, messages));
        }
        return std::optional<Message>();
    };
    const auto welcome = await(63);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(connectionStatusOf(*welcome), 0);
    const Bytes request = message(26, 2);
    ASSERT_EQ(SSL_write(tls.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    const auto listed = await(36);
    ASSERT_TRUE(listed);
    EXPECT_EQ(statusOf(*listed), 0);
    SSL_shutdown(tls.get());
    ::close(fd);

    // Plain LLRP on the TLS port: no LLRP comes back, and the connection is closed.
    ASSERT_TRUE(waitUntil(
        [&] { return gateway.metric("varneld_llrp_controlled{reader=\"door1\"}") == 0; }, 5s));
    LlrpClient plain(port);
    plain.send(message(26, 3));
    EXPECT_FALSE(plain.take(36, 3s));
    EXPECT_TRUE(plain.closedByPeer(5s));
}

// A second decoder of what the gateway sends: Wireshark's LLRP dissector reads a loopback
// capture of a whole session without a malformed packet or an error.
TEST_F(LlrpTest, TsharkReadsASessionWithoutAMalformedPacket) {
    if (::access("/usr/bin/dumpcap", X_OK) != 0 || ::access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "no dumpcap and tshark";
    LlrpSite site(directory_, 5, 6);
    auto& [broker, door, port, gateway] = site;
    ASSERT_TRUE(site.listening()) << gateway.log();
    const fs::path capture = directory_ / "llrp.pcapng";
    Process dumpcap({"/usr/bin/dumpcap", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(port),
                     "-w", capture.string()},
                    directory_ / "dumpcap.log");
    if (!waitUntil(
            [&] {
                return readFile(directory_ / "dumpcap.log").find("Capturing on") !=
                       std::string::npos;
            },
            10s))
        GTEST_SKIP() << "dumpcap may not capture loopback here: " << dumpcap.output();
    std::this_thread::sleep_for(1s);  // it says so a little before its filter is in place

    LlrpClient client(port);
    ASSERT_TRUE(client.take(63));
    ASSERT_TRUE(client.ask(message(46, 1, {}, 2), 100));
    ASSERT_TRUE(client.ask(message(1, 2, u8(0)), 11));
    // Each part of the configuration but the Identification, whose ReaderID's length prefix
    // Debian's tshark 4.0 leaves out of its count (llrpjs reads it whole, in the test below).
    for (std::uint64_t part = 2; part <= 11; ++part)
        ASSERT_TRUE(client.ask(message(2, 3, cat({u16(0), u8(part), u16(0), u16(0)})), 12));
    ASSERT_TRUE(client.ask(message(20, 4,
                                   roSpec(1, startTrigger(1), stopTrigger(1, 800),
                                          aiSpec({0}, 0, 0), reportSpec(2, 0))),
                           30));
    ASSERT_TRUE(client.ask(message(24, 5, u32(1)), 34));
    ASSERT_TRUE(client.take(61));
    ASSERT_TRUE(client.ask(message(900, 6), 100));
    ASSERT_TRUE(client.ask(message(14, 7), 4));
    EXPECT_TRUE(client.closedByPeer());
    std::this_thread::sleep_for(500ms);  // the last packets reach the file
    dumpcap.stop(SIGINT);

    auto tshark = [&](const std::string& filter, const std::string& field) {
        const fs::path out = directory_ / "tshark.out";
        const std::string command = "/usr/bin/tshark -r " + capture.string() +
                                    " -d tcp.port==" + std::to_string(port) + ",llrp -Y '" +
                                    filter + "' -T fields -e " + field + " >" + out.string() +
                                    " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readFile(out);
    };
    EXPECT_EQ(tshark("_ws.malformed || _ws.expert.severity >= error", "frame.number"), "");
    const std::string types = tshark("llrp", "llrp.type");
    for (const char* type : {"63", "100", "11", "12", "30", "34", "61", "4"})
        EXPECT_TRUE(std::regex_search(types, std::regex(std::string("(^|\\D)") + type + "($|\\D)")))
            << type << " in " << types;
}

// A real LLRP client from npm (llrpjs, installed from its lock file) against varneld: it
// decodes everything the gateway sends with its own codec.
TEST_F(LlrpTest, AnLlrpClientFromNpmRunsItsSessionUnchanged) {
    if (std::system("command -v node >/dev/null && command -v npm >/dev/null") != 0)
        GTEST_SKIP() << "no node and npm";
    const fs::path client = directory_ / "llrpjs";
    fs::create_directories(client);
    for (const char* file : {"package.json", "package-lock.json", "client.js"})
        fs::copy_file(fs::path(LLRPJS_CLIENT_DIR) / file, client / file);
    ASSERT_EQ(std::system(("cd " + client.string() +
                           " && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1")
                              .c_str()),
              0)
        << readFile(client / "npm.log");

    LlrpSite site(directory_, 6, 8);
    auto& [broker, door, port, gateway] = site;
    ASSERT_TRUE(site.listening()) << gateway.log();
    Process node({"/usr/bin/env", "node", (client / "client.js").string(), std::to_string(port)},
                 client / "client.out");
    ASSERT_TRUE(waitUntil([&] { return !node.running(); }, 60s));
    const std::string output = readFile(client / "client.out");
    const auto line = output.find("{\"steps\"");
    const Json result = Json::parse(
        line == std::string::npos ? "" : output.substr(line, output.find('\n', line) - line),
        nullptr, false);
    ASSERT_TRUE(result.is_object()) << output;
    ASSERT_TRUE(result["ok"].get<bool>()) << output << gateway.log();
    EXPECT_EQ(result["steps"]["second"], "Failed_A_Client_Initiated_Connection_Already_Exists");
    EXPECT_GE(result["reports"].get<int>(), 3);
    std::set<std::string> epcs;
    for (const auto& [epc, tag] : result["tags"].items()) {
        epcs.insert(epc);
        EXPECT_GE(tag["antenna"].get<int>(), 1) << epc;
        EXPECT_LE(tag["rssi"].get<int>(), 0) << epc;
        EXPECT_GE(tag["seen"].get<int>(), 1) << epc;
    }
    EXPECT_EQ(epcs, door.field());
}

TEST_F(LlrpTest, OffLoopbackTakesPlaintextConsentAndAClientList) {
    const struct {
        const char* keys;
        const char* error;  // "" when the file is good
    } cases[] = {
        {"listen = \"0.0.0.0\"\n", "allow_plaintext"},
        {"listen = \"0.0.0.0\"\nallow_plaintext = true\n", "allowed_clients"},
        {"listen = \"0.0.0.0\"\nallow_plaintext = true\nallowed_clients = [\"10.0.0.5\"]\n", ""},
        {"listen = \"0.0.0.0\"\nallow_plaintext = true\nallowed_clients = [\"nobody\"]\n",
         "allowed_clients"},
        {"listen = \"here\"\n", "listen"},
        {"listen = \"0.0.0.0\"\ncert_file = \"/c.pem\"\nkey_file = \"/k.pem\"\n"
         "allowed_clients = [\"10.0.0.5\"]\n",
         ""},
        {"listen = \"0.0.0.0\"\ncert_file = \"/c.pem\"\nallowed_clients = [\"10.0.0.5\"]\n",
         "cert_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string text = std::string("[gateway]\nname = \"g\"\n[llrp]\n") + c.keys +
                                 "[[reader]]\nname = \"a\"\nuri = \"tcp://10.0.0.1:6000\"\n"
                                 "[[reader]]\nname = \"b\"\nuri = \"tcp://10.0.0.2:6000\"\n";
        try {
            const GatewayConfig config = parseConfig(text, "t.toml");
            EXPECT_STREQ(c.error, "");
            EXPECT_EQ(config.readers[0].llrpPort, 5084);
            EXPECT_EQ(config.readers[1].llrpPort, 5085);
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("llrp.") + c.error), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace varneld::test
