// varneld as an operator runs it: reloads while it works, a file with mistakes, readers that
// cannot be reached for different reasons, and the health endpoint a monitor polls.
#include <algorithm>

#include "base/config.hpp"
#include "fixture.hpp"
#include "gateway.hpp"

namespace varneld::test {
namespace {

// The established TCP connections to a simulated reader's address and port, by socket inode:
// the same inode later is the same connection, never closed in between. The address counts too:
// a test running beside this one may listen on the same port number at another loopback address.
std::set<unsigned long> linksTo(const SimProcess& reader) {
    in_addr address{};
    ::inet_pton(AF_INET, reader.host().c_str(), &address);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", address.s_addr);  // as the kernel's table prints it
    const std::string remoteAddress = hex;
    const int port = reader.port();
    std::set<unsigned long> links;
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto colon = remote.find(':');
        if (state != "01" || colon == std::string::npos) continue;
        if (remote.substr(0, colon) == remoteAddress &&
            std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
            links.insert(inode);
    }
    return links;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// The readers whose status a subscriber holds now: an empty message clears a reader's.
std::set<std::string> statusesHeld(const Client& client) {
    std::set<std::string> held;
    const std::regex status(R"(^varnel/dock1/([^/]+)/status$)");
    for (const Received& message : client.messages()) {
        std::smatch reader;
        if (!std::regex_match(message.topic, reader, status)) continue;
        if (message.payload.empty())
            held.erase(reader[1]);
        else
            held.insert(reader[1]);
    }
    return held;
}

// Each reader's messages numbered 1, 2, 3, ... with none missing, repeated or started again.
void expectUnbrokenNumbering(const std::vector<Json>& messages, const std::string& reader) {
    const auto numbers = sequences(messages, reader);
    ASSERT_FALSE(numbers.empty()) << reader;
    for (std::size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i + 1) << reader << " message " << i;
}

TEST_F(GatewayTest, AReloadChangesTheReadersWhileTheOthersRunOn) {
    Broker broker(directory_);
    SimProcess kept(directory_, "127.0.0.2", 5, 3), gone(directory_, "127.0.0.3", 6, 4),
        changed(directory_, "127.0.0.4", 7, 5), added(directory_, "127.0.0.5", 8, 6);
    Client client(broker.port(), "consumer", {"varnel/dock1/#"});
    Gateway gateway(
        directory_, broker.url(),
        {{"kept", kept.uri(), ""}, {"gone", gone.uri(), ""}, {"changed", changed.uri(), ""}});
    ASSERT_TRUE(waitUntil(
        [&] {
            return client.json("/kept/tags").size() > 3 && client.json("/gone/tags").size() > 3 &&
                   client.json("/changed/tags").size() > 3;
        },
        15s))
        << gateway.log();
    const std::set<unsigned long> keptLink = linksTo(kept);
    ASSERT_EQ(keptLink.size(), 1u);
    ASSERT_EQ(linksTo(gone).size(), 1u);

    // The changed reader reports arrivals now instead of every read.
    gateway.rewrite({{"kept", kept.uri(), ""},
                     {"changed", changed.uri(), "policy = \"arrive-depart\""},
                     {"added", added.uri(), ""}});
    gateway.signal(SIGHUP);
    ASSERT_TRUE(waitUntil(
        [&] {
            return gateway.log().find("1 reader(s) added, 1 removed, 1 restarted, 1 unchanged") !=
                   std::string::npos;
        },
        10s))
        << gateway.log();
    auto arrived = [&] {
        std::set<std::string> epcs;
        for (const Json& message : client.json("/changed/tags")) {
            for (const Json& event : message["data"]["events"]) {
                if (event["event"] == "arrive") epcs.insert(event["epc"]);
            }
        }
        return epcs;
    };
    ASSERT_TRUE(waitUntil(
        [&] { return client.json("/added/tags").size() > 3 && arrived() == changed.field(); }, 15s))
        << gateway.log();
    EXPECT_TRUE(gateway.running()) << "SIGHUP is a reload, not the end";

    // The reader left alone kept its connection; the one removed closed its own.
    EXPECT_EQ(linksTo(kept), keptLink);
    EXPECT_EQ(count(gateway.log(), "reader kept: connected"), 1u);
    EXPECT_TRUE(waitUntil([&] { return linksTo(gone).empty(); }, 5s));
    EXPECT_EQ(count(gateway.log(), "reader changed: connected"), 2u);
    EXPECT_EQ(lastStatus(client, "changed")["state"], "running");
    EXPECT_EQ(gateway.metric("varneld_reader_rounds_total{reader=\"gone\"}"), -1);
    const std::size_t goneMessages = client.json("/gone/tags").size();

    // A removed reader's retained status is gone from the broker; the others' are there.
    Client late(broker.port(), "late", {"varnel/dock1/+/status"});
    const std::set<std::string> running{"kept", "changed", "added"};
    EXPECT_TRUE(waitUntil([&] { return statusesHeld(late) == running; }, 5s));

    ASSERT_EQ(gateway.stop(SIGTERM), 0);
    std::smatch totals;
    const std::string log = gateway.log();
    ASSERT_TRUE(std::regex_search(
        log, totals, std::regex(R"(stopped: (\d+) event\(s\) made, (\d+) published, 0 dropped)")))
        << log;
    EXPECT_EQ(totals[1], totals[2]) << "the removed reader's events are counted too";
    // What the broker acknowledged reaches the subscriber a moment later.
    const std::uint64_t made = std::stoull(totals[1]);
    EXPECT_TRUE(waitUntil([&] { return eventCount(client.json("/tags")) >= made; }, 5s));
    const auto messages = client.json("/tags");
    EXPECT_EQ(eventCount(messages), made);
    EXPECT_EQ(client.json("/gone/tags").size(), goneMessages);
    // Every reader's numbering runs on through the reload, the restarted one's included: a
    // consumer that drops repeats drops nothing new.
    for (const char* reader : {"kept", "gone", "changed", "added"})
        expectUnbrokenNumbering(messages, reader);
}

TEST_F(GatewayTest, ABadFileAtReloadKeepsTheRunningReadersAndNamesEveryError) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 4, 3), door2(directory_, "127.0.0.3", 5, 4);
    Client client(broker.port(), "operator", {"varnel/dock1/#", "answers/operator"});
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}});
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "door1")["state"] == "running"; }, 10s));
    const std::set<unsigned long> link = linksTo(door1);

    // Three mistakes, and a new reader that would be fine on its own.
    gateway.rewrite({{"door1", door1.uri(), "sesion = 1"},
                     {"door2", door2.uri(), "session = 9"},
                     {"door1", "tcp://127.0.0.9:6000", ""}});
    const char* errors[] = {"reader[0].sesion: unknown key",
                            "reader[1].session: 9 is out of range: 0 to 3",
                            "reader[2].name: \"door1\" names another reader already"};
    // As an operator types it: curl -X POST .../reload, no body.
    const auto [status, body] = gateway.postWithoutLength("/reload");
    EXPECT_EQ(status, 422) << body;
    const Json reply = Json::parse(body);
    ASSERT_EQ(reply["errors"].size(), 3u) << body;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string error = reply["errors"][i];
        EXPECT_NE(error.find(errors[i]), std::string::npos) << error;
        EXPECT_TRUE(std::regex_search(error, std::regex(R"(varneld\.toml:\d+:\d+: )"))) << error;
        EXPECT_NE(gateway.log().find("reload: " + error), std::string::npos) << gateway.log();
    }
    // Through the broker, the same command with the same answer.
    Json answer = ask(client, "varnel/dock1/cmd/reload", Json::object(), "reload-1");
    EXPECT_EQ(answer["result"], 0xFF) << answer;
    EXPECT_EQ(answer["errors"], reply["errors"]);
    // Nothing changed: the reader runs on its connection, no other one came.
    EXPECT_EQ(linksTo(door1), link);
    EXPECT_TRUE(linksTo(door2).empty());
    EXPECT_EQ(gateway.metric("varneld_reader_rounds_total{reader=\"door2\"}"), -1);
    EXPECT_EQ(lastStatus(client, "door1")["state"], "running");

    // Mended, with another broker and a token named: the readers change now, the broker and
    // the listener's token at a restart, each said by its own key.
    const fs::path token = directory_ / "token";
    std::ofstream(token) << "5ecret-t0ken\n";
    fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
    gateway.rewrite({{"door1", door1.uri(), ""}, {"door2", door2.uri(), ""}},
                    "[http]\ntoken_file = \"" + token.string() + "\"\n", "mqtt://127.0.0.1:1");
    answer = ask(client, "varnel/dock1/cmd/reload", Json::object(), "reload-2");
    EXPECT_EQ(answer["result"], 0) << answer;
    EXPECT_EQ(answer["added"], Json::array({"door2"}));
    EXPECT_EQ(answer["unchanged"], Json::array({"door1"}));
    EXPECT_EQ(answer["restartNeeded"], Json::array({"mqtt.url", "http.token_file"}));
    EXPECT_NE(gateway.log().find("mqtt.url changed: that takes a restart"), std::string::npos);
    EXPECT_NE(gateway.log().find("http.token_file changed: that takes a restart"),
              std::string::npos);
    EXPECT_EQ(gateway.log().find("5ecret"), std::string::npos) << gateway.log();
    EXPECT_TRUE(waitUntil([&] { return lastStatus(client, "door2")["state"] == "running"; }, 10s))
        << gateway.log();
    EXPECT_EQ(gateway.metric("varneld_mqtt_connected"), 1);
    EXPECT_EQ(linksTo(door1), link);

    // A command the gateway does not know is refused, as for readers.
    EXPECT_EQ(ask(client, "varnel/dock1/cmd/explode", Json::object(), "reload-3")["error"],
              "unknown command");
}

