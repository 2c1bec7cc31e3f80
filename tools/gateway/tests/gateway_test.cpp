// varneld as a site runs it: a real mosquitto broker, virtual readers over loopback TCP (each
// on its own loopback address), the gateway as a process, and an MQTT 5 subscriber.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fixture.hpp"

namespace varneld::test {
namespace {

TEST_F(GatewayTest, EveryTagOfEveryReadersFieldArrives) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 12, 3), door2(directory_, "127.0.0.3", 7, 5),
        door3(directory_, "127.0.0.4", 20, 9);
    Client client(broker.port(), "consumer", {"varnel/dock1/#"});
    Gateway gateway(directory_, broker.url(),
                    {{"door1", door1.uri(), ""},
                     {"door2", door2.uri(), "antennas = [1, 2, 3, 4]"},
                     {"door3", door3.uri(), ""}});
    const std::map<std::string, std::set<std::string>> field = {
        {"door1", door1.field()}, {"door2", door2.field()}, {"door3", door3.field()}};
    ASSERT_TRUE(waitUntil([&] { return epcsByReader(client.json("/tags")) == field; }, 15s))
        << gateway.log();

    // The message and event layout consumers rely on.
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const Json& message : client.json("/tags")) {
        EXPECT_EQ(message["data"]["gateway"], "dock1");
        EXPECT_TRUE(std::regex_match(message["time"].get<std::string>(), rfc3339));
        for (const Json& event : message["data"]["events"]) {
            EXPECT_EQ(event["event"], "read");
            EXPECT_GE(event["antenna"].get<int>(), 1);
            EXPECT_LE(event["antenna"].get<int>(), 4);
            EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(), rfc3339));
        }
        // Every round reads the whole (static) field: one message per round, all its tags.
        EXPECT_EQ(message["data"]["events"].size(), field.at(message["data"]["reader"]).size());
    }
    // Off the journal every log line carries its own time.
    const std::regex logLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z varneld: .*)");
    std::istringstream lines(gateway.log());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, logLine)) << line;
    }
    for (const char* reader : {"door1", "door2", "door3"})
        EXPECT_EQ(lastStatus(client, reader)["state"], "running");
    const auto gatewayStatus = client.json("dock1/status");
    ASSERT_FALSE(gatewayStatus.empty());
    EXPECT_EQ(gatewayStatus.back()["state"], "online");
    EXPECT_GT(gateway.metric("varneld_reader_rounds_total{reader=\"door2\"}"), 0);
    // The library's link statistics, after traffic.
    for (const char* sample :
         {"varneld_link_frames_sent_total", "varneld_link_bytes_sent_total",
          "varneld_link_frames_received_total", "varneld_link_bytes_received_total"})
        EXPECT_GT(gateway.metric(std::string(sample) + "{reader=\"door3\"}"), 0) << sample;
    for (const char* clean :
         {"varneld_link_noise_bytes_total", "varneld_link_frames_refused_total",
          "varneld_link_bytes_overflowed_total", "varneld_link_bytes_pending_total"})
        EXPECT_EQ(gateway.metric(std::string(clean) + "{reader=\"door3\"}"), 0) << clean;
    EXPECT_EQ(gateway.health().first, 200);

    EXPECT_EQ(gateway.stop(SIGTERM), 0);
    EXPECT_EQ(client.json("dock1/status").back()["state"], "offline");
    EXPECT_EQ(lastStatus(client, "door1")["state"], "stopped");
}

TEST_F(GatewayTest, NoiseOnTheLineShowsInTheLinkStatistics) {
    Broker broker(directory_);
    SimProcess noisy(directory_, "127.0.0.2", 4, 3, {"--garbage", "7"});
    Client client(broker.port(), "consumer", {"varnel/dock1/+/tags"});
    Gateway gateway(directory_, broker.url(), {{"noisy", noisy.uri(), ""}});
    // The tags still arrive: the noise in front of each frame is skipped.
    ASSERT_TRUE(waitUntil(
        [&] { return epcsByReader(client.json("/tags"))["noisy"] == noisy.field(); }, 15s))
        << gateway.log();
    const double frames = gateway.metric("varneld_link_frames_received_total{reader=\"noisy\"}");
    const double noise = gateway.metric("varneld_link_noise_bytes_total{reader=\"noisy\"}");
    EXPECT_GT(frames, 0);
    EXPECT_GE(noise, 7 * frames / 2) << "seven bytes in front of every frame";
}

TEST_F(GatewayTest, AKilledReaderIsReconnectedAndResumes) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 5, 3), door2(directory_, "127.0.0.3", 5, 4);
    Client client(broker.port(), "consumer", {"varnel/dock1/#"});
    Gateway gateway(directory_, broker.url(),
                    {{"door1", door1.uri(), ""}, {"door2", door2.uri(), ""}},
                    "[inventory]\ninterval_ms = 20\n");
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "door2")["state"] == "running"; }, 10s));

    door2.kill();
    ASSERT_TRUE(
        waitUntil([&] { return lastStatus(client, "door2")["state"] == "reconnecting"; }, 15s))
        << gateway.log();
    // Noticed from the dead link itself (the default comm_errors is more than one call), with
    // the system's word for it or the reader's close.
    EXPECT_TRUE(
        std::regex_match(lastStatus(client, "door2").value("lastError", ""),
                         std::regex(R"(link lost: (.*reset.*|the reader closed the link))")))
        << lastStatus(client, "door2");
    EXPECT_EQ(gateway.metric("varneld_reader_round_errors_total{reader=\"door2\"}"), 1);
    const std::size_t before = client.json("/door2/tags").size();
    EXPECT_EQ(lastStatus(client, "door1")["state"], "running");  // the others go on

    door2.start();
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "door2")["state"] == "running"; }, 15s))
        << gateway.log();
    EXPECT_GE(lastStatus(client, "door2")["reconnects"].get<int>(), 1);
    ASSERT_TRUE(waitUntil([&] { return client.json("/door2/tags").size() > before + 3; }, 10s));
    EXPECT_GE(gateway.metric("varneld_reader_reconnects_total{reader=\"door2\"}"), 1);
    EXPECT_EQ(gateway.metric("varneld_reader_reconnects_total{reader=\"door1\"}"), 0);
}

