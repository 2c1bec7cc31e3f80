/*
 * Keeps outgoing messages in order between the threads that push them and an output that
 * acknowledges them, with an SQLite file behind memory for what waits too long or must outlast the
 * process. DiskQueue wraps that file; Outbox gives each pushed message a rising order number and
 * tracks it until its acknowledgement. The sender thread merges live messages in held_ with older
 * ones read back into loaded_, while the disk thread writes, deletes, reads back and evicts, and a
 * third thread checkpoints. They share state under one mutex, which is released around publishing
 * and SQLite work. stop() ends them in the order sender, disk, checkpoint, so that the disk
 * thread's last pass sees all the sender left behind.
 */
#include "delivery/outbox.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/time_text.hpp"

namespace varneld {

// ---------------------------------------------------------------------------------------------
// DiskQueue

DiskQueue::DiskQueue(const std::string& path) : path_(path) {
    // The site's tag data: the gateway user's alone, as the captures are. SQLite gives its WAL
    // and shared-memory files the database file's mode; those of an older run are tightened.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The empty suffix is the database itself, created here with mode 0600 before SQLite can
        // create it with a wider one. The two side files are opened without O_CREAT, so they are
        // touched if an earlier run left them and not made up otherwise.
        const std::string file = path + suffix;
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | (*suffix ? 0 : O_CREAT), 0600);
        // A side file that is not there yet is no error, and a database that cannot be opened is
        // left for the SQLite open below to report.
        if (fd < 0) continue;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            ::fchmod(fd, 0600);
        ::close(fd);
    }
    // NOMUTEX means SQLite does not serialise calls on this connection, so no two threads may use
    // db_ at once. Outbox keeps to this: its constructor uses db_ before the threads start, and
    // after that its disk thread does.
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the error and has to be closed.
        // Both texts are read before the close; a null handle means there was no memory for one,
        // and closing null does nothing.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        const int osError = db_ ? sqlite3_system_errno(db_) : 0;
        sqlite3_close(db_);
        db_ = nullptr;
        throw QueueError(fmt::format("queue {}: cannot open: {}{}{}", path, why,
                                     osError ? ": " : "", osError ? std::strerror(osError) : ""));
    }
    // One process owns the queue: a second gateway on the same file would interleave orders
    // and share an epoch. The lock is our own (flock), so that a second connection of ours
    // can checkpoint the WAL beside the writer.
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = lockFd_ >= 0 && errno == EWOULDBLOCK;
        // Read before the close below, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (lockFd_ >= 0) ::close(lockFd_);
        lockFd_ = -1;
        sqlite3_close(db_);
        db_ = nullptr;
        throw QueueError(
            fmt::format("queue {}: {}", path,
                        busy ? "in use by another process (each gateway needs its own queue file)"
                             : "cannot lock: " + why));
    }
    // Checkpoints (which sync the file) run on their own connection and thread, never in a
    // commit: a commit only appends to the WAL.
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
        "PRAGMA journal_size_limit=67108864;"
        "CREATE TABLE IF NOT EXISTS messages (sequence INTEGER PRIMARY KEY, topic TEXT NOT NULL,"
        " payload BLOB NOT NULL, events INTEGER NOT NULL, oldest INTEGER NOT NULL,"
        " id TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "BEGIN IMMEDIATE; COMMIT;";
    // The last two statements of the setup take the write lock even when both tables exist
    // already, so another SQLite user writing to the file shows up here as SQLITE_BUSY and not at
    // the first message.
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (sqlite3_errcode(db_) == SQLITE_BUSY)
            fail("in use by another process (each gateway needs its own queue file)");
        fail("cannot be set up");
    }
    // A file of an earlier version has no id column: its messages replay as they were.
    sqlite3_stmt* probe = nullptr;
    // Preparing is enough to learn whether the column exists; the statement is not run. When
    // preparing fails, probe stays null and finalizing it does nothing.
    if (sqlite3_prepare_v2(db_, "SELECT id FROM messages LIMIT 0", -1, &probe, nullptr) !=
        SQLITE_OK) {
        if (sqlite3_exec(db_, "ALTER TABLE messages ADD COLUMN id TEXT NOT NULL DEFAULT ''",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot be set up");
    }
    sqlite3_finalize(probe);
    // Prepared after the column check, since both the insert and the select name id. The three
    // statements are reused for the life of the connection.
    insert_ = prepare(
        "INSERT INTO messages (sequence, topic, payload, events, oldest, id) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    select_ = prepare(
        "SELECT sequence, topic, payload, events, oldest, id FROM messages "
        "WHERE sequence > ? AND sequence <= ? ORDER BY sequence LIMIT ?");
    delete_ = prepare("DELETE FROM messages WHERE sequence BETWEEN ? AND ?");
    // The second connection is opened last because fail() takes a null checkpointer_ as the sign
    // that construction is not finished. It has no CREATE flag: the file must exist by now.
    if (sqlite3_open_v2(path.c_str(), &checkpointer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(checkpointer_);
        checkpointer_ = nullptr;
        fail("cannot open a second connection");
    }
    sqlite3_busy_timeout(checkpointer_, 1000);
}

// Statements go before their connection, because sqlite3_close refuses one that still has
// statements. The lock goes last, so that another gateway cannot take the file while a connection
// here is open.
DiskQueue::~DiskQueue() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(delete_);
    sqlite3_close(checkpointer_);
    sqlite3_close(db_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

// Uses checkpointer_ alone, so it may run beside reads and writes on db_, but two checkpoints must
// not overlap. Outbox calls it from its checkpoint thread and once more after joining that thread.
// A false result loses nothing: the data stays in the WAL for a later checkpoint.
bool DiskQueue::checkpoint() {
    // PASSIVE: copies what no reader needs into the file and syncs it; never waits for the
    // writer nor holds it up.
    return sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                     nullptr) == SQLITE_OK;
}

// SQLite keeps the error of the latest call on the connection, so this has to run before a
// rollback or any other call on db_ replaces it.
std::string DiskQueue::errorText(std::string_view what) const {
    const int osError = sqlite3_system_errno(db_);
    return fmt::format("queue {}: {}: {}{}{}", path_, what, sqlite3_errmsg(db_),
                       osError ? ": " : "", osError ? std::strerror(osError) : "");
}

// The text is built first because it comes from db_, which may be closed below. A constructor that
// throws gets no destructor call, hence the release here; after construction the handles stay open
// for the destructor and the queue can be tried again.
void DiskQueue::fail(std::string_view what) {
    const std::string text = errorText(what);
    if (checkpointer_ == nullptr) {  // the constructor: nothing else will close it
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_finalize(delete_);
        sqlite3_close(db_);
        insert_ = select_ = delete_ = nullptr;
        db_ = nullptr;
        if (lockFd_ >= 0) ::close(lockFd_);
        lockFd_ = -1;
    }
    throw QueueError(text);
}

// The caller owns the statement and has to finalize it. Inside the constructor a failure also
// closes the connection, through fail().
sqlite3_stmt* DiskQueue::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail("cannot prepare");
    return statement;
}

// Returns the greater of the stored epoch plus one and atLeast, and stores it before handing it
// out. The synchronous setting is changed ahead of BEGIN because SQLite does not allow it inside a
// transaction.
std::uint64_t DiskQueue::nextEpoch(std::uint64_t atLeast) {
    // Synced in full: an epoch handed out and then lost with the power would come again.
    if (sqlite3_exec(db_, "PRAGMA synchronous=FULL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        fail("cannot begin");
    sqlite3_stmt* read = prepare("SELECT value FROM state WHERE key = 'epoch'");
    std::uint64_t epoch = 0;
    if (sqlite3_step(read) == SQLITE_ROW)
        epoch = static_cast<std::uint64_t>(sqlite3_column_int64(read, 0));
    sqlite3_finalize(read);
    // With 500 stored, atLeast 800 gives 800, while atLeast 300 gives 501, so a clock set back
    // still yields a new epoch. With no row stored, epoch is 0 here and the result is atLeast or
    // 1, whichever is greater.
    epoch = std::max(epoch + 1, atLeast);
    sqlite3_stmt* write = prepare("INSERT OR REPLACE INTO state (key, value) VALUES ('epoch', ?)");
    sqlite3_bind_int64(write, 1, static_cast<sqlite3_int64>(epoch));
    const int rc = sqlite3_step(write);
    sqlite3_finalize(write);
    if (rc != SQLITE_DONE) {
        rollback();
        fail("cannot store the epoch");
    }
    commit();
    // Back to the setting of the constructor, under which a commit in WAL mode does not sync.
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return epoch;
}

// A plain BEGIN takes no lock yet; the first statement that writes does. Pair it with commit().
void DiskQueue::begin() {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot begin");
}

// A COMMIT that fails can leave the transaction open, which would make the next BEGIN fail, so it
// is rolled back. The text is taken before that, while it still describes the failed commit.
void DiskQueue::commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string text = errorText("cannot write");
        rollback();
        throw QueueError(text);
    }
}

// On some errors, such as a full disk, SQLite may end the transaction by itself. Autocommit is
// then on again and a ROLLBACK would be an error of its own, hence the check.
void DiskQueue::rollback() {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Belongs between begin() and commit(). Text and payload are bound without a copy, so message must
// stay alive until the step is done. A failed insert, for instance of an order already stored,
// undoes the whole transaction with its earlier appends and removals, and the caller has to treat
// all of them as not done.
void DiskQueue::append(std::uint64_t order, const Message& message) {
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(order));
    sqlite3_bind_text(insert_, 2, message.topic.data(), static_cast<int>(message.topic.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, message.payload.data(), static_cast<int>(message.payload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, message.events);
    sqlite3_bind_int64(insert_, 5, message.oldestMicros);
    sqlite3_bind_text(insert_, 6, message.id.data(), static_cast<int>(message.id.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
        const std::string text = errorText("cannot write");
        sqlite3_reset(insert_);
        rollback();
        throw QueueError(text);
    }
}

// Returns rows with after < order <= upTo, lowest first, at most limit of them. Fewer rows than
// limit therefore means that the range holds no more, which diskPass relies on.
std::vector<QueuedMessage> DiskQueue::read(std::uint64_t after, std::uint64_t upTo,
                                           std::size_t limit) {
    std::vector<QueuedMessage> rows;
    sqlite3_reset(select_);
    sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(after));
    sqlite3_bind_int64(select_, 2, static_cast<sqlite3_int64>(upTo));
    sqlite3_bind_int64(select_, 3, static_cast<sqlite3_int64>(limit));
    auto text = [&](int column) {
        // SQLite gives a null pointer for an empty value, and a string must not be built from
        // null. The pointer is fetched before the length, the order SQLite asks for.
        const void* data = sqlite3_column_blob(select_, column);
        return std::string(static_cast<const char*>(data ? data : ""),
                           static_cast<std::size_t>(sqlite3_column_bytes(select_, column)));
    };
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        QueuedMessage& row = rows.emplace_back();
        row.order = static_cast<std::uint64_t>(sqlite3_column_int64(select_, 0));
        row.message.topic = text(1);
        row.message.payload = text(2);
        row.message.events = static_cast<std::uint32_t>(sqlite3_column_int64(select_, 3));
        row.message.oldestMicros = sqlite3_column_int64(select_, 4);
        row.message.id = text(5);
    }
    // Reset before the error check, so that the statement does not hold its read snapshot open; a
    // checkpoint could not move past it.
    sqlite3_reset(select_);
    if (rc != SQLITE_DONE) fail("cannot read");
    return rows;
}

// Turns runs of consecutive orders into one range delete each: 3, 4, 5, 9 becomes 3 to 5 and 9 to
// 9. The input should be sorted ascending; unsorted or repeated orders still delete the right
// rows, with more statements. An empty span does nothing.
void DiskQueue::remove(std::span<const std::uint64_t> orders) {
    for (std::size_t first = 0; first < orders.size();) {
        std::size_t last = first;
        while (last + 1 < orders.size() && orders[last + 1] == orders[last] + 1) ++last;
        sqlite3_reset(delete_);
        sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(orders[first]));
        sqlite3_bind_int64(delete_, 2, static_cast<sqlite3_int64>(orders[last]));
        const int rc = sqlite3_step(delete_);
        sqlite3_reset(delete_);
        if (rc != SQLITE_DONE) fail("cannot delete");
        first = last + 1;
    }
}

// Deletes up to count of the lowest orders with after < order <= upTo and returns how many
// messages and events went. The count must not be negative, since SQLite reads a negative LIMIT as
// no limit. RETURNING gives one row per deleted message, so the loop adds up exactly what was
// removed.
std::pair<std::int64_t, std::int64_t> DiskQueue::dropOldest(std::uint64_t after, std::uint64_t upTo,
                                                            std::int64_t count) {
    sqlite3_stmt* statement = prepare(
        "DELETE FROM messages WHERE sequence IN (SELECT sequence FROM messages WHERE sequence > ? "
        "AND sequence <= ? ORDER BY sequence LIMIT ?) RETURNING events");
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(after));
    sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(upTo));
    sqlite3_bind_int64(statement, 3, count);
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

