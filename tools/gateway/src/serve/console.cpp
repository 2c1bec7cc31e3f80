/*
 * Turns the readers' tag events and counters into JSON for the HTTP API and into live messages for
 * the pages that watch. Tag events go into one TagBoard per reader, while a timer thread samples
 * the counters through host_.snapshot(), collects what changed on the boards and queues finished
 * event texts for each page. Beside the lock of each page's queue, boardsMutex_ guards the map of
 * boards, a mutex inside each board its tags, and mutex_ the rates, clients and last rows. None is
 * recursive: readersJson() takes mutex_ itself, while row() expects its caller to hold it.
 */
#include "serve/console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/time_text.hpp"
#include "varnel.h"

namespace varneld {
namespace {

using nlohmann::json;

// The tags a `tags` update carries at most: a page's table, not a dump of the field.
constexpr std::size_t tagsPerUpdate = 500;

}  // namespace

// One data line is enough because dump() without an indent writes no line breaks and escapes those
// inside strings; the empty line at the end closes the event. The text is shared and const, so one
// copy can wait in the queues of many pages. dump() throws on strings that are not valid UTF-8.
std::shared_ptr<const std::string> feedEvent(std::string_view name, const json& data) {
    auto text = std::make_shared<std::string>("event: ");
    text->append(name).append("\ndata: ").append(data.dump()).append("\n\n");
    return text;
}

// The caller holds mutex_. The limit counts for each list alone, but both share the one flag: with
// 200 arrivals and 3 departures noted, the next arrival sets `more` while departures are still
// listed.
void TagBoard::note(std::vector<std::string>& list, const std::string& key) {
    if (list.size() < maxChanges)
        list.push_back(key);
    else
        changes_.more = true;
}

void TagBoard::observe(std::span<const TagEvent> events, const ReportOptions& report) {
    std::lock_guard lock(mutex_);
    // Kept for expire(), which runs on the feed's thread and has no report options of its own. A
    // reload that changes the policy or the time-out takes effect with the next batch, even an
    // empty one.
    everyRead_ = report.policy == ReportPolicy::EveryRead;
    goneTimeout_ = report.goneTimeout;
    for (const TagEvent& event : events) {
        // The antenna is part of the key, so a tag seen by antennas 1 and 2 has two entries. key_
        // is a member so that its buffer is reused from event to event; the lock covers it.
        key_.assign(event.epc.view());
        key_ += '/';
        key_ += std::to_string(event.antenna);
        if (event.kind == EventKind::Depart) {
            // Noted only if the tag was on the board: one that was turned away at maxTags, or has
            // left already, is not told as departed.
            if (tags_.erase(key_) != 0) note(changes_.departed, key_);
            changes_.changed = true;
            continue;
        }
        auto found = tags_.find(key_);
        if (found == tags_.end()) {
            // Only new keys are turned away. Tags already on the board go on being updated when it
            // is full, and a place is free again once one departs or expires.
            if (tags_.size() >= maxTags) {
                ++refused_;
                continue;
            }
            // A plain read is the first sighting itself, so its own time counts; other events
            // bring the time of first sight with them. The identity stays empty until tags() needs
            // it, which keeps decoding off the reader's thread.
            found =
                tags_
                    .emplace(key_, Tag{.epc = std::string(event.epc.view()),
                                       .antenna = event.antenna,
                                       .firstSeen = event.kind == EventKind::Read ? event.micros
                                                                                  : event.firstSeen,
                                       .identity = std::nullopt})
                    .first;
            note(changes_.arrived, key_);
        }
        Tag& tag = found->second;
        tag.rssi = event.rssi;
        // Plain reads are counted here one by one, whereas the other events carry totals that
        // replace the board's. Adding those totals up would count the same reads again.
        if (event.kind == EventKind::Read) {
            ++tag.readCount;
            tag.lastSeen = event.micros;
        } else {
            tag.readCount = event.readCount;
            tag.lastSeen = event.lastSeen;
        }
        changes_.changed = true;
    }
}

void TagBoard::expire(std::int64_t nowMicros) {
    std::lock_guard lock(mutex_);
    // With arrive and depart reporting a tag may be silent for long while still present, so its
    // age says nothing here and a Depart event removes it instead.
    if (!everyRead_) return;
    const std::int64_t gone =
        std::chrono::duration_cast<std::chrono::microseconds>(goneTimeout_).count();
    for (auto entry = tags_.begin(); entry != tags_.end();) {
        // nowMicros must come from the same clock as the events' times. With the default of 3000
        // ms, a tag last seen 2,999,999 µs ago stays and one at exactly 3,000,000 µs goes.
        if (nowMicros - entry->second.lastSeen < gone) {
            ++entry;
            continue;
        }
        // The key is noted before erase(), which destroys the string it refers to. erase() returns
        // the next entry, so the loop must not advance by itself here.
        note(changes_.departed, entry->first);
        changes_.changed = true;
        entry = tags_.erase(entry);
    }
}

std::size_t TagBoard::size() const {
    std::lock_guard lock(mutex_);
    return tags_.size();
}

// Sorts pointers to the map's entries rather than copies, which holds because the lock is kept to
// the end. Not const, since it fills in the decoded identities as it goes.
json TagBoard::tags(std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<const std::string, Tag>*> order;
    order.reserve(tags_.size());
    for (auto& entry : tags_) order.push_back(&entry);
    // Equal times are ordered by key, so tags read in the same microsecond do not change places
    // from one update to the next, as the map's own order might make them.
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return a->second.lastSeen != b->second.lastSeen ? a->second.lastSeen > b->second.lastSeen
                                                        : a->first < b->first;
    });
    json list = json::array();
    for (std::size_t i = 0; i < order.size() && i < limit; ++i) {
        Tag& tag = order[i]->second;
        // Decoded once per entry and kept. The parse does not throw: text that is no JSON gives a
        // discarded value, which is kept too, so it is not tried again, and the tag is then shown
        // without identity fields.
        if (!tag.identity) tag.identity = json::parse(identityObject(tag.epc), nullptr, false);
        json entry = {{"key", order[i]->first},           {"epc", tag.epc},
                      {"antenna", tag.antenna},           {"rssi", tag.rssi},
                      {"readCount", tag.readCount},       {"firstSeen", rfc3339(tag.firstSeen)},
                      {"lastSeen", rfc3339(tag.lastSeen)}};
        // update() overwrites, so a field of the identity with the same name as one above would
        // win.
        if (tag.identity->is_object()) entry.update(*tag.identity);
        list.push_back(std::move(entry));
    }
    return list;
}

