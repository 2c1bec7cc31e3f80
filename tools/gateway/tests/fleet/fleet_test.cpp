// Gateways sharing a fleet of virtual readers on a three-server JetStream cluster, all real
// processes on loopback: the spread of the leases, a gateway killed, paused or cut off from the
// cluster, a server killed, and what the fleet must refuse. The stream is the witness: every
// message's id, fence number and sequence, and when it was read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstring>
#include <map>
#include <set>

#include "base/config.hpp"
#include "delivery/nats_link.hpp"
#include "gateway.hpp"
#include "nats_cluster.hpp"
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
                 const std::string& natsExtra = "", const std::string& httpListen = "")
        : name_(std::move(name)),
          log_(directory / (name_ + ".log")),
          config_(directory / (name_ + ".toml")),
          queue_(directory / (name_ + ".db")),
          servers_(servers),
          natsExtra_(natsExtra),
          httpListen_(httpListen) {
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
            << natsExtra_ << "[http]\nlisten = \"" << httpListen_ << "\"\n[queue]\npath = \""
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
    std::string httpListen_;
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
        cluster_ = std::make_unique<NatsCluster>(NATS_SERVER_PATH, directory_ / "cluster", 3, 30s,
                                                 clients_);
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
    // serversAt: the address it reaches the cluster on; http: its /metrics ("" none).
    FleetGateway& startGateway(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& readers,
                               const std::string& natsExtra = "",
                               const std::string& serversAt = "127.0.0.1",
                               const std::string& http = "") {
        return *gateways_.emplace_back(std::make_unique<FleetGateway>(
            directory_, name, cluster_->urls(serversAt), readers, natsExtra, http));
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
    NatsClients clients_;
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

// The fleet inside a network namespace of the test's own, where nftables cuts one running
// gateway off from the cluster while it still reaches its readers. The servers take clients on
// every address of the namespace's loopback; the cut-off gateway alone reaches them, and its
// readers, through 127.0.0.2, and the servers advertise no addresses it could go round the cut
// by. Its readers' links then tell its commands from the other gateway's.
class FleetCutTest : public FleetTest {
  protected:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* cutAddress = "127.0.0.2";

    void SetUp() override {
        if (!fs::exists(NFT_PATH)) GTEST_SKIP() << "no nft (apt-get install nftables)";
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a network namespace (" << std::strerror(errno)
                         << "): the test needs root or CAP_SYS_ADMIN";
        if (!loopbackUp())
            GTEST_SKIP() << "cannot bring the namespace's loopback up: " << std::strerror(errno);
        clients_ = {.listen = "0.0.0.0", .noAdvertise = true};
        FleetTest::SetUp();
        if (IsSkipped()) return;
        if (nft({"list", "ruleset"}) != 0)
            GTEST_SKIP() << "nft does not run here (it needs CAP_NET_ADMIN): "
                         << readFile(directory_ / "nft.log");
    }

    static bool loopbackUp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0) ::close(fd);
        return up;
    }
    // nft's exit status; what it printed is in nft.log.
    int nft(std::vector<std::string> args) {
        const fs::path log = directory_ / "nft.log";
        fs::remove(log);
        args.insert(args.begin(), NFT_PATH);
        return Process(args, log).stop(0, 20s);  // signal 0: only waits for it to end
    }
    // Every packet between 127.0.0.2 and the servers' client ports is dropped, both ways, as on
    // a dead network: no reset tells the gateway, its requests simply go unanswered.
    bool cut() {
        std::string ports;
        for (int i = 0; i < cluster_->size(); ++i)
            ports += fmt::format("{}{}", i ? ", " : "", cluster_->clientPort(i));
        const fs::path rules = directory_ / "cut.nft";
        std::ofstream(rules) << "table ip varnel_cut {\n  chain output {\n"
                             << "    type filter hook output priority 0; policy accept;\n"
                             << "    ip daddr " << cutAddress << " tcp dport { " << ports
                             << " } counter drop\n"
                             << "    ip saddr " << cutAddress << " tcp sport { " << ports
                             << " } counter drop\n  }\n}\n";
        return nft({"-f", rules.string()}) == 0;
    }
    bool lift() { return nft({"delete", "table", "ip", "varnel_cut"}) == 0; }
    // Packets the cut dropped so far.
    std::uint64_t dropped() {
        if (nft({"list", "table", "ip", "varnel_cut"}) != 0) return 0;
        const std::string text = readFile(directory_ / "nft.log");
        std::uint64_t packets = 0;
        for (std::size_t at = 0; (at = text.find("packets ", at)) != std::string::npos; at += 8)
            packets += std::stoull(text.substr(at + 8));
        return packets;
    }

    // The readers as the cut-off gateway reaches them: each listens on 127.0.0.2 as well.
    std::vector<std::pair<std::string, std::string>> throughCutAddress(
        const std::vector<std::pair<std::string, std::string>>& readers) {
        auto list = readers;
        for (std::size_t i = 0; i < list.size(); ++i)
            list[i].second =
                fmt::format("tcp://{}:{}", cutAddress, readers_[i]->listenTcp(cutAddress, 0));
        return list;
    }
    static bool fromCutOff(const varnel::sim::HostLink& link) {
        return link.local.starts_with(std::string(cutAddress) + ":");
    }

    static int millis(Clock::duration span) {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
    }
};

// A gateway that keeps running and reaching its readers but cannot reach the cluster: it closes
// each of its readers before its lease can end, the other gateway takes them within the lease
// and an open, and once the cut is lifted it takes nothing the other holds until the other
// gives it up, then shares the readers again. The readers' own record of their links and the
// stream both show one holder at a time.
TEST_F(FleetCutTest, GatewayCutOffFromTheClusterClosesItsReadersBeforeItsLeaseEnds) {
    const auto readers = startReaders(6);
    const int http = freePort();
    FleetGateway& cutOff = startGateway("gwa", throughCutAddress(readers), "", cutAddress,
                                        fmt::format("127.0.0.1:{}", http));
    startGateway("gwb", readers);
    const auto shared = [&] {
        return counts(holders(readers)) == std::map<std::string, int>{{"gwa", 3}, {"gwb", 3}};
    };
    ASSERT_TRUE(waitUntil(shared, 60s));
    std::vector<std::size_t> its;  // the readers it holds, by index
    {
        const auto held = holders(readers);
        for (std::size_t i = 0; i < readers.size(); ++i)
            if (held.at(readers[i].first) == "gwa") its.push_back(i);
    }
    // It reads them through the address about to be cut, and its leases renew.
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::ranges::all_of(its, [&](std::size_t i) {
                return std::ranges::any_of(readers_[i]->hostLinks(), [](const auto& link) {
                    return fromCutOff(link) && !link.closed && link.answers > 0;
                });
            });
        },
        30s));
    ASSERT_TRUE(
        waitUntil([&] { return metricSample(http, "varneld_lease_renewals_total") > 0; }, 15s));

    ASSERT_TRUE(cut()) << readFile(directory_ / "nft.log");
    const auto cutAt = Clock::now();
    // Taken over, by the bucket: as soon as for a gateway killed.
    ASSERT_TRUE(waitUntil(
        [&] {
            return counts(holders(readers)) == std::map<std::string, int>{{"gwb", 6}};
        },
        lease + 10s))
        << cutOff.log();
    const auto takenAfter = Clock::now() - cutAt;
    EXPECT_LE(takenAfter, lease + 2s);
    RecordProperty("takeover_ms", millis(takenAfter));

    // By the readers: the cut-off gateway's links closed before its lease could end (every
    // renewal it had was sent before the cut), its last command before the other's first, and
    // that first within the lease and an open.
    const auto firstOfOther = [&](std::size_t i) -> std::optional<Clock::time_point> {
        for (const auto& link : readers_[i]->hostLinks())
            if (!fromCutOff(link) && link.answers > 0 && link.firstAnswer > cutAt)
                return link.firstAnswer;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::ranges::all_of(its,
                                       [&](std::size_t i) { return firstOfOther(i).has_value(); });
        },
        15s));
    Clock::duration closedAfter{};
    for (const std::size_t i : its) {
        const Clock::time_point first = *firstOfOther(i);
        EXPECT_LE(first - cutAt, lease + 3s) << readers[i].first;
        for (const auto& link : readers_[i]->hostLinks()) {
            if (!fromCutOff(link)) continue;
            ASSERT_TRUE(link.closed) << readers[i].first << ": still open to the cut-off gateway";
            EXPECT_LT(*link.closed, cutAt + lease) << readers[i].first << ": closed past its lease";
            if (link.answers > 0) {
                EXPECT_LT(link.lastAnswer, first) << "two gateways read " << readers[i].first;
            }
            closedAfter = std::max(closedAfter, *link.closed - cutAt);
        }
    }
    RecordProperty("closed_after_cut_ms", millis(closedAfter));

    // The cut cut: the gateway's leases lapsed unrenewed (whether a renewal was even tried
    // before the deadline depends on where its lease manager was when the cut came).
    EXPECT_TRUE(waitUntil(
        [&] {
            return metricSample(http, "varneld_leases_held") == 0 &&
                   metricSample(http, "varneld_leases_lapsed_total") >=
                       static_cast<double>(its.size());
        },
        10s))
        << metricSample(http, "varneld_leases_held") << " held, "
        << metricSample(http, "varneld_leases_lapsed_total") << " lapsed\n"
        << cutOff.log();
    // Its link finds the silent server stale within seconds (no reset ever comes), rather than
    // after the client's default of minutes.
    EXPECT_TRUE(waitUntil([&] { return metricSample(http, "varneld_nats_connected") == 0; }, 15s))
        << cutOff.log();
    // Twice the lease in all, and while it lasts the cut-off gateway reads nothing.
    EXPECT_FALSE(waitUntil(
        [&] {
            if (counts(holders(readers)) != std::map<std::string, int>{{"gwb", 6}}) return true;
            return std::ranges::any_of(readers_, [&](const auto& reader) {
                return std::ranges::any_of(reader->hostLinks(), [&](const auto& link) {
                    return fromCutOff(link) && link.answers > 0 && link.lastAnswer > cutAt + lease;
                });
            });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(cutAt + 2 * lease - Clock::now())));
    EXPECT_GT(dropped(), 0u);
    ASSERT_TRUE(lift()) << readFile(directory_ / "nft.log");
    const auto liftedAt = Clock::now();

    // Back: it rejoins and reads its share again, each under a link opened after the lift.
    ASSERT_TRUE(waitUntil(shared, 60s)) << cutOff.log();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto held = holders(readers);
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (held[readers[i].first] != "gwa") continue;
                if (std::ranges::none_of(readers_[i]->hostLinks(), [&](const auto& link) {
                        return fromCutOff(link) && link.answers > 0 && link.opened > liftedAt;
                    }))
                    return false;
            }
            return true;
        },
        30s))
        << cutOff.log();
    // What it made before the cut and held through it reaches the stream, once.
    EXPECT_TRUE(waitUntil([&] { return metricSample(http, "varneld_queue_messages") == 0; }, 30s));
    for (auto& gateway : gateways_) EXPECT_EQ(gateway->stop(), 0) << gateway->log();
    const std::vector<Stored> all = stored();
    expectOneHolderAndNoGap(all);
    std::map<std::string, std::uint64_t> events;
    for (const Stored& message : all) events[message.gateway] += message.events;
    EXPECT_EQ(events["gwa"], cutOff.eventsMade()) << cutOff.log();
    EXPECT_EQ(events["gwb"], gateways_[1]->eventsMade());
    // And by the readers over the whole run: every link closed, each one's last command before
    // the next one's first.
    for (std::size_t i = 0; i < readers.size(); ++i) {
        std::vector<varnel::sim::HostLink> links;
        for (auto& link : readers_[i]->hostLinks())
            if (link.answers > 0) links.push_back(std::move(link));
        std::ranges::sort(links, {}, &varnel::sim::HostLink::firstAnswer);
        for (std::size_t k = 0; k < links.size(); ++k) {
            EXPECT_TRUE(links[k].closed) << readers[i].first;
            if (k > 0) {
                EXPECT_LT(links[k - 1].lastAnswer, links[k].firstAnswer)
                    << "two gateways read " << readers[i].first << " at once";
            }
        }
    }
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
    startGateway("gwa", readers, "leases = false\n", "127.0.0.1",
                 fmt::format("127.0.0.1:{}", port));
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
