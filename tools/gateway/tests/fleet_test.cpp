// Gateways sharing a fleet of virtual readers on a three-server JetStream cluster, all real
// processes on loopback: the spread of the leases, a gateway killed or paused, a server killed,
// and what the fleet must refuse. The stream is the witness: every message's id, fence number
// and sequence, and when it was read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <map>
#include <set>

#include "config.hpp"
#include "gateway.hpp"
#include "nats_cluster.hpp"
#include "nats_link.hpp"
#include "varnel_sim/simulator.hpp"

namespace varneld::test {
namespace {

namespace fs = std::filesystem;
constexpr auto lease = 3s;

// A varneld process of the fleet.
class FleetGateway {
  public:
    FleetGateway(const fs::path& directory, std::string name,
                 const std::vector<std::string>& servers,
                 const std::vector<std::pair<std::string, std::string>>& readers,
                 const std::string& natsExtra = "", const std::string& listen = "")
        : name_(std::move(name)),
          log_(directory / (name_ + ".log")),
          config_(directory / (name_ + ".toml")),
          queue_(directory / (name_ + ".db")),
          servers_(servers),
          natsExtra_(natsExtra),
          listen_(listen) {
        writeConfig(readers);
        process_ = Process({VARNELD_PATH, "--config", config_.string()}, log_);
    }
    // The file with another fleet list, read again at SIGHUP.
    void reload(const std::vector<std::pair<std::string, std::string>>& readers) {
        writeConfig(readers);
        ::kill(process_.pid(), SIGHUP);
    }
    const std::string& name() const { return name_; }
    pid_t pid() const { return process_.pid(); }
    bool running() const { return process_.running(); }
    int stop(int signal = SIGTERM) { return process_.stop(signal, 30s); }
    std::string log() const { return readFile(log_); }
    // Events made, from the line a clean stop writes.
    std::uint64_t eventsMade() const {
        const std::string text = log();
        const auto at = text.find(": stopped: ");
        return at == std::string::npos ? 0 : std::stoull(text.substr(at + 11));
    }

  private:
    void writeConfig(const std::vector<std::pair<std::string, std::string>>& readers) const {
        std::ofstream out(config_);
        out << "[gateway]\nname = \"" << name_ << "\"\n[nats]\nservers = [";
        for (std::size_t i = 0; i < servers_.size(); ++i)
            out << (i ? ", " : "") << '"' << servers_[i] << '"';
        out << "]\nlease_ms = " << std::chrono::milliseconds(lease).count()
            << "\nack_wait_ms = 2000\n"
            << natsExtra_ << "[http]\nlisten = \"" << listen_ << "\"\n[queue]\npath = \""
            << queue_.string()
            << "\"\n[reconnect]\ninitial_ms = 100\nmax_ms = 400\n[inventory]\ninterval_ms = "
               "100\nscan_time = 1\n";
        for (const auto& [reader, uri] : readers)
            out << "[[reader]]\nname = \"" << reader << "\"\nuri = \"" << uri << "\"\n";
    }

    std::string name_;
    fs::path log_;
    fs::path config_;
    fs::path queue_;
    std::vector<std::string> servers_;
    std::string natsExtra_;
    std::string listen_;
    Process process_;
};

// One message of the stream as the gateways wrote it.
struct Stored {
    std::string id;
    std::string gateway;
    std::string reader;
    std::uint64_t fence = 0;
    std::uint64_t sequence = 0;
    std::string time;
    std::size_t events = 0;
};

class FleetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(NATS_SERVER_PATH)) GTEST_SKIP() << "no nats-server";
        directory_ = fs::temp_directory_path() /
                     ("varneld-fleet-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        cluster_ = std::make_unique<NatsCluster>(NATS_SERVER_PATH, directory_ / "cluster");
    }
    void TearDown() override {
        gateways_.clear();
        readers_.clear();
        cluster_.reset();
        if (!HasFailure()) fs::remove_all(directory_);
    }