// Hands over what was gathered and leaves an empty set in one step under the lock, so a change
// falls into exactly one update.
TagBoard::Changes TagBoard::takeChanges() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
}

void RateWindow::add(std::int64_t micros, std::uint64_t count) {
    // A count that went back (a reader restarted) starts the window again.
    if (!samples_.empty() && count < samples_.back().second) samples_.clear();
    // The loop below drops the front while the second sample is itself at least 5 s old, so the
    // front stays the newest sample that spans the window. With samples each 0.5 s, the one at 5.5
    // s drops the one at 0 s because that at 0.5 s is now 5 s old. Two samples remain in any case,
    // so sparse ones still give a rate.
    samples_.emplace_back(micros, count);
    while (samples_.size() > 2 && micros - samples_[1].first >= spanMicros) samples_.pop_front();
}

// Slope between the oldest and the newest sample: 1000 reads growing to 1250 over 5,000,000 µs
// gives 50 per second. The unsigned difference cannot wrap, as add() clears the window when a
// count goes back.
double RateWindow::perSecond() const {
    if (samples_.size() < 2) return 0;
    const auto& [firstMicros, firstCount] = samples_.front();
    const auto& [lastMicros, lastCount] = samples_.back();
    // Guards the division: two samples with one time, or a clock that went back, give 0.
    if (lastMicros <= firstMicros) return 0;
    return static_cast<double>(lastCount - firstCount) * 1e6 /
           static_cast<double>(lastMicros - firstMicros);
}

void FeedClient::push(const std::shared_ptr<const std::string>& message) {
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        // Either limit closes the client, so one message larger than maxPendingBytes does so even
        // on an empty queue.
        if (pending.size() >= maxPending || pendingBytes + message->size() > maxPendingBytes) {
            // Too slow: it reconnects and starts again from a fresh snapshot.
            closed = true;
            pending.clear();
            pendingBytes = 0;
        } else {
            pending.push_back(message);
            pendingBytes += message->size();
        }
    }
    // After the lock is released, since signal() takes it again. It runs for a client just dropped
    // as well, so that its callback can see `closed`.
    signal();
}

// Leaves what is pending in the queue, unlike the overflow in push(); only later pushes are
// ignored.
void FeedClient::close() {
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    signal();
}

void FeedClient::onReady(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex);
        ready = std::move(callback);
    }
    signal();
}