// Gives 0 for an empty table, so that the first order handed out is 1. Code that steps back to one
// below an order depends on orders starting above 0.
std::uint64_t DiskQueue::highestOrder() {
    sqlite3_stmt* statement = prepare("SELECT COALESCE(MAX(sequence), 0) FROM messages");
    std::uint64_t highest = 0;
    if (sqlite3_step(statement) == SQLITE_ROW)
        highest = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return highest;
}

std::pair<std::int64_t, std::int64_t> DiskQueue::count() {
    sqlite3_stmt* statement = prepare("SELECT COUNT(*), COALESCE(SUM(events), 0) FROM messages");
    std::pair<std::int64_t, std::int64_t> counts{0, 0};
    if (sqlite3_step(statement) == SQLITE_ROW)
        counts = {sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1)};
    sqlite3_finalize(statement);
    return counts;
}

// ---------------------------------------------------------------------------------------------
// Outbox

Outbox::Outbox(OutboxOptions options, Output& output)
    : options_(std::move(options)), output_(output), disk_(options_.path) {
    // Seconds since 1970 as the floor: a queue file lost or replaced still gives an epoch above
    // the earlier runs' (unless the clock went back).
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch())
            .count();
    epoch_ = disk_.nextEpoch(static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 1)));
    nextOrder_ = disk_.highestOrder() + 1;
    const auto [rows, events] = disk_.count();
    diskRows_ = rows;
    backlogRows_ = rows;
    // The backlog is the rows on disk that are not in memory, with orders above lastLoaded_ and up
    // to and including backlogEnd_. If rows 7 to 12 were kept, backlogEnd_ is 12 and the first new
    // message gets 13.
    backlogEnd_ = nextOrder_ - 1;
    statistics_.depthMessages = rows;
    statistics_.depthEvents = events;
    statistics_.diskMessages = rows;
    if (rows > 0)
        logInfo("queue {}: {} message(s) with {} event(s) kept from before, sent first",
                options_.path, rows, events);
}