    std::vector<std::pair<std::string, std::string>> startReaders(int count) {
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = 0; i < count; ++i) {
            varnel::sim::ReaderOptions options;
            options.field.tagCount = 2;
            options.field.seed = static_cast<std::uint32_t>(100 + i);
            options.scanTime = 1;
            options.log = [](const std::string&) {};
            auto& reader = readers_.emplace_back(std::make_unique<varnel::sim::Simulator>(options));
            const std::uint16_t port = reader->listenTcp("127.0.0.1", 0);
            list.emplace_back(fmt::format("r{:02}", i), fmt::format("tcp://127.0.0.1:{}", port));
        }
        return list;
    }
    FleetGateway& startGateway(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& readers,
                               const std::string& natsExtra = "", const std::string& listen = "") {
        return *gateways_.emplace_back(std::make_unique<FleetGateway>(
            directory_, name, cluster_->urls(), readers, natsExtra, listen));
    }

    nats::Link& observer() {
        if (!observer_) {
            nats::ConnectSettings settings;
            settings.servers = cluster_->urls();
            settings.name = "fleet-test";
            observer_ = std::make_unique<nats::Link>(settings, nullptr);
        }
        return *observer_;
    }
    // Who holds each reader's lease now, by the bucket.
    std::map<std::string, std::string> holders(
        const std::vector<std::pair<std::string, std::string>>& readers) {
        std::map<std::string, std::string> found;
        try {
            nats::Bucket leases = observer().bucket({"varnel_leases", 3, 1});
            for (const auto& [reader, uri] : readers) {
                const auto entry = leases.get(reader);
                if (!entry) continue;
                const Json value = Json::parse(entry->value, nullptr, false);
                if (value.is_object() && value.contains("gateway"))
                    found[reader] = value["gateway"].get<std::string>();
            }
        } catch (const nats::Error&) {
            // The bucket is not there yet.
        }
        return found;
    }
    // A request and its JSON answer (null when none came).
    Json request(const std::string& subject, const std::string& payload) {
        natsConnection* connection = nullptr;
        natsMsg* reply = nullptr;
        Json answer;
        if (natsConnection_ConnectTo(&connection, cluster_->url(0).c_str()) == NATS_OK &&
            natsConnection_RequestString(&reply, connection, subject.c_str(), payload.c_str(),
                                         10000) == NATS_OK)
            answer =
                Json::parse(std::string(natsMsg_GetData(reply),
                                        static_cast<std::size_t>(natsMsg_GetDataLength(reply))),
                            nullptr, false);
        natsMsg_Destroy(reply);
        natsConnection_Destroy(connection);
        return answer;
    }
    static std::map<std::string, int> counts(const std::map<std::string, std::string>& held) {
        std::map<std::string, int> per;
        for (const auto& [reader, gateway] : held) ++per[gateway];
        return per;
    }

    // Every message of the stream, in its order.
    std::vector<Stored> stored(const std::string& stream = "VARNEL_TAGS") {
        std::vector<Stored> all;
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        const auto urls = cluster_->urls();
        std::vector<const char*> servers;
        for (const auto& url : urls) servers.push_back(url.c_str());
        natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
        natsConnection* connection = nullptr;
        jsCtx* js = nullptr;
        jsStreamInfo* info = nullptr;
        if (natsConnection_Connect(&connection, options) == NATS_OK &&
            natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
            js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
            for (std::uint64_t seq = info->State.FirstSeq; seq <= info->State.LastSeq; ++seq) {
                natsMsg* message = nullptr;
                if (js_GetMsg(&message, js, stream.c_str(), seq, nullptr, nullptr) != NATS_OK)
                    continue;
                const Json event = Json::parse(
                    std::string(natsMsg_GetData(message),
                                static_cast<std::size_t>(natsMsg_GetDataLength(message))),
                    nullptr, false);
                const char* id = nullptr;
                natsMsgHeader_Get(message, "Nats-Msg-Id", &id);
                if (event.is_object())
                    all.push_back({id ? id : "", event["data"]["gateway"], event["data"]["reader"],
                                   event["data"]["epoch"], event["data"]["sequence"], event["time"],
                                   event["data"]["events"].size()});
                natsMsg_Destroy(message);
            }
            jsStreamInfo_Destroy(info);
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
        natsOptions_Destroy(options);
        return all;
    }

    // What must hold of any stream the fleet wrote: no id twice, the id made of gateway,
    // reader, fence and sequence; each (reader, fence) numbered 1, 2, 3... without a gap; and
    // the fences of one reader never overlapping in time: one holder at a time.
    static void expectOneHolderAndNoGap(const std::vector<Stored>& all) {
        std::set<std::string> ids;
        std::map<std::pair<std::string, std::uint64_t>, std::vector<const Stored*>> byFence;
        for (const Stored& message : all) {
            EXPECT_TRUE(ids.insert(message.id).second) << "stored twice: " << message.id;
            EXPECT_EQ(message.id, fmt::format("{}/{}/{}-{}", message.gateway, message.reader,
                                              message.fence, message.sequence));
            byFence[{message.reader, message.fence}].push_back(&message);
        }
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> spans;
        for (auto& [key, messages] : byFence) {
            std::ranges::sort(messages, {}, &Stored::sequence);
            for (std::size_t i = 0; i < messages.size(); ++i)
                EXPECT_EQ(messages[i]->sequence, i + 1)
                    << "a gap in " << key.first << " under fence " << key.second;
            std::string first = messages.front()->time, last = first;
            for (const Stored* message : messages) {
                first = std::min(first, message->time);
                last = std::max(last, message->time);
            }
            spans[key.first].emplace_back(first, last);
        }
        for (auto& [reader, list] : spans) {
            std::ranges::sort(list);
            for (std::size_t i = 1; i < list.size(); ++i)
                EXPECT_LT(list[i - 1].second, list[i].first)
                    << "two holders of " << reader << " at once";
        }
    }

    fs::path directory_;
    std::unique_ptr<NatsCluster> cluster_;
    std::vector<std::unique_ptr<varnel::sim::Simulator>> readers_;
    std::vector<std::unique_ptr<FleetGateway>> gateways_;
    std::unique_ptr<nats::Link> observer_;
};

