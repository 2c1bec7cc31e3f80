// The JetStream link against a real three-server cluster: a replicated stream, de-duplication by
// message id across resends and a server's death, the publish window, settings that differ from
// the cluster's, and the conditional key-value writes that leases rest on.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <deque>
#include <map>
#include <set>

#include "delivery/nats_link.hpp"
#include "nats_cluster.hpp"

namespace varneld::test {
namespace {

namespace nats = varneld::nats;

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Outcomes of the link's publishes, by token, as the client reports them.
struct Outcomes {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::vector<nats::PublishOutcome>> byToken;
    std::deque<std::uint64_t> failed;

    nats::AckCallback callback() {
        return [this](std::uint64_t token, const nats::PublishOutcome& outcome) {
            std::lock_guard lock(mutex);
            byToken[token].push_back(outcome);
            if (!outcome.stored) failed.push_back(token);
            changed.notify_all();
        };
    }
    std::vector<nats::PublishOutcome> of(std::uint64_t token) {
        std::lock_guard lock(mutex);
        return byToken[token];
    }
};

class NatsClusterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(NATS_SERVER_PATH)) return;
        directory_ =
            std::filesystem::temp_directory_path() / ("varneld-nats-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory_);
        cluster_ = new NatsCluster(NATS_SERVER_PATH, directory_);
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
        if (!directory_.empty()) std::filesystem::remove_all(directory_);
    }
    void SetUp() override {
        if (!cluster_) GTEST_SKIP() << "no nats-server (apt-get install nats-server)";
        ASSERT_TRUE(cluster_->waitReady()) << cluster_->logs();
        if (!placed_) {
            // A new cluster names its leader before every server has told it what it can
            // store; the link asks again while it answers so, within its bound.
            Outcomes outcomes;
            nats::Link probe(settings(), outcomes.callback());
            ASSERT_NO_THROW(probe.ensureStream(stream("PLACED"))) << cluster_->logs();
            placed_ = true;
        }
    }

    static nats::ConnectSettings settings(std::size_t window = 256,
                                          std::chrono::milliseconds ackWait = 2s) {
        nats::ConnectSettings s;
        s.servers = cluster_->urls();
        s.name = "varneld-test";
        s.window = window;
        s.ackWait = ackWait;
        return s;
    }
    static nats::StreamSettings stream(const std::string& name, int replicas = 3) {
        return {name, {"varnel." + name + ".*.tags"}, replicas, 120s};
    }

    // The stream as the cluster holds it, read with the client itself.
    struct Held {
        std::uint64_t messages = 0;
        int replicas = 0;              // the leader and its followers
        bool current = false;          // every follower has caught up with the leader
        std::vector<std::string> ids;  // in stream order
    };
    static Held held(const std::string& name, bool withIds = false) {
        natsConnection* connection = nullptr;
        const std::string url = cluster_->urls().front();
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        std::vector<const char*> servers;
        const auto urls = cluster_->urls();
        for (const auto& u : urls) servers.push_back(u.c_str());
        natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
        Held result;
        if (natsConnection_Connect(&connection, options) == NATS_OK) {
            jsCtx* js = nullptr;
            natsConnection_JetStream(&js, connection, nullptr);
            jsStreamInfo* info = nullptr;
            if (js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr) == NATS_OK) {
                result.messages = info->State.Msgs;
                if (info->Cluster) {
                    result.replicas = (info->Cluster->Leader ? 1 : 0) + info->Cluster->ReplicasLen;
                    result.current = info->Cluster->Leader != nullptr;
                    for (int i = 0; i < info->Cluster->ReplicasLen; ++i) {
                        const jsPeerInfo* peer = info->Cluster->Replicas[i];
                        result.current &= peer->Current && !peer->Offline && peer->Lag == 0;
                    }
                }
                for (std::uint64_t seq = info->State.FirstSeq;
                     withIds && seq <= info->State.LastSeq; ++seq) {
                    natsMsg* message = nullptr;
                    if (js_GetMsg(&message, js, name.c_str(), seq, nullptr, nullptr) != NATS_OK)
                        continue;
                    const char* id = nullptr;
                    natsMsgHeader_Get(message, "Nats-Msg-Id", &id);
                    result.ids.emplace_back(id ? id : "");
                    natsMsg_Destroy(message);
                }
                jsStreamInfo_Destroy(info);
            }
            jsCtx_Destroy(js);
        }
        natsConnection_Destroy(connection);
        natsOptions_Destroy(options);
        return result;
    }

    static inline NatsCluster* cluster_ = nullptr;
    static inline std::filesystem::path directory_;
    static inline bool placed_ = false;
};