// With a timeout of 0 there is no time to wait for acknowledgements: what is still open goes to
// the disk. After an explicit stop() no thread is joinable and nothing is done.
Outbox::~Outbox() {
    if (sender_.joinable() || diskThread_.joinable() || checkpointThread_.joinable())
        stop(std::chrono::milliseconds(0));
}

namespace {
std::int64_t steadyMicrosOf(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}
}  // namespace

// The link counts as down from this moment until the sender first sees it connected, which sets
// the time to 0.
void Outbox::start() {
    statistics_.outputDownSinceMicros = steadyMicrosOf(Clock::now());
    sender_ = std::thread([this] { runSender(); });
    diskThread_ = std::thread([this] { runDisk(); });
    // The mutex is released around the checkpoint because that syncs the file, and readers and
    // sender would otherwise wait for the disk. diskDone_ is tested right after the wait; stop()
    // does the last checkpoint itself.
    checkpointThread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!diskDone_) {
            checkpointWake_.wait_for(lock, std::chrono::milliseconds(500));
            if (diskDone_) break;
            lock.unlock();
            disk_.checkpoint();
            lock.lock();
        }
    });
}

// May block while held_ and loaded_ together fill options_.memoryMessages; stop() and
// stopWaiting() lift that bound. The message becomes shared and const, so the sender and the disk
// thread can go on reading it without the lock, even after its entry in held_ is gone.
void Outbox::push(Message message) {
    auto shared = std::make_shared<const Message>(std::move(message));
    const std::uint32_t events = shared->events;
    bool wake;
    {
        // More than memory may hold: the reader waits (its next round starts later).
        std::unique_lock lock(mutex_);
        if (held_.size() + loaded_.size() >= options_.memoryMessages && !stopping_ && !unbounded_) {
            ++waitingReaders_;
            room_.wait(lock, [&] {
                return held_.size() + loaded_.size() < options_.memoryMessages || stopping_ ||
                       unbounded_;
            });
            --waitingReaders_;
        }
        // Taken after the wait and under the lock, so numbers follow the order in which messages
        // enter held_. The new number is above all keys there, which makes the end the right hint.
        const std::uint64_t order = nextOrder_++;
        held_.emplace_hint(held_.end(), order,
                           Held{.message = shared,
                                .events = events,
                                .oldestMicros = shared->oldestMicros,
                                .came = Clock::now()});
        // Only the first push since the sender's last look wakes it.
        wake = !senderWork_;
        senderWork_ = true;
    }
    statistics_.depthMessages.fetch_add(1);
    statistics_.depthEvents.fetch_add(events);
    statistics_.memoryOnlyMessages.fetch_add(1);
    statistics_.memoryOnlyEvents.fetch_add(events);
    if (wake) senderWake_.notify_one();
}