// Three gateways share thirty readers evenly; one is killed with -9 under load and the other
// two take its readers within the lease and two seconds, losing only the kill's own window.
TEST_F(FleetTest, ReadersAreSpreadEvenlyAndTakenOverAfterAKill) {
    const auto readers = startReaders(30);
    for (const char* name : {"gwa", "gwb", "gwc"}) startGateway(name, readers);
    std::map<std::string, std::string> held;
    ASSERT_TRUE(waitUntil(
        [&] {
            held = holders(readers);
            const auto per = counts(held);
            return held.size() == 30 && per.size() == 3 &&
                   std::ranges::all_of(
                       per, [](const auto& p) { return p.second >= 9 && p.second <= 11; });
        },
        60s))
        << fmt::format("{} held", held.size());
    // Every reader's messages reach the stream.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::set<std::string> seen;
            for (const Stored& message : stored()) seen.insert(message.reader);
            return seen.size() == 30;
        },
        30s));

    std::set<std::string> orphans;
    for (const auto& [reader, gateway] : held)
        if (gateway == "gwb") orphans.insert(reader);
    const auto killed = std::chrono::steady_clock::now();
    gateways_[1]->stop(SIGKILL);
    // Resumed: a message of each orphan from another gateway, read after the kill.
    const auto newHolders = [&] {
        std::set<std::string> resumed;
        held = holders(readers);
        for (const std::string& reader : orphans)
            if (held.contains(reader) && held[reader] != "gwb") resumed.insert(reader);
        return resumed;
    };
    ASSERT_TRUE(waitUntil([&] { return newHolders().size() == orphans.size(); }, lease + 10s));
    const auto takenAfter = std::chrono::steady_clock::now() - killed;
    EXPECT_LE(takenAfter, lease + 2s);
    RecordProperty("takeover_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(takenAfter).count()));
    const auto per = counts(held);
    EXPECT_EQ(per.size(), 2u);
    for (const auto& [gateway, count] : per) EXPECT_EQ(count, 15) << gateway;

    // Let the new holders publish, then stop cleanly: everything they made is in the stream.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::set<std::string> fresh;
            for (const Stored& message : stored())
                if (orphans.contains(message.reader) && message.gateway != "gwb")
                    fresh.insert(message.reader);
            return fresh.size() == orphans.size();
        },
        15s));
    EXPECT_EQ(gateways_[0]->stop(), 0);
    EXPECT_EQ(gateways_[2]->stop(), 0);
    const std::vector<Stored> all = stored();
    expectOneHolderAndNoGap(all);
    std::map<std::string, std::uint64_t> events;
    for (const Stored& message : all) events[message.gateway] += message.events;
    EXPECT_EQ(events["gwa"], gateways_[0]->eventsMade());
    EXPECT_EQ(events["gwc"], gateways_[2]->eventsMade());
}

