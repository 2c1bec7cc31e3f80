// libFuzzer target: the fuzz input is what the reader does. Its first byte picks the call and
// the transport: a representative call of every receive family (the random-answer table), or,
// with bit 7 set, any export of varnel.h (the second byte picks which, the next ones give its
// value arguments). The link byte shapes the channel:
//   bits 0-1  how it ends: stays open; the peer closes after the answer; the peer resets part
//             way; every read fails
//   bit 2     with bit 7: reads return at once (the receive polls) instead of waiting as the
//             platform's do
//   bits 3-5  the answer arrives in random pieces of up to 2^n bytes (0: as the stream is cut)
//   bit 6     callback mode 1 (TagReports only, no output list)
//   bit 7     writes fail (serial, TCP) / the first driver reads are pending (USB)
// Then the seed of the pieces, and the operations that build each answer (answer_stream.hpp):
// meant frames, noise, chance-CRC candidates around and inside frames, pauses, damage, a
// reader that stops sending.
//
// Besides "no crash, no write outside an output, a valid result in time", inventories have an
// oracle: every TagReport is a record of a CRC-intact, well-formed frame of this reader
// somewhere in the stream (no tag is invented), and when the call reports the run's final
// Status with no frame dropped, every record of the run's intact frames was delivered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "answer_stream.hpp"
#include "random_answers_fixture.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace varnel::testing::random_answers;
using namespace varnel::fuzzing;