// Lifts the memory bound for good. All waiters are woken because the condition now holds for each
// of them.
void Outbox::stopWaiting() {
    {
        std::lock_guard lock(mutex_);
        unbounded_ = true;
    }
    room_.notify_all();
}

// Just queues the result for the sender thread. An acknowledgement can arrive while the sender is
// still publishing without the lock, before it has entered the token in tokens_; matching it here
// would miss it, while settle() runs after the token is entered.
void Outbox::acknowledged(int token, int reasonCode) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        acks_.emplace_back(token, reasonCode);
        wake = !senderWork_;
        senderWork_ = true;
    }
    if (wake) senderWake_.notify_one();
}

// A wake-up without the new state: the sender asks output_.connected() itself and compares it with
// wasConnected_.
void Outbox::linkChanged() {
    {
        std::lock_guard lock(mutex_);
        linkChanged_ = true;
        senderWork_ = true;
    }
    senderWake_.notify_one();
    diskWake_.notify_one();
}

// Returns the messages and events left on disk. A second call does not extend the deadline of the
// first. The sender gets until that deadline to empty the queue while the link is up.
std::pair<std::int64_t, std::int64_t> Outbox::stop(std::chrono::milliseconds flushTimeout) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) flushDeadline_ = Clock::now() + flushTimeout;
        stopping_ = true;
    }
    senderWake_.notify_all();
    room_.notify_all();
    if (sender_.joinable()) sender_.join();
    {
        // Set after the sender is joined: the disk thread ends on this flag, and its last pass
        // must find no batch half handed over and no acknowledgement half settled.
        std::lock_guard lock(mutex_);
        senderDone_ = true;
    }
    diskWake_.notify_all();
    if (diskThread_.joinable()) diskThread_.join();
    {
        std::lock_guard lock(mutex_);
        diskDone_ = true;
    }
    checkpointWake_.notify_all();
    if (checkpointThread_.joinable()) checkpointThread_.join();
    disk_.checkpoint();
    return kept_;
}

std::string Outbox::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

// Call with the mutex held. If 3 places became free and 10 readers wait, 3 are woken; with 1
// waiting, just that one.
void Outbox::wakeReaders(std::size_t room) {
    // As many as there is room for: waking every waiting reader for each free place would
    // have them all queue on the lock.
    for (std::size_t i = 0; i < std::min(room, waitingReaders_); ++i) room_.notify_one();
}

// Either there is no session, or messages are in flight and no acknowledgement has come for longer
// than stallAfter. With nothing in flight, silence is normal and does not count.
bool Outbox::unreachable(Clock::time_point now) const {
    return !output_.connected() || (!tokens_.empty() && now - lastAck_ > options_.stallAfter);
}

// Decides whether diskPass may evict from memory. Spooling ahead of its time goes by unreachable()
// instead.
bool Outbox::away(Clock::time_point now) const {
    // A paced replay: newer messages wait on disk behind it rather than hold the readers.
    return unreachable(now) || (options_.replayRate > 0 && (backlogRows_ > 0 || !loaded_.empty()));
}