// The consumer's rule: a message whose (source, id) was seen before is dropped. The messages
// that remain, in arrival order, and how many were dropped.
struct Delivered {
    std::vector<Json> messages;
    std::uint64_t repeats = 0;
    std::uint64_t events = 0;
};
Delivered dropRepeats(const std::vector<Json>& messages) {
    Delivered delivered;
    std::map<std::pair<std::string, std::string>, std::string> seen;  // (source, id): payload
    for (const Json& message : messages) {
        const auto [known, added] =
            seen.try_emplace({message["source"], message["id"]}, message["data"].dump());
        if (!added) {
            // A repeat is the same message, not another one under a used id.
            EXPECT_EQ(known->second, message["data"].dump()) << message["id"];
            ++delivered.repeats;
            continue;
        }
        delivered.events += message["data"]["events"].size();
        delivered.messages.push_back(message);
    }
    return delivered;
}

// Per source, the order key (epoch, sequence) only grows, and within an epoch the sequence
// has no gap; the epochs seen, per source, in order.
std::map<std::string, std::vector<std::uint64_t>> expectInOrder(const Delivered& delivered) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> last;
    std::map<std::string, std::vector<std::uint64_t>> epochs;
    for (const Json& message : delivered.messages) {
        const std::string source = message["source"];
        const std::pair key{message["data"]["epoch"].get<std::uint64_t>(),
                            message["data"]["sequence"].get<std::uint64_t>()};
        EXPECT_EQ(message["id"],
                  fmt::format("{}/{}/{}-{}", message["data"]["gateway"].get<std::string>(),
                              message["data"]["reader"].get<std::string>(), key.first, key.second));
        auto [previous, first] = last.try_emplace(source, key);
        if (first || key.first != previous->second.first) {
            EXPECT_TRUE(first || key.first > previous->second.first) << message["id"];
            EXPECT_EQ(key.second, 1u) << "a run's first message: " << message["id"];
            epochs[source].push_back(key.first);
        } else {
            EXPECT_EQ(key.second, previous->second.second + 1) << message["id"];
        }
        previous->second = key;
    }
    return epochs;
}

struct StopLine {
    std::uint64_t made = 0, published = 0, dropped = 0;
    std::string keptMessages, keptEvents;  // as written: a wrong count may be negative
};
std::optional<StopLine> stopLine(const std::string& log) {
    std::smatch totals;
    if (!std::regex_search(
            log, totals,
            std::regex(
                R"(stopped: (\d+) event\(s\) made, (\d+) published, (\d+) dropped; (-?\d+) message\(s\) with (-?\d+) event\(s\) kept)")))
        return std::nullopt;
    return StopLine{std::stoull(totals[1]), std::stoull(totals[2]), std::stoull(totals[3]),
                    totals[4], totals[5]};
}

// A broker restart under load, with the replay as fast as the broker takes it and paced
// (newer messages then wait on disk behind it).
class BrokerRestart : public GatewayTest, public ::testing::WithParamInterface<int> {};

TEST_P(BrokerRestart, LosesNoEvent) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 6, 3), door2(directory_, "127.0.0.3", 9, 4);
    std::optional<Client> client;
    client.emplace(broker.port(), "consumer", std::vector<std::string>{"varnel/dock1/+/tags"});
    Gateway gateway(
        directory_, broker.url(), {{"door1", door1.uri(), ""}, {"door2", door2.uri(), ""}},
        fmt::format("[inventory]\ninterval_ms = 10\n[queue]\nreplay_rate = {}\n", GetParam()));
    ASSERT_TRUE(waitUntil([&] { return client->json("/tags").size() > 20; }, 10s));
    // The broker keeps up: messages go from memory; the disk sees at most the odd one that
    // waited longer than the spool bound for its acknowledgement (a loaded machine).
    EXPECT_LT(gateway.metric("varneld_queue_writes_total") * 10,
              gateway.metric("varneld_messages_published_total"));

    // The subscriber's session lives on in the broker; its client goes away with the broker.
    // What it received is read once it has left: a message taken between a look and the
    // disconnect would be counted nowhere.
    client->disconnect();
    const std::vector<Json> first = client->json("/tags");
    client.reset();
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return gateway.metric("varneld_queue_disk_messages") > 20; }, 10s))
        << gateway.log();
    EXPECT_EQ(gateway.metric("varneld_mqtt_connected"), 0);
    EXPECT_EQ(gateway.metric("varneld_nats_connected"), -1);  // never under the cluster's name
    broker.start();
    client.emplace(broker.port(), "consumer", std::vector<std::string>{"varnel/dock1/+/tags"});
    ASSERT_TRUE(waitUntil([&] { return gateway.metric("varneld_queue_disk_messages") == 0; }, 15s));

    ASSERT_EQ(gateway.stop(SIGTERM), 0);
    const auto totals = stopLine(gateway.log());
    ASSERT_TRUE(totals) << gateway.log();
    EXPECT_EQ(totals->published, totals->made);
    EXPECT_EQ(totals->dropped, 0u);
    EXPECT_EQ(totals->keptMessages, "0");
    EXPECT_EQ(totals->keptEvents, "0");
    Delivered delivered;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::vector<Json> messages = first;
            for (Json& message : client->json("/tags")) messages.push_back(std::move(message));
            delivered = dropRepeats(messages);
            return delivered.events >= totals->made;
        },
        10s))
        << delivered.events << " of " << totals->made << " events";
    // In order and none missing, once the repeats (QoS 1 resends after the outage) are dropped;
    // one run, so one epoch.
    const auto epochs = expectInOrder(delivered);
    EXPECT_EQ(epochs.size(), 2u);
    for (const auto& [source, runs] : epochs) EXPECT_EQ(runs.size(), 1u) << source;
    // Counted against the field: every message is one round of the whole field.
    for (const Json& message : delivered.messages)
        EXPECT_EQ(message["data"]["events"].size(), message["data"]["reader"] == "door1" ? 6u : 9u);
    EXPECT_EQ(delivered.events, totals->made);
}