// A server of the cluster killed under load and started again: the R3 stream and buckets go
// on, nothing the gateways made is lost or stored twice.
TEST_F(FleetTest, ServerKilledAndRestartedLosesAndRepeatsNothing) {
    const auto readers = startReaders(6);
    startGateway("gwa", readers);
    startGateway("gwb", readers);
    ASSERT_TRUE(waitUntil([&] { return holders(readers).size() == 6; }, 60s));
    ASSERT_TRUE(waitUntil([&] { return stored().size() >= 60; }, 30s));
    cluster_->kill(0);
    const std::size_t before = stored().size();
    ASSERT_TRUE(waitUntil([&] { return stored().size() >= before + 60; }, 30s));
    cluster_->start(0);
    ASSERT_TRUE(cluster_->waitReady()) << cluster_->logs();
    const std::size_t back = stored().size();
    ASSERT_TRUE(waitUntil([&] { return stored().size() >= back + 60; }, 30s));
    for (auto& gateway : gateways_) EXPECT_EQ(gateway->stop(), 0) << gateway->log();
    const std::vector<Stored> all = stored();
    expectOneHolderAndNoGap(all);
    std::map<std::string, std::uint64_t> events;
    for (const Stored& message : all) events[message.gateway] += message.events;
    EXPECT_EQ(events["gwa"], gateways_[0]->eventsMade()) << gateways_[0]->log();
    EXPECT_EQ(events["gwb"], gateways_[1]->eventsMade()) << gateways_[1]->log();
}

// A gateway stopped (SIGSTOP) for longer than the lease: the other takes its readers, and the
// paused one, resumed, reports nothing it read after that and gives the readers up; then the
// two share them again.
TEST_F(FleetTest, PausedGatewayGivesUpWhatAnotherTook) {
    const auto readers = startReaders(6);
    FleetGateway& paused = startGateway("gwa", readers);
    startGateway("gwb", readers);
    ASSERT_TRUE(waitUntil(
        [&] {
            return counts(holders(readers)) == std::map<std::string, int>{{"gwa", 3}, {"gwb", 3}};
        },
        60s));
    // Commands are NATS requests to the holder; statuses are in the bucket.
    const auto held = holders(readers);
    for (const auto& [reader, holder] : held) {
        const std::string subject = fmt::format("varnel.gwb.{}.cmd.get-scan-time", reader);
        Json answer = request(subject, "{}");
        if (holder == "gwb") {
            // The bucket names the holder as soon as its claim is written; its supervisor takes
            // commands once it has seen the claim succeed, a moment later on a loaded machine.
            waitUntil(
                [&] {
                    answer = request(subject, "{}");
                    return answer.value("result", -1) == 0;
                },
                15s);
            EXPECT_EQ(answer.value("result", -1), 0) << answer;
            EXPECT_EQ(answer.value("command", ""), "get-scan-time");
        } else {
            EXPECT_NE(answer.value("error", "").find("does not hold"), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(request("varnel.gwb.cmd.nonsense", "{}").value("error", ""), "unknown command");
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto status =
                observer()
                    .bucket({"varnel_status", 3, 1})
                    .get("gwb." + std::find_if(held.begin(), held.end(), [](const auto& h) {
                                      return h.second == "gwb";
                                  })->first);
            return status && Json::parse(status->value).value("state", "") == "running";
        },
        10s));
    ::kill(paused.pid(), SIGSTOP);
    ASSERT_TRUE(waitUntil(
        [&] {
            return counts(holders(readers)) == std::map<std::string, int>{{"gwb", 6}};
        },
        lease + 10s));
    ::kill(paused.pid(), SIGCONT);
    ASSERT_TRUE(waitUntil(
        [&] {
            return counts(holders(readers)) == std::map<std::string, int>{{"gwa", 3}, {"gwb", 3}};
        },
        30s))
        << paused.log();
    for (auto& gateway : gateways_) EXPECT_EQ(gateway->stop(), 0);
    expectOneHolderAndNoGap(stored());
    const std::string log = paused.log();
    EXPECT_TRUE(log.find("taken by another gateway") != std::string::npos ||
                log.find("not renewed in time") != std::string::npos)
        << log;
}