TEST_F(GatewayTest, AReaderRemovedWhileTheBrokerIsAwayLosesItsStatusOnceItIsBack) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 4, 3), door2(directory_, "127.0.0.3", 5, 4);
    std::optional<Client> client;
    client.emplace(broker.port(), "consumer", std::vector<std::string>{"varnel/dock1/+/status"});
    Gateway gateway(directory_, broker.url(),
                    {{"door1", door1.uri(), ""}, {"door2", door2.uri(), ""}});
    ASSERT_TRUE(waitUntil([&] { return lastStatus(*client, "door2")["state"] == "running"; }, 10s));
    client.reset();

    broker.stop();  // it keeps the retained statuses (persistence)
    gateway.rewrite({{"door1", door1.uri(), ""}});
    const auto [status, body] = gateway.post("/reload");
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(Json::parse(body)["removed"], Json::array({"door2"}));
    broker.start();
    ASSERT_TRUE(waitUntil([&] { return gateway.metric("varneld_mqtt_connected") == 1; }, 15s));
    Client late(broker.port(), "late", {"varnel/dock1/+/status"});
    EXPECT_TRUE(
        waitUntil([&] { return statusesHeld(late) == std::set<std::string>{"door1"}; }, 5s));
    std::this_thread::sleep_for(200ms);  // nothing brings it back
    EXPECT_EQ(statusesHeld(late), std::set<std::string>{"door1"});
}