namespace {

// The generated table of every export (tests/generate_export_table.py).
enum class ParameterKind { Pointer, Value, Handle, Callback };
struct Parameter {
    const char* name;
    ParameterKind kind;
};
struct ExportArguments {
    int handle = 0;
    const std::uint8_t* values = nullptr;  // one byte per parameter position
    unsigned char* (*buffer)(int position) = nullptr;
    void* pointer(int position) const { return buffer(position); }
    long long value(int position) const { return values[position % 24]; }
};
struct ExportEntry {
    const char* name;
    std::vector<Parameter> parameters;
    int (*call)(const ExportArguments& arguments);
};
const ExportEntry exportTable[] = {
#include "export_table.inc"
};

// Buffers for the pointer arguments of any export: large enough for any output, their first
// bytes set by each run so that what an export reads does not depend on earlier runs.
constexpr std::size_t exportBufferSize = 70000;
constexpr std::size_t exportInputBytes = 512;
unsigned char* exportBuffer(int position) {
    static std::vector<std::vector<unsigned char>> buffers(
        32, std::vector<unsigned char>(exportBufferSize));
    return buffers[static_cast<std::size_t>(position) % buffers.size()].data();
}

struct Target {
    const Case* c;
    TransportKind kind;
};

const std::vector<Target>& targets() {
    static const std::vector<Target> all = [] {
        std::vector<Target> t;
        for (const Case& c : cases()) {
            for (TransportKind kind : {SerialTransport, TcpTransport, UsbTransport}) {
                if (c.kinds & (1 << kind)) t.push_back({&c, kind});
            }
        }
        return t;
    }();
    return all;
}

// The inventories the oracle judges, by how their frames carry records.
Layout oracleLayout(const Case& c) {
    const std::string name = c.name;
    if (name == "Inventory_G2" || name == "Inventory_Temperature" ||
        name == "Inventory_Temperature_ltu32" || name == "Inventory_Temperature_Ast010")
        return Layout::Plain;
    if (name == "InventoryMix_G2") return Layout::Mixed;
    if (name == "InventoryExtMix_G2") return Layout::ExtMixed;
    if (name == "Find_epc_by_list") return Layout::List;
    return Layout::None;
}

struct Delivered {
    std::vector<RecordKey> records;
    bool badText = false;
};

void collect(TagReport* report, int kind, void* userData) {
    auto& delivered = *static_cast<Delivered*>(userData);
    const std::size_t n = std::strlen(report->epcText);
    if (n > 510 || n % 2 != 0 || (kind != 1 && kind != 2)) delivered.badText = true;
    std::uint8_t data[255];
    for (std::size_t i = 0; i < n / 2 && i < sizeof data; ++i) {
        char digits[3] = {report->epcText[2 * i], report->epcText[2 * i + 1], 0};
        data[i] = static_cast<std::uint8_t>(std::strtoul(digits, nullptr, 16));
    }
    const bool extras =
        kind == 2 ? (report->recordFlags & 0x10) != 0 : (report->lengthByte & 0x40) != 0;
    std::uint8_t extra[7] = {static_cast<std::uint8_t>(report->extra16a >> 8),
                             static_cast<std::uint8_t>(report->extra16a),
                             static_cast<std::uint8_t>(report->extra16b >> 8),
                             static_cast<std::uint8_t>(report->extra16b),
                             static_cast<std::uint8_t>(report->extra24 >> 16),
                             static_cast<std::uint8_t>(report->extra24 >> 8),
                             static_cast<std::uint8_t>(report->extra24)};
    delivered.records.push_back(recordKey(report->antenna, report->recordFlags, report->lengthByte,
                                          std::span(data, n / 2), report->rssi,
                                          std::span(extra, extras ? 7 : 0)));
}

// Whether the link statistics show that a frame, or a candidate that might have been one, was
// dropped during the call (CRC, refused by the rule, overflow): what a caller can see of a loss
// besides the result. Noise bytes alone do not count: an intact frame is never noise.
template <typename Stats>
auto callDropped(const Stats& s, int) -> decltype(s.callFramesDropped != 0) {
    return s.callFramesDropped != 0;
}
template <typename Stats>
bool callDropped(const Stats&, long) {
    return false;  // a library without the per-call count: the CRC count tells
}
struct Drops {
    VarnelLinkStatistics stats{};
    static Drops of(int handle) {
        Drops d;
        d.stats.size = sizeof d.stats;
        GetLinkStatistics(handle, &d.stats);
        return d;
    }
    bool rose(const Drops& before) const {
        return stats.framesDroppedCrc != before.stats.framesDroppedCrc || callDropped(stats, 0);
    }
};

// The pieces in which the stream arrives: split where it was cut, and at random within.
std::vector<std::pair<std::uint32_t, Bytes>> arrivals(const AnswerStream& s, int pieceClass,
                                                      std::uint16_t seed) {
    std::vector<std::pair<std::uint32_t, Bytes>> out;
    Noise g(seed);
    std::size_t cut = 0;
    std::uint32_t pause = 0;
    for (std::size_t at = 0; at < s.bytes.size();) {
        while (cut < s.cuts.size() && s.cuts[cut].at <= at) pause += s.cuts[cut++].pauseMs;
        std::size_t end = cut < s.cuts.size() ? s.cuts[cut].at : s.bytes.size();
        if (pieceClass != 0) end = std::min(end, at + 1 + g.below(1u << (pieceClass + 1)));
        if (end <= at) end = at + 1;
        out.emplace_back(pause + (pieceClass != 0 ? g.below(3) : 0),
                         Bytes(s.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               s.bytes.begin() + static_cast<std::ptrdiff_t>(end)));
        pause = 0;
        at = end;
    }
    return out;
}

[[noreturn]] void fault(const char* call, int kind, const std::string& what) {
    std::fprintf(stderr, "%s over transport %d: %s\n", call, kind, what.c_str());
    std::abort();
}

// One run: the call against the reader the input describes, then the checks.
struct Run {
    Run(Input& in, std::uint8_t l, std::uint16_t seed) : input(in), link(l), pieceSeed(seed) {}
    Input& input;
    std::uint8_t link;
    std::uint16_t pieceSeed;
    Reader reader{};
    bool readerFixed = false;  // the reader's command is the case's, not each request's
    AnswerStream first;        // the first answer, for the oracle
    std::size_t firstSent = SIZE_MAX;
    int sends = 0;

    void respond(const Bytes& sent, Script& script) {
        if (!readerFixed && sent.size() > 2) reader.command = sent[2];
        StreamBuilder builder(reader, input);
        AnswerStream s = builder.build();
        std::uint32_t delay = 1;
        std::size_t offered = 0;
        const auto pieces = arrivals(s, (link >> 3) & 7, pieceSeed);
        std::size_t resetAfter = SIZE_MAX;
        if ((link & 3) == 2 && !pieces.empty()) resetAfter = pieceSeed % pieces.size();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            delay += pieces[i].first;
            if (i == resetAfter) {
                script.closeAt = script.clock.now() + delay;
                script.closeError = 104;  // ECONNRESET
                break;
            }
            offered += pieces[i].second.size();
            script.afterSend(delay, pieces[i].second);
        }
        if ((link & 3) == 1) script.closeAt = script.clock.now() + delay + 1;
        if (sends++ == 0) {
            first = std::move(s);
            firstSent = offered;
        }
    }