// A reload changes the fleet list under leases: a reader removed is closed and its lease
// given up (no gateway lists it, so nobody reads it), a reader added is claimed, and a reader
// brought back starts under a new fence, numbered afresh.
TEST_F(FleetTest, AReloadAddsAndGivesUpReaders) {
    const auto all = startReaders(4);
    const std::vector<std::pair<std::string, std::string>> first(all.begin(), all.begin() + 3);
    const std::vector<std::pair<std::string, std::string>> second(all.begin() + 1, all.end());
    startGateway("gwa", first);
    startGateway("gwb", first);
    ASSERT_TRUE(waitUntil([&] { return holders(first).size() == 3; }, 60s));
    const std::string removed = all[0].first, added = all[3].first;
    const auto lastRead = [&](const std::string& reader) {
        std::string last;
        for (const Stored& message : stored())
            if (message.reader == reader) last = std::max(last, message.time);
        return last;
    };
    ASSERT_TRUE(waitUntil([&] { return !lastRead(removed).empty(); }, 30s));

    for (auto& gateway : gateways_) gateway->reload(second);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto held = holders(all);
            return !held.contains(removed) && held.size() == 3 && counts(held).size() == 2;
        },
        30s))
        << gateways_[0]->log() << gateways_[1]->log();
    ASSERT_TRUE(waitUntil([&] { return !lastRead(added).empty(); }, 30s));
    // Nothing of the removed reader is read once its lease is gone: its last message stays.
    const std::string before = lastRead(removed);
    const std::ptrdiff_t addedBefore = std::ranges::count(stored(), added, &Stored::reader);
    ASSERT_TRUE(waitUntil(
        [&] { return std::ranges::count(stored(), added, &Stored::reader) >= addedBefore + 5; },
        30s));
    EXPECT_EQ(lastRead(removed), before);
    EXPECT_FALSE(holders(all).contains(removed));

    for (auto& gateway : gateways_) gateway->reload(all);
    ASSERT_TRUE(waitUntil(
        [&] {
            return counts(holders(all)) == std::map<std::string, int>{{"gwa", 2}, {"gwb", 2}};
        },
        30s));
    ASSERT_TRUE(waitUntil([&] { return lastRead(removed) > before; }, 30s));
    for (auto& gateway : gateways_) EXPECT_EQ(gateway->stop(), 0) << gateway->log();
    const std::vector<Stored> messages = stored();
    expectOneHolderAndNoGap(messages);
    std::set<std::uint64_t> fences;
    for (const Stored& message : messages)
        if (message.reader == removed) fences.insert(message.fence);
    EXPECT_EQ(fences.size(), 2u) << "one fence before the removal, one after the return";
    for (const auto& gateway : gateways_)
        EXPECT_EQ(gateway->log().find("runs after a restart"), std::string::npos);
}

