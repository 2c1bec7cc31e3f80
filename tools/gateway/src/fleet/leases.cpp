/*
 * Shares readers between gateways through leases in a key-value bucket, all from one background
 * thread. Each look renews the presence key, releases or renews what is held, counts the live
 * gateways and reads the entries of readers not held; it then marks a surplus for release or
 * claims up to the share. Fences carry the outcome to whoever drives a reader: a deadline and a
 * number, or zeros once revoked. The mutex guards the sets shared with callers and is dropped for
 * cluster calls, so a look works on copies and checks the sets again afterwards. stop() joins the
 * thread before using the buckets itself.
 */
#include "fleet/leases.hpp"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <random>

#include "base/log.hpp"

namespace varneld {

namespace {

constexpr const char* leaseBucket = "varnel_leases";
constexpr const char* presenceBucket = "varnel_gateways";

// Microseconds are the unit of bootMicros() and of the deadlines in the fences.
std::int64_t micros(std::chrono::milliseconds span) {
    return span.count() * 1000;
}

// The holder a value names, or nullopt when it is not of the form gateways write.
std::optional<std::pair<std::string, std::string>> holderOf(const std::string& value) {
    // With exceptions turned off, malformed text gives a discarded value, which is no object and
    // so ends in nullopt like any other foreign content.
    const nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("gateway") || !parsed.contains("instance") ||
        !parsed["gateway"].is_string() || !parsed["instance"].is_string())
        return std::nullopt;
    return std::pair{parsed["gateway"].get<std::string>(), parsed["instance"].get<std::string>()};
}

// One renewal of a pass, and one reader's entry as a look read it.
struct Renewal {
    std::string reader;
    std::uint64_t expected = 0;
    std::int64_t sent = 0;
    // Empty while `failed` is false means the cluster answered and refused: the entry is no longer
    // at `expected`. Empty with `failed` set means the outcome is unknown.
    std::optional<std::uint64_t> revision{};
    bool failed = false;
};
struct Look {
    std::string reader;
    std::optional<nats::KvEntry> entry{};
    // Tells a free reader (read, no entry) from one whose read threw; only the first may be
    // claimed.
    bool read = false;
};

// Runs `work` on every item, on up to 16 threads at once.
template <typename Item, typename Work>
void inParallel(std::vector<Item>& items, Work work) {
    // The shared counter hands each index to exactly one thread, so items need no lock as long as
    // `work` touches only its own. An exception leaving `work` on a pool thread would end the
    // process, which is why both callers catch nats::Error inside it.
    const std::size_t threads = std::min<std::size_t>(16, items.size());
    if (threads <= 1) {
        for (Item& item : items) work(item);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < items.size();) work(items[i]);
        });
    for (std::thread& thread : pool) thread.join();
}

}  // namespace

// The look period follows the lease within its bounds: a 3 s lease gives 500 ms, while 10 s would
// give 1666 ms and is held to 1000 ms.
LeaseManager::LeaseManager(LeaseSettings settings,
                           std::map<std::string, std::shared_ptr<Fence>> fences)
    : settings_(std::move(settings)),
      fences_(std::move(fences)),
      period_(std::clamp<std::int64_t>(settings_.lease.count() / 6, 100, 1000)) {
    // Another process under the same gateway name is another holder.
    std::random_device random;
    instance_ = fmt::format("{:08x}{:08x}", random(), random());
    value_ = nlohmann::json{{"gateway", settings_.gateway}, {"instance", instance_}}.dump();
}

LeaseManager::~LeaseManager() {
    stop();
}

std::uint64_t LeaseManager::rank(std::string_view reader, std::string_view gateway) {
    // FNV-1a over "reader/gateway", mixed: the same on every gateway and every build.
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&](std::string_view text) {
        // The cast matters: plain char is signed on some platforms, and bytes above 127 would then
        // hash differently from one gateway to the next.
        for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    };
    add(reader);
    add("/");
    add(gateway);
    // The last characters of the gateway name have been through few multiplications; mixing
    // spreads them over the whole word, so similarly named gateways do not rank in nearly the same
    // order for every reader.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

