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
// The options byte: bit 0 a trace handler, bit 1 a capture (to /dev/null, bit 3: with a small
// size bound) during the call; bit 2 the call again over the same bytes cut elsewhere (a word
// of the input says where), both times without pauses. Then the seed of the pieces, and the
// operations that build each answer (answer_stream.hpp): meant frames, noise (random, heads
// claiming every length, CRC-failed look-alikes, floods), chance-CRC candidates around and
// inside frames, pauses (inside frames too) and cuts, damage, a reader that stops sending.
//
// Besides "no crash, no write outside an output, a valid result in time", the oracle holds
// every call to this:
// - the byte account balances: bytesReceived = bytesTaken + noiseBytesSkipped +
//   framesDroppedCrc + bytesRefused + bytesOverflowed + bytesPending, in the call's deltas;
// - every TagReport is a record of a CRC-intact, well-formed frame of this reader somewhere in
//   the stream (no tag is invented), and when the call reports the run's final Status with no
//   frame dropped, every record of the run's intact frames was delivered;
// - an intact answer that arrives within the call's limit is taken, whatever junk came before
//   it and however it was cut or paused inside: the call gives what it gives when the reader's
//   frames arrive alone (result, outputs, tags);
// - the same bytes cut elsewhere give the same result, outputs and tags;
// - callFramesLost is 0 when the call took its single answer, or ended a collection with the
//   run's final Status after every meant frame arrived intact with noise between them.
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

// The input's options byte.
constexpr std::uint8_t traceOption = 0x01;
constexpr std::uint8_t captureOption = 0x02;
constexpr std::uint8_t recutOption = 0x04;
constexpr std::uint8_t smallCaptureOption = 0x08;

// The calls that await one answer: its first intact frame of the command.
bool singleAnswer(const Case& c) {
    static const char* const names[] = {
        "GetReaderInformation",
        "ReadData_G2",
        "ReadData_6B",
        "Fd_ReadMemory",
        "GetEMTmpData",
        "QueryAndIdentify",
        "GetSPI",
        "GetSystemParameter",
        "GetCustomRegion",
        "GetAntennaPower",
        "TransparentCMD",
        "ChangeATMode",
        "StartRead",
        "InventoryBuffer_G2",
        "GetBufferCnt_G2",
    };
    for (const char* name : names) {
        if (std::strcmp(name, c.name) == 0) return true;
    }
    return false;
}

// Within this much virtual time after the send the answer is inside the limit of every call
// here (the shortest: 1 s for an answer of fixed length on serial and TCP).
constexpr std::uint32_t withinEveryLimitMs = 900;
// A pause shorter than this outside a frame cannot end a receive (the settle time is 50 ms).
constexpr std::uint32_t harmlessPauseMs = 40;
// More pieces than this cost a receive too much of its limit in passes.
constexpr std::size_t fewPieces = 200;

// One arrival of the stream: its bytes end at `end`, `delay` ms after the send.
struct Piece {
    std::uint32_t delay;
    std::size_t end;
    Bytes bytes;
};

// The pieces in which the stream arrives: split where it was cut, and at random within;
// without pauses, every piece at once.
std::vector<Piece> arrivals(const AnswerStream& s, int pieceClass, std::uint16_t seed,
                            bool noPauses) {
    std::vector<Piece> out;
    Noise g(seed);
    std::size_t cut = 0;
    std::uint32_t pause = 0;
    std::uint32_t delay = 1;
    for (std::size_t at = 0; at < s.bytes.size();) {
        while (cut < s.cuts.size() && s.cuts[cut].at <= at) pause += s.cuts[cut++].pauseMs;
        std::size_t end = cut < s.cuts.size() ? s.cuts[cut].at : s.bytes.size();
        if (pieceClass != 0) end = std::min(end, at + 1 + g.below(1u << (pieceClass + 1)));
        if (end <= at) end = at + 1;
        const std::uint32_t gap = pause + (pieceClass != 0 ? g.below(3) : 0);
        if (!noPauses) delay += gap;
        out.push_back({delay, end,
                       Bytes(s.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             s.bytes.begin() + static_cast<std::ptrdiff_t>(end))});
        pause = 0;
        at = end;
    }
    return out;
}

