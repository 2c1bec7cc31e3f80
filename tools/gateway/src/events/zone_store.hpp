// Where the zones' tags are kept between runs: one SQLite file in the state directory, written
// as tags arrive, move and depart (never per read), and whole at a clean stop, so a restart,
// even after kill -9, starts from the tags that were there and makes no events for those that
// stayed.
#pragma once

#include <sqlite3.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/zone_engine.hpp"

namespace varneld {

class ZoneStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ZoneStore {
  public:
    explicit ZoneStore(const std::string& path);  // ZoneStoreError when it cannot be used
    ~ZoneStore();
    ZoneStore(const ZoneStore&) = delete;
    ZoneStore& operator=(const ZoneStore&) = delete;

    std::vector<ZonePresence> load();
    // The events of a round, in one transaction: an arrival or a move writes the tag where it
    // is now, a departure deletes it. ZoneStoreError when the file cannot be written.
    void apply(std::span<const ZoneEvent> events);
    // Everything anew (a clean stop, a reload that dropped zones).
    void replace(std::span<const ZonePresence> present);
    const std::string& path() const { return path_; }

  private:
    void exec(const char* sql);
    [[noreturn]] void fail(std::string_view what);
    void put(std::string_view zone, std::string_view epc, std::int64_t firstSeen,
             std::int64_t lastSeen, std::uint64_t readCount, double meanRssi, int peakRssi);

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
};

}  // namespace varneld