INSTANTIATE_TEST_SUITE_P(ReplayRate, BrokerRestart, ::testing::Values(0, 150));

// A gateway that stops (SIGTERM) or is killed (kill -9) while the broker is away keeps what it
// made on disk; the next start sends it first, under the ids it was made with, then its own
// messages under a larger epoch: a consumer that drops what it has seen loses nothing new.
TEST_F(GatewayTest, MessagesKeepTheirIdsAcrossARestart) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "kill -9");
        const fs::path directory = directory_ / std::to_string(signal);
        fs::create_directories(directory);
        Broker broker(directory);
        SimProcess door1(directory, "127.0.0.2", 4, 3);
        std::optional<Client> client;
        client.emplace(broker.port(), "consumer", std::vector<std::string>{"varnel/dock1/+/tags"});
        client.reset();
        broker.stop();  // no broker while the first gateway runs
        std::optional<Gateway> gateway;
        gateway.emplace(directory, broker.url(),
                        std::vector<ReaderEntry>{{"door1", door1.uri(), ""}},
                        "[inventory]\ninterval_ms = 20\n");
        ASSERT_TRUE(
            waitUntil([&] { return gateway->metric("varneld_queue_disk_messages") > 10; }, 10s));
        const int status = gateway->stop(signal);
        std::uint64_t kept = 0;
        if (signal == SIGTERM) {
            ASSERT_EQ(status, 0);
            const auto totals = stopLine(gateway->log());
            ASSERT_TRUE(totals) << gateway->log();
            EXPECT_EQ(totals->published, 0u);
            EXPECT_EQ(totals->keptEvents, std::to_string(totals->made));
            kept = std::stoull(totals->keptMessages);
        }

        broker.start();
        client.emplace(broker.port(), "consumer", std::vector<std::string>{"varnel/dock1/+/tags"});
        gateway.emplace(directory, broker.url(),
                        std::vector<ReaderEntry>{{"door1", door1.uri(), ""}},
                        "[inventory]\ninterval_ms = 20\n");
        // Until the second run's messages follow the first's.
        Delivered delivered;
        std::map<std::string, std::vector<std::uint64_t>> epochs;
        ASSERT_TRUE(waitUntil(
            [&] {
                delivered = dropRepeats(client->json("/tags"));
                std::set<std::uint64_t> runs;
                for (const Json& message : delivered.messages)
                    runs.insert(message["data"]["epoch"].get<std::uint64_t>());
                return runs.size() == 2 && delivered.messages.back()["data"]["sequence"] > 5;
            },
            15s))
            << gateway->log();
        epochs = expectInOrder(delivered);
        ASSERT_EQ(epochs["varnel/dock1/door1"].size(), 2u);
        std::uint64_t fromFirstRun = 0;
        for (const Json& message : delivered.messages) {
            if (message["data"]["epoch"] == epochs["varnel/dock1/door1"][0]) ++fromFirstRun;
        }
        // SIGTERM keeps all; kill -9 all but what was in memory only (the tail, no holes:
        // expectInOrder saw the first run's sequence from 1 without a gap).
        if (signal == SIGTERM) {
            EXPECT_EQ(fromFirstRun, kept);
        }
        EXPECT_GT(fromFirstRun, 10u);
        ASSERT_EQ(gateway->stop(SIGTERM), 0);
        // The replayed messages counted right at the end (they were not this run's).
        const auto totals = stopLine(gateway->log());
        ASSERT_TRUE(totals) << gateway->log();
        EXPECT_EQ(totals->keptMessages, "0");
        EXPECT_EQ(totals->keptEvents, "0");
        EXPECT_EQ(totals->published, totals->made + fromFirstRun * 4);
    }
}