std::int64_t LeaseManager::marginMicros() const {
    // For a 10 s lease 2 % is only 200 ms, so the margin is 500 ms; the percentage takes over
    // above 25 s, giving 1.2 s at 60 s.
    return std::max<std::int64_t>(500'000, micros(settings_.lease) / 50);
}

void LeaseManager::start(nats::ConnectSettings settings) {
    std::lock_guard lock(mutex_);
    // Works once: a second start() does nothing, nor does one after stop(), so the thread is never
    // replaced while it runs.
    if (started_ || stopping_) return;
    started_ = true;
    connect_ = std::move(settings);
    connect_.name += "-leases";
    thread_ = std::thread([this] { run(); });
}

std::vector<std::string> LeaseManager::held() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, held] : held_)
        if (!held.releasing) names.push_back(name);
    return names;
}

void LeaseManager::add(const std::string& reader, std::shared_ptr<Fence> fence) {
    std::lock_guard lock(mutex_);
    // A reader brought back while its old lease is still being released must leave this set, or
    // the look that deletes that lease would drop the new fence as well.
    removed_.erase(reader);
    fences_[reader] = std::move(fence);
}

void LeaseManager::remove(const std::string& reader) {
    std::lock_guard lock(mutex_);
    const auto fence = fences_.find(reader);
    if (fence == fences_.end()) return;
    // Revoked before anything else, so the reader may no longer be driven even though its lease
    // stays in the cluster until a later look.
    revoke(*fence->second);
    if (const auto held = held_.find(reader); held != held_.end()) {
        held->second.releasing = true;  // deleted at the next look, then out of the set
        removed_.insert(reader);
    } else {
        // Only a reader without a lease loses its fence here. A held one keeps it, because tick()
        // and stop() look up the fence of everything in held_.
        fences_.erase(fence);
    }
}

LeaseStatistics LeaseManager::statistics() const {
    std::lock_guard lock(mutex_);
    LeaseStatistics statistics{
        .renewals = renewals_, .renewalFailures = renewalFailures_, .lapsed = lapsed_};
    for (const auto& [name, held] : held_) statistics.held += held.releasing ? 0 : 1;
    return statistics;
}

void LeaseManager::grant(Fence& fence, std::uint64_t revision, std::int64_t sentAt) {
    // The holder's deadline falls a margin before any observer's: they start waiting only
    // once they see this revision, which is after it was sent.
    fence.until = sentAt + micros(settings_.lease) - marginMicros();
    fence.number = revision;
}

void LeaseManager::revoke(Fence& fence) {
    fence.until = 0;
    fence.number = 0;
}

void LeaseManager::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    // Once joined, the thread can no longer touch the buckets or the link, so the rest uses them
    // without the lock.
    if (thread_.joinable()) thread_.join();
    // No bucket means the thread never got as far as a look, so there is no lease or presence to
    // give up.
    if (!leases_) return;
    std::map<std::string, Held> held;
    std::map<std::string, std::shared_ptr<Fence>> fences;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
        fences = fences_;
    }
    for (const auto& [reader, lease] : held) {
        // The fence closes before the entry goes: another gateway may claim the reader the moment
        // it is deleted.
        revoke(*fences.at(reader));
        try {
            leases_->remove(reader, lease.revision);
        } catch (const nats::Error& e) {
            logWarning("leases: reader {}: not given up ({}); it expires by itself", reader,
                       e.what());
        }
    }
    try {
        if (presenceRevision_) gateways_->remove(settings_.gateway, presenceRevision_);
    } catch (const nats::Error&) {
        // It expires by itself.
    }
    logInfo("leases: {} reader(s) given up", held.size());
    // The buckets came from the link, so they go before it.
    gateways_.reset();
    leases_.reset();
    link_.reset();
}

