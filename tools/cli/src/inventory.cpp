// varnel inventory: repeated Gen2 inventories with the TagCallback; a live table on a terminal,
// newline-delimited JSON or CSV for scripts, and a summary at the end.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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

bool stdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

int terminalRows() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return info.srWindow.Bottom - info.srWindow.Top + 1;
    }
#else
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
#endif
    return 24;
}

std::string isoTime(std::chrono::system_clock::time_point when) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis % 1000);
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct TagStats {
    std::string epc;
    std::uint64_t reads = 0;
    int lastRssi = 0;
    int peakRssi = 0;
    int antenna = 0;
    Clock::time_point firstSeen;
    Clock::time_point lastSeen;
};

enum class Output { Live, Plain, Json, Csv };

// One run of inventory rounds: the tags seen, and how they are shown.
class Session {
  public:
    Session(const Reader& reader, const InventoryOptions& options, Output output)
        : reader_(reader), options_(options), output_(output), start_(Clock::now()) {}

    void record(const TagReport& report) {
        const auto now = Clock::now();
        const std::string epc = report.epcText ? report.epcText : "";
        auto [entry, added] = index_.try_emplace(epc, tags_.size());
        if (added) tags_.push_back({.epc = epc, .firstSeen = now, .lastSeen = now});
        TagStats& tag = tags_[entry->second];
        ++tag.reads;
        ++reads_;
        tag.lastRssi = report.rssi;
        tag.peakRssi = std::max(tag.peakRssi, static_cast<int>(report.rssi));
        tag.antenna = report.antenna;
        tag.lastSeen = now;
        switch (output_) {
            case Output::Json: {
                const nlohmann::json line = {{"time", isoTime(std::chrono::system_clock::now())},
                                             {"t", secondsBetween(start_, now)},
                                             {"epc", epc},
                                             {"rssi", report.rssi},
                                             {"antenna", report.antenna},
                                             {"round", rounds_ + 1}};
                fmt::print("{}\n", line.dump());
                break;
            }
            case Output::Csv:
                fmt::print("{},{:.3f},{},{},{}\n", isoTime(std::chrono::system_clock::now()),
                           secondsBetween(start_, now), epc, report.rssi, report.antenna);
                break;
            case Output::Plain:
                if (added) {
                    fmt::print("{:7.2f}s  new tag {}  antenna {}  rssi {}\n",
                               secondsBetween(start_, now), epc, report.antenna, report.rssi);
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
        if (output_ == Output::Csv) fmt::print("time,t,epc,rssi,antenna\n");
        if (output_ == Output::Live) fmt::print("\x1b[?25l");  // no cursor flicker while redrawing
        std::fflush(stdout);
    }

    void end() {
        if (output_ == Output::Live) {
            draw();
            fmt::print("\x1b[?25h");
        }
        std::fflush(stdout);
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
        std::vector<std::string> lines;
        lines.push_back(fmt::format(
            "varnel inventory  {}  {:.1f} s  round {}  {} reads  {} tags, {} in the field",
            reader_.where(), secondsBetween(start_, now), rounds_, reads_, tags_.size(), inField));
        lines.push_back(header());
        const int room = std::max(3, terminalRows() - 4);
        const auto shown = ordered(now);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (static_cast<int>(i) == room - 1 && shown.size() > static_cast<std::size_t>(room)) {
                lines.push_back(fmt::format("... and {} more", shown.size() - i));
                break;
            }
            const TagStats& tag = *shown[i];
            const bool gone = secondsBetween(tag.lastSeen, now) >= options_.goneAfterSeconds;
            lines.push_back(gone ? "\x1b[2m" + row(tag, "gone") + "\x1b[0m" : row(tag, "in"));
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

    std::size_t epcWidth() const {
        std::size_t width = 3;
        for (const TagStats& tag : tags_) width = std::max(width, tag.epc.size());
        return width;
    }

    std::string header() const {
        return fmt::format("{:<{}}  {:>6}  {:>4}  {:>4}  {:>3}  {:>8}  {:>8}  {:>6}  {}", "EPC",
                           epcWidth(), "READS", "RSSI", "PEAK", "ANT", "FIRST", "LAST", "READ/S",
                           "STATE");
    }

    std::string row(const TagStats& tag, const char* state) const {
        const double active = std::max(1.0, secondsBetween(tag.firstSeen, tag.lastSeen));
        return fmt::format("{:<{}}  {:>6}  {:>4}  {:>4}  {:>3}  {:>7.1f}s  {:>7.1f}s  {:>6.1f}  {}",
                           tag.epc, epcWidth(), tag.reads, tag.lastRssi, tag.peakRssi, tag.antenna,
                           secondsBetween(start_, tag.firstSeen),
                           secondsBetween(start_, tag.lastSeen), tag.reads / active, state);
    }

    void summary(std::FILE* to) const {
        const auto now = Clock::now();
        const double elapsed = secondsBetween(start_, now);
        fmt::print(to, "\nSummary: {} tags, {} reads in {:.1f} s over {} rounds ({:.1f} reads/s)\n",
                   tags_.size(), reads_, elapsed, rounds_, elapsed > 0 ? reads_ / elapsed : 0.0);
        if (output_ == Output::Live || tags_.empty()) return;  // the final table is the detail
        fmt::print(to, "{}\n", header());
        for (const TagStats& tag : tags_) {
            const bool gone = secondsBetween(tag.lastSeen, now) >= options_.goneAfterSeconds;
            fmt::print(to, "{}\n", row(tag, gone ? "gone" : "in"));
        }
    }

    const Reader& reader_;
    const InventoryOptions& options_;
    Output output_;
    Clock::time_point start_;
    Clock::time_point lastDraw_{};
    std::map<std::string, std::size_t> index_;
    std::vector<TagStats> tags_;
    std::uint64_t reads_ = 0;
    int rounds_ = 0;
    int linesDrawn_ = 0;
};

// The TagCallback carries no user pointer; one inventory runs per process.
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
    return static_cast<unsigned char>(
        parseNumber(text, 0, 255, "the memory bank (reserved, epc, tid, user or 0..3)"));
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
    command.add_option("-q,--q", options.q, "Q: about 2^Q slots per round (0..15)")
        ->check(CLI::Range(0, 15))
        ->capture_default_str()
        ->group(gen2);
    command.add_option("--session", options.session, "Gen2 session S0..S3 (0..3)")
        ->check(CLI::Range(0, 255))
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
                    "antenna byte for the round (sends target and scan time too)")
        ->check(CLI::Range(0, 255))
        ->group(gen2);
    command
        .add_option("--target", options.target,
                    "inventoried flag target with --antenna: 0 = A, 1 = B")
        ->check(CLI::Range(0, 255))
        ->group(gen2);
    command
        .add_option("--scan-time", options.scanTime, "round length in 100 ms units with --antenna")
        ->check(CLI::Range(0, 255))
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
    auto* json = command.add_flag("--json", options.json,
                                  "one JSON object per read on stdout (summary on stderr)");
    command.add_flag("--csv", options.csv, "one CSV row per read on stdout (summary on stderr)")
        ->excludes(json);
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
    } else if (options.live == "on" || (options.live == "auto" && stdoutIsTerminal())) {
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

    Session session(reader, options, output);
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
            static_cast<unsigned char>(std::max(options.antenna, 0)), scanTime, trailer ? 1 : 0,
            epcList.data(), &antennaOut, &totalLength, &tagCount, reader.handle());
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
    session.end();
    activeSession = nullptr;
    reader.check(failed, "the inventory");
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
        Reader reader(context.connection);
        const int status = runInventory(reader, options);
        if (status != ExitOk) throw CliError(status, "inventory failed");
    });
}

}  // namespace varnel::cli