TEST_F(GatewayTest, CommandsRoundTrip) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 3, 3);
    Client client(broker.port(), "operator", {"varnel/dock1/#", "answers/operator"});
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}},
                    "[inventory]\ninterval_ms = 20\n");
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "door1")["state"] == "running"; }, 10s));
    const std::string epc = *door1.field().begin();

    int asked = 0;
    auto ask = [&](const std::string& command, const Json& args,
                   const std::string& topicReader = "door1") {
        return test::ask(client, "varnel/dock1/" + topicReader + "/cmd/" + command, args,
                         "request-" + std::to_string(++asked));
    };

    Json reply =
        ask("write-memory", {{"epc", epc}, {"bank", "user"}, {"wordPtr", 2}, {"data", "CAFEF00D"}});
    EXPECT_EQ(reply["result"], 0) << reply;
    EXPECT_FALSE(reply["resultText"].get<std::string>().empty());
    reply = ask("read-memory", {{"epc", epc}, {"bank", "user"}, {"wordPtr", 2}, {"wordCount", 2}});
    EXPECT_EQ(reply["result"], 0) << reply;
    EXPECT_EQ(reply["data"], "CAFEF00D");
    reply = ask("read-memory",
                {{"epc", "0123456789AB"}, {"bank", "user"}, {"wordPtr", 0}, {"wordCount", 1}});
    EXPECT_NE(reply["result"], 0) << reply;

    EXPECT_EQ(ask("set-power", {{"power", 21}})["result"], 0);
    EXPECT_EQ(ask("get-power", Json::object())["power"], 21);
    EXPECT_EQ(ask("set-scan-time", {{"scanTime", 7}})["result"], 0);
    EXPECT_EQ(ask("get-scan-time", Json::object())["scanTime"], 7);

    EXPECT_EQ(ask("stop-inventory", Json::object())["result"], 0);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(client, "door1")["state"] == "idle"; }, 5s));
    std::this_thread::sleep_for(200ms);
    const std::size_t stopped = client.json("/door1/tags").size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(client.json("/door1/tags").size(), stopped);
    EXPECT_EQ(ask("start-inventory", Json::object())["result"], 0);
    EXPECT_TRUE(waitUntil([&] { return client.json("/door1/tags").size() > stopped; }, 5s));

    // Refusals carry the ParameterError result and say why; nothing is run.
    struct Refused {
        std::string command;
        Json args;
        std::string reader;
        std::string why;
    };
    const Refused refused[] = {
        {"format-disk", Json::object(), "door1", "unknown command"},
        {"get-power", Json::object(), "door9", "no such reader"},
        {"set-power", {{"power", 300}}, "door1", "\"power\" must be 0 to 255"},
        {"write-memory",
         {{"bank", "user"}, {"wordPtr", 0}, {"data", "00"}},
         "door1",
         "\"epc\" is missing"},
        {"write-memory",
         {{"epc", epc}, {"bank", "user"}, {"wordPtr", 0}, {"data", "ABC"}},
         "door1",
         "\"data\" must be hex text of whole 2-byte units"},
    };
    for (const Refused& c : refused) {
        reply = ask(c.command, c.args, c.reader);
        EXPECT_EQ(reply["result"], 0xFF) << c.command;
        EXPECT_EQ(reply["error"], c.why) << c.command;
    }
    EXPECT_GE(gateway.metric("varneld_reader_commands_total{reader=\"door1\"}"), 8);
}

