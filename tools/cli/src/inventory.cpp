// varnel inventory: repeated Gen2 inventories with the TagCallback; a live table on a terminal,
// newline-delimited JSON or CSV for scripts, and a summary at the end.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "commands.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace varnel::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) {
    stopRequested.store(true);
}

// The terminal's size: the live table is cut to its width, so that no line wraps, and to its
// height. 80 x 24 when the terminal does not say.
struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

TerminalSize terminalSize() {
    TerminalSize size;
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        size.columns = info.srWindow.Right - info.srWindow.Left + 1;
        size.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    }
#else
    winsize window{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) {
        size.columns = window.ws_col;
        size.rows = window.ws_row > 0 ? window.ws_row : size.rows;
    } else if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0) {
        size.columns = std::atoi(columns);
    }
#endif
    return size;
}

// A CSV cell: quoted when it holds a comma or a quote (a URI's serial may hold a comma).
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct TagStats {
    std::string epc;
    EpcNames names;   // its URI and GTIN, decoded once when the tag is first seen
    std::string tid;  // with --tid: the TID words the reader appended to the EPC
    std::uint64_t reads = 0;
    int lastRssi = 0;
    int peakRssi = 0;
    int antenna = 0;      // the number, from 1; 0 when the byte names no single antenna
    int antennaByte = 0;  // as the reader sent it: one bit per antenna
    Clock::time_point firstSeen;
    Clock::time_point lastSeen;
};

enum class Output { Live, Plain, Json, Csv };

// The columns of the tag table. The EPC (and TID) columns take what the others leave; when the
// terminal is narrow the optional columns go first, then the EPC is cut (marked with ~).
struct Column {
    const char* title;
    bool right;    // right-aligned
    int dropRank;  // 0: always shown; otherwise dropped in rising order when space is short
};
constexpr Column tableColumns[] = {
    {"EPC", false, 0},   {"TID", false, 0},   {"READS", true, 0}, {"RSSI", true, 0},
    {"PEAK", true, 2},   {"ANT", true, 0},    {"FIRST", true, 1}, {"LAST", true, 4},
    {"READ/S", true, 3}, {"STATE", false, 0},
};
constexpr std::size_t epcColumn = 0, tidColumn = 1;
constexpr std::size_t gap = 2;
constexpr std::size_t shortestEpc = 8;

std::string cut(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    if (width == 0) return "";
    return text.substr(0, width - 1) + "~";
}

// One run of inventory rounds: the tags seen, and how they are shown.
class Session {
  public:
    Session(const Reader& reader, const InventoryOptions& options, Output output, int tidWords)
        : reader_(reader),
          options_(options),
          output_(output),
          tidWords_(tidWords),
          start_(Clock::now()) {}

