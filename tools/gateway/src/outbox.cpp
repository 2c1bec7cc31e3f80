#include "outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.hpp"
#include "time_text.hpp"

namespace varneld {

// ---------------------------------------------------------------------------------------------
// DiskQueue

DiskQueue::DiskQueue(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        const int osError = db_ ? sqlite3_system_errno(db_) : 0;
        sqlite3_close(db_);
        db_ = nullptr;
        throw QueueError(fmt::format("queue {}: cannot open: {}{}{}", path, why,
                                     osError ? ": " : "", osError ? std::strerror(osError) : ""));
    }
    // One process owns the queue: a second gateway on the same file would interleave orders.
    const char* setup =
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS messages (sequence INTEGER PRIMARY KEY, topic TEXT NOT NULL,"
        " payload BLOB NOT NULL, events INTEGER NOT NULL, oldest INTEGER NOT NULL);"
        "BEGIN IMMEDIATE; COMMIT;";
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (sqlite3_errcode(db_) == SQLITE_BUSY)
            fail("in use by another process (each gateway needs its own queue file)");
        fail("cannot be set up");
    }
    insert_ = prepare(
        "INSERT INTO messages (sequence, topic, payload, events, oldest) VALUES (?, ?, ?, ?, ?)");
    select_ = prepare(
        "SELECT sequence, topic, payload, events, oldest FROM messages WHERE sequence > ? "
        "ORDER BY sequence LIMIT ?");
    delete_ = prepare("DELETE FROM messages WHERE sequence BETWEEN ? AND ?");
}

DiskQueue::~DiskQueue() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(delete_);
    sqlite3_close(db_);
}

std::string DiskQueue::errorText(std::string_view what) const {
    const int osError = sqlite3_system_errno(db_);
    return fmt::format("queue {}: {}: {}{}{}", path_, what, sqlite3_errmsg(db_),
                       osError ? ": " : "", osError ? std::strerror(osError) : "");
}

void DiskQueue::fail(std::string_view what) {
    const std::string text = errorText(what);
    if (insert_ == nullptr) {  // the constructor: nothing else will close it
        sqlite3_finalize(select_);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    throw QueueError(text);
}

sqlite3_stmt* DiskQueue::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail("cannot prepare");
    return statement;
}

void DiskQueue::begin() {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot begin");
}

void DiskQueue::commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string text = errorText("cannot write");
        rollback();
        throw QueueError(text);
    }
}

void DiskQueue::rollback() {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void DiskQueue::append(const OutboxMessage& message) {
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(message.sequence));
    sqlite3_bind_text(insert_, 2, message.topic.data(), static_cast<int>(message.topic.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, message.payload.data(), static_cast<int>(message.payload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, message.events);
    sqlite3_bind_int64(insert_, 5, message.oldestMicros);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
        const std::string text = errorText("cannot write");
        sqlite3_reset(insert_);
        rollback();
        throw QueueError(text);
    }
}

std::vector<OutboxMessage> DiskQueue::readAfter(std::uint64_t sequence, std::size_t limit) {
    std::vector<OutboxMessage> rows;
    sqlite3_reset(select_);
    sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(sequence));
    sqlite3_bind_int64(select_, 2, static_cast<sqlite3_int64>(limit));
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        OutboxMessage row;
        row.sequence = static_cast<std::uint64_t>(sqlite3_column_int64(select_, 0));
        row.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(select_, 1)),
                         static_cast<std::size_t>(sqlite3_column_bytes(select_, 1)));
        const void* payload = sqlite3_column_blob(select_, 2);
        row.payload.assign(static_cast<const char*>(payload ? payload : ""),
                           static_cast<std::size_t>(sqlite3_column_bytes(select_, 2)));
        row.events = static_cast<std::uint32_t>(sqlite3_column_int64(select_, 3));
        row.oldestMicros = sqlite3_column_int64(select_, 4);
        row.onDisk = true;
        rows.push_back(std::move(row));
    }
    sqlite3_reset(select_);
    if (rc != SQLITE_DONE) fail("cannot read");
    return rows;
}

void DiskQueue::remove(std::span<const std::uint64_t> sequences) {
    for (std::size_t first = 0; first < sequences.size();) {
        std::size_t last = first;
        while (last + 1 < sequences.size() && sequences[last + 1] == sequences[last] + 1) ++last;
        sqlite3_reset(delete_);
        sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(sequences[first]));
        sqlite3_bind_int64(delete_, 2, static_cast<sqlite3_int64>(sequences[last]));
        const int rc = sqlite3_step(delete_);
        sqlite3_reset(delete_);
        if (rc != SQLITE_DONE) fail("cannot delete");
        first = last + 1;
    }
}