TEST_F(GatewayTest, ArriveAndDepartFollowTheChurn) {
    Broker broker(directory_);
    std::atomic<std::uint64_t> now{100000};
    varnel::sim::ReaderOptions options;
    options.field.tagCount = 30;
    options.field.churn = true;
    options.field.churnPeriodMs = 1000;
    options.scanTime = 1;
    options.log = [](const std::string&) {};
    options.now = [&] { return now.load(); };
    varnel::sim::Simulator reader(options);
    const std::uint16_t port = reader.listenTcp("127.0.0.5", 0);
    const auto fieldNow = [&] {
        const auto epcs = reader.epcs();
        return std::set<std::string>(epcs.begin(), epcs.end());
    };
    const std::set<std::string> before = fieldNow();
    now += 7000;
    const std::set<std::string> after = fieldNow();
    now -= 7000;
    std::set<std::string> left, came, stayed;
    std::ranges::set_difference(before, after, std::inserter(left, left.end()));
    std::ranges::set_difference(after, before, std::inserter(came, came.end()));
    std::ranges::set_intersection(before, after, std::inserter(stayed, stayed.end()));
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(came.empty());

    Client client(broker.port(), "consumer", {"varnel/dock1/+/tags"});
    Gateway gateway(directory_, broker.url(),
                    {{"shelf", "tcp://127.0.0.5:" + std::to_string(port),
                      "policy = \"arrive-depart\"\ngone_timeout_ms = 300\ninterval_ms = 20"}});
    auto events = [&](const std::string& kind) {
        std::map<std::string, Json> found;
        for (const Json& message : client.json("/tags")) {
            for (const Json& event : message["data"]["events"]) {
                if (event["event"] == kind) found[event["epc"]] = event;
            }
        }
        return found;
    };
    auto keys = [](const std::map<std::string, Json>& events) {
        std::set<std::string> epcs;
        for (const auto& [epc, event] : events) epcs.insert(epc);
        return epcs;
    };
    ASSERT_TRUE(waitUntil([&] { return keys(events("arrive")) == before; }, 10s)) << gateway.log();
    std::this_thread::sleep_for(500ms);  // past the gone time-out: tags read each round stay
    EXPECT_TRUE(events("depart").empty());

    now += 7000;  // the field changes
    ASSERT_TRUE(waitUntil([&] { return keys(events("depart")) == left; }, 10s)) << gateway.log();
    std::set<std::string> arrivedAfter;
    ASSERT_TRUE(waitUntil(
        [&] {
            arrivedAfter = keys(events("arrive"));
            return std::ranges::includes(arrivedAfter, came);
        },
        10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(keys(events("depart")), left);  // those that stayed never departed
    EXPECT_EQ(keys(events("arrive")).size(), before.size() + came.size());
    for (const auto& [epc, depart] : events("depart")) {
        EXPECT_GE(depart["readCount"].get<int>(), 1);
        EXPECT_LE(depart["firstSeen"].get<std::string>(), depart["lastSeen"].get<std::string>());
        EXPECT_LE(depart["lastSeen"].get<std::string>(), depart["time"].get<std::string>());
        EXPECT_GE(depart["peakRssi"].get<int>(), 0);
    }
    EXPECT_GT(gateway.metric("varneld_reader_tags_present{reader=\"shelf\"}"), 0);
    gateway.stop();
    reader.stop();
}

TEST_F(GatewayTest, AFullDiskIsAClearErrorAndNothingIsLostSilently) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 20, 3);
    broker.stop();
    // Files of the gateway may grow to 64 KiB: the queue fills that within a second or two.
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}},
                    "[inventory]\ninterval_ms = 5\n", {.fileSizeLimit = 64 * 1024});
    ASSERT_TRUE(waitUntil([&] { return gateway.metric("varneld_queue_failing") == 1; }, 15s))
        << gateway.log();
    const auto [status, body] = gateway.health();
    EXPECT_EQ(status, 503);
    EXPECT_NE(body.find("cannot write"), std::string::npos) << body;
    EXPECT_NE(gateway.log().find("error: queue"), std::string::npos);
    EXPECT_GT(gateway.metric("varneld_queue_messages"),
              gateway.metric("varneld_queue_disk_messages"));

    // The broker returns: what waited in memory is delivered.
    broker.start();
    Client client(broker.port(), "consumer", {"varnel/dock1/+/tags"});
    ASSERT_TRUE(waitUntil([&] { return gateway.metric("varneld_mqtt_connected") == 1; }, 10s));
    EXPECT_TRUE(
        waitUntil([&] { return gateway.metric("varneld_events_published_total") > 0; }, 10s));
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// Real messages of every kind (reads; arrives and departs of a churning field; one event per
// message; EPCs longer than the inline buffer; GS1 EPCs decoded to their identity beside EPCs
// that are not GS1) checked by a JSON Schema validator against the published schema; messages
// broken on purpose must fail it.
// Nowhere to go: the broker away, the queue unwritable, memory full and the readers waiting on
// it. SIGTERM still ends the gateway within its flush bound, and what it could not keep is
// counted as dropped, so that the shutdown line adds up.
TEST_F(GatewayTest, AStopWithNowhereToPutTheMessagesEndsAndCountsThem) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 5, 3), door2(directory_, "127.0.0.3", 5, 4);
    broker.stop();
    Gateway gateway(directory_, broker.url(),
                    {{"door1", door1.uri(), ""}, {"door2", door2.uri(), ""}},
                    "[inventory]\ninterval_ms = 0\n[queue]\nflush_timeout_ms = 500\n",
                    {.fileSizeLimit = 64 * 1024});
    ASSERT_TRUE(waitUntil(
        [&] {
            return gateway.metric("varneld_queue_failing") == 1 &&
                   gateway.metric("varneld_queue_memory_only_messages") >= 256;
        },
        30s))
        << gateway.log();
    // What a crash would lose now is bounded by memory: one round of a 255-reader fleet.
    EXPECT_LE(gateway.metric("varneld_queue_memory_only_messages"), 256);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(gateway.stop(SIGTERM), 0) << gateway.log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    const auto totals = stopLine(gateway.log());
    ASSERT_TRUE(totals) << gateway.log();
    EXPECT_EQ(totals->published, 0u);
    EXPECT_GE(totals->dropped, 256u * 5);
    EXPECT_EQ(totals->made, totals->dropped + std::stoull(totals->keptEvents)) << gateway.log();
}

TEST_F(GatewayTest, RealMessagesAreValidAgainstTheSchema) {
    Broker broker(directory_);
    // SGTIN-96, SGTIN-198 with the serial A"b, an SGTIN+ with AIs appended, and a tag of
    // another header.
    std::ofstream(directory_ / "gs1-tags.json")
        << R"({"tags": [{"epc": "3074257BF7194E4000001A85"},)"
           R"({"epc": "3674257BF7194E60A2C400000000000000000000000000000000"},)"
           R"({"epc": "F7B0950600013435246ABC12317362110642CE4FB000"},)"
           R"({"epc": "E28011606000020A1B2C3D4E"}]})";
    SimProcess door1(directory_, "127.0.0.2", 5, 3, {"--epc-bytes", "62"}),
        shelf(directory_, "127.0.0.3", 12, 5, {"--churn", "--churn-period", "150"}),
        gate(directory_, "127.0.0.4", 0, 1,
             {"--tag-file", (directory_ / "gs1-tags.json").string(), "--tags-6b", "0", "--tags-gb",
              "0"});
    Client client(broker.port(), "consumer", {"varnel/dock1/+/tags"});
    Gateway gateway(directory_, broker.url(),
                    {{"door1", door1.uri(), ""},
                     {"shelf", shelf.uri(),
                      "policy = \"arrive-depart\"\ngone_timeout_ms = 100\nbatch = \"event\""},
                     {"gate", gate.uri(), ""}});
    auto count = [&](const std::string& kind) {
        std::size_t found = 0;
        for (const Json& message : client.json("/tags")) {
            for (const Json& event : message["data"]["events"]) found += event["event"] == kind;
        }
        return found;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return count("read") > 20 && count("depart") > 3 &&
                   client.json("/gate/tags").size() > 2;
        },
        15s))
        << gateway.log();
    gateway.stop(SIGTERM);

    const fs::path lines = directory_ / "messages.jsonl";
    {
        std::ofstream out(lines);
        for (const Received& message : client.messages()) out << message.payload << "\n";
    }
    const char* script = R"(