// Runs on the sender thread with the mutex held. A reason code below 0x80 means success; from 0x80
// on the broker refused the message, which is counted and dropped too, since sending it again
// would hold up those behind it.
void Outbox::settle(std::vector<std::pair<int, int>>& acks, Clock::time_point now) {
    if (acks.empty()) return;
    const std::int64_t wallNow = wallMicros();
    std::size_t removed = 0;
    for (const auto& [token, reasonCode] : acks) {
        const auto found = tokens_.find(token);
        // Tokens given up by reclaimInFlight() end here: their messages are handed again under new
        // tokens.
        if (found == tokens_.end()) continue;
        const auto held = held_.find(found->second);
        tokens_.erase(found);
        if (held == held_.end()) continue;
        const Held& message = held->second;
        if (reasonCode < 0x80) {
            statistics_.messagesPublished.fetch_add(1);
            statistics_.eventsPublished.fetch_add(message.events);
            const std::int64_t latency = std::max<std::int64_t>(0, wallNow - message.oldestMicros);
            // Finds the first bound, in seconds, that is not below the latency in microseconds.
            // Were the bounds to start 0.1 and 0.5, a latency of 300000 would go into bucket 1. A
            // latency above the last bound gets the index after it, so the array needs one bucket
            // more than there are bounds.
            std::size_t bucket = 0;
            while (bucket < std::size(OutboxStatistics::latencyBounds) &&
                   latency > OutboxStatistics::latencyBounds[bucket] * 1e6)
                ++bucket;
            statistics_.latencyBuckets[bucket].fetch_add(1);
            statistics_.latencyCount.fetch_add(1);
            statistics_.latencyMicrosSum.fetch_add(static_cast<std::uint64_t>(latency));
        } else {
            // fetch_add returns the count before this one, so the 1st, 1001st and 2001st refusals
            // are logged.
            if (statistics_.messagesRefused.fetch_add(1) % 1000 == 0)
                logWarning(
                    "the broker refused a message on {} (reason code {:#04x}); check its ACL",
                    message.message ? message.message->topic : std::string("a tag topic"),
                    reasonCode);
            statistics_.eventsRefused.fetch_add(message.events);
        }
        statistics_.depthMessages.fetch_sub(1);
        statistics_.depthEvents.fetch_sub(message.events);
        // The row is deleted by the next disk pass that writes. A message still being written has
        // onDisk false and leaves the memory-only counts here; diskPass then finds its entry gone
        // and queues the row for deletion.
        if (message.onDisk) {
            toRemove_.push_back(held->first);
        } else {
            statistics_.memoryOnlyMessages.fetch_sub(1);
            statistics_.memoryOnlyEvents.fetch_sub(message.events);
        }
        held_.erase(held);
        ++removed;
    }
    // Restarts the stall clock on any batch of acknowledgements, even if none of its tokens was
    // known.
    lastAck_ = now;
    wakeReaders(removed);
}

// Picks the next messages in order from held_ and loaded_, as many as the window has room for.
// Call with the mutex held. It moves lastHanded_ ahead at once, so whatever the output does not
// take must come back through handBack().
std::vector<Outbox::Handing> Outbox::nextToHand(Clock::time_point now) {
    std::vector<Handing> batch;
    if (!output_.connected() || draining_ || tokens_.size() >= options_.window) return batch;
    const std::size_t room = options_.window - tokens_.size();
    const double rate = options_.replayRate;
    if (rate > 0) {
        const double seconds = std::chrono::duration<double>(now - replayClock_).count();
        // Allowance grows with time up to a twentieth of a second's worth, but at least one
        // message. At 200 per second, 20 ms add 4 and the cap is 10; at 10 per second the cap is
        // 1, one message every 100 ms.
        replayTokens_ = std::min(replayTokens_ + rate * seconds, std::max(1.0, rate / 20));
        replayClock_ = now;
    }
    constexpr std::uint64_t none = UINT64_MAX;
    while (batch.size() < room) {
        // Entries up to lastHanded_ are in flight and stay in held_ until acknowledged, so the
        // search starts after them.
        const auto held = held_.upper_bound(lastHanded_);
        const std::uint64_t heldOrder = held == held_.end() ? none : held->first;
        const std::uint64_t loadedOrder = loaded_.empty() ? none : loaded_.front().order;
        const std::uint64_t next = std::min(heldOrder, loadedOrder);
        // Rows on disk not read back yet may come first.
        if (backlogRows_ > 0 && next > lastLoaded_) {
            // If lastLoaded_ is 40, rows 41 to 90 are on disk and held_ goes on at 91, handing 91
            // now would overtake them. The batch ends and the disk thread is asked to read.
            loadWanted_ = true;
            break;
        }
        if (next == none) break;
        if (next == loadedOrder) {
            if (rate > 0) {
                // Ends the batch instead of going on to live messages, which have higher orders
                // and would overtake this one.
                if (replayTokens_ < 1) break;
                replayTokens_ -= 1;
            }
            batch.push_back({next, std::move(loaded_.front().message), true});
            loaded_.pop_front();
        } else {
            batch.push_back({next, held->second.message, false});
            // This moves lastLoaded_ only when there is no backlog. A later eviction then starts a
            // new backlog above this order, and reading back does not return what was already
            // handed.
            lastLoaded_ = std::max(lastLoaded_, next);
        }
        lastHanded_ = next;
    }
    // Asks for more before loaded_ runs dry, so that a replay does not pause for each read.
    if (backlogRows_ > 0 && loaded_.size() < options_.window) loadWanted_ = true;
    if (!batch.empty() && tokens_.empty()) lastAck_ = now;  // the stall clock starts now
    return batch;
}