std::pair<std::int64_t, std::int64_t> DiskQueue::dropOldest(std::uint64_t after,
                                                            std::int64_t count) {
    sqlite3_stmt* statement = prepare(
        "DELETE FROM messages WHERE sequence IN (SELECT sequence FROM messages WHERE sequence > ? "
        "ORDER BY sequence LIMIT ?) RETURNING events");
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(after));
    sqlite3_bind_int64(statement, 2, count);
    std::int64_t messages = 0, events = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        ++messages;
        events += sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) fail("cannot drop the oldest messages");
    return {messages, events};
}

std::uint64_t DiskQueue::highestSequence() {
    sqlite3_stmt* statement = prepare("SELECT COALESCE(MAX(sequence), 0) FROM messages");
    std::uint64_t highest = 0;
    if (sqlite3_step(statement) == SQLITE_ROW)
        highest = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return highest;
}

std::pair<std::int64_t, std::int64_t> DiskQueue::countAfter(std::uint64_t sequence) {
    sqlite3_stmt* statement =
        prepare("SELECT COUNT(*), COALESCE(SUM(events), 0) FROM messages WHERE sequence > ?");
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(sequence));
    std::pair<std::int64_t, std::int64_t> counts{0, 0};
    if (sqlite3_step(statement) == SQLITE_ROW)
        counts = {sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1)};
    sqlite3_finalize(statement);
    return counts;
}

// ---------------------------------------------------------------------------------------------
// Outbox

Outbox::Outbox(OutboxOptions options, MessageSink& sink)
    : options_(std::move(options)), sink_(sink), disk_(options_.path) {
    nextSequence_ = disk_.highestSequence() + 1;
    std::tie(diskRows_, diskUnsentEvents_) = disk_.countAfter(0);
    diskUnsent_ = diskRows_;
    if (diskRows_ > 0)
        logInfo("queue {}: {} message(s) with {} event(s) kept from before, sent first",
                options_.path, diskRows_, diskUnsentEvents_);
    updateDepth();
}

Outbox::~Outbox() {
    if (thread_.joinable()) stop(std::chrono::milliseconds(0));
}

void Outbox::start() {
    thread_ = std::thread([this] { run(); });
}

void Outbox::push(std::string topic, std::string payload, std::uint32_t events,
                  std::int64_t oldestMicros) {
    {
        // More than the outbox can take: the reader waits (its next round starts later) rather
        // than memory growing without bound.
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return intake_.size() < options_.memoryMessages || stopping_; });
        intake_.push_back({.sequence = nextSequence_++,
                           .topic = std::move(topic),
                           .payload = std::move(payload),
                           .events = events,
                           .oldestMicros = oldestMicros});
    }
    statistics_.depthMessages.fetch_add(1);
    statistics_.depthEvents.fetch_add(events);
    wake_.notify_one();
}

void Outbox::acknowledged(int id, int reasonCode) {
    {
        std::lock_guard lock(mutex_);
        acks_.emplace_back(id, reasonCode);
    }
    wake_.notify_one();
}

void Outbox::linkChanged() {
    {
        std::lock_guard lock(mutex_);
        linkChanged_ = true;
    }
    wake_.notify_one();
}

std::int64_t Outbox::stop(std::chrono::milliseconds flushTimeout) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        flushDeadline_ = std::chrono::steady_clock::now() + flushTimeout;
    }
    wake_.notify_one();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
    return diskRows_;
}

std::string Outbox::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void Outbox::queueFailed(const std::string& what) {
    statistics_.queueErrors.fetch_add(1);
    retryDiskAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (!statistics_.queueFailing.exchange(true)) {
        logError("{}; messages wait in memory meanwhile (at most {}, the oldest dropped beyond)",
                 what, options_.maxMessages);
    }
    std::lock_guard lock(mutex_);
    lastError_ = what;
}

void Outbox::queueRecovered() {
    if (statistics_.queueFailing.exchange(false))
        logInfo("queue {}: writable again", options_.path);
}

void Outbox::makeRoom(std::int64_t needed) {
    // The oldest messages not yet handed to the broker give way.
    const std::int64_t fromDisk = std::min(needed, diskUnsent_);
    if (fromDisk > 0) {
        const auto [messages, events] = disk_.dropOldest(handedUpTo_, fromDisk);
        diskRows_ -= messages;
        diskUnsent_ -= messages;
        diskUnsentEvents_ -= events;
        statistics_.messagesDroppedFull.fetch_add(static_cast<std::uint64_t>(messages));
        statistics_.eventsDroppedFull.fetch_add(static_cast<std::uint64_t>(events));
        statistics_.depthMessages.fetch_sub(messages);
        statistics_.depthEvents.fetch_sub(events);
        needed -= messages;
    }
    for (; needed > 0 && !memory_.empty(); --needed) {
        statistics_.messagesDroppedFull.fetch_add(1);
        statistics_.eventsDroppedFull.fetch_add(memory_.front().events);
        statistics_.depthMessages.fetch_sub(1);
        statistics_.depthEvents.fetch_sub(memory_.front().events);
        memory_.pop_front();
    }
}