import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
validator = jsonschema.Draft202012Validator(schema)
count = 0
identities = {}
for line in open(sys.argv[2]):
    message = json.loads(line)
    validator.validate(message)
    count += 1
    for event in message["data"]["events"]:
        identities[event["epc"]] = {k: event.get(k) for k in ("uri", "scheme", "gtin", "serial")
                                    if k in event or not event.get("ais")}
        if event.get("ais"):
            identities[event["epc"]]["digitalLink"] = event["digitalLink"]
            identities[event["epc"]]["ais"] = [a["ai"] for a in event["ais"]]
        if "uri" in event:
            decoded = message
broken = dict(message)
del broken["id"]
if validator.is_valid(broken):
    sys.exit("a message without its id passed")
broken = json.loads(json.dumps(decoded))
del next(e for e in broken["data"]["events"] if "uri" in e)["scheme"]
if validator.is_valid(broken):
    sys.exit("an identity without its scheme passed")
expected = {
    "3074257BF7194E4000001A85": {"uri": "urn:epc:id:sgtin:0614141.812345.6789",
        "scheme": "sgtin-96", "gtin": "80614141123458", "serial": "6789"},
    "3674257BF7194E60A2C400000000000000000000000000000000": {
        "uri": "urn:epc:id:sgtin:0614141.812345.A%22b", "scheme": "sgtin-198",
        "gtin": "80614141123458", "serial": 'A"b'},
    "F7B0950600013435246ABC12317362110642CE4FB000": {"scheme": "sgtin+",
        "digitalLink": "https://id.gs1.org/01/09506000134352/10/LOT7/21/abc123?17=270101",
        "ais": ["01", "21", "17", "10"]},
    "E28011606000020A1B2C3D4E": {"uri": None, "scheme": None, "gtin": None, "serial": None},
}
for epc, fields in expected.items():
    if identities.get(epc) != fields:
        sys.exit(f"{epc}: {identities.get(epc)}")
print(f"{count} messages valid")
)";
    std::ofstream(directory_ / "validate.py") << script;
    Process check({"/usr/bin/python3", (directory_ / "validate.py").string(), TAG_EVENTS_SCHEMA,
                   lines.string()},
                  directory_ / "validate.log");
    check.stop(0);
    waitUntil([&] { return !check.running(); }, 30s);
    const std::string said = readFile(directory_ / "validate.log");
    EXPECT_NE(said.find(std::to_string(client.messages().size()) + " messages valid"),
              std::string::npos)
        << said;
}

// With 1,100 descriptors open before it starts, varneld's broker socket is numbered above
// what select() can watch: the link must still work.
TEST_F(GatewayTest, ManyDescriptorsBeforeTheStartLeaveTheBrokerLinkWorking) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.2", 3, 3);
    Client client(broker.port(), "consumer", {"varnel/dock1/+/tags"});
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}}, "",
                    {.heldDescriptors = 1100});
    ASSERT_TRUE(waitUntil([&] { return client.json("/door1/tags").size() > 5; }, 10s))
        << gateway.log();
    int highestSocket = -1;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(gateway.pid()) + "/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0)
            highestSocket = std::max(highestSocket, std::stoi(entry.path().filename().string()));
    }
    EXPECT_GE(highestSocket, 1100);
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// A broker that cannot be reached, or refuses the gateway, is said at once with the reason,
// for mqtt and mqtts alike, and counted by reason in /metrics.
TEST_F(GatewayTest, AnUnreachableBrokerIsLoggedAtOnceAndCounted) {
    SimProcess door1(directory_, "127.0.0.2", 3, 3);
    // Anonymous clients refused: the CONNECT is answered "not authorized".
    const fs::path strict = directory_ / "strict";
    fs::create_directories(strict);
    Broker refusing(strict, "allow_anonymous false\n");
    const ClosedPort closed;
    const struct {
        std::string url;
        std::string said;
        const char* reason;
    } cases[] = {
        {"mqtt://127.0.0.1:" + std::to_string(closed.port()), "Connection refused", "refused"},
        {"mqtts://127.0.0.1:" + std::to_string(closed.port()), "Connection refused", "refused"},
        {refusing.url(), "the broker refused the connection: Not authorized", "rejected"},
    };
    int run = 0;
    for (const auto& [url, said, reason] : cases) {
        SCOPED_TRACE(url);
        const fs::path directory = directory_ / std::to_string(run++);
        fs::create_directories(directory);
        Gateway gateway(directory, url, {{"door1", door1.uri(), ""}});
        const std::string expected = "cannot connect to the broker " + url + ": " + said;
        // The first attempt is made at the start; the old network loop said nothing for 5-12 s.
        EXPECT_TRUE(
            waitUntil([&] { return gateway.log().find(expected) != std::string::npos; }, 3s))
            << gateway.log();
        const std::string sample =
            fmt::format("varneld_mqtt_connect_failures_total{{reason=\"{}\"}}", reason);
        EXPECT_TRUE(waitUntil([&] { return gateway.metric(sample) >= 2; }, 5s))
            << sample << " " << gateway.metric(sample);
        EXPECT_EQ(gateway.metric("varneld_mqtt_connect_failures_total{reason=\"other\"}"), 0);
        EXPECT_EQ(gateway.stop(SIGTERM), 0);
    }
}