[[noreturn]] void fault(const char* call, int kind, const std::string& what) {
    std::fprintf(stderr, "%s over transport %d: %s\n", call, kind, what.c_str());
    std::abort();
}

// How the scripted reader answers in one call: the stream the input builds, the reader's
// frames alone (what the call gives when nothing else arrives), or the streams of an earlier
// call again, cut in two elsewhere.
enum class Delivery { AsBuilt, MeantAlone, Recut };

// One call: the streams it was answered with, in order, and how they arrived.
struct Run {
    Run(Input& in, std::uint8_t l, std::uint16_t seed) : input(in), link(l), pieceSeed(seed) {}
    Input& input;
    std::uint8_t link;
    std::uint16_t pieceSeed;
    bool noPauses = false;
    Delivery delivery = Delivery::AsBuilt;
    const Run* original = nullptr;  // the streams a MeantAlone or Recut call replays
    std::size_t recutAt = 0;
    Reader reader{};
    bool readerFixed = false;  // the reader's command is the case's, not each request's
    std::vector<AnswerStream> streams;
    std::vector<std::size_t> offered;  // bytes of each stream sent before the peer stopped
    std::vector<std::vector<Piece>> pieces;
    int sends = 0;

    const AnswerStream& first() const { return streams.front(); }

    void respond(const Bytes& sent, Script& script) {
        if (!readerFixed && sent.size() > 2) reader.command = sent[2];
        const std::size_t index = static_cast<std::size_t>(sends++);
        if (delivery != Delivery::AsBuilt) {
            replay(index, script);
            return;
        }
        StreamBuilder builder(reader, input);
        AnswerStream s = builder.build();
        std::vector<Piece> arrived = arrivals(s, (link >> 3) & 7, pieceSeed, noPauses);
        std::size_t resetAfter = SIZE_MAX;
        if ((link & 3) == 2 && !arrived.empty()) resetAfter = pieceSeed % arrived.size();
        std::size_t sentBytes = 0;
        std::uint32_t last = 1;
        for (std::size_t i = 0; i < arrived.size(); ++i) {
            last = arrived[i].delay;
            if (i == resetAfter) {
                script.closeAt = script.clock.now() + last;
                script.closeError = 104;  // ECONNRESET
                arrived.resize(i);
                break;
            }
            sentBytes = arrived[i].end;
            script.afterSend(last, arrived[i].bytes);
        }
        if ((link & 3) == 1) script.closeAt = script.clock.now() + last + 1;
        streams.push_back(std::move(s));
        offered.push_back(sentBytes);
        pieces.push_back(std::move(arrived));
    }

    void replay(std::size_t index, Script& script) {
        if (index >= original->streams.size()) return;
        const AnswerStream& s = original->streams[index];
        if (delivery == Delivery::MeantAlone) {
            Bytes meant;
            for (const MeantFrame& f : s.frames) {
                if (reader.marker) meant.push_back(0xA0);
                meant.insert(meant.end(), f.bytes.begin(), f.bytes.end());
                if (f.final || original->reader.shape.layout == Layout::None) break;
            }
            if (!meant.empty()) script.afterSend(1, meant);
            return;
        }
        const std::size_t size = original->offered[index];
        const std::size_t cut = size == 0 ? 0 : recutAt % size;
        if (cut != 0) script.afterSend(1, Bytes(s.bytes.begin(), s.bytes.begin() + cut));
        if (size > cut) script.afterSend(1, Bytes(s.bytes.begin() + cut, s.bytes.begin() + size));
        if ((link & 3) == 1) script.closeAt = script.clock.now() + 2;
    }

    void shape(Script& script) {
        if (delivery == Delivery::MeantAlone) {
            script.responder = [this](const Bytes& sent, Script& s) { respond(sent, s); };
            return;
        }
        if ((link & 3) == 3) script.readChunkResult = -1;
        if ((link & 0x80) && script.kind != UsbTransport) script.failWrites = true;
        script.responder = [this](const Bytes& sent, Script& s) { respond(sent, s); };
    }