    void shape(Script& script) {
        if ((link & 3) == 3) script.readChunkResult = -1;
        if ((link & 0x80) && script.kind != UsbTransport) script.failWrites = true;
        script.responder = [this](const Bytes& sent, Script& s) { respond(sent, s); };
    }
};

bool pollingReads(std::uint8_t link) {
    return (link & 0x84) == 0x84;
}

ReadWait readWait(TransportKind kind, std::uint8_t link) {
    if (pollingReads(link)) return ReadWait::Immediate;
    return kind == SerialTransport ? ReadWait::SerialTimeouts
           : kind == TcpTransport  ? ReadWait::TcpReadiness
                                   : ReadWait::Immediate;
}

void checkResult(const char* name, int kind, int result, std::uint32_t took) {
    if (result < VARNEL_USB_IO_ERROR || result > 0xFF)
        fault(name, kind, "result " + std::to_string(result));
    if (took > longestCallMs) fault(name, kind, "took " + std::to_string(took) + " ms");
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
    std::string text;
    char digits[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    return text;
}

// With VARNEL_FUZZ_SHOW set, a run prints what the reader sent and what was delivered: for
// reading a crash input.
void show(const Run& run, int result, const Delivered& delivered) {
    if (std::getenv("VARNEL_FUZZ_SHOW") == nullptr) return;
    std::fprintf(stderr, "result 0x%02X, %zu of %zu bytes offered\nstream: %s\n", result,
                 run.firstSent, run.first.bytes.size(), hexOf(run.first.bytes).c_str());
    for (const MeantFrame& f : run.first.frames) {
        std::fprintf(stderr, "meant at %zu%s%s: %s\n", f.at, f.final ? " (final)" : "",
                     run.first.intact(f) ? "" : " (damaged)", hexOf(f.bytes).c_str());
    }
    for (const Cut& c : run.first.cuts)
        std::fprintf(stderr, "cut at %zu, %u ms\n", c.at, c.pauseMs);
    for (const RecordKey& r : delivered.records) {
        std::fprintf(
            stderr, "delivered: %s\n",
            hexOf(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size())).c_str());
    }
}

// The oracle of the inventories.
void judge(const Case& c, int kind, const Run& run, int result, const Delivered& delivered,
           bool dropped) {
    if (delivered.badText) fault(c.name, kind, "bad TagReport");
    if (run.sends == 0) return;
    show(run, result, delivered);
    const StreamFacts facts = factsOf(run.first, run.reader, run.firstSent);
    std::vector<RecordKey> plausible = facts.plausible;
    std::sort(plausible.begin(), plausible.end());
    std::vector<RecordKey> got = delivered.records;
    std::sort(got.begin(), got.end());
    for (const RecordKey& r : got) {
        if (!std::binary_search(plausible.begin(), plausible.end(), r)) {
            fault(c.name, kind, "a TagReport of a record no well-formed frame of the reader holds");
        }
    }
    const bool completed = run.first.lastStatus != 0 && result == run.first.lastStatus;
    if (!completed || dropped || facts.ambiguous) return;
    std::vector<RecordKey> meant = facts.meant;
    std::sort(meant.begin(), meant.end());
    if (!std::includes(got.begin(), got.end(), meant.begin(), meant.end())) {
        fault(c.name, kind,
              "the run's final Status with no frame dropped, but " + std::to_string(meant.size()) +
                  " records sent in intact frames and only " + std::to_string(got.size()) +
                  " delivered");
    }
}