void Outbox::handBack(std::vector<Handing>& batch, std::size_t from) {
    // Not taken: they go first next time, in their order.
    lastHanded_ = from > 0 ? batch[from - 1].order : batch[from].order - 1;
    // Goes backwards because each message is put at the front. With orders 5, 6, 7 and only 5
    // taken, 7 goes in first and then 6, which leaves 6, 7 at the head and lastHanded_ at 5. Their
    // replay allowance is given back as well.
    for (std::size_t i = batch.size(); i-- > from;) {
        if (batch[i].fromDisk) {
            loaded_.push_front({batch[i].order, std::move(batch[i].message)});
            if (options_.replayRate > 0) replayTokens_ += 1;
        }
    }
    // Those from held_ are still there untouched, and upper_bound finds them again. With no
    // backlog they may leave memory for the disk again, as the oldest waiting: the rows read
    // back then start at them.
    if (loaded_.empty() && backlogRows_ == 0) lastLoaded_ = std::min(lastLoaded_, lastHanded_);
}

// Needs at least one token, which its caller ensures by ending the drain first when tokens_ is
// empty. Everything in flight sits in held_, including what came from disk, so lowering
// lastHanded_ is enough for nextToHand() to find it again.
void Outbox::reclaimInFlight() {
    // The output has not resent what was in flight when its session ended (a new session
    // that lost it), or nothing of it was acknowledged in time: it is handed again, in order,
    // under the same ids. A late acknowledgement of the old hand finds no token.
    std::uint64_t first = UINT64_MAX;
    for (const auto& [token, order] : tokens_) {
        first = std::min(first, order);
        // A token below 0 marks the message as not in flight, which eviction in diskPass requires.
        if (const auto held = held_.find(order); held != held_.end()) held->second.token = -1;
    }
    logWarning(
        "{} message(s) in flight when the broker session ended were not acknowledged "
        "within {} ms of the new one: handing them again",
        tokens_.size(), options_.stallAfter.count());
    tokens_.clear();
    lastHanded_ = std::min(lastHanded_, first - 1);
    // As after a hand back: with no backlog they may leave memory for the disk again.
    if (loaded_.empty() && backlogRows_ == 0) lastLoaded_ = std::min(lastLoaded_, lastHanded_);
    draining_ = false;
}

// Each round settles acknowledgements, notes a change of the link, then hands out a batch.
// Settling first frees window room and may finish a drain before new messages are chosen.
void Outbox::runSender() {
    std::unique_lock lock(mutex_);
    std::vector<std::pair<int, int>> acks;
    replayClock_ = Clock::now();
    for (;;) {
        // The 20 ms limit lets the stall check, the replay allowance and the link state move on
        // even when nobody signals.
        senderWake_.wait_for(lock, std::chrono::milliseconds(20),
                             [&] { return senderWork_ || stopping_; });
        senderWork_ = false;
        const auto now = Clock::now();
        acks.swap(acks_);
        settle(acks, now);
        acks.clear();
        const bool connected = output_.connected();
        if (connected != wasConnected_) {
            // After a reconnect the output resends what was in flight; newer messages wait
            // for it so that the order holds.
            draining_ = !tokens_.empty();
            wasConnected_ = connected;
            statistics_.outputDownSinceMicros = connected ? 0 : steadyMicrosOf(now);
            if (connected) lastAck_ = now;  // the new session's stall clock
            if (!connected) diskWake_.notify_one();
        }
        linkChanged_ = false;
        if (draining_ && tokens_.empty()) draining_ = false;
        if (draining_ && connected && now - lastAck_ > options_.stallAfter) reclaimInFlight();
        std::vector<Handing> batch = nextToHand(now);
        if (!batch.empty()) {
            // While the lock is off, this keeps diskPass from evicting, so held_ and the bounds of
            // the backlog do not shift under a batch that may be partly handed back.
            handing_ = true;
            lock.unlock();
            std::vector<int> taken;
            taken.reserve(batch.size());
            for (const Handing& handing : batch) {
                // Publishing stops at the first message the output does not take; trying the next
                // one would break the order.
                const auto token = output_.publish(*handing.message);
                if (!token) break;
                taken.push_back(*token);
            }
            lock.lock();
            handing_ = false;
            for (std::size_t i = 0; i < taken.size(); ++i) {
                Handing& handing = batch[i];
                tokens_[taken[i]] = handing.order;
                if (handing.fromDisk) {
                    statistics_.messagesReplayed.fetch_add(1);
                    // A replayed message moves into held_ once it is in flight. onDisk is true
                    // because its row still exists, so settling it queues the row for deletion.
                    held_.emplace(handing.order, Held{.message = handing.message,
                                                      .events = handing.message->events,
                                                      .oldestMicros = handing.message->oldestMicros,
                                                      .came = now,
                                                      .token = taken[i],
                                                      .onDisk = true});
                } else {
                    // The entry must still be there: settle() runs on this same thread, and
                    // eviction is held off by handing_.
                    Held& held = held_.at(handing.order);
                    held.token = taken[i];
                }
            }
            if (taken.size() < batch.size())
                handBack(batch, taken.size());
            else
                senderWork_ = true;  // there may be more to hand at once
        }
        if (loadWanted_) diskWake_.notify_one();
        if (stopping_) {
            // A stopping sender leaves when all is acknowledged, when the link is down, or at the
            // deadline. The rest is left to the last disk pass.
            const bool empty = held_.empty() && loaded_.empty() && backlogRows_ == 0;
            if (empty || !connected || Clock::now() >= flushDeadline_) break;
        }
    }
}