TEST_F(GatewayTest, AReaderThatCannotOpenIsLoggedOnceWithItsCauseAndCounted) {
    Broker broker(directory_);
    SimProcess later(directory_, "127.0.0.2", 4, 3);
    later.kill();  // its port is closed until it starts again
    // A port that takes connections where no reader answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::inet_addr("127.0.0.3");
    ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(silent, 128);
    const std::string silentUri = "tcp://127.0.0.3:" + std::to_string(ntohs(address.sin_port));

    Client client(broker.port(), "consumer", {"varnel/dock1/+/status"});
    Gateway gateway(directory_, broker.url(),
                    {{"ghost", "tcp://no-such-reader.invalid:6000", ""},
                     {"refused", later.uri(), ""},
                     {"silent", silentUri, ""},
                     {"unplugged", "serial:///dev/varnel-test-no-such-reader", ""}});
    const struct {
        const char* reader;
        const char* cause;
    } cases[] = {
        {"ghost", "cannot find the host no-such-reader.invalid"},
        {"refused", "connection refused"},
        {"silent", "no answer in time"},
        {"unplugged", "serial device missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        const std::string label = std::string("{reader=\"") + c.reader + "\"}";
        const std::string failures = "varneld_reader_open_failures_total" + label;
        ASSERT_TRUE(waitUntil([&] { return gateway.metric(failures) >= 3; }, 20s)) << gateway.log();
        EXPECT_GE(gateway.metric("varneld_reader_reconnects_total" + label), 2);
        const std::string log = gateway.log();
        const std::string line = std::string("reader ") + c.reader + ": cannot open";
        EXPECT_EQ(count(log, line), 1u) << log;
        EXPECT_NE(log.find(c.cause, log.find(line)), std::string::npos) << log;
        const Json status = lastStatus(client, c.reader);
        EXPECT_EQ(status["state"], "reconnecting");
        EXPECT_NE(status.value("lastError", "").find(c.cause), std::string::npos) << status;
    }

    // Once the reader is there it runs, and its status no longer carries the old error.
    later.start();
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "refused")["state"] == "running"; }, 10s))
        << gateway.log();
    EXPECT_FALSE(lastStatus(client, "refused").contains("lastError"))
        << lastStatus(client, "refused");
    const auto [status, body] = gateway.health();
    EXPECT_FALSE(Json::parse(body)["readers"]["refused"].contains("lastError")) << body;
    ::close(silent);
}