void runCaseTarget(const Target& target, Input& input, std::uint8_t link, std::uint16_t pieceSeed,
                   VirtualClock& clock) {
    const Case& c = *target.c;
    const Layout layout = oracleLayout(c);
    Run run(input, link, pieceSeed);
    run.reader = Reader{c.command, 0x00, shapeOf(layout), c.reach == Reach::Sweep, c.typicalData};
    run.readerFixed = true;
    Outputs outputs;
    Delivered delivered;
    const std::uint32_t began = clock.now();
    int result;
    bool dropped = false;
    if (c.reach == Reach::Open) {
        ScriptedFactory factory(clock);
        auto usb = std::make_shared<UsbKnobs>();
        usb->availableWaits = !pollingReads(link);
        const std::shared_ptr<Script> script =
            target.kind == SerialTransport ? factory.nextSerial(readWait(target.kind, link))
            : target.kind == TcpTransport  ? factory.nextTcp(readWait(target.kind, link))
                                           : factory.nextUsb(usb);
        run.shape(*script);
        result = c.call(outputs, -1);
    } else {
        const std::unique_ptr<TestConnection> test =
            installTestConnection(clock, target.kind, readWait(target.kind, link));
        if (test->usb) {
            test->usb->availableWaits = !pollingReads(link);
            if (link & 0x80) test->usb->pendingReads = 3;
        }
        run.shape(*test->script);
        InitRFIDCallBackEx(collect, (link & 0x40) ? 1 : 0, &delivered, test->handle);
        const Drops before = Drops::of(test->handle);
        result = c.call(outputs, test->handle);
        const Drops after = Drops::of(test->handle);
        dropped = after.rose(before);
        if (std::getenv("VARNEL_FUZZ_SHOW") != nullptr) {
            std::fprintf(stderr, "CRC drops %llu, noise bytes %llu\n",
                         after.stats.framesDroppedCrc - before.stats.framesDroppedCrc,
                         after.stats.noiseBytesSkipped - before.stats.noiseBytesSkipped);
        }
    }
    checkResult(c.name, target.kind, result, clock.now() - began);
    if (const std::string bad = outputs.check(); !bad.empty()) fault(c.name, target.kind, bad);
    if (layout != Layout::None) judge(c, target.kind, run, result, delivered, dropped);
}

void runExportTarget(std::uint8_t selector, Input& input, std::uint8_t link,
                     std::uint16_t pieceSeed, VirtualClock& clock) {
    const ExportEntry& entry = exportTable[input.byte() % std::size(exportTable)];
    // Captures write files: not what a reader's answers reach.
    if (std::strstr(entry.name, "Capture") != nullptr) return;
    const TransportKind kind = static_cast<TransportKind>(selector % 3);
    std::uint8_t values[24];
    for (std::uint8_t& v : values) v = input.byte();
    for (int p = 0; p < static_cast<int>(entry.parameters.size()); ++p) {
        unsigned char* b = exportBuffer(p);
        std::memset(b, 0, exportInputBytes);
        std::memcpy(b, "127.0.0.1", 10);
        for (int i = 0; i < 16; ++i) b[i] ^= values[(p + i) % 24];
    }
    Run run(input, link, pieceSeed);
    // Opens reach scripted links only; their handshake is answered like any request.
    ScriptedFactory factory(clock);
    run.shape(*factory.nextSerial(readWait(SerialTransport, link)));
    run.shape(*factory.nextTcp(readWait(TcpTransport, link)));
    auto usb = std::make_shared<UsbKnobs>();
    usb->availableWaits = !pollingReads(link);
    run.shape(*factory.nextUsb(usb));
    const std::unique_ptr<TestConnection> test =
        installTestConnection(clock, kind, readWait(kind, link));
    if (test->usb) test->usb->availableWaits = !pollingReads(link);
    run.shape(*test->script);
    ExportArguments arguments;
    arguments.handle = test->handle;
    arguments.values = values;
    arguments.buffer = exportBuffer;
    const std::uint32_t began = clock.now();
    const int result = entry.call(arguments);
    const std::string name = entry.name;
    // Texts, versions and the local decoders answer what is not a result code.
    if (name.rfind("Varnel", 0) != 0 && name != "GetTemperature" && name != "CheckSense")
        checkResult(entry.name, kind, result, clock.now() - began);
    if (connectionAt(test->handle) != test->connection) test->handle = -1;
    if (name.find("Open") != std::string::npos) {
        for (int n = 1; n <= maxHandle; ++n) {
            if (n != test->handle) destroyConnection(n);
        }
    }
}

}  // namespace