// What the fleet refuses: a stream there with other settings, a lease entry that is not ours,
// servers that refuse the credentials, names that are no subject tokens. Each is said clearly;
// nothing crashes and nothing is written over.
TEST_F(FleetTest, BadInputsAreRefusedClearly) {
    const auto readers = startReaders(2);
    {
        nats::Link& link = observer();
        link.ensureStream({"ELSEWHERE", {"elsewhere.>"}, 1, 120s});
        nats::Bucket leases = link.bucket({"varnel_leases", 3, 1});
        leases.put(readers[0].first, "not a lease");
    }
    // The stream exists with one replica, the configuration asks for three.
    FleetGateway& other = startGateway("gwa", readers, "stream = \"ELSEWHERE\"\n");
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string log = other.log();
            return log.find("stream ELSEWHERE exists with other settings") != std::string::npos &&
                   log.find("replicas 1 (wanted 3)") != std::string::npos;
        },
        20s))
        << other.log();
    EXPECT_TRUE(other.running());
    EXPECT_EQ(other.stop(), 0);

    // A lease entry someone else wrote is left alone; the other reader is taken.
    FleetGateway& gateway = startGateway("gwb", readers, "stream = \"FLEET\"\n");
    EXPECT_TRUE(waitUntil([&] { return holders(readers).size() == 1; }, 20s));
    std::this_thread::sleep_for(lease + 1s);  // past lease + margin: still not overwritten
    {
        nats::Bucket leases = observer().bucket({"varnel_leases", 3, 1});
        ASSERT_TRUE(leases.get(readers[0].first));
        EXPECT_EQ(leases.get(readers[0].first)->value, "not a lease");
    }
    EXPECT_NE(gateway.log().find("is not a lease of ours; left as it is"), std::string::npos)
        << gateway.log();
    EXPECT_EQ(gateway.stop(), 0);

    // A server that wants a password we do not have.
    const int port = freePort();
    Process guarded({NATS_SERVER_PATH, "-a", "127.0.0.1", "-p", std::to_string(port), "-js", "-sd",
                     (directory_ / "guarded").string(), "--user", "varnel", "--pass", "right"},
                    directory_ / "guarded.log");
    ASSERT_TRUE(waitUntil([&] { return accepting("127.0.0.1", port); }, 20s));
    {
        const fs::path config = directory_ / "refused.toml";
        std::ofstream(config)
            << "[gateway]\nname = \"gwc\"\n[nats]\nservers = [\"nats://varnel:wrong@127.0.0.1:"
            << port << "\"]\nreplicas = 1\n[http]\nlisten = \"\"\n[queue]\npath = \""
            << (directory_ / "refused.db").string() << "\"\n[[reader]]\nname = \"r\"\nuri = \""
            << readers[1].second << "\"\n";
        Process refused({VARNELD_PATH, "--config", config.string()}, directory_ / "refused.log");
        EXPECT_TRUE(waitUntil(
            [&] {
                return readFile(directory_ / "refused.log").find("Authorization Violation") !=
                       std::string::npos;
            },
            20s))
            << readFile(directory_ / "refused.log");
        EXPECT_TRUE(refused.running());
        EXPECT_EQ(refused.stop(), 0);
        const std::string log = readFile(directory_ / "refused.log");
        EXPECT_EQ(log.find("wrong"), std::string::npos) << "the password was shown: " << log;
    }
}