    void record(const TagReport& report) {
        const auto now = Clock::now();
        std::string epc = report.epcText ? report.epcText : "";
        std::string tid;
        const std::size_t tidDigits = 4u * static_cast<std::size_t>(tidWords_);
        if (tidDigits > 0 && epc.size() >= tidDigits) {
            tid = epc.substr(epc.size() - tidDigits);
            epc.resize(epc.size() - tidDigits);
        }
        auto [entry, added] = index_.try_emplace(epc, tags_.size());
        if (added)
            tags_.push_back({.epc = epc,
                             .names = epcNames(epc),
                             .tid = tid,
                             .firstSeen = now,
                             .lastSeen = now});
        TagStats& tag = tags_[entry->second];
        ++tag.reads;
        ++reads_;
        tag.lastRssi = report.rssi;
        tag.peakRssi = std::max(tag.peakRssi, static_cast<int>(report.rssi));
        const int antenna = VarnelAntennaNumber(report.antenna);
        tag.antenna = antenna;
        tag.antennaByte = report.antenna;
        tag.lastSeen = now;
        switch (output_) {
            case Output::Json: {
                nlohmann::json line = {{"command", "inventory"},
                                       {"reader", reader_.where()},
                                       {"type", "read"},
                                       {"time", isoTime(std::chrono::system_clock::now())},
                                       {"t", secondsBetween(start_, now)},
                                       {"epc", epc},
                                       {"uri", tag.names.uri},
                                       {"rssi", report.rssi},
                                       {"antenna", antenna},
                                       {"antennaByte", report.antenna},
                                       {"round", rounds_ + 1}};
                if (tidWords_ > 0) line["tid"] = tid;
                fmt::print("{}\n", line.dump());
                break;
            }
            case Output::Csv:
                fmt::print("{},{:.3f},{},{},{},{},{},{}\n",
                           isoTime(std::chrono::system_clock::now()), secondsBetween(start_, now),
                           epc, tid, report.rssi, antenna, csvField(tag.names.uri), report.antenna);
                break;
            case Output::Plain:
                if (added) {
                    fmt::print("{:7.2f}s  new tag {}{}  antenna {}  rssi {}\n",
                               secondsBetween(start_, now), epc, tid.empty() ? "" : "  tid " + tid,
                               antenna, report.rssi);
                }
                break;
            case Output::Live:
                if (secondsBetween(lastDraw_, now) >= 0.2) draw();
                break;
        }
    }

    void roundDone() { ++rounds_; }
    int rounds() const { return rounds_; }

    void begin() {
        if (output_ == Output::Csv) fmt::print("time,t,epc,tid,rssi,antenna,uri,antennaByte\n");
        if (output_ == Output::Live) fmt::print("\x1b[?25l");  // no cursor flicker while redrawing
        std::fflush(stdout);
    }

    void end(const CliError* error) {
        if (output_ == Output::Live) {
            draw();
            fmt::print("\x1b[?25h");
        }
        std::fflush(stdout);
        if (output_ == Output::Json) {
            nlohmann::json summary = summaryJson();
            if (error) summary["error"] = errorJson("inventory", *error)["error"];
            printJson(summary);
        }
        summary(output_ == Output::Json || output_ == Output::Csv ? stderr : stdout);
    }