TEST_F(NatsClusterTest, StreamIsCreatedReplicatedAndSameIdIsStoredOnce) {
    Outcomes outcomes;
    nats::Link link(settings(), outcomes.callback());
    ASSERT_TRUE(link.connected());
    link.ensureStream(stream("ONCE"));
    link.ensureStream(stream("ONCE"));  // there already, with these settings: fine
    EXPECT_EQ(held("ONCE").replicas, 3);

    // A resend after a lost acknowledgement carries the id it was first sent with.
    EXPECT_EQ(link.publish("varnel.ONCE.door1.tags", "door1/1-1", bytes("{\"a\":1}"), 1),
              nats::Link::Sent::Taken);
    ASSERT_TRUE(link.drain(5s));
    EXPECT_EQ(link.publish("varnel.ONCE.door1.tags", "door1/1-1", bytes("{\"a\":1}"), 2),
              nats::Link::Sent::Taken);
    EXPECT_EQ(link.publish("varnel.ONCE.door1.tags", "door1/1-2", bytes("{\"a\":2}"), 3),
              nats::Link::Sent::Taken);
    ASSERT_TRUE(link.drain(5s));

    for (std::uint64_t token : {1, 2, 3}) ASSERT_EQ(outcomes.of(token).size(), 1u) << token;
    EXPECT_TRUE(outcomes.of(1)[0].stored && !outcomes.of(1)[0].duplicate);
    EXPECT_TRUE(outcomes.of(2)[0].stored && outcomes.of(2)[0].duplicate);
    EXPECT_EQ(outcomes.of(2)[0].sequence, outcomes.of(1)[0].sequence);
    EXPECT_TRUE(outcomes.of(3)[0].stored && !outcomes.of(3)[0].duplicate);
    const Held once = held("ONCE", true);
    EXPECT_EQ(once.ids, (std::vector<std::string>{"door1/1-1", "door1/1-2"}));

    // Nothing a stream refuses to take reaches it: a subject outside every stream fails.
    EXPECT_EQ(link.publish("", "x", bytes("{}"), 4), nats::Link::Sent::Failed);
    EXPECT_EQ(link.publish("varnel.nowhere", "x", bytes("{}"), 5), nats::Link::Sent::Taken);
    ASSERT_TRUE(link.drain(5s));
    ASSERT_EQ(outcomes.of(5).size(), 1u);
    EXPECT_FALSE(outcomes.of(5)[0].stored);
    EXPECT_FALSE(outcomes.of(5)[0].error.empty());
}

TEST_F(NatsClusterTest, StreamWithOtherSettingsIsRefusedNamingThem) {
    {
        nats::Link link(settings(), nullptr);
        link.ensureStream({"OTHER", {"varnel.OTHER.*.tags"}, 1, 60s});
    }
    struct Case {
        nats::StreamSettings wanted;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {{"OTHER", {"varnel.OTHER.*.tags"}, 3, 60s}, {"replicas 1 (wanted 3)"}},
        {{"OTHER", {"varnel.OTHER.*.tags"}, 1, 120s}, {"duplicate window 60 s (wanted 120 s)"}},
        {{"OTHER", {"varnel.gw.*.tags"}, 3, 120s},
         {"subjects varnel.OTHER.*.tags", "replicas 1", "duplicate window 60 s"}},
    };
    nats::Link link(settings(), nullptr);
    for (const Case& c : cases) {
        try {
            link.ensureStream(c.wanted);
            ADD_FAILURE() << "accepted a stream with other settings";
        } catch (const nats::Error& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find("stream OTHER exists with other settings"), std::string::npos);
            for (const std::string& part : c.named)
                EXPECT_NE(what.find(part), std::string::npos) << what;
        }
    }
    EXPECT_EQ(held("OTHER").replicas, 1);  // left as it was
}