bool Outbox::spill(std::size_t count) {
    count = std::min(count, memory_.size());
    if (count == 0) return true;
    if (statistics_.queueFailing && std::chrono::steady_clock::now() < retryDiskAt_) return false;
    const std::uint64_t droppedBefore = statistics_.messagesDroppedFull.load();
    // Acknowledged rows waiting for their delete must not push unsent ones out.
    if (diskRows_ + static_cast<std::int64_t>(count) > options_.maxMessages &&
        !removeAcknowledged(true))
        return false;
    try {
        disk_.begin();
        const std::int64_t over =
            diskRows_ + static_cast<std::int64_t>(count) - options_.maxMessages;
        if (over > 0) {
            makeRoom(over);
            count = std::min(count, memory_.size());
        }
        std::int64_t events = 0;
        for (std::size_t i = 0; i < count; ++i) {
            disk_.append(memory_[i]);
            events += memory_[i].events;
        }
        disk_.commit();
        memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(count));
        diskRows_ += static_cast<std::int64_t>(count);
        diskUnsent_ += static_cast<std::int64_t>(count);
        diskUnsentEvents_ += events;
        queueRecovered();
    } catch (const QueueError& e) {
        queueFailed(e.what());
        return false;
    }
    droppedUnreported_ += statistics_.messagesDroppedFull.load() - droppedBefore;
    const auto now = std::chrono::steady_clock::now();
    if (droppedUnreported_ > 0 && now >= nextDropReport_) {
        logWarning("queue {}: full at {} messages, dropped the {} oldest", options_.path,
                   options_.maxMessages, droppedUnreported_);
        droppedUnreported_ = 0;
        nextDropReport_ = now + std::chrono::seconds(10);
    }
    return true;
}

void Outbox::mirrorInFlight() {
    // What the broker has not acknowledged is kept on disk too, so a stop or crash during the
    // outage keeps it. (The link resends it when the broker is back.)
    std::vector<OutboxMessage*> pending;
    for (auto& [id, message] : inFlight_) {
        if (!message.onDisk) pending.push_back(&message);
    }
    if (pending.empty()) return;
    try {
        disk_.begin();
        for (OutboxMessage* message : pending) disk_.append(*message);
        disk_.commit();
        for (OutboxMessage* message : pending) {
            message->onDisk = true;
            message->payload.clear();
            message->payload.shrink_to_fit();
        }
        diskRows_ += static_cast<std::int64_t>(pending.size());
        queueRecovered();
    } catch (const QueueError& e) {
        queueFailed(e.what());
    }
}

void Outbox::settleAcknowledgements(std::vector<std::pair<int, int>>& acks) {
    const std::int64_t now = wallMicros();
    for (const auto& [id, reasonCode] : acks) {
        const auto found = inFlight_.find(id);
        if (found == inFlight_.end()) continue;
        const OutboxMessage& message = found->second;
        if (reasonCode < 0x80) {
            statistics_.messagesPublished.fetch_add(1);
            statistics_.eventsPublished.fetch_add(message.events);
            const std::int64_t latency = std::max<std::int64_t>(0, now - message.oldestMicros);
            std::size_t bucket = 0;
            while (bucket < std::size(OutboxStatistics::latencyBounds) &&
                   latency > OutboxStatistics::latencyBounds[bucket] * 1e6)
                ++bucket;
            statistics_.latencyBuckets[bucket].fetch_add(1);
            statistics_.latencyCount.fetch_add(1);
            statistics_.latencyMicrosSum.fetch_add(static_cast<std::uint64_t>(latency));
        } else {
            if (statistics_.messagesRefused.fetch_add(1) % 1000 == 0)
                logWarning(
                    "the broker refused a message on {} (reason code {:#04x}); check its ACL",
                    message.topic, reasonCode);
            statistics_.eventsRefused.fetch_add(message.events);
        }
        statistics_.depthMessages.fetch_sub(1);
        statistics_.depthEvents.fetch_sub(message.events);
        if (message.onDisk) toRemove_.push_back(message.sequence);
        inFlight_.erase(found);
    }
    acks.clear();
    removeAcknowledged(false);
}