void LeaseManager::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !leases_) {
        // The cluster is asked without the lock, so held(), statistics() and stop() need not wait
        // for its answer.
        lock.unlock();
        try {
            if (!link_) link_ = std::make_unique<nats::Link>(connect_, nullptr);
            nats::Bucket leases = link_->bucket({leaseBucket, settings_.replicas, 1});
            nats::Bucket gateways = link_->bucket({presenceBucket, settings_.replicas, 1});
            // Set only after both buckets were opened: the loop tests leases_ alone, and tick()
            // uses both. A link already made is kept for the next try.
            leases_ = std::move(leases);
            gateways_ = std::move(gateways);
        } catch (const nats::Error& e) {
            logError("leases: {}; trying again", e.what());
        }
        lock.lock();
        if (!leases_) wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    }
    while (!stopping_) {
        lock.unlock();
        try {
            // An error ends this look only. What was held stays in held_, and the deadlines in the
            // fences run on whether or not the next look gets through.
            tick(*leases_, *gateways_);
        } catch (const nats::Error& e) {
            logDebug("leases: {}", e.what());
        }
        lock.lock();
        wake_.wait_for(lock, period_, [&] { return stopping_; });
    }
}

void LeaseManager::renewPresence(nats::Bucket& gateways, std::int64_t now) {
    // Half a period is taken off so that the renewal falls on the look nearest a third of the
    // lease. At 10 s with looks 1 s apart it is due from 2.83 s, so at about 3 s instead of 4 s.
    if (presenceRevision_ &&
        now - presenceSentAt_ < micros(settings_.lease) / 3 - micros(period_) / 2)
        return;
    std::optional<std::uint64_t> revision;
    // Three steps, each for the case where the one before was refused: update the revision we
    // know, create the key if it is gone, or take over the revision that is there now.
    if (presenceRevision_) revision = gateways.update(settings_.gateway, value_, presenceRevision_);
    if (!revision) revision = gateways.create(settings_.gateway, value_);
    if (!revision) {  // an earlier run of ours left it: this run's now
        if (const auto entry = gateways.get(settings_.gateway))
            revision = gateways.update(settings_.gateway, value_, entry->revision);
    }
    if (!revision) return;
    // Only the first presence sets this. Claims wait a third of the lease, 3.33 s at 10 s, so that
    // gateways starting together can count each other before they work out a share.
    if (!presenceRevision_) claimsFrom_ = now + micros(settings_.lease) / 3;
    presenceRevision_ = *revision;
    presenceSentAt_ = now;
}

std::set<std::string> LeaseManager::liveGateways(nats::Bucket& gateways, std::int64_t now) {
    // Our own name is in from the start, whatever the bucket holds, so the set is never empty and
    // tick() can divide by its size.
    std::set<std::string> live{settings_.gateway};
    const std::int64_t expiry = micros(settings_.lease) + marginMicros();
    std::set<std::string> present;
    for (const std::string& key : gateways.keys()) {
        if (key == settings_.gateway) continue;
        const auto entry = gateways.get(key);
        if (!entry) continue;
        present.insert(key);
        Seen& seen = gatewaysSeen_[key];
        // A new revision restarts the wait on our own clock. A key seen for the first time counts
        // as live too, so one left by a dead gateway still lowers the share for lease + margin.
        if (seen.revision != entry->revision) seen = {entry->revision, now, true};
        if (now - seen.since < expiry) live.insert(key);
    }
    // Forgets gateways whose key is gone, so the map does not grow with every name ever seen.
    std::erase_if(gatewaysSeen_, [&](const auto& entry) { return !present.contains(entry.first); });
    return live;
}