// Copies the callback under the lock and calls it without, so it may lock the mutex to take
// messages and onReady() may replace it meanwhile. A replaced callback can therefore still run
// once more.
void FeedClient::signal() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex);
        callback = ready;
    }
    if (callback) callback();
}

void ConsoleFeed::start() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    // Runs on the caller's thread before the timer thread exists. It sets the first sample of each
    // reader's rate, so the next tick already has something to compare with.
    update(true);
    thread_ = std::thread([this] { run(); });
}

// May be called twice, or without start(), as the destructor does: joinable() is false then. Once
// stopping_ is set, subscribe() refuses new pages.
void ConsoleFeed::stop() {
    std::vector<std::shared_ptr<FeedClient>> clients;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // A copy, so that clients are closed without mutex_ held: close() runs their callbacks,
        // and one that came back to unsubscribe() would otherwise wait for this thread's own lock.
        clients = clients_;
    }
    wake_.notify_all();
    for (const auto& client : clients) client->close();
    // mutex_ must be free here, as run() needs it to wake up and see stopping_. An update under
    // way is finished first.
    if (thread_.joinable()) thread_.join();
}

void ConsoleFeed::run() {
    std::unique_lock lock(mutex_);
    for (int n = 1;; ++n) {
        // The wait checks stopping_ first and again on waking, so a stop() that came during
        // update() is seen without waiting out the tick.
        if (wake_.wait_for(lock, tick, [&] { return stopping_; })) return;
        // update() locks mutex_ itself and calls into the host and the pages, so the lock is given
        // up around it.
        lock.unlock();
        // States change at once; the rates and counters of every reader once a second.
        update(n % 2 == 0);
        lock.lock();
    }
}

// The shared pointer keeps a board alive for its user even if update() takes it off the map
// meanwhile.
std::shared_ptr<TagBoard> ConsoleFeed::board(std::string_view reader) const {
    std::lock_guard lock(boardsMutex_);
    const auto found = boards_.find(reader);
    return found == boards_.end() ? nullptr : found->second;
}

void ConsoleFeed::observe(const std::string& reader, std::span<const TagEvent> events,
                          const ReportOptions& report) {
    std::shared_ptr<TagBoard> target;
    {
        // The map's lock is held just to find or make the board. The batch is then stored under
        // that board's own lock, so readers do not wait for each other's tags.
        std::lock_guard lock(boardsMutex_);
        auto& slot = boards_[reader];
        if (!slot) slot = std::make_shared<TagBoard>();
        target = slot;
    }
    target->observe(events, report);
}

json ConsoleFeed::row(const std::string& name, const ReaderCounters& c, std::int64_t nowMicros,
                      bool history) const {
    // The caller holds mutex_, for rates_ is read below. board() takes boardsMutex_ inside it, so
    // no code may lock the two the other way round.
    const std::shared_ptr<TagBoard> tags = board(name);
    json row = {{"name", name},
                {"state", stateName(c.state)},
                {"lastError", c.lastError},
                {"rounds", c.rounds},
                {"reads", c.reads},
                {"events", c.events},
                {"roundErrors", c.roundErrors},
                {"connects", c.connects},
                {"reconnects", c.reconnects},
                {"openFailures", c.openFailures},
                {"commands", c.commands},
                {"tagsPresent", tags ? tags->size() : 0},
                {"link",
                 {{"framesSent", c.link.framesSent},
                  {"bytesSent", c.link.bytesSent},
                  {"framesReceived", c.link.framesReceived},
                  {"bytesReceived", c.link.bytesReceived},
                  {"framesDroppedCrc", c.link.framesDroppedCrc},
                  {"noiseBytes", c.link.noiseBytes},
                  {"receivesTimedOut", c.link.receivesTimedOut}}}};
    // Zero means not down, and the field is then left out. A start later than nowMicros counts as
    // 0 rather than a negative time.
    if (c.downSinceMicros != 0)
        row["downForMs"] = std::max<std::int64_t>(0, nowMicros - c.downSinceMicros) / 1000;
    // A reader that update() has not sampled yet has no entry and shows 0. Rounding is to one
    // decimal: 12.34 becomes 12.3.
    const auto rate = rates_.find(name);
    row["readRate"] =
        rate == rates_.end() ? 0.0 : std::round(rate->second.window.perSecond() * 10) / 10;
    if (history) {
        json points = json::array();
        if (rate != rates_.end()) {
            for (double point : rate->second.history) points.push_back(std::round(point * 10) / 10);
        }
        row["rateHistory"] = std::move(points);
    }
    return row;
}