bool Outbox::removeAcknowledged(bool now) {
    constexpr std::size_t batch = 1024;
    constexpr auto longest = std::chrono::milliseconds(200);
    if (toRemove_.empty()) return true;
    const auto clock = std::chrono::steady_clock::now();
    if (removeDueAt_ == std::chrono::steady_clock::time_point{}) removeDueAt_ = clock + longest;
    if (!now && toRemove_.size() < batch && clock < removeDueAt_) return true;
    if (statistics_.queueFailing && clock < retryDiskAt_) return false;
    std::sort(toRemove_.begin(), toRemove_.end());
    try {
        disk_.begin();
        disk_.remove(toRemove_);
        disk_.commit();
        diskRows_ -= static_cast<std::int64_t>(toRemove_.size());
        toRemove_.clear();
        removeDueAt_ = {};
        queueRecovered();
        return true;
    } catch (const QueueError& e) {
        queueFailed(e.what());
        return false;
    }
}

void Outbox::sendSome() {
    while (inFlight_.size() < options_.window) {
        if (diskUnsent_ > 0) {
            std::vector<OutboxMessage> rows;
            try {
                rows = disk_.readAfter(handedUpTo_, options_.window - inFlight_.size());
            } catch (const QueueError& e) {
                queueFailed(e.what());
                return;
            }
            if (rows.empty()) {  // counts out of step with the file: trust the file
                diskUnsent_ = 0;
                diskUnsentEvents_ = 0;
                continue;
            }
            for (OutboxMessage& row : rows) {
                const auto id = sink_.publish(row.topic, row.payload);
                if (!id) return;
                handedUpTo_ = row.sequence;
                --diskUnsent_;
                diskUnsentEvents_ -= row.events;
                row.payload.clear();
                row.payload.shrink_to_fit();
                inFlight_[*id] = std::move(row);
            }
        } else if (!memory_.empty()) {
            OutboxMessage& message = memory_.front();
            const auto id = sink_.publish(message.topic, message.payload);
            if (!id) return;
            handedUpTo_ = message.sequence;
            inFlight_[*id] = std::move(message);
            memory_.pop_front();
        } else {
            return;
        }
    }
}

void Outbox::updateDepth() {
    // Rows still to be delivered; acknowledged ones awaiting their batched delete are not.
    statistics_.diskMessages.store(diskRows_ - static_cast<std::int64_t>(toRemove_.size()));
}

void Outbox::run() {
    std::vector<std::pair<int, int>> acks;
    for (;;) {
        bool stopping = false;
        std::chrono::steady_clock::time_point deadline;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(50), [&] {
                return !intake_.empty() || !acks_.empty() || linkChanged_ || stopping_;
            });
            for (auto& message : intake_) memory_.push_back(std::move(message));
            intake_.clear();
            room_.notify_all();
            acks.swap(acks_);
            linkChanged_ = false;
            stopping = stopping_;
            deadline = flushDeadline_;
        }
        settleAcknowledgements(acks);
        const bool connected = sink_.connected();
        if (wasConnected_ && !connected) {
            mirrorInFlight();
            drainBeforeSending_ = true;
        }
        wasConnected_ = connected;
        if (!connected) {
            spill(memory_.size());
        } else if (memory_.size() > options_.memoryMessages) {
            spill(memory_.size() - options_.memoryMessages / 2);
        }
        if (statistics_.queueFailing &&
            memory_.size() > static_cast<std::size_t>(options_.maxMessages)) {
            // Nowhere to keep them: the oldest go, counted and logged (queueFailed said why).
            while (memory_.size() > static_cast<std::size_t>(options_.maxMessages)) {
                statistics_.messagesDroppedError.fetch_add(1);
                statistics_.eventsDroppedError.fetch_add(memory_.front().events);
                statistics_.depthMessages.fetch_sub(1);
                statistics_.depthEvents.fetch_sub(memory_.front().events);
                memory_.pop_front();
            }
        }
        if (connected) {
            // After a reconnect the link resends what was in flight; new messages wait for it
            // so that the order holds.
            if (drainBeforeSending_ && inFlight_.empty()) drainBeforeSending_ = false;
            if (!drainBeforeSending_) sendSome();
        }
        updateDepth();
        if (stopping) {
            const bool empty = memory_.empty() && diskUnsent_ == 0 && inFlight_.empty();
            if (empty || !connected || std::chrono::steady_clock::now() >= deadline) break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& message : intake_) memory_.push_back(std::move(message));
        intake_.clear();
    }
    retryDiskAt_ = {};
    mirrorInFlight();
    retryDiskAt_ = {};
    if (!spill(memory_.size())) {
        logError("queue {}: {} message(s) with unpublished events could not be kept", options_.path,
                 memory_.size());
        for (const auto& message : memory_) {
            statistics_.messagesDroppedError.fetch_add(1);
            statistics_.eventsDroppedError.fetch_add(message.events);
        }
        memory_.clear();
    }
    retryDiskAt_ = {};
    removeAcknowledged(true);
    updateDepth();
    if (diskRows_ > 0)
        logInfo("queue {}: {} message(s) kept for the next start", options_.path, diskRows_);
}

}  // namespace varneld