TEST_F(GatewayTest, HealthFollowsTheBrokerAndTheReaders) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 4, 3), door2(directory_, "127.0.0.3", 4, 4);
    Gateway gateway(directory_, broker.url(),
                    {{"door1", door1.uri(), ""}, {"door2", door2.uri(), ""}},
                    "[health]\nbroker_down_ms = 300\nreader_down_ms = 300\n");
    // Waits for that answer; its body.
    auto healthWhen = [&](int code, const std::function<bool(const Json&)>& holds) {
        Json body;
        const bool came = waitUntil(
            [&] {
                const auto [status, text] = gateway.health();
                if (status != code) return false;
                body = Json::parse(text);
                return holds(body);
            },
            15s);
        EXPECT_TRUE(came) << code << ": " << gateway.health().second;
        return body;
    };
    auto healthIs = [&](int code) {
        return waitUntil([&] { return gateway.health().first == code; }, 15s);
    };
    // Healthy once the broker and both readers are up.
    Json body = healthWhen(200, [](const Json& body) {
        return body["broker"]["status"] == "ok" && body["readers"]["door1"]["status"] == "ok" &&
               body["readers"]["door2"]["status"] == "ok";
    });
    EXPECT_EQ(body["status"], "ok");

    door2.kill();
    ASSERT_TRUE(healthIs(503)) << gateway.health().second;
    body = Json::parse(gateway.health().second);
    EXPECT_EQ(body["status"], "failing");
    EXPECT_EQ(body["readers"]["door2"]["status"], "failing") << body;
    EXPECT_GT(body["readers"]["door2"]["downForMs"].get<int>(), 300);
    EXPECT_EQ(body["readers"]["door1"]["status"], "ok");
    EXPECT_EQ(body["broker"]["status"], "ok");
    door2.start();
    ASSERT_TRUE(healthIs(200)) << gateway.health().second;

    // The broker's time down counts from its loss, not from the gateway's start.
    const auto lost = std::chrono::steady_clock::now();
    broker.stop();
    ASSERT_TRUE(healthIs(503)) << gateway.health().second;
    body = Json::parse(gateway.health().second);
    const auto sinceLost = std::chrono::steady_clock::now() - lost;
    EXPECT_EQ(body["broker"]["status"], "failing") << body;
    EXPECT_EQ(body["broker"]["state"], "disconnected");
    EXPECT_EQ(body["broker"]["output"], "mqtt");
    EXPECT_GT(body["broker"]["downForMs"].get<std::int64_t>(), 300) << body;
    EXPECT_LE(body["broker"]["downForMs"].get<std::int64_t>(),
              std::chrono::duration_cast<std::chrono::milliseconds>(sinceLost).count())
        << body;
    EXPECT_EQ(body["readers"]["door1"]["status"], "ok");
    broker.start();
    EXPECT_TRUE(healthIs(200)) << gateway.health().second;
    EXPECT_FALSE(Json::parse(gateway.health().second)["broker"].contains("downForMs"));
}

// Each restart-only setting a reload finds changed is named by its own key, as the file names
// it; a [nats] section is left to the fleet's tests (a build may lack it).
TEST(ReloadChanges, EachRestartOnlyKeyIsNamedByItself) {
    const std::string readers =
        "[queue]\npath = \"/tmp/q.db\"\n[[reader]]\nname = \"door1\"\n"
        "uri = \"tcp://127.0.0.1:6000\"\n";
    const auto config = [&](const std::string& mqtt, const std::string& http) {
        return parseConfig(
            "[gateway]\nname = \"dock1\"\n[mqtt]\n" + mqtt + "[http]\n" + http + readers,
            "site.toml");
    };
    const std::string mqtt =
        "url = \"mqtt://127.0.0.1:1883\"\nusername = \"u\"\npassword = \"p1\"\n";
    const std::string http = "listen = \"127.0.0.1:9108\"\n";
    const GatewayConfig running = config(mqtt, http);
    struct Case {
        std::string mqtt, http;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {mqtt, http, {}},
        {mqtt, "listen = \"127.0.0.1:9200\"\n", {"http.listen"}},
        {mqtt, "listen = \"[::1]:9108\"\n", {"http.listen"}},
        {mqtt, "listen = \"\"\n", {"http.listen"}},
        {mqtt, http + "token_file = \"/etc/varneld/token\"\n", {"http.token_file"}},
        {mqtt,
         http + "cert_file = \"/etc/varneld/c.pem\"\nkey_file = \"/etc/varneld/k.pem\"\n",
         {"http.cert_file", "http.key_file"}},
        {mqtt,
         "listen = \"127.0.0.1:1\"\ntoken_file = \"/t\"\n",
         {"http.listen", "http.token_file"}},
        {"url = \"mqtt://127.0.0.1:1883\"\nusername = \"u\"\npassword = \"p2\"\n",
         http,
         {"mqtt.password"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> keys = restartOnlyChanges(running, config(c.mqtt, c.http));
        EXPECT_EQ(keys, c.keys) << c.mqtt << c.http;
    }
}

}  // namespace
}  // namespace varneld::test