void LeaseManager::tick(nats::Bucket& leases, nats::Bucket& gateways) {
    const std::int64_t lease = micros(settings_.lease);
    const std::int64_t expiry = lease + marginMicros();
    std::int64_t now = bootMicros();
    try {
        renewPresence(gateways, now);
    } catch (const nats::Error& e) {
        logDebug("leases: presence not renewed: {}", e.what());  // the leases come first
    }

    // Renew what is held; a refusal means another gateway took it.
    std::map<std::string, Held> held;
    std::map<std::string, std::shared_ptr<Fence>> fences;
    {
        std::lock_guard lock(mutex_);
        // Copies, because the round trips below run unlocked and add() or remove() may change the
        // originals meanwhile. Results are written back to held_ itself, not to the copy.
        held = held_;
        fences = fences_;
    }
    std::vector<Renewal> due;
    for (auto& [reader, lease_] : held) {
        Fence& fence = *fences.at(reader);
        if (lease_.releasing) {
            // While the reader is still driven its entry must stay, or another gateway could claim
            // it and open it at the same time.
            if (fence.driving) continue;  // closing: given up once closed
            if (!leases.remove(reader, lease_.revision))
                logInfo("leases: reader {}: taken meanwhile", reader);
            // Keeps this gateway from taking the reader straight back: the others get lease +
            // margin, 10.5 s for a 10 s lease, to claim it first.
            notBefore_[reader] = now + expiry;
            std::lock_guard lock(mutex_);
            held_.erase(reader);
            if (removed_.erase(reader) > 0) {
                fences_.erase(reader);
                fences.erase(reader);
                logInfo("leases: reader {}: given up (no longer in the fleet list)", reader);
            }
            continue;
        }
        // Read anew for each reader, since deleting an entry above may have taken a while.
        now = bootMicros();
        if (now >= fence.until.load()) {
            logWarning("leases: reader {}: not renewed in time; closed, given up", reader);
            // The entry is left in the cluster. From now on it is watched like another gateway's
            // and can be claimed once it has stood unchanged long enough.
            revoke(fence);
            std::lock_guard lock(mutex_);
            held_.erase(reader);
            ++lapsed_;
            continue;
        }
        // Due a third of the lease after the last, less half a tick: never a tick late.
        if (now - lease_.sentAt < lease / 3 - micros(period_) / 2) continue;
        due.push_back({.reader = reader, .expected = lease_.revision});
    }
    // Side by side: each renewal is one round trip, and a loaded cluster's round trips must
    // not add up to a deadline for the last of a few hundred readers.
    inParallel(due, [&](Renewal& renewal) {
        // Taken before the write, never after the reply: a slow answer would otherwise push our
        // deadline towards the moment an observer may claim.
        renewal.sent = bootMicros();
        try {
            renewal.revision = leases.update(renewal.reader, value_, renewal.expected);
        } catch (const nats::Error& e) {
            renewal.failed = true;  // again at the next look, until the deadline
            logDebug("leases: reader {}: renewal failed: {}", renewal.reader, e.what());
        }
    });
    for (const Renewal& renewal : due) {
        std::lock_guard lock(mutex_);
        if (renewal.failed) {
            ++renewalFailures_;
            continue;
        }
        const auto current = held_.find(renewal.reader);
        if (current == held_.end()) continue;
        if (!renewal.revision) {
            logWarning("leases: reader {}: taken by another gateway; closing it", renewal.reader);
            revoke(*fences.at(renewal.reader));
            held_.erase(current);
            continue;
        }
        // Stored for a releasing lease too: its delete names the revision, and the old one would
        // be refused.
        current->second.revision = *renewal.revision;
        current->second.sentAt = renewal.sent;
        ++renewals_;
        // The fencing number stays the claim's; a reader a reload removed meanwhile stays
        // revoked and goes at the next look.
        if (!current->second.releasing)
            fences.at(renewal.reader)->until = renewal.sent + lease - marginMicros();
    }

    const std::set<std::string> live = liveGateways(gateways, now);
    {
        std::lock_guard lock(mutex_);
        // Readers removed during the renewals must neither count towards the share nor be looked
        // at for a claim.
        std::erase_if(fences, [&](const auto& entry) { return removed_.contains(entry.first); });
    }
    // Rounded up, so that the shares together cover every reader: 10 readers and 3 live gateways
    // give (10 + 3 - 1) / 3 = 4.
    const std::size_t share = (fences.size() + live.size() - 1) / live.size();
    std::size_t holding = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [reader, lease_] : held_) holding += lease_.releasing ? 0 : 1;
    }

    // Where this gateway stands among the live ones for a reader: 0 first.
    const auto position = [&](const std::string& reader) {
        const std::uint64_t mine = rank(reader, settings_.gateway);
        std::size_t ahead = 0;
        // Counts the live gateways that outrank us: with our rank 80 against 90 and 70, the
        // position is 1.
        for (const std::string& other : live)
            if (other != settings_.gateway && rank(reader, other) > mine) ++ahead;
        return ahead;
    };

    // Free and expired readers, to claim where this gateway ranks first first.
    std::vector<std::tuple<std::size_t, std::uint64_t, std::string, std::uint64_t>> candidates;
    std::vector<Look> looks;
    for (const auto& [reader, fence] : fences) {
        std::lock_guard lock(mutex_);
        if (!held_.contains(reader)) looks.push_back({reader});
    }
    // Seen at every look, at share or not: the wait for an entry to expire starts when its
    // revision is first seen.
    inParallel(looks, [&](Look& look) {
        try {
            look.entry = leases.get(look.reader);
            look.read = true;
        } catch (const nats::Error& e) {
            logDebug("leases: reader {}: not read: {}", look.reader, e.what());
        }
    });
    // Read after the looks: a time from before them could start the wait for an entry earlier than
    // its revision was seen.
    now = bootMicros();
    for (const Look& look : looks) {
        if (!look.read) continue;  // a slow answer for one reader holds up none of the others
        const std::string& reader = look.reader;
        const std::optional<nats::KvEntry>& entry = look.entry;
        bool backingOff = false;
        if (const auto until = notBefore_.find(reader); until != notBefore_.end()) {
            backingOff = now < until->second;
            if (!backingOff) notBefore_.erase(until);
        }
        if (!entry) {
            // Forgotten, so that a later entry starts a wait of its own. The candidate's revision
            // 0 stands for "no entry" and makes the claim a create.
            readersSeen_.erase(reader);
            if (!backingOff)
                candidates.emplace_back(position(reader), ~rank(reader, settings_.gateway), reader,
                                        0);
            continue;
        }
        Seen& seen = readersSeen_[reader];
        if (seen.revision != entry->revision) {
            // The value is parsed only when the revision changes, so a foreign entry is warned
            // about once per revision and not at every look.
            seen = {entry->revision, now, holderOf(entry->value).has_value()};
            if (!seen.ours)
                logWarning(
                    "leases: reader {}: the entry at revision {} is not a lease of ours; "
                    "left as it is",
                    reader, entry->revision);
        }
        // An entry first seen at 100 s with a 10 s lease can be claimed from 110.5 s. One left by
        // an earlier run of this gateway waits just as long.
        if (seen.ours && !backingOff && now - seen.since >= expiry)
            candidates.emplace_back(position(reader), ~rank(reader, settings_.gateway), reader,
                                    entry->revision);
    }
    if (holding > share) {  // a gateway joined: the surplus goes, where we rank last first
        std::vector<std::pair<std::size_t, std::string>> surplus;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [reader, lease_] : held_)
                if (!lease_.releasing) surplus.emplace_back(position(reader), reader);
        }
        // Descending, so the readers for which most other gateways outrank us come first. Holding
        // 6 with a share of 4, the first two go.
        std::ranges::sort(surplus, std::greater<>());
        surplus.resize(holding - share);
        for (const auto& [ignored, reader] : surplus) {
            logInfo("leases: reader {}: given up to spread the readers ({} live gateways)", reader,
                    live.size());
            revoke(*fences.at(reader));
            std::lock_guard lock(mutex_);
            // Only marked here; a later look deletes the entry once the reader is closed. The look
            // then ends, so it never claims and gives up at once.
            held_[reader].releasing = true;
        }
        return;
    }
    if (holding >= share || now < claimsFrom_) return;

    // Position first, then the complemented rank, which puts the higher rank first among equal
    // positions.
    std::ranges::sort(candidates);
    for (const auto& [ignored, order, reader, revision] : candidates) {
        if (holding >= share) break;
        const std::int64_t sent = bootMicros();
        // Both writes are conditional: create needs the key to be absent, update needs the
        // revision we saw, so of several gateways trying at once only one succeeds.
        const auto claimed =
            revision == 0 ? leases.create(reader, value_) : leases.update(reader, value_, revision);
        if (!claimed) continue;  // another gateway was first
        logInfo("leases: reader {}: claimed (fence {})", reader, *claimed);
        {
            // Checking and granting share one lock. A remove() comes either before, and is caught
            // below, or after, and then finds the lease in held_ to mark.
            std::lock_guard lock(mutex_);
            if (removed_.contains(reader) || !fences_.contains(reader)) {
                // A reload removed it during the claim: held only to be given up.
                fences_.emplace(reader, fences.at(reader));
                removed_.insert(reader);
                held_[reader] = {*claimed, sent, true};
                continue;
            }
            held_[reader] = {*claimed, sent, false};
            grant(*fences.at(reader), *claimed, sent);
        }
        ++holding;
    }
}

}  // namespace varneld