// Takes no lock: it works on the snapshot and on atomic counters, each loaded by itself, so
// figures taken while messages flow may be slightly out of step. s.outbox must not be null.
json ConsoleFeed::gatewayJson(const GatewaySnapshot& s) const {
    const OutboxStatistics& q = *s.outbox;
    json broker = {{"output", s.nats ? "nats" : "mqtt"},
                   {"connected", s.brokerConnected},
                   {"connects", s.brokerConnects}};
    if (!s.brokerConnected && s.brokerDownSinceMicros != 0)
        broker["downForMs"] =
            std::max<std::int64_t>(0, s.nowMicros - s.brokerDownSinceMicros) / 1000;
    json queue = {{"messages", q.depthMessages.load()},
                  {"events", q.depthEvents.load()},
                  {"diskMessages", q.diskMessages.load()},
                  {"failing", q.queueFailing.load()}};
    if (!s.queueError.empty()) queue["error"] = s.queueError;
    std::size_t running = 0;
    for (const auto& [name, counters] : s.readers)
        running += counters.state == ReaderState::Running;
    return {{"gateway", s.gateway},
            {"version", VarnelVersion()},
            {"readers", s.readers.size()},
            {"readersRunning", running},
            {"broker", broker},
            {"queue", queue},
            {"events",
             {{"published", q.eventsPublished.load()},
              {"dropped",
               {{"queueFull", q.eventsDroppedFull.load()},
                {"queueError", q.eventsDroppedError.load()},
                {"refused", q.eventsRefused.load()}}}}}};
}

json ConsoleFeed::readersJson(const GatewaySnapshot& snapshot) const {
    json rows = json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [name, counters] : snapshot.readers)
        rows.push_back(row(name, counters, snapshot.nowMicros, true));
    return {{"readers", std::move(rows)}, {"historySeconds", historySeconds}};
}

std::optional<json> ConsoleFeed::readerJson(const GatewaySnapshot& snapshot,
                                            std::string_view reader) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, counters] : snapshot.readers) {
        if (name == reader) return row(name, counters, snapshot.nowMicros, true);
    }
    return std::nullopt;
}

// An unknown reader and one without events yet both give an empty list, so a caller that must tell
// them apart asks the host first.
json ConsoleFeed::tagsJson(std::string_view reader, std::size_t limit) {
    const std::shared_ptr<TagBoard> tags = board(reader);
    return {{"reader", reader}, {"tags", tags ? tags->tags(limit) : json::array()}};
}

std::shared_ptr<FeedClient> ConsoleFeed::subscribe(std::string reader) {
    auto client = std::make_shared<FeedClient>();
    client->reader = std::move(reader);
    // Built before mutex_ is taken, because readersJson() locks it too.
    const GatewaySnapshot snapshot = host_.snapshot();
    json first = readersJson(snapshot);
    first["gateway"] = gatewayJson(snapshot);
    // Queued before the client joins clients_, so the snapshot comes ahead of any update the timer
    // thread sends.
    client->push(feedEvent("snapshot", first));
    if (!client->reader.empty()) {
        json tags = tagsJson(client->reader, tagsPerUpdate);
        // Empty lists give this first message the same fields as a later update, without telling
        // the tags already present as arrivals.
        tags["arrived"] = json::array();
        tags["departed"] = json::array();
        client->push(feedEvent("tags", tags));
    }
    std::lock_guard lock(mutex_);
    // Checked under the same lock that adds the client, so two pages arriving together cannot both
    // take the last place. Null also means the feed is stopping.
    if (stopping_ || clients_.size() >= maxClients) return nullptr;
    clients_.push_back(client);
    return client;
}

// Removing a client that is not listed does nothing. An update under way may still hold a copy of
// the pointer and push to it once more.
void ConsoleFeed::unsubscribe(const std::shared_ptr<FeedClient>& client) {
    std::lock_guard lock(mutex_);
    std::erase(clients_, client);
}