TEST_F(NatsClusterTest, BadConnectionsFailClearly) {
    const ClosedPort closed;
    struct Case {
        std::vector<std::string> servers;
        std::string credsFile;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{}, "", "no NATS server"},
        {{"nats://127.0.0.1:" + std::to_string(closed.port())},
         "",
         "connecting to nats://127.0.0.1:"},
        {{cluster_->url(0)}, (directory_ / "missing.creds").string(), "missing.creds"},
    };
    for (const Case& c : cases) {
        nats::ConnectSettings s = settings();
        s.servers = c.servers;
        s.credsFile = c.credsFile;
        s.connectTimeout = 500ms;
        try {
            nats::Link link(s, nullptr);
            ADD_FAILURE() << "connected: " << c.named;
        } catch (const nats::Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

// The server that carries the link is stopped: acknowledgements stop, the window fills and
// says so, and past the acknowledgement bound each message is failed once. Sent again with
// its id once the server is back, each is stored once, whether or not the first copy was.
TEST_F(NatsClusterTest, WindowFillsAndUnacknowledgedMessagesFailOnceThenStoreOnce) {
    Outcomes outcomes;
    nats::ConnectSettings s = settings(4, 1s);
    s.servers = {cluster_->url(1)};  // no other to fail over to
    nats::Link link(s, outcomes.callback());
    link.ensureStream(stream("WINDOW"));
    cluster_->pause(1);
    for (std::uint64_t token = 1; token <= 4; ++token)
        EXPECT_EQ(link.publish("varnel.WINDOW.door1.tags", "door1/1-" + std::to_string(token),
                               bytes("{}"), token),
                  nats::Link::Sent::Taken);
    EXPECT_EQ(link.publish("varnel.WINDOW.door1.tags", "door1/1-5", bytes("{}"), 5),
              nats::Link::Sent::WindowFull);
    EXPECT_EQ(link.pending(), 4u);
    EXPECT_TRUE(link.drain(5s));  // each failed past the bound
    cluster_->resume(1);
    ASSERT_TRUE(cluster_->waitReady());
    for (std::uint64_t token = 1; token <= 4; ++token) {
        ASSERT_EQ(outcomes.of(token).size(), 1u);
        EXPECT_FALSE(outcomes.of(token)[0].stored);
    }
    for (std::uint64_t token = 1; token <= 5; ++token) {
        const std::string id = "door1/1-" + std::to_string(token);
        ASSERT_TRUE(waitUntil(
            [&] {
                return link.publish("varnel.WINDOW.door1.tags", id, bytes("{}"), 10 + token) ==
                       nats::Link::Sent::Taken;
            },
            5s));
    }
    ASSERT_TRUE(link.drain(5s));
    for (std::uint64_t token = 11; token <= 15; ++token) {
        ASSERT_EQ(outcomes.of(token).size(), 1u);
        EXPECT_TRUE(outcomes.of(token)[0].stored) << outcomes.of(token)[0].error;
    }
    const Held window = held("WINDOW", true);
    EXPECT_EQ(std::set<std::string>(window.ids.begin(), window.ids.end()).size(), 5u);
    EXPECT_EQ(window.ids.size(), 5u);
}

// kill -9 of the server the link is on, in the middle of a publish loop, then its restart: the
// link moves to another server, what was not acknowledged is sent again with its id, and the
// R3 stream ends with every message once.
TEST_F(NatsClusterTest, ServerKilledAndRestartedUnderLoadLosesAndRepeatsNothing) {
    Outcomes outcomes;
    nats::Link link(settings(128, 2s), outcomes.callback());
    link.ensureStream(stream("KILLED"));
    const int victim = cluster_->serverOf(link.connectedUrl());
    ASSERT_GE(victim, 0) << link.connectedUrl();

    constexpr std::uint64_t total = 6000;
    const std::string payload(1024, 'x');
    const auto idOf = [](std::uint64_t token) { return "door1/7-" + std::to_string(token); };
    std::uint64_t next = 1;
    std::set<std::uint64_t> stored;
    std::size_t resent = 0;
    const auto settle = [&] {  // counts the stored, sends the failed again
        std::vector<std::uint64_t> again;
        {
            std::lock_guard lock(outcomes.mutex);
            for (const auto& [token, list] : outcomes.byToken)
                if (list.back().stored) stored.insert(token);
            again.assign(outcomes.failed.begin(), outcomes.failed.end());
            outcomes.failed.clear();
        }
        for (std::uint64_t token : again) {
            while (link.publish("varnel.KILLED.door1.tags", idOf(token), bytes(payload), token) !=
                   nats::Link::Sent::Taken)
                std::this_thread::sleep_for(5ms);
            ++resent;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    while (stored.size() < total && std::chrono::steady_clock::now() < deadline) {
        if (next == total / 3) cluster_->kill(victim);
        if (next == 2 * total / 3 && !cluster_->running(victim)) cluster_->start(victim);
        if (next <= total && link.publish("varnel.KILLED.door1.tags", idOf(next), bytes(payload),
                                          next) == nats::Link::Sent::Taken) {
            ++next;
        } else {
            std::this_thread::sleep_for(1ms);
        }
        settle();
    }
    ASSERT_TRUE(link.drain(10s));
    settle();
    ASSERT_TRUE(link.drain(10s));
    settle();
    EXPECT_EQ(stored.size(), total);
    ASSERT_TRUE(cluster_->waitReady()) << cluster_->logs();
    // The restarted server catches up before the stream is read.
    ASSERT_TRUE(waitUntil([&] { return held("KILLED").current; }, 30s)) << cluster_->logs();
    EXPECT_NE(cluster_->serverOf(link.connectedUrl()), -1);
    const Held killed = held("KILLED", true);
    EXPECT_EQ(killed.replicas, 3);
    EXPECT_EQ(killed.messages, total);
    EXPECT_EQ(std::set<std::string>(killed.ids.begin(), killed.ids.end()).size(), total);
    RecordProperty("resent", static_cast<int>(resent));
}

// The lease primitive: a key is claimed only while absent, and changed or given up only by
// whoever holds its current revision.
TEST_F(NatsClusterTest, KeyValueWritesOnlyAtTheExpectedRevision) {
    nats::Link link(settings(), nullptr);
    nats::Bucket leases = link.bucket({"varnel_leases", 3, 1});
    EXPECT_FALSE(leases.get("door1"));

    const auto claimed = leases.create("door1", "gw-a 1");
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(leases.create("door1", "gw-b 1"));  // held: the second claim is refused
    ASSERT_TRUE(leases.get("door1"));
    EXPECT_EQ(leases.get("door1")->value, "gw-a 1");

    const auto renewed = leases.update("door1", "gw-a 1", *claimed);
    ASSERT_TRUE(renewed);
    EXPECT_GT(*renewed, *claimed);
    // A renewal or a takeover on a revision someone else moved on from is refused.
    EXPECT_FALSE(leases.update("door1", "gw-b 2", *claimed));
    EXPECT_FALSE(leases.update("door1", "gw-b 2", 0));
    EXPECT_FALSE(leases.update("absent", "gw-b 2", 1));
    EXPECT_FALSE(leases.remove("door1", *claimed));
    ASSERT_TRUE(leases.get("door1"));
    EXPECT_EQ(leases.get("door1")->revision, *renewed);

    EXPECT_TRUE(leases.remove("door1", *renewed));  // given up by its holder
    EXPECT_FALSE(leases.get("door1"));
    const auto taken = leases.create("door1", "gw-b 2");  // free again: claimable
    ASSERT_TRUE(taken);
    // Read back at once, right after a server's restart: what the leader holds, not a replica.
    const auto now = leases.get("door1");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->value, "gw-b 2");
    EXPECT_EQ(now->revision, *taken);

    // Two gateways racing for the same key: exactly one wins.
    nats::Link other(settings(), nullptr);
    nats::Bucket theirs = other.bucket({"varnel_leases", 3, 1});
    std::atomic<int> won{0};
    std::thread a([&] { won += leases.create("door2", "gw-a 3").has_value(); });
    std::thread b([&] { won += theirs.create("door2", "gw-b 3").has_value(); });
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);

    try {
        link.bucket({"varnel_leases", 1, 1});
        ADD_FAILURE() << "opened a bucket with other settings";
    } catch (const nats::Error& error) {
        EXPECT_NE(std::string(error.what()).find("replicas 3 (wanted 1)"), std::string::npos)
            << error.what();
    }
}

// The example consumer: a durable pull consumer that drops what it has processed already,
// including a resend the stream stored twice because it came after the duplicate window.
TEST_F(NatsClusterTest, ExampleConsumerProcessesEachMessageOnce) {
#ifndef NATS_CONSUMER_PATH
    GTEST_SKIP() << "the example consumer is not built (libnats-dev)";
#else
    Outcomes outcomes;
    nats::Link link(settings(), outcomes.callback());
    link.ensureStream({"READ", {"varnel.READ.*.tags"}, 3, 1s});
    std::uint64_t token = 0;
    const auto send = [&](const std::string& id) {
        ASSERT_EQ(link.publish("varnel.READ.door1.tags", id, bytes("{}"), ++token),
                  nats::Link::Sent::Taken);
        ASSERT_TRUE(link.drain(5s));
    };
    send("door1/3-1");
    send("door1/3-2");
    send("door1/3-2");  // within the window: the stream drops it
    std::this_thread::sleep_for(1500ms);
    send("door1/3-1");  // past the window: stored again, the consumer drops it
    send("door1/3-3");
    ASSERT_EQ(held("READ").messages, 4u);

    std::string servers;
    for (const std::string& url : cluster_->urls()) servers += (servers.empty() ? "" : ",") + url;
    const auto consume = [&](const std::string& log) {
        Process consumer({NATS_CONSUMER_PATH, servers, "READ", "audit", "varnel.READ.*.tags", "1"},
                         directory_ / log);
        EXPECT_TRUE(waitUntil([&] { return !consumer.running(); }, 20s));
        EXPECT_EQ(consumer.stop(), 0);
        return readFile(directory_ / log);
    };
    const std::string first = consume("consumer1.log");
    EXPECT_NE(first.find(" varnel.READ.door1.tags door1/3-1 2\n"), std::string::npos) << first;
    EXPECT_NE(first.find(" varnel.READ.door1.tags door1/3-2 2\n"), std::string::npos) << first;
    EXPECT_NE(first.find(" varnel.READ.door1.tags door1/3-3 2\n"), std::string::npos) << first;
    EXPECT_NE(first.find("repeat 3 door1/3-1\n"), std::string::npos) << first;
    EXPECT_NE(first.find("processed 3, repeats dropped 1\n"), std::string::npos) << first;
    // Everything was acknowledged: the durable consumer starts past it.
    const std::string second = consume("consumer2.log");
    EXPECT_NE(second.find("processed 0, repeats dropped 0\n"), std::string::npos) << second;
#endif
}

TEST(NatsSubjects, TokensRefuseWhatSplitsOrMatchesSubjects) {
    for (const char* good : {"door1", "dock-1_a", "Ü"}) EXPECT_TRUE(nats::subjectToken(good));
    for (const char* bad : {"", "a.b", "*", "a>", "a b", "a\tb", "a\x7f"})
        EXPECT_FALSE(nats::subjectToken(bad)) << bad;
}

}  // namespace
}  // namespace varneld::test