// With [nats] the output's health is the cluster's link: its time down counts from the moment
// the link went, not from the gateway's start, and clears once it is back; the metrics and the
// console name it as the cluster's, not as a broker session.
TEST_F(FleetTest, TheClustersLinkIsReportedAsItselfFromWhenItWentDown) {
    const auto readers = startReaders(1);
    const int port = freePort();
    startGateway("gwa", readers, "leases = false\n", fmt::format("127.0.0.1:{}", port));
    httplib::Client http("127.0.0.1", port);
    const auto get = [&](const std::string& path) {
        const auto answer = http.Get(path);
        return answer ? answer->body : std::string();
    };
    // The broker object of /healthz or of the console's /api/v1/gateway.
    const auto brokerOf = [&](const std::string& path) {
        const Json body = Json::parse(get(path), nullptr, false);
        return body.is_object() ? body.value("broker", Json::object()) : Json::object();
    };
    ASSERT_TRUE(waitUntil([&] { return brokerOf("/healthz")["status"] == "ok"; }, 30s))
        << gateways_[0]->log();
    std::string metrics = get("/metrics");
    EXPECT_NE(metrics.find("\nvarneld_nats_connected 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("# HELP varneld_nats_connected "), std::string::npos);
    EXPECT_EQ(metrics.find("varneld_mqtt_"), std::string::npos) << metrics;
    EXPECT_EQ(brokerOf("/healthz")["output"], "nats");
    EXPECT_EQ(brokerOf("/api/v1/gateway")["output"], "nats");

    // Every server gone: the link is down from now on.
    const auto lost = std::chrono::steady_clock::now();
    for (int i = 0; i < cluster_->size(); ++i) cluster_->kill(i);
    Json down, shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            down = brokerOf("/healthz");
            shown = brokerOf("/api/v1/gateway");
            return down.contains("downForMs") && shown.contains("downForMs");
        },
        15s))
        << down << shown;
    const auto sinceLost = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - lost)
                               .count();
    EXPECT_EQ(down["state"], "disconnected") << down;
    EXPECT_EQ(down["status"], "recovering") << down;  // the default limit is 30 s
    EXPECT_LE(down["downForMs"].get<std::int64_t>(), sinceLost) << down;
    EXPECT_LE(shown["downForMs"].get<std::int64_t>(), sinceLost) << shown;
    EXPECT_EQ(shown["connected"], false);
    metrics = get("/metrics");
    EXPECT_NE(metrics.find("\nvarneld_nats_connected 0\n"), std::string::npos) << metrics;

    // Back: nothing down any more.
    for (int i = 0; i < cluster_->size(); ++i) cluster_->start(i);
    ASSERT_TRUE(cluster_->waitReady()) << cluster_->logs();
    ASSERT_TRUE(waitUntil([&] { return brokerOf("/healthz")["state"] == "connected"; }, 30s))
        << gateways_[0]->log();
    EXPECT_EQ(brokerOf("/healthz")["status"], "ok");
    EXPECT_FALSE(brokerOf("/healthz").contains("downForMs"));
    EXPECT_FALSE(brokerOf("/api/v1/gateway").contains("downForMs"));
    EXPECT_EQ(gateways_[0]->stop(), 0) << gateways_[0]->log();
}

TEST(FleetConfig, NamesMustBeSubjectTokensWithNats) {
    const std::string nats = "[nats]\nservers = [\"nats://127.0.0.1:4222\"]\n";
    const std::string reader = "[[reader]]\nname = \"door.1\"\nuri = \"tcp://127.0.0.1:6000\"\n";
    struct Case {
        std::string text;
        std::string error;  // "" when accepted
    };
    const std::vector<Case> cases = {
        {"[gateway]\nname = \"dock.1\"\n" + nats + reader,
         "gateway.name: may not hold '.' with [nats]"},
        {"[gateway]\nname = \"dock1\"\n" + nats + reader,
         "reader[0].name: may not hold '.' with [nats]"},
        {"[gateway]\nname = \"dock.1\"\n" + reader, ""},  // a topic level may hold '.'
        {"[gateway]\nname = \"dock1\"\n[nats]\nservers = [\"http://x\"]\n" + reader,
         "each must be nats://"},
        {"[gateway]\nname = \"dock1\"\n[nats]\n" + reader, "nats.servers: missing"},
    };
    for (const Case& c : cases) {
        try {
            parseConfig(c.text + "[queue]\npath = \"/tmp/q.db\"\n", "site.toml");
            EXPECT_TRUE(c.error.empty()) << c.text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_FALSE(c.error.empty()) << e.what();
        }
    }
}