// Works in stages so that mutex_ is not held while messages are sent: collect changes from the
// boards, bring the rates up to date, pick the rows to tell, then build and push the texts. A full
// update sends a row for each reader and the gateway's figures; a light one sends just rows whose
// text has changed.
void ConsoleFeed::update(bool full) {
    const GatewaySnapshot snapshot = host_.snapshot();
    // Tag ages are taken against wall time, while rates and history use snapshot.nowMicros; the
    // two must not be mixed.
    const std::int64_t wall = wallMicros();
    // Tags unseen long enough leave; what changed since the last update is collected.
    std::map<std::string, TagBoard::Changes, std::less<>> changes;
    for (const auto& [name, counters] : snapshot.readers) {
        if (const auto tags = board(name)) {
            tags->expire(wall);
            // Taken even when nobody watches, so that a page opening later is not told of arrivals
            // from long before.
            changes[name] = tags->takeChanges();
        }
    }
    {
        // Boards of readers a reload removed go.
        std::lock_guard lock(boardsMutex_);
        std::erase_if(boards_, [&](const auto& entry) {
            return std::ranges::none_of(snapshot.readers,
                                        [&](const auto& r) { return r.first == entry.first; });
        });
    }
    std::vector<std::shared_ptr<const std::string>> messages;
    std::vector<std::shared_ptr<FeedClient>> clients;
    json points = json::object();
    json rows = json::array();
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = snapshot.nowMicros;
        std::erase_if(rates_, [&](const auto& entry) {
            return std::ranges::none_of(snapshot.readers,
                                        [&](const auto& r) { return r.first == entry.first; });
        });
        for (const auto& [name, counters] : snapshot.readers) {
            Rate& rate = rates_[name];
            rate.window.add(now, counters.reads);
            // Zero marks a reader not sampled before. Its count so far becomes the base, not a
            // point: a reader with 10,000 reads behind it would otherwise open its chart with a
            // false peak.
            if (rate.micros == 0) {
                rate.micros = now;
                rate.pointReads = counters.reads;
                rate.pointMicros = now;
                continue;
            }
            rate.micros = now;
            const double span = static_cast<double>(now - rate.pointMicros) / 1e6;
            // The 0.1 s of slack lets a tick that falls a little short of two seconds close the
            // point, rather than stretch it by another half second. The rate is divided by the
            // real span: 480 reads in 2.0 s make 240.
            if (span >= historySeconds - 0.1) {
                const double point =
                    counters.reads >= rate.pointReads
                        ? static_cast<double>(counters.reads - rate.pointReads) / span
                        : 0.0;
                rate.history.push_back(point);
                while (rate.history.size() > historyPoints) rate.history.pop_front();
                // A new base is set even when the count went back, so a restarted reader shows one
                // point of 0 and then counts from its new total.
                rate.pointReads = counters.reads;
                rate.pointMicros = now;
                points[name] = std::round(point * 10) / 10;
            }
        }
        // Nobody watches: the rates go on (for the charts of the next page), nothing is told.
        if (clients_.empty()) return;
        std::erase_if(lastRows_, [&](const auto& entry) {
            return std::ranges::none_of(snapshot.readers,
                                        [&](const auto& r) { return r.first == entry.first; });
        });
        for (const auto& [name, counters] : snapshot.readers) {
            const auto found = changes.find(name);
            // A short text of what should be told at once: state, last error and the number of
            // tags that came or went. Reads are left out, since they grow all the time and would
            // send each row on each tick.
            const std::string told =
                fmt::format("{}\n{}\n{}", stateName(counters.state), counters.lastError,
                            found == changes.end()
                                ? 0
                                : (found->second.arrived.size() + found->second.departed.size()));
            std::string& last = lastRows_[name];
            if (!full && last == told) continue;
            last = told;
            rows.push_back(row(name, counters, now, false));
        }
        clients = clients_;
    }
    // `rows` and `points` stay empty on many light ticks, and then no message is built.
    if (!rows.empty()) messages.push_back(feedEvent("readers", {{"readers", std::move(rows)}}));
    if (!points.empty()) messages.push_back(feedEvent("rates", {{"points", std::move(points)}}));
    if (full) messages.push_back(feedEvent("gateway", gatewayJson(snapshot)));
    // A reader's tags go to the pages that follow it, built once for all of them.
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> tagUpdates;
    for (const auto& client : clients) {
        // Several pages may follow one reader; the first makes the message and the rest share it.
        if (client->reader.empty() || tagUpdates.contains(client->reader)) continue;
        const auto found = changes.find(client->reader);
        if (found == changes.end() || !found->second.changed) continue;
        // The list is read after the changes were taken, so it may hold a tag whose arrival is
        // told in the next update.
        json update = tagsJson(client->reader, tagsPerUpdate);
        update["arrived"] = found->second.arrived;
        update["departed"] = found->second.departed;
        update["more"] = found->second.more;
        tagUpdates[client->reader] = feedEvent("tags", update);
    }
    for (const auto& client : clients) {
        for (const auto& message : messages) client->push(message);
        // Pages that follow no reader find nothing here, as the empty name is skipped above.
        if (const auto found = tagUpdates.find(client->reader); found != tagUpdates.end())
            client->push(found->second);
    }
}

}  // namespace varneld