// Call with the mutex held. Each failure is counted and pauses ordinary writes for a second, but
// just the first of a series is logged. lastError_ keeps the text after recovery.
void Outbox::queueFailed(const std::string& what) {
    statistics_.queueErrors.fetch_add(1);
    retryDiskAt_ = Clock::now() + std::chrono::seconds(1);
    if (!statistics_.queueFailing.exchange(true))
        logError("{}; messages wait in memory meanwhile (at most {})", what,
                 options_.memoryMessages);
    lastError_ = what;
}

void Outbox::queueRecovered() {
    if (statistics_.queueFailing.exchange(false))
        logInfo("queue {}: writable again", options_.path);
}

void Outbox::runDisk() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A quarter of spoolAfter, within 5 to 25 ms: 40 gives 10, 8 gives 5 and 1000 gives 25. A
        // message is thus picked up soon after it becomes due.
        const auto interval = std::chrono::milliseconds(
            std::clamp<std::int64_t>(options_.spoolAfter.count() / 4, 5, 25));
        diskWake_.wait_for(lock, interval, [&] { return senderDone_ || loadWanted_; });
        if (senderDone_) break;
        diskPass(lock, false);
    }
    // Whatever is not acknowledged is kept for the next start.
    retryDiskAt_ = {};
    diskPass(lock, true);
    std::uint64_t lostMessages = 0, lostEvents = 0;
    // After the last pass, an entry without a row exists in memory alone and goes with the
    // process.
    for (auto& [order, held] : held_) {
        if (held.onDisk) continue;
        ++lostMessages;
        lostEvents += held.events;
    }
    if (lostMessages > 0) {
        logError("queue {}: {} message(s) with {} event(s) could not be kept", options_.path,
                 lostMessages, lostEvents);
        statistics_.messagesDroppedError.fetch_add(lostMessages);
        statistics_.eventsDroppedError.fetch_add(lostEvents);
    }
    // The final figures come from the file itself, and stop() returns them.
    kept_ = disk_.count();
    statistics_.depthMessages = kept_.first;
    statistics_.depthEvents = kept_.second;
    statistics_.diskMessages = kept_.first;
    statistics_.memoryOnlyMessages = 0;
    statistics_.memoryOnlyEvents = 0;
    if (kept_.first > 0)
        logInfo("queue {}: {} message(s) with {} event(s) kept for the next start", options_.path,
                kept_.first, kept_.second);
}