// Without queue.path the queue goes to the state directory, made 0700 when missing, never to
// the directory the gateway was started in.
TEST_F(GatewayTest, TheQueueGoesToTheStateDirectory) {
    const fs::path started = directory_ / "started-here";
    const fs::path state = directory_ / "state";
    fs::create_directories(started);
    std::ofstream(directory_ / "varneld.toml")
        << "[gateway]\nname = \"dock1\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:" << freePort()
        << "\"\n[http]\nlisten = \"\"\n[[reader]]\nname = \"door1\"\nuri = \"tcp://127.0.0.2:"
        << freePort("127.0.0.2") << "\"\n";
    Process gateway({VARNELD_PATH, "--config", (directory_ / "varneld.toml").string()},
                    directory_ / "varneld.log",
                    {.environment = {"STATE_DIRECTORY", "XDG_STATE_HOME=" + state.string()},
                     .workingDirectory = started});
    const fs::path queue = state / "varneld" / "dock1.queue.db";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(queue); }, 10s)) << gateway.output();
    // A second gateway on the same queue is refused: the two would interleave one order.
    Process second({VARNELD_PATH, "--config", (directory_ / "varneld.toml").string()},
                   directory_ / "second.log",
                   {.environment = {"STATE_DIRECTORY", "XDG_STATE_HOME=" + state.string()}});
    EXPECT_TRUE(waitUntil([&] { return !second.running(); }, 10s));
    EXPECT_NE(second.output().find("in use by another process"), std::string::npos)
        << second.output();
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
    EXPECT_EQ(fs::status(state / "varneld").permissions() & fs::perms::all, fs::perms::owner_all);
    // The queue holds the site's tags: its files are the gateway user's alone.
    for (const fs::directory_entry& file : fs::directory_iterator(state / "varneld"))
        EXPECT_EQ(file.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file.path();
    EXPECT_TRUE(fs::is_empty(started));
}

// A port another process holds stops the start with the system's reason.
TEST_F(GatewayTest, AnHttpPortInUseIsRefusedWithTheSystemsReason) {
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    std::ofstream(directory_ / "varneld.toml")
        << "[gateway]\nname = \"dock1\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:" << freePort()
        << "\"\n[http]\nlisten = \"127.0.0.1:" << port
        << "\"\n[[reader]]\nname = \"door1\"\nuri = \"tcp://127.0.0.2:" << freePort("127.0.0.2")
        << "\"\n";
    Process gateway({VARNELD_PATH, "--config", (directory_ / "varneld.toml").string()},
                    directory_ / "varneld.log");
    EXPECT_TRUE(waitUntil([&] { return !gateway.running(); }, 10s));
    EXPECT_NE(gateway.output().find(
                  fmt::format("cannot listen on 127.0.0.1:{}: Address already in use", port)),
              std::string::npos)
        << gateway.output();
    ::close(held);
}

// A child holds standard input, output and error only: sockets of in-process readers and MQTT
// clients left open in varneld or the broker pushed a benchmark subscriber past what select()
// can watch, and keep ports of the test alive in them.
TEST(GatewayHarness, AChildKeepsNoDescriptorOfTheTest) {
    const fs::path log = fs::temp_directory_path() / ("varneld-fds-" + std::to_string(::getpid()));
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    Process child({"/bin/sh", "-c", "ls /proc/$$/fd"}, log);
    child.stop(0);
    waitUntil([&] { return !child.running(); }, 5s);
    std::istringstream listing(readFile(log));
    std::set<int> descriptors;
    for (int fd; listing >> fd;) descriptors.insert(fd);
    EXPECT_EQ(descriptors, (std::set<int>{0, 1, 2})) << readFile(log);
    ::close(held);
    fs::remove(log);
}