// The seed corpus: with VARNEL_FUZZ_WRITE_SEEDS=DIR the target writes, for every call and
// transport, the answer forms its family has (one frame, a run of frames in pieces, noise around
// them, candidates around and inside them, refusal look-alikes, error statuses, a reader that
// stops), and for every export a plain answer, then exits. tests/fuzz/corpus is that set after
// libFuzzer's -merge=1.
class SeedWriter {
  public:
    explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}

    void writeAll() {
        for (std::size_t t = 0; t < targets().size(); ++t) {
            const Case& c = *targets()[t].c;
            const bool records = oracleLayout(c) != Layout::None;
            const auto selector = static_cast<std::uint8_t>(t);
            // Operations (answer_stream.hpp): a record frame of Status 0x03 with four records,
            // a final frame with two (one with extras), a plain answer of Status 0 where the
            // command has no records; an error end; noise; a pause; damage.
            const Bytes more = {0x10, 0x11, 0x22, 0x00, 0x02, 4, 0x4C, 0x4C, 0x4C, 0x4C};
            const Bytes split = {0xD0, 0x11, 0x23, 0x00, 0x02, 4, 0x4C, 0x4C, 0x4C, 0x4C, 37, 3};
            const Bytes last = records ? Bytes{0x11, 0x33, 0x44, 0x10, 0x00, 2, 0x4C, 0xCC}
                                       : Bytes{0x00, 0x33, 0x44, 0x00};
            const Bytes errorEnd = records ? Bytes{0x01, 0x55, 0x66, 0xA4, 0x00}
                                           : Bytes{0x20, 0x55, 0x66, 0xFC, 0x01, 0x07};
            const Bytes noise = {0x02, 40, 1, 2};
            const Bytes headers = {0x0A, 30, 3, 4};
            const Bytes pause = {0x1D};
            const Bytes padding = {0x77, 0x88, 0x05};
            write(selector, 0x00, {last});
            write(selector, 0x00, {more, more, last});
            write(selector, 0x28, {more, pause, split, last});  // random pieces, pauses
            write(selector, 0x00, {noise, more, headers, last, noise});
            write(selector, 0x00, {errorEnd});
            write(selector, 0x01, {more, {0x07}});      // stops sending, then closes
            write(selector, 0x02, {more, more, last});  // resets part way
            write(selector, 0x03, {last});              // every read fails
            write(selector, 0x84, {more, last});        // polling reads; writes fail, USB pending
            write(selector, 0x40, {more, last});        // callback mode 1
            // Chance-CRC candidates: a refusal look-alike and a wrong echo around a frame, one
            // echoing this command inside a frame that arrives in two parts, damage.
            write(selector, 0x00, {{0x03, 0x10, 0x00}, more, padding, last});
            write(selector, 0x00, {{0x13, 0x90, 0x01}, more, padding, last});
            write(selector, 0x00, {split, {0x4C, 0, 7}, last});
            write(selector, 0x00, {headers, more, {0x06, 0x03, 0x00}, more, last});
        }
        for (std::size_t e = 0; e < std::size(exportTable); ++e) {
            Bytes seed = {static_cast<std::uint8_t>(0x80 | (e % 3)), 0x00, 0x01, 0x02,
                          static_cast<std::uint8_t>(e)};
            for (int v = 0; v < 24; ++v)
                seed.push_back(static_cast<std::uint8_t>(v % 3 == 0 ? 1 : v));
            for (std::uint8_t b : {0x00, 0x33, 0x44, 0x00}) seed.push_back(b);
            save(seed);
        }
    }

  private:
    void write(std::uint8_t selector, std::uint8_t link, std::initializer_list<Bytes> ops) {
        Bytes seed = {selector, link, 0x5A, 0xA5};
        for (const Bytes& op : ops) seed.insert(seed.end(), op.begin(), op.end());
        save(seed);
    }
    void save(const Bytes& seed) {
        char name[32];
        std::snprintf(name, sizeof name, "/seed-%05d", count_++);
        if (FILE* f = std::fopen((dir_ + name).c_str(), "wb")) {
            std::fwrite(seed.data(), 1, seed.size(), f);
            std::fclose(f);
        }
    }
    std::string dir_;
    int count_ = 0;
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("VARNEL_FUZZ_WRITE_SEEDS")) {
        SeedWriter(dir).writeAll();
        std::exit(0);
    }
    return 0;
}

// A small quarantine and short allocation stacks: each run allocates its 64 KiB buffers anew,
// and the defaults cost more than the call.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=8:malloc_context_size=2";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static ScopedVirtualClock clock{1000};
    Input input(data, size);
    const std::uint8_t selector = input.byte();
    const std::uint8_t link = input.byte();
    const std::uint16_t pieceSeed = input.word();
    if (selector & 0x80) {
        runExportTarget(selector, input, link, pieceSeed, *clock);
    } else {
        runCaseTarget(targets()[selector % targets().size()], input, link, pieceSeed, *clock);
    }
    return 0;
}
