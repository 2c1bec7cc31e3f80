/*
 * Keeps one row per tag in a SQLite table so that a later run can load who was where. The
 * constructor opens the file and prepares two statements that put and apply reuse for each row.
 * Writes run between BEGIN and COMMIT, and a failed one is rolled back before ZoneStoreError is
 * thrown, so the table holds either the whole batch or what it held before. The connection is
 * opened without SQLite's own mutex and nothing here locks, so callers must not use one store from
 * two threads at once.
 */
#include "events/zone_store.hpp"

#include <fmt/format.h>

#include <cstring>

namespace varneld {

ZoneStore::ZoneStore(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        fail("cannot open");
    // Waits up to 1000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 1000);
    // With WAL and synchronous NORMAL a killed process loses no committed transaction, while a
    // power cut may lose the latest ones but leaves the file consistent. The EPC as primary key is
    // what keeps a tag to one zone: a move replaces its row.
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS presence (epc TEXT PRIMARY KEY, zone TEXT NOT NULL,"
        " first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, reads INTEGER NOT NULL,"
        " mean_rssi REAL NOT NULL, peak_rssi INTEGER NOT NULL)");
    if (sqlite3_prepare_v2(db_,
                           "INSERT OR REPLACE INTO presence (epc, zone, first_seen, last_seen, "
                           "reads, mean_rssi, peak_rssi) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &put_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "DELETE FROM presence WHERE epc = ?", -1, &delete_, nullptr) !=
            SQLITE_OK)
        fail("cannot prepare");
}

ZoneStore::~ZoneStore() {
    // The statements go first, since sqlite3_close refuses a connection that still has some;
    // finalizing a null one does nothing.
    sqlite3_finalize(put_);
    sqlite3_finalize(delete_);
    sqlite3_close(db_);
}

void ZoneStore::fail(std::string_view what) {
    // The handle is null only when SQLite could not allocate it, and then there is no connection
    // to ask for a message.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    const int osError = db_ ? sqlite3_system_errno(db_) : 0;
    throw ZoneStoreError(fmt::format("zone presence {}: {}: {}{}{}", path_, what, why,
                                     osError ? ": " : "", osError ? std::strerror(osError) : ""));
}

void ZoneStore::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // A failed statement inside a transaction leaves it open: close it before saying so.
        if (!sqlite3_get_autocommit(db_)) {
            // Copied before the ROLLBACK, which would overwrite the connection's error message.
            // Without the rollback the next BEGIN would fail inside the open transaction.
            const std::string why = sqlite3_errmsg(db_);
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw ZoneStoreError(fmt::format("zone presence {}: {}", path_, why));
        }
        fail("cannot write");
    }
}

std::vector<ZonePresence> ZoneStore::load() {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT zone, epc, first_seen, last_seen, reads, mean_rssi, peak_rssi "
                           "FROM presence ORDER BY zone, epc",
                           -1, &select, nullptr) != SQLITE_OK)
        fail("cannot read");
    std::vector<ZonePresence> present;
    while (sqlite3_step(select) == SQLITE_ROW) {
        // A NULL column comes back as a null pointer, from which std::string must not be built, so
        // it becomes an empty text.
        const auto text = [&](int column) {
            const unsigned char* value = sqlite3_column_text(select, column);
            return std::string(value ? reinterpret_cast<const char*>(value) : "");
        };
        present.push_back({.zone = text(0),
                           .epc = text(1),
                           .firstSeen = sqlite3_column_int64(select, 2),
                           .lastSeen = sqlite3_column_int64(select, 3),
                           .readCount = static_cast<std::uint64_t>(sqlite3_column_int64(select, 4)),
                           .meanRssi = sqlite3_column_double(select, 5),
                           .peakRssi = sqlite3_column_int(select, 6)});
    }
    sqlite3_finalize(select);
    return present;
}

// Runs inside the caller's transaction, which it rolls back itself on failure. Parameters count
// from 1 with the EPC first, whereas load's columns count from 0 with the zone first.
void ZoneStore::put(std::string_view zone, std::string_view epc, std::int64_t firstSeen,
                    std::int64_t lastSeen, std::uint64_t readCount, double meanRssi, int peakRssi) {
    sqlite3_reset(put_);
    // The views need not end in a zero, so their length is passed, and SQLITE_TRANSIENT has SQLite
    // take its own copy.
    sqlite3_bind_text(put_, 1, epc.data(), static_cast<int>(epc.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put_, 2, zone.data(), static_cast<int>(zone.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(put_, 3, firstSeen);
    sqlite3_bind_int64(put_, 4, lastSeen);
    sqlite3_bind_int64(put_, 5, static_cast<sqlite3_int64>(readCount));
    sqlite3_bind_double(put_, 6, meanRssi);
    sqlite3_bind_int(put_, 7, peakRssi);
    if (sqlite3_step(put_) != SQLITE_DONE) {
        const std::string why = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw ZoneStoreError(fmt::format("zone presence {}: cannot write: {}", path_, why));
    }
}

void ZoneStore::apply(std::span<const ZoneEvent> events) {
    if (events.empty()) return;
    exec("BEGIN");
    // Order matters: when a tag occurs twice, its last event decides whether a row remains.
    // Deleting an EPC that has no row still ends in SQLITE_DONE.
    for (const ZoneEvent& event : events) {
        if (event.kind == ZoneEventKind::Departed) {
            sqlite3_reset(delete_);
            const std::string_view epc = event.epc.view();
            sqlite3_bind_text(delete_, 1, epc.data(), static_cast<int>(epc.size()),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(delete_) != SQLITE_DONE) {
                const std::string why = sqlite3_errmsg(db_);
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw ZoneStoreError(fmt::format("zone presence {}: cannot write: {}", path_, why));
            }
        } else {
            put(event.zone, event.epc.view(), event.firstSeen, event.lastSeen, event.readCount,
                event.meanRssi, event.peakRssi);
        }
    }
    exec("COMMIT");
}

void ZoneStore::replace(std::span<const ZonePresence> present) {
    // The delete shares the transaction with the inserts, so a failure midway brings the old rows
    // back. An empty span leaves an empty table.
    exec("BEGIN; DELETE FROM presence");
    for (const ZonePresence& tag : present)
        put(tag.zone, tag.epc.view(), tag.firstSeen, tag.lastSeen, tag.readCount, tag.meanRssi,
            tag.peakRssi);
    exec("COMMIT");
}

}  // namespace varneld