    // Whether the stream's bytes up to `end` arrived within every call's limit, in few enough
    // pieces, and without a pause outside the meant frames before it.
    bool arrivedInTime(std::size_t index, std::size_t end) const {
        if (index >= pieces.size() || offered[index] < end) return false;
        const std::vector<Piece>& arrived = pieces[index];
        std::size_t k = 0;
        while (k < arrived.size() && arrived[k].end < end) ++k;
        if (k == arrived.size() || k + 1 > fewPieces) return false;
        if (arrived[k].delay + k + 1 > withinEveryLimitMs) return false;
        const AnswerStream& s = streams[index];
        for (std::size_t i = 0; i <= k; ++i) {
            const std::uint32_t gap = arrived[i].delay - (i == 0 ? 1 : arrived[i - 1].delay);
            const std::size_t at = i == 0 ? 0 : arrived[i - 1].end;
            const bool insideFrame = std::any_of(s.frames.begin(), s.frames.end(), [&](auto& f) {
                return at > f.at && at < f.at + f.bytes.size() && s.intact(f);
            });
            if (gap >= harmlessPauseMs && !insideFrame) return false;
        }
        return true;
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

// The trace handler of runs with the trace option: every record is whole and of a known kind.
void checkTraceRecord(const VarnelTraceRecord* record, void*) {
    if (record == nullptr || record->kind < VARNEL_TRACE_FRAME_SENT ||
        record->kind > VARNEL_TRACE_CONNECTION_LOST || record->dropReason < VARNEL_DROP_NONE ||
        record->dropReason > VARNEL_DROP_PENDING || (record->length != 0 && !record->bytes)) {
        fault("VarnelSetTrace", -1, "a trace record that is not whole");
    }
    volatile std::uint8_t sum = 0;  // every byte handed out is read: ASan sees any past its end
    for (unsigned i = 0; i < record->length; ++i) sum = sum + record->bytes[i];
}

// With VARNEL_FUZZ_SHOW set, every trace record is printed.
void showTraceRecord(const VarnelTraceRecord* record, void*) {
    std::fprintf(stderr, "trace kind %d reason %d, %u bytes: %s\n", record->kind,
                 record->dropReason, record->length,
                 hexOf(std::span(record->bytes, record->bytes ? record->length : 0)).c_str());
}

// The trace and the capture of one call, as the options ask.
class Observers {
  public:
    Observers(std::uint8_t options, int handle) : options_(options) {
        if (std::getenv("VARNEL_FUZZ_SHOW") != nullptr) {
            options_ |= traceOption;
            VarnelSetTrace(showTraceRecord, nullptr);
        } else if (options & traceOption) {
            VarnelSetTrace(checkTraceRecord, nullptr);
        }
        if (options & captureOption) {
            const unsigned long long bound = (options & smallCaptureOption) ? 1024 : 0;
            if (VarnelStartCapture("/dev/null", handle, bound, &capture_) != 0) capture_ = 0;
        }
    }
    ~Observers() {
        if (options_ & traceOption) VarnelSetTrace(nullptr, nullptr);
        if (capture_ != 0) {
            VarnelCaptureStatistics stats{};
            stats.size = sizeof stats;
            VarnelStopCapture(capture_, &stats);
        }
    }

  private:
    std::uint8_t options_;
    int capture_ = 0;
};

// A connection's link statistics, and what changed during a call.
VarnelLinkStatistics statisticsOf(int handle) {
    VarnelLinkStatistics s{};
    s.size = sizeof s;
    if (GetLinkStatistics(handle, &s) != 0) s.size = 0;
    return s;
}

// Every byte received during the call was counted once, by its fate.
void checkByteAccount(const char* name, int kind, const VarnelLinkStatistics& before,
                      const VarnelLinkStatistics& after) {
    if (before.size == 0 || after.size == 0) return;
    const auto delta = [&](unsigned long long VarnelLinkStatistics::*field) {
        return after.*field - before.*field;
    };
    const unsigned long long received = delta(&VarnelLinkStatistics::bytesReceived);
    const unsigned long long counted =
        delta(&VarnelLinkStatistics::bytesTaken) + delta(&VarnelLinkStatistics::noiseBytesSkipped) +
        delta(&VarnelLinkStatistics::framesDroppedCrc) +
        delta(&VarnelLinkStatistics::bytesRefused) + delta(&VarnelLinkStatistics::bytesOverflowed) +
        delta(&VarnelLinkStatistics::bytesPending);
    if (received != counted) {
        fault(name, kind,
              "the byte account does not balance: " + std::to_string(received) +
                  " bytes received, " + std::to_string(counted) + " counted");
    }
}

// With VARNEL_FUZZ_SHOW set, a run prints what the reader sent and what was delivered: for
// reading a crash input.
void show(const Run& run, int result, const Delivered& delivered) {
    if (std::getenv("VARNEL_FUZZ_SHOW") == nullptr || run.streams.empty()) return;
    const AnswerStream& s = run.first();
    std::fprintf(stderr, "result 0x%02X, %zu of %zu bytes offered\nstream: %s\n", result,
                 run.offered.front(), s.bytes.size(), hexOf(s.bytes).c_str());
    for (const MeantFrame& f : s.frames) {
        std::fprintf(stderr, "meant at %zu%s%s: %s\n", f.at, f.final ? " (final)" : "",
                     s.intact(f) ? "" : " (damaged)", hexOf(f.bytes).c_str());
    }
    for (const Cut& c : s.cuts) std::fprintf(stderr, "cut at %zu, %u ms\n", c.at, c.pauseMs);
    for (const Piece& p : run.pieces.front())
        std::fprintf(stderr, "piece up to %zu at %u ms\n", p.end, p.delay);
    for (const RecordKey& r : delivered.records) {
        std::fprintf(
            stderr, "delivered: %s\n",
            hexOf(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size())).c_str());
    }
}

// The oracle of the inventories' tags.
void judgeTags(const Case& c, int kind, const Run& run, int result, const Delivered& delivered,
               bool dropped) {
    if (delivered.badText) fault(c.name, kind, "bad TagReport");
    if (run.streams.empty()) return;
    const StreamFacts facts = factsOf(run.first(), run.reader, run.offered.front());
    std::vector<RecordKey> plausible = facts.plausible;
    std::sort(plausible.begin(), plausible.end());
    std::vector<RecordKey> got = delivered.records;
    std::sort(got.begin(), got.end());
    for (const RecordKey& r : got) {
        if (!std::binary_search(plausible.begin(), plausible.end(), r)) {
            fault(c.name, kind, "a TagReport of a record no well-formed frame of the reader holds");
        }
    }
    const bool completed = run.first().lastStatus != 0 && result == run.first().lastStatus;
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

// What one call gave.
struct CallOutcome {
    int result = 0;
    Outputs outputs;
    Delivered delivered;
    VarnelLinkStatistics before{}, after{};
};

void runCall(const Target& target, Run& run, CallOutcome& out, std::uint8_t options,
             VirtualClock& clock) {
    const Case& c = *target.c;
    const std::uint32_t began = clock.now();
    if (c.reach == Reach::Open) {
        ScriptedFactory factory(clock);
        auto usb = std::make_shared<UsbKnobs>();
        usb->availableWaits = !pollingReads(run.link);
        const std::shared_ptr<Script> script =
            target.kind == SerialTransport ? factory.nextSerial(readWait(target.kind, run.link))
            : target.kind == TcpTransport  ? factory.nextTcp(readWait(target.kind, run.link))
                                           : factory.nextUsb(usb);
        run.shape(*script);
        const Observers observers(options, 0);
        out.result = c.call(out.outputs, -1);
    } else {
        const std::unique_ptr<TestConnection> test =
            installTestConnection(clock, target.kind, readWait(target.kind, run.link));
        if (test->usb) {
            test->usb->availableWaits = !pollingReads(run.link);
            if ((run.link & 0x80) && run.delivery != Delivery::MeantAlone)
                test->usb->pendingReads = 3;
        }
        run.shape(*test->script);
        InitRFIDCallBackEx(collect, (run.link & 0x40) ? 1 : 0, &out.delivered, test->handle);
        out.before = statisticsOf(test->handle);
        {
            const Observers observers(options, test->handle);
            out.result = c.call(out.outputs, test->handle);
        }
        out.after = statisticsOf(test->handle);
        checkByteAccount(c.name, target.kind, out.before, out.after);
    }
    checkResult(c.name, target.kind, out.result, clock.now() - began);
    if (const std::string bad = out.outputs.check(); !bad.empty()) fault(c.name, target.kind, bad);
    if (out.delivered.badText) fault(c.name, target.kind, "bad TagReport");
}

bool dropsRose(const CallOutcome& o) {
    return o.after.framesDroppedCrc != o.before.framesDroppedCrc || o.after.callFramesDropped != 0;
}

// Two calls over the same answer gave the same: result, outputs (but a handle an open wrote)
// and tags.
void expectSame(const Case& c, int kind, const CallOutcome& a, const CallOutcome& b,
                const char* what) {
    std::string differs;
    if (a.result != b.result) {
        differs = "result " + std::to_string(a.result) + " against " + std::to_string(b.result);
    } else if (a.result == VARNEL_COMM_ERROR) {
        // A call that ran out of time: what it took before depends on when each byte was read
        // (a pass per piece), against a stall allowance as long as the limit.
    } else if (c.reach != Reach::Open && a.outputs.contents() != b.outputs.contents()) {
        differs = "the outputs";
    } else if (a.delivered.records != b.delivered.records) {
        differs = std::to_string(a.delivered.records.size()) + " TagReports against " +
                  std::to_string(b.delivered.records.size());
    }
    if (!differs.empty()) fault(c.name, kind, std::string(what) + ": " + differs);
}

// Whether an intact candidate other than the meant frames could be taken in front of the
// answer: one that starts before the answer, or inside it when the answer pauses inside.
bool anotherAnswerPossible(const Run& run, const MeantFrame& answer) {
    const AnswerStream& s = run.first();
    const std::size_t size = run.offered.front();
    const std::size_t answerEnd = answer.at + answer.bytes.size();
    bool pausedInside = false;
    for (const Piece& p : run.pieces.front()) {
        if (p.end > answer.at && p.end < answerEnd) pausedInside = true;
    }
    for (std::size_t at = 0; at + 6 <= size && at < answerEnd; ++at) {
        if (at == answer.at) continue;
        if (at > answer.at && !pausedInside) break;
        const std::size_t length = std::size_t{s.bytes[at]} + 1;
        if (length < 6 || at + length > size) continue;
        if (crcIntact(std::span(s.bytes).subspan(at, length))) return true;
    }
    return false;
}

// Whether an intact frame of the command (or a refusal) that the reader did not mean lies in
// front of `end` outside the meant frames: whatever its Status, it may end the run or hide a
// meant frame.
bool strayFrameOfOurs(const Run& run, std::size_t end) {
    const AnswerStream& s = run.first();
    const std::size_t size = std::min(run.offered.front(), s.bytes.size());
    for (std::size_t at = 0; at + 6 <= size && at < end; ++at) {
        const bool meant = std::any_of(s.frames.begin(), s.frames.end(), [&](const auto& f) {
            return s.intact(f) && at >= f.at && at < f.at + f.bytes.size();
        });
        if (meant) continue;
        const std::uint8_t* head = s.bytes.data() + at;
        const std::size_t length = std::size_t{head[0]} + 1;
        if (length < 6 || at + length > size) continue;
        const bool ours = head[2] == run.reader.command || head[2] == 0x00 || head[2] == 0xEE;
        if (ours && crcIntact(std::span(head, length))) return true;
    }
    return false;
}

// Where the reader's frames arrived whole within the limit with nothing but noise around them,
// the call gives what it gives when they arrive alone.
void judgeIntactAnswer(const Target& target, const Run& run, const CallOutcome& got,
                       std::uint8_t options, VirtualClock& clock) {
    const Case& c = *target.c;
    const bool single = singleAnswer(c);
    const Layout layout = oracleLayout(c);
    if ((!single && layout == Layout::None) || c.reach == Reach::Open) return;
    if (run.sends != 1 || (run.link & 3) >= 2 || (run.link & 0x80)) return;
    // A USB device that is gone takes with it what the receive had not read yet.
    if ((run.link & 3) == 1 && target.kind == UsbTransport) return;
    const AnswerStream& s = run.first();
    if (s.frames.empty()) return;
    std::size_t end = 0;
    if (single) {
        const MeantFrame& answer = s.frames.front();
        if (!s.intact(answer) || anotherAnswerPossible(run, answer)) return;
        end = answer.at + answer.bytes.size();
    } else {
        const StreamFacts facts = factsOf(s, run.reader, run.offered.front());
        if (s.lastStatus == 0 || !facts.meantIntact || facts.ambiguous) return;
        for (const MeantFrame& f : s.frames) {
            end = f.at + f.bytes.size();
            if (f.final) break;
        }
        if (strayFrameOfOurs(run, end)) return;
    }
    if (!run.arrivedInTime(0, end)) return;
    Run alone(run.input, run.link, run.pieceSeed);
    alone.delivery = Delivery::MeantAlone;
    alone.original = &run;
    alone.reader = run.reader;
    alone.readerFixed = true;
    CallOutcome reference;
    runCall(target, alone, reference, options, clock);
    if (single) {
        // Only an answer the call takes alone is held against it; a mismatch is none, whatever
        // the frame's Status byte happens to be (0xEE too).
        if (reference.result == VARNEL_RESPONSE_MISMATCH ||
            (reference.result != 0 && reference.result != s.frames.front().bytes[3]))
            return;
        expectSame(c, target.kind, got, reference, "an intact answer behind junk");
        return;
    }
    if (got.result != reference.result) {
        fault(c.name, target.kind,
              "the reader's intact frames in time, but result " + std::to_string(got.result) +
                  " where they alone give " + std::to_string(reference.result));
    }
    std::vector<RecordKey> all = got.delivered.records;
    std::vector<RecordKey> meant = reference.delivered.records;
    std::sort(all.begin(), all.end());
    std::sort(meant.begin(), meant.end());
    if (!std::includes(all.begin(), all.end(), meant.begin(), meant.end())) {
        fault(c.name, target.kind,
              "the reader's intact frames in time, but " +
                  std::to_string(got.delivered.records.size()) +
                  " TagReports where they alone give " + std::to_string(meant.size()));
    }
}

// callFramesLost says whether the call lost anything of its answer.
bool chanceHeadLost(const Run& run);
void judgeLostCount(const Case& c, int kind, const Run& run, const CallOutcome& got) {
    if (c.reach == Reach::Open || run.sends != 1 || got.after.size == 0) return;
    const unsigned long long lost = got.after.callFramesLost;
    if (lost == 0) return;
    if (singleAnswer(c) && got.result == 0) {
        fault(c.name, kind,
              "the single answer was taken, but callFramesLost is " + std::to_string(lost));
    }
    if (oracleLayout(c) == Layout::None) return;
    const AnswerStream& s = run.first();
    const StreamFacts facts = factsOf(s, run.reader, run.offered.front());
    if (s.lastStatus == 0 || got.result != s.lastStatus || !facts.meantIntact || facts.ambiguous ||
        chanceHeadLost(run)) {
        return;
    }
    fault(c.name, kind,
          "every meant frame arrived intact and the run ended with its final Status, but "
          "callFramesLost is " +
              std::to_string(lost));
}

// Whether the noise between the meant frames holds a head of the receive's frames whose
// claimed length ends before the next meant frame: to the receive it is a frame that may have
// been lost, as a damaged one is.
bool chanceHeadLost(const Run& run) {
    const AnswerStream& s = run.first();
    const Reader& r = run.reader;
    const std::size_t size = std::min(run.offered.front(), s.bytes.size());
    const std::size_t prefix = r.marker ? 1 : 0;
    std::vector<std::pair<std::size_t, std::size_t>> frames;  // where each meant frame lies
    for (const MeantFrame& f : s.frames) {
        frames.emplace_back(f.at - prefix, f.at + f.bytes.size());
        if (f.final) break;
    }
    if (frames.empty()) return false;
    const std::size_t lastStart = frames.back().first;
    for (std::size_t at = 0; at < lastStart && at + prefix + 3 <= size; ++at) {
        const bool inFrame = std::any_of(frames.begin(), frames.end(), [at](const auto& f) {
            return at >= f.first && at < f.second;
        });
        if (inFrame) continue;
        const std::uint8_t* head = s.bytes.data() + at;
        if (prefix != 0 && head[0] != 0xA0) continue;
        head += prefix;
        if (head[0] < 5) continue;
        // A damaged frame may have its Adr or Status hit: the receive counts every CRC-failed
        // candidate that echoes the command (or follows the marker) as a frame it may have lost.
        const bool ours = r.marker || head[2] == r.command || (head[2] == 0x00 && head[0] == 5);
        if (!ours) continue;
        const std::size_t claimEnd = at + prefix + head[0];
        const auto next = std::find_if(frames.begin(), frames.end(),
                                       [at](const auto& f) { return f.first > at; });
        if (next == frames.end() || next->first > claimEnd) return true;
    }
    return false;
}

void runCaseTarget(const Target& target, Input& input, std::uint8_t link, std::uint8_t options,
                   std::uint16_t pieceSeed, std::size_t recutAt, VirtualClock& clock) {
    const Case& c = *target.c;
    const Layout layout = oracleLayout(c);
    const auto makeRun = [&](Run& run) {
        run.reader =
            Reader{c.command, 0x00, shapeOf(layout), c.reach == Reach::Sweep, c.typicalData};
        run.readerFixed = true;
        run.noPauses = (options & recutOption) != 0;
    };
    Run run(input, link, pieceSeed);
    makeRun(run);
    CallOutcome got;
    runCall(target, run, got, options, clock);
    if (std::getenv("VARNEL_FUZZ_SHOW") != nullptr) {
        show(run, got.result, got.delivered);
        std::fprintf(stderr, "CRC drops %llu, noise bytes %llu, lost %llu\n",
                     got.after.framesDroppedCrc - got.before.framesDroppedCrc,
                     got.after.noiseBytesSkipped - got.before.noiseBytesSkipped,
                     got.after.callFramesLost);
    }
    if (layout != Layout::None)
        judgeTags(c, target.kind, run, got.result, got.delivered, dropsRose(got));
    if (run.streams.empty()) return;
    judgeLostCount(c, target.kind, run, got);
    judgeIntactAnswer(target, run, got, options, clock);
    if ((options & recutOption) && (link & 3) < 2 &&
        !((link & 3) == 1 && target.kind == UsbTransport)) {
        const bool few = std::all_of(run.pieces.begin(), run.pieces.end(),
                                     [](const auto& p) { return p.size() <= fewPieces; });
        if (!few) return;
        Run recut(input, link, pieceSeed);
        makeRun(recut);
        recut.delivery = Delivery::Recut;
        recut.original = &run;
        recut.recutAt = recutAt;
        CallOutcome again;
        runCall(target, recut, again, options, clock);
        if (recut.sends == run.sends) expectSame(c, target.kind, got, again, "cut elsewhere");
    }
}

void runExportTarget(std::uint8_t selector, Input& input, std::uint8_t link, std::uint8_t options,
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
    const VarnelLinkStatistics before = statisticsOf(test->handle);
    const std::uint32_t began = clock.now();
    int result;
    {
        const Observers observers(options, 0);
        result = entry.call(arguments);
    }
    const std::string name = entry.name;
    // Texts, versions and the local decoders answer what is not a result code.
    if (name.rfind("Varnel", 0) != 0 && name != "GetTemperature" && name != "CheckSense")
        checkResult(entry.name, kind, result, clock.now() - began);
    if (connectionAt(test->handle) != test->connection) {
        test->handle = -1;
    } else {
        checkByteAccount(entry.name, kind, before, statisticsOf(test->handle));
    }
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
// stops; junk of every kind ahead of the answer, pauses and cuts inside it; with the trace, a
// capture, and cut again elsewhere), and for every export a plain answer, then exits.
// tests/fuzz/corpus is that set after libFuzzer's -merge=1.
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
            const Bytes cut = {0x45};  // a cut without a pause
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
            // Junk ahead of the answer: heads claiming every length, CRC-failed look-alikes,
            // all of it mixed, a flood; the answer paused inside (60 and 300 ms) and cut.
            const Bytes everyLength = {0xA2, 6, 5, 6};
            const Bytes lookAlikes = {0xAA, 10, 7, 8};
            const Bytes mixed = {0xB2, 60, 9, 10};
            const Bytes flood = {0xBA, 200, 11, 12};
            const Bytes paused = pausedAnswer(c, records, 3);
            const Bytes pausedLong = pausedAnswer(c, records, 4);
            write(selector, 0x00, {everyLength, last});
            write(selector, 0x00, {lookAlikes, last});
            write(selector, 0x00, {mixed, paused});
            write(selector, 0x00, {lookAlikes, everyLength, pausedLong});
            write(selector, 0x00, {flood, last});
            write(selector, 0x18, {mixed, more, cut, last});  // pieces of up to 8 bytes
            // Observed: the trace and a capture (one with a small bound); and cut elsewhere.
            write(selector, 0x00, {noise, more, last}, traceOption | captureOption);
            write(selector, 0x00, {lookAlikes, more, last}, captureOption | smallCaptureOption);
            write(selector, 0x00, {mixed, more, headers, last}, recutOption, {0x17, 0x00});
            write(selector, 0x10, {lookAlikes, last}, recutOption, {0x05, 0x00});
        }
        for (std::size_t e = 0; e < std::size(exportTable); ++e) {
            Bytes seed = {static_cast<std::uint8_t>(0x80 | (e % 3)),
                          0x00,
                          static_cast<std::uint8_t>(e % 4 == 0 ? traceOption : 0),
                          0x01,
                          0x02,
                          static_cast<std::uint8_t>(e)};
            for (int v = 0; v < 24; ++v)
                seed.push_back(static_cast<std::uint8_t>(v % 3 == 0 ? 1 : v));
            for (std::uint8_t b : {0x00, 0x33, 0x44, 0x00}) seed.push_back(b);
            save(seed);
        }
    }