// Enters and returns with the lock held but gives it up in between, so held_ may have changed when
// the results are applied. With all set, age and the pause after a failure are ignored and
// everything not yet on disk is written.
void Outbox::diskPass(std::unique_lock<std::mutex>& lock, bool all) {
    const auto now = Clock::now();
    // A queue that failed is written again after a pause; reading it goes on.
    const bool writing = all || !statistics_.queueFailing || now >= retryDiskAt_;
    const bool unreachableNow = unreachable(now);
    // Collect under the lock, write without it, apply under it again.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Message>>> spool;
    std::vector<std::uint64_t> removing;
    if (writing) {
        for (auto& [order, held] : held_) {
            // In arrival order; with no output to take them, nothing waits for its bound (a
            // paced replay is not that: live messages left in memory go on at full speed).
            if (!all && !unreachableNow && held.came + options_.spoolAfter > now) break;
            // Entries that already have a row, such as replayed messages, need no second one;
            // their order is the primary key.
            if (held.onDisk || held.spooling || !held.message) continue;
            held.spooling = true;
            spool.emplace_back(order, held.message);
        }
        removing.swap(toRemove_);
    }
    // The read range is copied under the lock. Reading stops once loaded_ holds a full window,
    // which keeps a long backlog from filling memory.
    const bool load = loadWanted_ && backlogRows_ > 0 && loaded_.size() < options_.window;
    loadWanted_ = false;
    const std::uint64_t loadAfter = lastLoaded_, loadUpTo = backlogEnd_;
    const std::size_t loadLimit = std::max<std::size_t>(options_.window, 64);
    // A full queue: the oldest rows on disk only (not read back, not handed) give way. Only
    // this thread moves the backlog's bounds while it has rows, so they hold without the lock.
    const std::int64_t over = diskRows_ - static_cast<std::int64_t>(removing.size()) +
                              static_cast<std::int64_t>(spool.size()) - options_.maxMessages;
    // With maxMessages 1000, 998 rows, 3 to delete and 10 to write, over is 5 and the five oldest
    // unread rows go. Without a backlog nothing may be dropped, and the file can grow past the
    // limit.
    const bool drop = over > 0 && backlogRows_ > 0;
    std::pair<std::int64_t, std::int64_t> dropped{0, 0};

    lock.unlock();
    bool written = true;
    std::vector<QueuedMessage> rows;
    std::string failure;
    if (!spool.empty() || !removing.empty()) {
        // Deletes, drops and inserts share one transaction, so the counters below can be changed
        // by all of it or none.
        try {
            disk_.begin();
            std::sort(removing.begin(), removing.end());
            disk_.remove(removing);
            if (drop) dropped = disk_.dropOldest(loadAfter, loadUpTo, over);
            for (const auto& [order, message] : spool) disk_.append(order, *message);
            disk_.commit();
            if (!spool.empty()) statistics_.queueWrites.fetch_add(1);
        } catch (const QueueError& e) {
            written = false;
            failure = e.what();
        }
    }
    bool loaded = load;
    std::string readFailure;
    if (load) {
        try {
            rows = disk_.read(loadAfter, loadUpTo, loadLimit);
        } catch (const QueueError& e) {
            loaded = false;
            readFailure = e.what();
        }
    }
    lock.lock();
    if (!readFailure.empty()) queueFailed(readFailure);

    if (!written) {
        // The collected messages become due again, their orders for deletion go back to toRemove_,
        // and the emptied lists make the bookkeeping below count nothing.
        queueFailed(failure);
        for (const auto& [order, message] : spool) {
            const auto held = held_.find(order);
            if (held != held_.end()) held->second.spooling = false;
        }
        toRemove_.insert(toRemove_.end(), removing.begin(), removing.end());
        spool.clear();
        removing.clear();
        dropped = {0, 0};
    } else if (!spool.empty() || !removing.empty()) {
        queueRecovered();
    }
    diskRows_ += static_cast<std::int64_t>(spool.size()) -
                 static_cast<std::int64_t>(removing.size()) - dropped.first;
    if (dropped.first > 0) {
        backlogRows_ = std::max<std::int64_t>(0, backlogRows_ - dropped.first);
        statistics_.messagesDroppedFull.fetch_add(static_cast<std::uint64_t>(dropped.first));
        statistics_.eventsDroppedFull.fetch_add(static_cast<std::uint64_t>(dropped.second));
        statistics_.depthMessages.fetch_sub(dropped.first);
        statistics_.depthEvents.fetch_sub(dropped.second);
        droppedUnreported_ += static_cast<std::uint64_t>(dropped.first);
    }
    // The write ran without the lock, so each message is looked up again before it is marked as on
    // disk.
    for (const auto& [order, message] : spool) {
        const auto held = held_.find(order);
        if (held == held_.end()) {
            toRemove_.push_back(order);  // acknowledged while it was being written
            continue;
        }
        held->second.spooling = false;
        held->second.onDisk = true;
        statistics_.memoryOnlyMessages.fetch_sub(1);
        statistics_.memoryOnlyEvents.fetch_sub(held->second.events);
    }
    if (loaded) {
        for (QueuedMessage& row : rows)
            loaded_.push_back({row.order, std::make_shared<const Message>(std::move(row.message))});
        backlogRows_ -= static_cast<std::int64_t>(rows.size());
        // With a limit of 64 and 100 rows waiting, the first read leaves 36 and the second returns
        // 36, which closes the backlog. lastLoaded_ then moves to the end of the range, past any
        // gaps in the numbers; otherwise it stops at the last row read.
        if (rows.size() < loadLimit || backlogRows_ <= 0) {  // nothing more in the range
            backlogRows_ = 0;
            lastLoaded_ = loadUpTo;
        } else {
            lastLoaded_ = rows.back().order;
        }
        senderWork_ = true;
        senderWake_.notify_one();
    }
    // While the output is away, what is on disk leaves memory: the readers go on.
    if (!handing_ && away(now)) {
        // Takes the oldest messages not yet handed, and stops at the first without a row. With
        // lastHanded_ at 20 and 21 to 23 of 21 to 25 on disk, these three join the backlog and 24
        // and 25 stay. Skipping ahead would leave a lower order in memory behind rows that must be
        // sent after it.
        std::size_t evicted = 0;
        for (auto held = held_.upper_bound(lastHanded_);
             held != held_.end() && held->first > lastLoaded_ && held->second.onDisk &&
             held->second.token < 0;) {
            backlogEnd_ = held->first;
            ++backlogRows_;
            held = held_.erase(held);
            ++evicted;
        }
        wakeReaders(evicted);
    }
    // Rows of acknowledged messages that still await deletion are not counted.
    statistics_.diskMessages = diskRows_ - static_cast<std::int64_t>(toRemove_.size());
    std::int64_t oldest = 0;
    // The age of the first message in order that has no row yet, or 0 when there is none.
    for (const auto& [order, held] : held_) {
        if (held.onDisk) continue;
        oldest =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - held.came).count();
        break;
    }
    statistics_.memoryOnlyOldestMicros = oldest;
    // Drops are added up and reported at most once in 10 seconds, so a queue that stays full does
    // not flood the log.
    if (droppedUnreported_ > 0 && now >= nextDropReport_) {
        logWarning("queue {}: full at {} messages, dropped the {} oldest", options_.path,
                   options_.maxMessages, droppedUnreported_);
        droppedUnreported_ = 0;
        nextDropReport_ = now + std::chrono::seconds(10);
    }
}

}  // namespace varneld