// The outbox's window follows the output: MQTT keeps its own, [nats] brings one sized for an
// R3 stream's acknowledgement time, with memory at twice the window; out of range is refused.
TEST(FleetConfig, TheOutboxWindowFollowsTheOutput) {
    const std::string nats = "[nats]\nservers = [\"nats://127.0.0.1:4222\"]\n";
    struct Case {
        std::string text;
        std::size_t window = 0;  // with memory at twice it; 0 when refused
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", 128, ""},  // MQTT: about one round of a large fleet held in memory only
        {nats, 512, ""},
        {nats + "window = 1\n", 1, ""},
        {nats + "window = 4096\n", 4096, ""},
        {nats + "window = 0\n", 0, "site.toml:5:10: nats.window: 0 is out of range: 1 to 4096"},
        {nats + "window = 4097\n", 0, "nats.window: 4097 is out of range: 1 to 4096"},
        {nats + "window = -5\n", 0, "nats.window: -5 is out of range"},
        {nats + "window = \"512\"\n", 0, "nats.window: must be a whole number, 1 to 4096"},
        {nats + "window = 64.5\n", 0, "nats.window: must be a whole number"},
    };
    for (const Case& c : cases) {
        const std::string text = "[gateway]\nname = \"dock1\"\n" + c.text +
                                 "[queue]\npath = \"/tmp/q.db\"\n[[reader]]\nname = \"door1\"\n"
                                 "uri = \"tcp://127.0.0.1:6000\"\n";
        try {
            const OutboxOptions options = outboxOptions(parseConfig(text, "site.toml"));
            EXPECT_EQ(options.window, c.window) << c.text;
            EXPECT_EQ(options.memoryMessages, 2 * c.window) << c.text;
            EXPECT_TRUE(c.error.empty()) << c.text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_FALSE(c.error.empty()) << e.what();
        }
    }
}

// Each changed key of [nats] is named by itself at a reload; [nats] added or taken away is the
// output changing, said once as "nats".
TEST(FleetConfig, EachChangedNatsKeyIsNamedAtAReload) {
    const fs::path files =
        fs::temp_directory_path() / ("varneld-natskeys-" + std::to_string(::getpid()));
    fs::create_directories(files);
    for (const char* name : {"a.creds", "ca.pem", "c.pem", "k.pem"})
        std::ofstream(files / name) << "x\n";
    const auto file = [&](const char* name) { return (files / name).string(); };
    const auto config = [&](const std::string& sections) {
        return parseConfig("[gateway]\nname = \"dock1\"\n" + sections +
                               "[queue]\npath = \"/tmp/q.db\"\n[[reader]]\nname = \"door1\"\n"
                               "uri = \"tcp://127.0.0.1:6000\"\n",
                           "site.toml");
    };
    const std::string servers = "[nats]\nservers = [\"nats://127.0.0.1:4222\"]\n";
    const GatewayConfig running = config(servers);
    struct Case {
        std::string sections;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {servers, {}},
        {"[nats]\nservers = [\"nats://127.0.0.1:4222\", \"nats://127.0.0.1:4223\"]\n",
         {"nats.servers"}},
        {servers + "stream = \"OTHER\"\n", {"nats.stream"}},
        {servers + "replicas = 1\n", {"nats.replicas"}},
        {servers + "duplicate_window_s = 60\n", {"nats.duplicate_window_s"}},
        {servers + "creds_file = \"" + file("a.creds") + "\"\n", {"nats.creds_file"}},
        {servers + "ack_wait_ms = 900\n", {"nats.ack_wait_ms"}},
        {servers + "window = 64\n", {"nats.window"}},
        {servers + "leases = false\n", {"nats.leases"}},
        {servers + "lease_ms = 4000\n", {"nats.lease_ms"}},
        {servers + "[nats.tls]\n", {"nats.tls.enabled"}},
        {servers + "[nats.tls]\nca_file = \"" + file("ca.pem") + "\"\ncert_file = \"" +
             file("c.pem") + "\"\nkey_file = \"" + file("k.pem") + "\"\n",
         {"nats.tls.enabled", "nats.tls.ca_file", "nats.tls.cert_file", "nats.tls.key_file"}},
        {servers + "stream = \"OTHER\"\nwindow = 64\n", {"nats.stream", "nats.window"}},
        {"", {"nats"}},  // back to the MQTT broker
        {"[mqtt]\nurl = \"mqtt://127.0.0.1:1\"\n", {"mqtt.url", "nats"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(restartOnlyChanges(running, config(c.sections)), c.keys) << c.sections;
    // And from the MQTT broker to a cluster.
    EXPECT_EQ(restartOnlyChanges(config(""), running), std::vector<std::string>{"nats"});
    fs::remove_all(files);
}

}  // namespace
}  // namespace varneld::test