  private:
    // The answer (a final frame of records, or a plain answer of Status 0 with the data its
    // command has) in two parts, the second after pauses[pauseIndex].
    static Bytes pausedAnswer(const Case& c, bool records, std::uint8_t pauseIndex) {
        if (records) return {0xD1, 0x33, 0x44, 0x10, 0x00, 2, 0x4C, 0xCC, 9, pauseIndex};
        Bytes op = {0xD0, 0x33, 0x44, static_cast<std::uint8_t>(c.typicalData != 0 ? 0x00 : 0x44)};
        for (std::size_t i = 0; i < (c.typicalData != 0 ? c.typicalData : 4); ++i)
            op.push_back(static_cast<std::uint8_t>(i));
        op.insert(op.end(), {5, pauseIndex});
        return op;
    }
    void write(std::uint8_t selector, std::uint8_t link, std::initializer_list<Bytes> ops,
               std::uint8_t options = 0, Bytes recutAt = {}) {
        Bytes seed = {selector, link, options, 0x5A, 0xA5};
        seed.insert(seed.end(), recutAt.begin(), recutAt.end());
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
    if (size < 5) return 0;
    static ScopedVirtualClock clock{1000};
    Input input(data, size);
    const std::uint8_t selector = input.byte();
    const std::uint8_t link = input.byte();
    const std::uint8_t options = input.byte();
    const std::uint16_t pieceSeed = input.word();
    if (selector & 0x80) {
        runExportTarget(selector, input, link, options, pieceSeed, *clock);
    } else {
        const std::size_t recutAt = (options & recutOption) ? input.word() : 0;
        runCaseTarget(targets()[selector % targets().size()], input, link, options, pieceSeed,
                      recutAt, *clock);
    }
    return 0;
}