TEST(GatewayConfig, ABadConfigurationIsRefusedWithItsLine) {
    const fs::path directory =
        fs::temp_directory_path() / ("varneld-config-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const std::string good =
        "[gateway]\nname = \"dock1\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\n"
        "[queue]\npath = \"" +
        (directory / "q.db").string() +
        "\"\n"
        "[[reader]]\nname = \"door1\"\nuri = \"tcp://10.0.0.21:6000\"\nantennas = [1, 2]\nsession "
        "= 1\n";
    struct Case {
        std::string text;
        std::string message;  // what stderr must say
    };
    const Case cases[] = {
        {good, "configuration OK: gateway dock1, 1 reader(s)"},
        {good + "sesion = 2\n", "varneld.toml:12:1: reader[0].sesion: unknown key"},
        {good + "[[reader]]\nname = \"door2\"\nuri = \"tcp://10.0.0.22\"\nsession = 7\n",
         "varneld.toml:15:11: reader[1].session: 7 is out of range: 0 to 3"},
        {good + "[[reader]]\nname = \"door1\"\nuri = \"tcp://10.0.0.23\"\n",
         "varneld.toml:13:8: reader[1].name: \"door1\" names another reader already"},
        {good + "[[reader]]\nname = \"door2\"\nuri = \"tcp://10.0.0.21:6000\"\n",
         "varneld.toml:14:7: reader[1].uri: reader \"door1\" is at 10.0.0.21:6000 already"},
        // One address, ports of their own: two readers (a terminal server, a multi-port box).
        {good + "[[reader]]\nname = \"door2\"\nuri = \"tcp://10.0.0.21:6001\"\n",
         "configuration OK: gateway dock1, 2 reader(s)"},
        {good + "[[reader]]\nname = \"door/2\"\nuri = \"tcp://10.0.0.24\"\n",
         "varneld.toml:13:8: reader[1].name: may hold letters"},
        {good + "[[reader]]\nname = \"door3\"\nuri = \"ftp://x\"\n",
         "varneld.toml:14:7: reader[1].uri:"},
        {good + "[[reader]]\nname = \"door3\"\nuri = \"tcp://10.0.0.25\"\nantennas = [1, 9]\n",
         "varneld.toml:15:16: reader[1].antennas: 9 is out of range: 1 to 8"},
        {good + "[[reader]]\nname = \"door3\"\nuri = \"tcp://10.0.0.25\"\npolicy = \"sometimes\"\n",
         "varneld.toml:15:10: reader[1].policy: \"sometimes\" is not one of"},
        {"[gateway]\nname = \"dock1\"\n[mqtt]\nurl = "
         "\"http://broker\"\n[[reader]]\nname=\"a\"\nuri=\"COM3\"\n",
         "varneld.toml:4:7: mqtt.url: must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {"[gateway]\nname = \"dock1\"\n[mqtt]\nurl = "
         "\"mqtt://user:secret@broker\"\n[[reader]]\nname=\"a\"\nuri=\"COM3\"\n",
         "mqtt.url: put username and password in their own keys"},
        {"[gateway]\nname = \"dock1\"\n[mqtt]\npassword = "
         "\"x\"\n[[reader]]\nname=\"a\"\nuri=\"COM3\"\n",
         "varneld.toml:4:12: mqtt.password: needs a username"},
        {"[gateway]\nname = \"dock1\"\n",
         "varneld.toml:1:1: reader: missing: at least one [[reader]]"},
        {"[gateway]\nname = \"dock1\"\n[[reader]]\nname = \"a\"\nuri = "
         "\"COM3\"\n[report]\ngone_timeout_ms = \"3s\"\n",
         "varneld.toml:7:19: report.gone_timeout_ms: must be a whole number"},
        {"[gateway\nname = 1\n", "varneld.toml:1:9:"},
        {good + "[capture]\nmax_bytes = 10\n",
         "varneld.toml:13:13: capture.max_bytes: 10 is out of range: 1024 to 1099511627776"},
        {good + "[capture]\ndirectory = \"captures\"\n",
         "varneld.toml:13:13: capture.directory: must be an absolute path"},
    };
    for (const Case& c : cases) {
        std::ofstream(directory / "varneld.toml") << c.text;
        Process check({VARNELD_PATH, "--config", (directory / "varneld.toml").string(), "--check"},
                      directory / "check.log");
        const int status = check.stop(0);  // signal 0: just wait for it
        (void)status;
        waitUntil([&] { return !check.running(); }, 5s);
        const std::string output = readFile(directory / "check.log");
        fs::remove(directory / "check.log");
        EXPECT_NE(output.find(c.message), std::string::npos) << c.text << "\n--- said:\n" << output;
        // The password never appears in what varneld says.
        EXPECT_EQ(output.find("secret"), std::string::npos);
    }
    fs::remove_all(directory);
}

TEST(GatewayConfig, ACheckNamesEveryErrorOfTheFile) {
    const fs::path directory =
        fs::temp_directory_path() / ("varneld-config-all-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const std::string text =
        "[gateway]\nname = \"dock 1\"\n"                      // 2
        "[mqtt]\nurl = \"http://broker\"\nkeepalive_s = 1\n"  // 4, 5
        "[[reader]]\nname = \"door1\"\nuri = \"tcp://10.0.0.21\"\n"
        "[[reader]]\nname = \"door2\"\nuri = \"ftp://x\"\nsesion = 1\n"  // 11, 12
        "[[reader]]\nname = \"door3\"\nuri = \"tcp://127.0.0.1:7000\"\n"
        "[[reader]]\nname = \"door4\"\nuri = \"tcp://localhost:7000\"\n";  // 18
    // A syntax error after them (here with a table it leaves unfinished) hides none of them.
    for (const std::string& end : {std::string(), std::string("power = [1,\n[oops\n")}) {
        SCOPED_TRACE(end.empty() ? "the file as it is" : "a syntax error at its end");
        std::ofstream(directory / "varneld.toml") << text << end;
        Process check({VARNELD_PATH, "--config", (directory / "varneld.toml").string(), "--check"},
                      directory / "check.log");
        EXPECT_EQ(check.stop(0), 2);
        const std::string output = readFile(directory / "check.log");
        std::vector<std::string> errors = {
            "varneld.toml:2:8: gateway.name: may hold letters",
            "varneld.toml:4:7: mqtt.url: must be mqtt://HOST[:PORT]",
            "varneld.toml:5:15: mqtt.keepalive_s: 1 is out of range: 5 to 3600",
            "varneld.toml:11:7: reader[1].uri:",
            "varneld.toml:12:1: reader[1].sesion: unknown key",
            "varneld.toml:18:7: reader[3].uri: reader \"door3\" is at 127.0.0.1:7000 already "
            "(localhost is 127.0.0.1)",
        };
        if (!end.empty()) errors.push_back("varneld.toml:20:");
        std::size_t at = 0;
        for (const std::string& error : errors) {
            const auto found = output.find(error, at);
            EXPECT_NE(found, std::string::npos) << error << "\n--- said:\n" << output;
            if (found != std::string::npos) at = found;
        }
        EXPECT_EQ(std::ranges::count(output, '\n'), static_cast<long>(errors.size())) << output;
    }
    fs::remove_all(directory);
}

}  // namespace
}  // namespace varneld::test