    void draw() {
        const auto now = Clock::now();
        lastDraw_ = now;
        std::string screen;
        if (linesDrawn_ > 0) screen += fmt::format("\x1b[{}F", linesDrawn_);
        const int inField =
            static_cast<int>(std::count_if(tags_.begin(), tags_.end(), [&](const TagStats& tag) {
                return secondsBetween(tag.lastSeen, now) < options_.goneAfterSeconds;
            }));
        // One column short of the width: a line that fills the last column would wrap on some
        // terminals.
        const TerminalSize terminal = terminalSize();
        const std::size_t width = static_cast<std::size_t>(std::max(terminal.columns - 1, 1));
        const Layout layout = fit(width);
        std::vector<std::string> lines;
        lines.push_back(
            cut(fmt::format(
                    "varnel inventory  {}  {:.1f} s  round {}  {} reads  {} tags, {} in the field",
                    reader_.where(), secondsBetween(start_, now), rounds_, reads_, tags_.size(),
                    inField),
                width));
        lines.push_back(cut(header(layout), width));
        const int room = std::max(3, terminal.rows - 4);
        const auto shown = ordered(now);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (static_cast<int>(i) == room - 1 && shown.size() > static_cast<std::size_t>(room)) {
                lines.push_back(fmt::format("... and {} more", shown.size() - i));
                break;
            }
            const TagStats& tag = *shown[i];
            const bool gone = secondsBetween(tag.lastSeen, now) >= options_.goneAfterSeconds;
            const std::string text = cut(row(tag, gone ? "gone" : "in", layout), width);
            lines.push_back(gone ? "\x1b[2m" + text + "\x1b[0m" : text);
        }
        for (const std::string& line : lines) screen += line + "\x1b[K\n";
        screen += "\x1b[J";
        linesDrawn_ = static_cast<int>(lines.size());
        std::fwrite(screen.data(), 1, screen.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::vector<const TagStats*> ordered(Clock::time_point now) const {
        std::vector<const TagStats*> shown;
        for (const TagStats& tag : tags_) shown.push_back(&tag);
        // Tags in the field first, each group in the order they arrived: rows do not jump about.
        std::stable_sort(shown.begin(), shown.end(), [&](const TagStats* a, const TagStats* b) {
            return secondsBetween(a->lastSeen, now) < options_.goneAfterSeconds &&
                   secondsBetween(b->lastSeen, now) >= options_.goneAfterSeconds;
        });
        return shown;
    }

    // The EPC column as --epc asks: hex, the URI, or the GTIN (hex where there is none).
    const std::string& shownEpc(const TagStats& tag) const {
        if (options_.epcColumn == "uri" && !tag.names.uri.empty()) return tag.names.uri;
        if (options_.epcColumn == "gtin" && !tag.names.gtin.empty()) return tag.names.gtin;
        return tag.epc;
    }

    // Which columns are shown and how wide each is.
    struct Layout {
        std::array<std::size_t, std::size(tableColumns)> widths{};  // 0: not shown
    };

    std::vector<std::string> cells(const TagStats& tag, const char* state) const {
        const double active = std::max(1.0, secondsBetween(tag.firstSeen, tag.lastSeen));
        return {shownEpc(tag),
                tag.tid,
                std::to_string(tag.reads),
                std::to_string(tag.lastRssi),
                std::to_string(tag.peakRssi),
                std::to_string(tag.antenna),
                fmt::format("{:.1f}s", secondsBetween(start_, tag.firstSeen)),
                fmt::format("{:.1f}s", secondsBetween(start_, tag.lastSeen)),
                fmt::format("{:.1f}", tag.reads / active),
                state};
    }

    // The natural widths, then the columns that fit `width` (0: no limit).
    Layout fit(std::size_t width) const {
        Layout layout;
        for (std::size_t c = 0; c < std::size(tableColumns); ++c)
            layout.widths[c] = std::strlen(tableColumns[c].title);
        layout.widths[2] = std::max<std::size_t>(layout.widths[2], 6);
        layout.widths[6] = layout.widths[7] = 8;
        layout.widths[9] = 5;
        for (const TagStats& tag : tags_) {
            const auto row = cells(tag, "gone");
            for (std::size_t c = 0; c < row.size(); ++c)
                layout.widths[c] = std::max(layout.widths[c], row[c].size());
        }
        if (tidWords_ == 0) layout.widths[tidColumn] = 0;
        if (width == 0) return layout;
        const auto total = [&] {
            std::size_t sum = 0, shown = 0;
            for (const std::size_t w : layout.widths) {
                sum += w;
                shown += w > 0;
            }
            return sum + (shown > 0 ? (shown - 1) * gap : 0);
        };
        for (int rank = 1; rank <= 4 && total() > width; ++rank) {
            for (std::size_t c = 0; c < std::size(tableColumns); ++c)
                if (tableColumns[c].dropRank == rank) layout.widths[c] = 0;
        }
        // Then the TID and the EPC give up what is still missing, down to a few digits each.
        for (const std::size_t c : {tidColumn, epcColumn}) {
            if (layout.widths[c] == 0 || total() <= width) continue;
            const std::size_t over = total() - width;
            layout.widths[c] -=
                std::min(over, layout.widths[c] - std::min(layout.widths[c], shortestEpc));
        }
        return layout;
    }

    std::string line(const std::vector<std::string>& values, const Layout& layout) const {
        std::string text;
        for (std::size_t c = 0; c < values.size(); ++c) {
            const std::size_t w = layout.widths[c];
            if (w == 0) continue;
            if (!text.empty()) text += std::string(gap, ' ');
            const std::string value = cut(values[c], w);
            text += tableColumns[c].right ? fmt::format("{:>{}}", value, w)
                                          : fmt::format("{:<{}}", value, w);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    std::string header(const Layout& layout) const {
        std::vector<std::string> titles;
        for (const Column& column : tableColumns) titles.push_back(column.title);
        if (options_.epcColumn == "uri") titles[epcColumn] = "URI";
        if (options_.epcColumn == "gtin") titles[epcColumn] = "GTIN";
        return line(titles, layout);
    }

    std::string row(const TagStats& tag, const char* state, const Layout& layout) const {
        return line(cells(tag, state), layout);
    }

    nlohmann::json summaryJson() const {
        const auto now = Clock::now();
        const double elapsed = secondsBetween(start_, now);
        nlohmann::json list = nlohmann::json::array();
        for (const TagStats& tag : tags_) {
            const double active = std::max(1.0, secondsBetween(tag.firstSeen, tag.lastSeen));
            nlohmann::json entry = {
                {"epc", tag.epc},
                {"uri", tag.names.uri},
                {"reads", tag.reads},
                {"rssi", tag.lastRssi},
                {"peakRssi", tag.peakRssi},
                {"antenna", tag.antenna},
                {"antennaByte", tag.antennaByte},
                {"firstSeen", secondsBetween(start_, tag.firstSeen)},
                {"lastSeen", secondsBetween(start_, tag.lastSeen)},
                {"readsPerSecond", tag.reads / active},
                {"inField", secondsBetween(tag.lastSeen, now) < options_.goneAfterSeconds}};
            if (tidWords_ > 0) entry["tid"] = tag.tid;
            list.push_back(entry);
        }
        return {{"type", "summary"},
                {"command", "inventory"},
                {"reader", reader_.where()},
                {"seconds", elapsed},
                {"rounds", rounds_},
                {"reads", reads_},
                {"readsPerSecond", elapsed > 0 ? reads_ / elapsed : 0.0},
                {"tagCount", tags_.size()},
                {"tags", list}};
    }

    void summary(std::FILE* to) const {
        const auto now = Clock::now();
        const double elapsed = secondsBetween(start_, now);
        fmt::print(to, "\nSummary: {} tags, {} reads in {:.1f} s over {} rounds ({:.1f} reads/s)\n",
                   tags_.size(), reads_, elapsed, rounds_, elapsed > 0 ? reads_ / elapsed : 0.0);
        if (output_ == Output::Live || tags_.empty()) return;  // the final table is the detail
        const Layout layout = fit(0);
        fmt::print(to, "{}\n", header(layout));
        for (const TagStats& tag : tags_) {
            const bool gone = secondsBetween(tag.lastSeen, now) >= options_.goneAfterSeconds;
            fmt::print(to, "{}\n", row(tag, gone ? "gone" : "in", layout));
        }
    }

    const Reader& reader_;
    const InventoryOptions& options_;
    Output output_;
    int tidWords_;
    Clock::time_point start_;
    Clock::time_point lastDraw_{};
    std::map<std::string, std::size_t> index_;
    std::vector<TagStats> tags_;
    std::uint64_t reads_ = 0;
    int rounds_ = 0;
    int linesDrawn_ = 0;
};

// One inventory runs per process.
Session* activeSession = nullptr;

extern "C" void onTag(TagReport* report, int /*reportKind*/) {
    if (activeSession && report) activeSession->record(*report);
}

bool endsRound(int result) {
    // Final statuses of a run that found tags or none; anything else is an error.
    return result == 0x01 || result == 0x02 || result == VARNEL_NO_DATA ||
           result == VARNEL_RESULT_OK;
}

}  // namespace

bool interrupted() {
    return stopRequested.load();
}

void installInterruptHandler() {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
}

unsigned char parseBank(const std::string& text) {
    static const std::map<std::string, unsigned char> banks = {
        {"reserved", 0}, {"epc", 1}, {"tid", 2}, {"user", 3}};
    if (const auto found = banks.find(text); found != banks.end()) return found->second;
    // A Gen2 memory bank is two bits (the reader puts the byte in the tag command's MemBank
    // field): 0 to 3, as the help says; a larger number is refused, not sent.
    return static_cast<unsigned char>(
        parseNumber(text, 0, 3, "the memory bank (reserved, epc, tid, user or 0..3)"));
}

TagMask parseMask(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto colon = text.find(':', start);
        parts.push_back(
            text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) {
        usageError(fmt::format(
            "a mask is BANK:BITADDRESS:HEX[:BITS], for example epc:32:E200, not \"{}\"", text));
    }
    TagMask mask;
    mask.bank = parseBank(parts[0]);
    const long bitAddress = parseNumber(parts[1], 0, 65535, "the mask's bit address");
    mask.bitAddress = {static_cast<unsigned char>(bitAddress >> 8),
                       static_cast<unsigned char>(bitAddress)};
    mask.data = parseHex(parts[2], "the mask data");
    const long maxBits = std::min<long>(255, static_cast<long>(mask.data.size()) * 8);
    mask.bits = static_cast<unsigned char>(
        parts.size() == 4 ? parseNumber(parts[3], 0, maxBits, "the mask length in bits") : maxBits);
    if (parts.size() == 3 && mask.data.size() * 8 > 255)
        usageError("a mask holds at most 255 bits");
    return mask;
}

void addInventoryOptions(CLI::App& command, InventoryOptions& options) {
    const char* gen2 = "Gen2";
    command.add_option("-q,--q", options.q, "Q: about 2^Q slots per round")
        ->check(settingCheck(VARNEL_SETTING_Q))
        ->capture_default_str()
        ->group(gen2);
    command.add_option("--session", options.session, "Gen2 session S0..S3")
        ->check(settingCheck(VARNEL_SETTING_SESSION))
        ->capture_default_str()
        ->group(gen2);
    command
        .add_option("--mask", options.mask,
                    "only tags matching BANK:BITADDRESS:HEX[:BITS], e.g. epc:32:E200")
        ->group(gen2);
    command.add_option("--tid", options.tid, "read a TID window ADDRESS:WORDS along with each EPC")
        ->group(gen2);
    command
        .add_option("--antenna", options.antenna,
                    "only this antenna, numbered from 1 (sends target and scan time too)")
        ->check(settingCheck(VARNEL_SETTING_ANTENNA))
        ->group(gen2);
    command
        .add_option("--target", options.target,
                    "inventoried flag target with --antenna: 0 = A, 1 = B")
        ->check(settingCheck(VARNEL_SETTING_TARGET))
        ->group(gen2);
    command
        .add_option("--scan-time", options.scanTime, "round length in 100 ms units with --antenna")
        ->check(settingCheck(VARNEL_SETTING_SCAN_TIME))
        ->group(gen2);
    command.add_flag("--once", options.once, "one inventory round, then the summary");
    command
        .add_option("--duration", options.durationSeconds,
                    "stop after this many seconds (default: Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    command.add_option("--interval", options.intervalMs, "pause between rounds, in ms")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    command
        .add_option("--gone-after", options.goneAfterSeconds,
                    "a tag unseen this many seconds has left the field")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    auto* json = command.add_flag(
        "--json", options.json,
        "one JSON object per read on stdout, then the summary as one object (see `varnel manual`)");
    command
        .add_flag("--csv", options.csv,
                  "one CSV row per read on stdout: time,t,epc,tid,rssi,antenna,uri,antennaByte "
                  "(summary on stderr)")
        ->excludes(json);
    command.add_option("--epc", options.epcColumn, "the table's EPC column: hex, uri or gtin")
        ->check(CLI::IsMember({"hex", "uri", "gtin"}))
        ->capture_default_str();
    command.add_option("--live", options.live, "the live table: auto (on a terminal), on, off")
        ->check(CLI::IsMember({"auto", "on", "off"}))
        ->capture_default_str();
}

int runInventory(Reader& reader, const InventoryOptions& options) {
    Output output = Output::Plain;
    if (options.json) {
        output = Output::Json;
    } else if (options.csv) {
        output = Output::Csv;
    } else if (options.live == "on" || (options.live == "auto" && isTerminal(stdout))) {
        output = Output::Live;
    }
    std::optional<TagMask> mask;
    if (!options.mask.empty()) mask = parseMask(options.mask);
    unsigned char tidAddress = 0, tidLength = 0;
    if (!options.tid.empty()) {
        const auto colon = options.tid.find(':');
        if (colon == std::string::npos) usageError("--tid is ADDRESS:WORDS, for example 0:6");
        tidAddress = static_cast<unsigned char>(
            parseNumber(options.tid.substr(0, colon), 0, 255, "the TID address"));
        tidLength = static_cast<unsigned char>(
            parseNumber(options.tid.substr(colon + 1), 0, 255, "the TID length"));
    }
    const bool trailer = options.antenna >= 0;
    const unsigned char scanTime =
        static_cast<unsigned char>(options.scanTime >= 0 ? options.scanTime : 10);
    TagMask noMask;
    TagMask& m = mask ? *mask : noMask;

    Session session(reader, options, output, options.tid.empty() ? 0 : tidLength);
    activeSession = &session;
    InitRFIDCallBack(onTag, 1, reader.handle());
    installInterruptHandler();
    session.begin();
    const auto start = Clock::now();
    // Tag records reach the callback only (callbackMode 1); the list stays as room, unused.
    static std::array<unsigned char, 65536> epcList;
    int failed = VARNEL_RESULT_OK;
    while (!interrupted()) {
        unsigned char antennaOut = 0;
        int totalLength = 0, tagCount = 0;
        const int result = Inventory_G2(
            reader.address(), static_cast<unsigned char>(options.q),
            static_cast<unsigned char>(options.session), m.bank, m.bitAddress.data(), m.bits,
            m.data.data(), mask ? 1 : 0, tidAddress, tidLength, options.tid.empty() ? 0 : 1,
            static_cast<unsigned char>(options.target),
            static_cast<unsigned char>(trailer ? VarnelAntennaSelector(options.antenna) : 0),
            scanTime, trailer ? 1 : 0, epcList.data(), &antennaOut, &totalLength, &tagCount,
            reader.handle());
        if (!endsRound(result)) {
            failed = result;
            break;
        }
        session.roundDone();
        if (output == Output::Live) session.draw();
        if (options.once) break;
        if (options.durationSeconds > 0 &&
            secondsBetween(start, Clock::now()) >= options.durationSeconds)
            break;
        if (options.intervalMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
    }
    // A run that ended in a failure says so in its summary too.
    std::optional<CliError> error;
    if (failed != VARNEL_RESULT_OK) {
        try {
            reader.check(failed, "the inventory");
        } catch (const CliError& e) {
            error = e;
        }
    }
    session.end(error ? &*error : nullptr);
    activeSession = nullptr;
    if (error) throw output == Output::Json ? error->asInJsonOutput() : *error;
    return ExitOk;
}

void addInventoryCommand(CLI::App& app, Context& context) {
    auto* command =
        app.add_subcommand("inventory", "Inventory Gen2 tags: a live table, or JSON/CSV lines");
    static InventoryOptions options;
    addInventoryOptions(*command, options);
    addConnectionOptions(*command, context.connection);
    setExample(*command,
               "varnel inventory --tcp 192.168.1.190 --duration 10\n"
               "varnel inventory --serial /dev/ttyUSB0 --once --json | jq -r .epc");
    onRun(command, [&context] {
        // Either --json asks for JSON, the failure of the open included.
        options.json = context.json = options.json || context.json;
        Reader reader(context.connection);
        const int status = runInventory(reader, options);
        if (status != ExitOk) throw CliError(status, "inventory failed");
    });
}

}  // namespace varnel::cli
