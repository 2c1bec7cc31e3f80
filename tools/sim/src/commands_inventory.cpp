// Inventories, the reader's tag buffers, Select, the antenna sweep and the EPC-list search.
#include <algorithm>
#include <map>

#include "handlers.hpp"

namespace varnel::sim {
namespace {

constexpr std::size_t maxFrameData = 250;           // Len 255 less Adr, reCmd, Status and the CRC
constexpr std::uint8_t statisticsRequested = 0x40;  // bit of the first inventory byte

// Has to agree with the lengths header() produces. The count is the last header byte in each
// layout, which lets emitRun fill it in at index head - 1 after packing.
std::size_t headerBytes(RunLayout layout) {
    switch (layout) {
        case RunLayout::Inventory:
            return 2;  // antenna, count
        case RunLayout::ListSearch:
            return 3;  // antenna, reserved, count
        case RunLayout::Buffer:
            return 1;  // count
    }
    return 2;
}

void pushFrame(Context& context, std::uint8_t statusByte, Bytes data, bool marker) {
    Bytes frame = responseFrame(context.adr, context.cmd, statusByte, data);
    // The marker goes in front of the finished frame, outside the length and the CRC. It also
    // shifts the other bytes by one, which antennaSweep allows for when it edits frames.
    if (marker) frame.insert(frame.begin(), 0xA0);
    context.frames.push_back({std::move(frame), marker ? 1u : 0u});
}

Bytes header(RunLayout layout, std::uint8_t antenna, std::uint8_t count) {
    switch (layout) {
        case RunLayout::Inventory:
            return {antenna, count};
        case RunLayout::ListSearch:
            return {antenna, 0x00, count};
        case RunLayout::Buffer:
            return {count};
    }
    return {};
}

// The optional trailer: target, antenna, scan time (GB/JB: antenna, scan time).
int readTrailer(RequestReader& in, bool withTarget = true) {
    if (withTarget) in.u8();
    const int antenna = trailerAntenna(in.u8());
    in.u8();
    return antenna;
}

// Request of Inventory_G2 and its kin: qValue, session, [mask], [tid address, length],
// [target, antenna, scan time]. The optional parts are told apart by the length.
struct G2Request {
    std::uint8_t qValue = 0;
    std::uint8_t session = 0;
    MaskFilter mask;
    bool tid = false;
    std::uint8_t tidAddress = 0;
    std::uint8_t tidLength = 0;
    bool trailer = false;
    std::uint8_t antenna = 0;  // antenna number from the trailer, 0 for all
    bool valid = true;
};

// Optional parts are recognised by length alone. Lengths 0, 2 and 3 are too short for a mask, so
// the one clash is 5 with a TID allowed: TID plus trailer, or a mask of up to 8 bits with nothing
// after it. If the mask length fits, a first byte of 1 to 3 is taken as a memory bank and the mask
// wins; otherwise the plain layout does.
G2Request parseG2(RequestReader& in, bool withTid) {
    G2Request r;
    r.qValue = in.u8();
    r.session = in.u8();
    const std::size_t rest = in.remaining();
    const bool plainLength = rest == 0 || rest == 3 || (withTid && (rest == 2 || rest == 5));
    // A mask when its announced length fits exactly, else the plain layouts.
    const bool mask = maskFits(in, 0,
                               withTid ? std::initializer_list<std::size_t>{0, 2, 3, 5}
                                       : std::initializer_list<std::size_t>{0, 3}) &&
                      (!plainLength || (in.peek() >= 1 && in.peek() <= 3));
    if (mask) r.mask = readMask(in);
    const std::size_t tail = in.remaining();
    // With the mask gone, 2 bytes are a TID range, 3 a trailer and 5 both, TID first. Anything
    // left after these steps makes the request invalid.
    if (withTid && (tail == 2 || tail == 5)) {
        r.tid = true;
        r.tidAddress = in.u8();
        r.tidLength = in.u8();
    }
    if (in.remaining() == 3) {
        r.trailer = true;
        r.antenna = static_cast<std::uint8_t>(readTrailer(in));
    }
    r.valid = !in.failed() && in.atEnd();
    return r;
}

void statisticsOf(Context& context, const std::vector<Record>& records, Bytes& out) {
    const std::uint32_t reads = static_cast<std::uint32_t>(context.core.totalReads);
    // Ten times the number of records, capped before the cast so that it cannot wrap: 25 records
    // give 250, sent as 00 FA, and 7000 give FF FF.
    const std::uint16_t rate =
        static_cast<std::uint16_t>(std::min<std::size_t>(records.size() * 10, 0xFFFF));
    out = {0x00,
           static_cast<std::uint8_t>(rate >> 8),
           static_cast<std::uint8_t>(rate),
           static_cast<std::uint8_t>(reads >> 24),
           static_cast<std::uint8_t>(reads >> 16),
           static_cast<std::uint8_t>(reads >> 8),
           static_cast<std::uint8_t>(reads)};
}

void plainInventory(Context& context, TagKind kind, const MaskFilter& mask, int antenna,
                    bool statistics, std::uint8_t tidAddress = 0, std::uint8_t tidLength = 0,
                    bool withTid = false) {
    std::vector<Record> records;
    inventoryRound(
        context, kind, mask, antenna,
        [&](Tag& tag, std::uint8_t rssi, Record& record) {
            Bytes data = tag.epc();
            if (withTid) {
                Bytes tid;
                // A result from readWords means failure. The tag is then still reported, with its
                // EPC alone, instead of being left out of the round.
                if (readWords(tag, 2, tidAddress, tidLength, 0, tid)) tid.clear();
                data.insert(data.end(), tid.begin(), tid.end());
            }
            // plainRecord has six bits for the length, so 63 is the most it can announce. More
            // data would make the host lose its place in the frame.
            if (data.size() > 63) data.resize(63);
            record.bytes = plainRecord(data, rssi);
            return true;
        },
        records);
    emitRun(context, records, {RunLayout::Inventory, statistics, false});
}

// GB and JB share their codes: JB requests have one more leading byte.
bool gbLayout(const RequestReader& in, std::size_t fixed) {
    // True when the bytes fit a GB request as they stand: the fixed part, perhaps a mask, perhaps
    // antenna and scan time. Callers take false to mean a leading JB byte and skip it. With fixed
    // 0, a length of 2 is GB with a trailer, and 3 is JB with the same trailer.
    const std::size_t n = in.remaining();
    if (n == fixed || n == fixed + 2) return true;
    return maskFits(in, fixed, {0, 2});
}

struct MemoryRead {
    std::uint8_t bank;
    std::uint16_t wordPtr;
    std::uint8_t wordCount;
};

// MixedRecords: recordFlags (bit 0: the read failed, the record holds the EPC only), then a
// PlainRecord of the EPC and the memory read.
void mixedRun(Context& context, TagKind kind, const MaskFilter& mask, int antenna, MemoryRead read,
              std::uint32_t password, bool statistics) {
    std::vector<Record> records;
    inventoryRound(
        context, kind, mask, antenna,
        [&](Tag& tag, std::uint8_t rssi, Record& record) {
            Bytes data = tag.epc();
            Bytes memory;
            // Too much data counts as a failed read, because EPC and memory share one six-bit
            // length. A 12-byte EPC leaves room for 51 bytes, so 25 words fit and 26 set the flag
            // and send the EPC alone.
            const bool failed =
                readWords(tag, read.bank, read.wordPtr, read.wordCount, password, memory)
                    .has_value() ||
                data.size() + memory.size() > 63;
            if (!failed) data.insert(data.end(), memory.begin(), memory.end());
            record.bytes = {static_cast<std::uint8_t>(failed ? 0x01 : 0x00)};
            const Bytes plain = plainRecord(data, rssi);
            record.bytes.insert(record.bytes.end(), plain.begin(), plain.end());
            return true;
        },
        records);
    emitRun(context, records, {RunLayout::Inventory, statistics, false});
}

void runInventory6bMultiple(Context& context) {
    RequestReader& in = context.in;
    const std::uint8_t condition = in.u8();
    const std::uint8_t start = in.u8();
    const std::uint8_t byteMask = in.u8();
    const auto data = in.bytes(8);
    if (!context.complete()) return;
    Bytes out{0x00, 0x00};
    std::uint8_t count = 0;
    for (Tag& tag : context.field.tags()) {
        if (tag.kind != TagKind::Iso6B || !context.field.present(tag, context.now) || count >= 30)
            continue;
        Bytes memory;
        if (read6b(tag, start, 8, memory)) continue;
        int compare = 0;  // memory against the condition data, over the masked bytes
        // Bit 7 of the mask stands for byte 0. The first masked byte that differs decides, as in
        // comparing big-endian numbers: with mask C0, memory 12 34 against 12 30 gives 1, which
        // conditions 1 and 2 select. Mask 0 compares nothing, so condition 0 then takes any
        // readable tag.
        for (int i = 0; i < 8 && compare == 0; ++i)
            if ((byteMask >> (7 - i)) & 1) compare = (memory[i] > data[i]) - (memory[i] < data[i]);
        const bool selected = condition == 0   ? compare == 0
                              : condition == 1 ? compare != 0
                              : condition == 2 ? compare > 0
                                               : compare < 0;
        if (!selected) continue;
        out[0] = antennaByte(tag.antenna);
        out.insert(out.end(), tag.uid.begin(), tag.uid.end());
        ++count;
    }
    out[1] = count;
    context.note = std::to_string(count) + " tag(s)";
    if (count == 0) return context.reply(status::NoTag);
    context.ok(out);
}

}  // namespace

// Bits are rounded up to whole bytes, so 12 bits take two. Nothing is checked here: after a short
// request the caller must ask the reader or complete() before using the mask. A length of 0 still
// marks the mask as present.
MaskFilter readMask(RequestReader& in) {
    MaskFilter mask;
    mask.present = true;
    mask.bank = in.u8();
    mask.bitAddress = in.u16();
    mask.bitLength = in.u8();
    const auto data = in.bytes((mask.bitLength + 7) / 8);
    mask.data.assign(data.begin(), data.end());
    return mask;
}

bool maskFits(const RequestReader& in, std::size_t offset,
              std::initializer_list<std::size_t> tails) {
    // The bit length sits in the fourth mask byte, so four bytes must exist before it is peeked
    // at. Nothing is consumed. A length of 16 gives 4 + 2 = 6 mask bytes, and with a tail of 3
    // exactly 9 must remain after the offset.
    if (in.remaining() < offset + 4) return false;
    const std::size_t maskBytes = 4 + (in.peek(offset + 3) + 7u) / 8;
    for (std::size_t tail : tails)
        if (in.remaining() == offset + maskBytes + tail) return true;
    return false;
}

int trailerAntenna(std::uint8_t value) {
    // 0x80 to 0x87 name antennas 1 to 8; other values give 0, which inventoryRound takes as no
    // restriction.
    return value >= 0x80 && value < 0x88 ? (value & 0x07) + 1 : 0;
}

// The length byte holds the low six bits of the size while the data is appended whole, so callers
// that add to an EPC must keep the total at 63 or less, as plainInventory and mixedRun do.
Bytes plainRecord(std::span<const std::uint8_t> data, std::uint8_t rssi) {
    Bytes record;
    record.reserve(data.size() + 2);  // one allocation; no g++ 12 -Warray-bounds
    record.push_back(static_cast<std::uint8_t>(data.size() & 0x3F));
    record.insert(record.end(), data.begin(), data.end());
    record.push_back(rssi);
    return record;
}

// Runs one round over the field's tags and hands those that pass the filters to the callback,
// which fills in the record's bytes. If the callback returns false, the tag is neither recorded
// nor counted in totalReads. The round number moves on with each call and feeds both answers() and
// rssiOf().
void inventoryRound(Context& context, TagKind kind, const MaskFilter& mask, int antenna,
                    const std::function<bool(Tag&, std::uint8_t, Record&)>& record,
                    std::vector<Record>& records) {
    ReaderCore& core = context.core;
    const std::uint64_t round = ++core.round;
    const Selection& selection = core.selection;
    for (Tag& tag : context.field.tags()) {
        if (tag.kind != kind || !context.field.visible(tag, context.now)) continue;
        if (antenna != 0 && tag.antenna != antenna) continue;
        if (!mask.matches(tag) || !context.field.answers(tag, round)) continue;
        // Bit 0 of the antenna mask is antenna 1; tags on antennas outside the mask skip this
        // filter. Actions below 4 keep the tags that match the selection, and 4 and above keep
        // those that do not: a matching tag under action 4 is passed over.
        if (selection.active && ((selection.antennaMask >> (tag.antenna - 1)) & 1)) {
            const bool matched = selection.mask.matches(tag);
            if (matched != (selection.action < 4)) continue;
        }
        Record out;
        out.antenna = antennaByte(tag.antenna);
        if (!record(tag, context.field.rssiOf(tag, round), out)) continue;
        ++core.totalReads;
        records.push_back(std::move(out));
    }
    // Frames carry one antenna each: records of one antenna stay together.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.antenna < b.antenna; });
    context.note = std::to_string(records.size()) + " tag(s)";
}

void emitRun(Context& context, const std::vector<Record>& records, const RunOptions& run) {
    // An empty run is one NoTag frame, even when statistics were asked for. The buffer layout goes
    // on instead, and the do loop sends a final frame with count 0.
    if (records.empty() && run.layout != RunLayout::Buffer) {
        pushFrame(context, status::NoTag, {}, run.marker);
        return;
    }
    const std::size_t head = headerBytes(run.layout);
    std::size_t i = 0;
    do {
        const std::uint8_t antenna = i < records.size() ? records[i].antenna : 0;
        Bytes data = header(run.layout, antenna, 0);
        std::uint8_t count = 0;
        // A frame closes when its count byte is full, the antenna changes or the next record would
        // not fit. With 12-byte EPCs a record is 14 bytes, so 17 fit after the two header bytes,
        // and 40 tags on one antenna go out as 17, 17 and 6. The antenna test relies on
        // inventoryRound's sorting.
        while (i < records.size() && count < 255 &&
               (run.layout == RunLayout::Buffer || records[i].antenna == antenna) &&
               data.size() + records[i].bytes.size() <= maxFrameData) {
            data.insert(data.end(), records[i].bytes.begin(), records[i].bytes.end());
            ++count;
            ++i;
        }
        // Stepping over the record also keeps the loop moving; without it the same record would be
        // tried again without end.
        if (count == 0 && i < records.size()) ++i;  // a record too large for any frame is dropped
        data[head - 1] = count;
        // With statistics no data frame may be final, since the host would stop before the
        // numbers. The statistics frame and an empty final frame follow instead.
        const bool last = i >= records.size();
        pushFrame(context, last && !run.statistics ? status::Final : status::MoreFrames,
                  std::move(data), run.marker);
    } while (i < records.size());
    if (run.statistics) {
        Bytes statistics;
        statisticsOf(context, records, statistics);
        pushFrame(context, status::Statistics, statistics, run.marker);
        pushFrame(context, status::Final, header(run.layout, 0, 0), run.marker);
    }
}

VARNEL_SIM_HANDLER(inventoryG2) {
    G2Request r = parseG2(context.in, true);
    if (!r.valid) return context.reply(status::ParameterError);
    plainInventory(context, TagKind::Gen2, r.mask, r.antenna, r.qValue & statisticsRequested,
                   r.tidAddress, r.tidLength, r.tid);
}

VARNEL_SIM_HANDLER(inventoryPlainVariant) {
    // 0x1B, 0x96, 0x97: qValue, session, [trailer]; the TID variant adds the TID to the EPC.
    G2Request r = parseG2(context.in, false);
    if (!r.valid || r.mask.present) return context.reply(status::ParameterError);
    // Address 0 and six words are the TID range, 12 bytes, and it is read for command 0x97 alone.
    // A mask is refused because these commands have no place for one.
    plainInventory(context, TagKind::Gen2, {}, r.antenna, r.qValue & statisticsRequested, 0, 6,
                   context.cmd == 0x97);
}

VARNEL_SIM_HANDLER(inventoryBuffer) {
    G2Request r = parseG2(context.in, true);
    if (!r.valid) return context.reply(status::ParameterError);
    std::vector<Record> records;
    const std::uint32_t seconds = static_cast<std::uint32_t>(context.now / 1000);
    // The callback fills the buffer and leaves the records without bytes, as only their number is
    // used. The answer is the size of the whole buffer, then the tags seen in this round: 300 and
    // 5 go out as 01 2C 00 05.
    inventoryRound(
        context, TagKind::Gen2, r.mask, r.antenna,
        [&](Tag& tag, std::uint8_t rssi, Record&) {
            addToBuffer(context.core.gen2Buffer, tag, rssi, seconds);
            return true;
        },
        records);
    const auto buffered = static_cast<std::uint16_t>(context.core.gen2Buffer.size());
    const auto seen = static_cast<std::uint16_t>(records.size());
    context.ok({static_cast<std::uint8_t>(buffered >> 8), static_cast<std::uint8_t>(buffered),
                static_cast<std::uint8_t>(seen >> 8), static_cast<std::uint8_t>(seen)});
}

VARNEL_SIM_HANDLER(inventoryMix) {
    // qValue, session, [mask], memBank, wordPtr (2), wordCount, password (4), [trailer]
    RequestReader& in = context.in;
    const std::uint8_t qValue = in.u8();
    in.u8();
    MaskFilter mask;
    // Bank, address, count and password make 8 bytes, and a trailer makes 11. A mask adds at least
    // 4, so a request with one has 12 or more and cannot be mistaken for either.
    if (in.remaining() != 8 && in.remaining() != 11) mask = readMask(in);
    const std::uint8_t bank = in.u8();
    const std::uint16_t wordPtr = in.u16();
    const std::uint8_t wordCount = in.u8();
    const std::uint32_t password = be32(in.password());
    const int antenna = in.remaining() == 3 ? readTrailer(in) : 0;
    if (!context.complete()) return;
    mixedRun(context, TagKind::Gen2, mask, antenna, {bank, wordPtr, wordCount}, password,
             (qValue & statisticsRequested) != 0);
}

VARNEL_SIM_HANDLER(inventoryExtMix) {
    // qValue, session, readCount, readSpecs (4 each: bank, wordPtr (2), wordCount), [mask],
    // password (4), [trailer]
    RequestReader& in = context.in;
    const std::uint8_t qValue = in.u8();
    in.u8();
    const std::uint8_t readCount = in.u8();
    if (readCount < 1 || readCount > 3) return context.reply(status::ParameterError);
    std::vector<MemoryRead> reads;
    for (int i = 0; i < readCount; ++i) {
        MemoryRead read{};
        read.bank = in.u8();
        read.wordPtr = in.u16();
        read.wordCount = in.u8();
        reads.push_back(read);
    }
    MaskFilter mask;
    // The same test as in inventoryMix, here after the read list: the password alone is 4 bytes,
    // with a trailer 7, and a mask brings it to at least 8.
    if (in.remaining() != 4 && in.remaining() != 7) mask = readMask(in);
    const std::uint32_t password = be32(in.password());
    const int antenna = in.remaining() == 3 ? readTrailer(in) : 0;
    if (!context.complete()) return;
    std::vector<Record> records;
    inventoryRound(
        context, TagKind::Gen2, mask, antenna,
        [&](Tag& tag, std::uint8_t rssi, Record& record) {
            Bytes data = tag.epc();
            std::uint8_t flags = 0;
            // A failed read sets the flag but the others are still tried, so the host learns that
            // something is missing and not which part. The limit of 240 keeps the record within a
            // frame: flags, length, data and rssi make 243, and the header brings it to 245 of
            // 250.
            for (const MemoryRead& read : reads) {
                Bytes memory;
                if (readWords(tag, read.bank, read.wordPtr, read.wordCount, password, memory) ||
                    data.size() + memory.size() > 240) {
                    flags |= 0x01;  // one of the reads failed
                    continue;
                }
                data.insert(data.end(), memory.begin(), memory.end());
            }
            record.bytes = {flags, static_cast<std::uint8_t>(data.size())};
            record.bytes.insert(record.bytes.end(), data.begin(), data.end());
            record.bytes.push_back(rssi);
            return true;
        },
        records);
    emitRun(context, records, {RunLayout::Inventory, (qValue & statisticsRequested) != 0, false});
}

VARNEL_SIM_HANDLER(inventoryEpcPattern) {
    // qValue, pattern length in bits (2), pattern bit address in the EPC bank (2), pattern
    RequestReader& in = context.in;
    const std::uint8_t qValue = in.u8();
    MaskFilter mask;
    mask.present = true;
    mask.bank = 1;
    // Length comes before address here, the reverse of readMask, so that function cannot be used
    // for this request.
    mask.bitLength = in.u16();
    mask.bitAddress = in.u16();
    const auto data = in.bytes((mask.bitLength + 7) / 8);
    mask.data.assign(data.begin(), data.end());
    if (!context.complete()) return;
    plainInventory(context, TagKind::Gen2, mask, 0, qValue & statisticsRequested);
}

VARNEL_SIM_HANDLER(singleTagInventory) {
    if (!context.complete()) return;
    std::vector<Record> records;
    Tag* found = nullptr;
    std::uint8_t foundRssi = 0;
    inventoryRound(
        context, TagKind::Gen2, {}, 0,
        [&](Tag& tag, std::uint8_t rssi, Record&) {
            // Keeps the strongest tag; on equal strength the earlier one stays. Returning false
            // stores no records, so these reads do not add to totalReads, and the answer is built
            // by hand from the remembered tag.
            if (found == nullptr || rssi > foundRssi) {
                found = &tag;
                foundRssi = rssi;
            }
            return false;
        },
        records);
    if (found == nullptr) return context.reply(status::NoTag);
    const Bytes epc = found->epc();
    Bytes data{antennaByte(found->antenna), 0x01, static_cast<std::uint8_t>(epc.size())};
    data.insert(data.end(), epc.begin(), epc.end());
    data.push_back(foundRssi);
    context.reply(status::Final, data);
}

VARNEL_SIM_HANDLER(inventoryGb) {
    RequestReader& in = context.in;
    if (!gbLayout(in, 0)) in.u8();  // the JB inventory parameter
    MaskFilter mask;
    if (in.remaining() != 0 && in.remaining() != 2) mask = readMask(in);
    const int antenna = in.remaining() == 2 ? readTrailer(in, false) : 0;
    if (!context.complete()) return;
    plainInventory(context, TagKind::Gb, mask, antenna, false);
}

VARNEL_SIM_HANDLER(inventoryMixGb) {
    // [JB parameter], memBank, wordPtr (2), wordCount, password (4), [mask], [antenna, scan time]
    RequestReader& in = context.in;
    // The eight fixed bytes are bank, address, count and password. The mask follows the password
    // here, while inventoryMix has it before the bank, so the two parsers cannot be merged as they
    // stand.
    if (!gbLayout(in, 8)) in.u8();
    const std::uint8_t bank = in.u8();
    const std::uint16_t wordPtr = in.u16();
    const std::uint8_t wordCount = in.u8();
    const std::uint32_t password = be32(in.password());
    MaskFilter mask;
    if (in.remaining() != 0 && in.remaining() != 2) mask = readMask(in);
    const int antenna = in.remaining() == 2 ? readTrailer(in, false) : 0;
    if (!context.complete()) return;
    mixedRun(context, TagKind::Gb, mask, antenna, {bank, wordPtr, wordCount}, password, false);
}

// Temperature inventories answer with the sensor tags only: EPC, then the temperature in
// tenths of a degree (16 bits, most significant byte first).
void temperatureRun(Context& context, const MaskFilter& mask, int antenna, bool statistics) {
    std::vector<Record> records;
    inventoryRound(
        context, TagKind::Gen2, mask, antenna,
        [&](Tag& tag, std::uint8_t rssi, Record& record) {
            if (!tag.temperatureSensor) return false;
            Bytes data = tag.epc();
            const auto tenths =
                static_cast<std::int16_t>(context.field.temperatureOf(tag, context.now) * 10.0);
            // The value is split as unsigned so that temperatures below zero keep their two's
            // complement form: 25.5 degrees is 255, sent as 00 FF, and -5 is -50, sent as FF CE.
            // Tags without a sensor were left out above.
            data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(tenths) >> 8));
            data.push_back(static_cast<std::uint8_t>(tenths));
            record.bytes = plainRecord(data, rssi);
            return true;
        },
        records);
    emitRun(context, records, {RunLayout::Inventory, statistics, false});
}

VARNEL_SIM_HANDLER(inventoryTemperature) {
    // blockWords, blockData (2 each), three parameters, qValue, session, target, antenna, scan time
    RequestReader& in = context.in;
    const std::uint8_t words = in.u8();
    if (words >= 15) return context.reply(status::ParameterError);
    // Block data and the three parameters are read to reach the fields behind them and then
    // dropped. The request is 9 bytes plus two per block word, the sum
    // inventoryTemperatureOrB0Setting tests for.
    in.bytes(words * 2u);
    in.bytes(3);
    const std::uint8_t qValue = in.u8();
    in.u8();
    const int antenna = readTrailer(in);
    if (!context.complete()) return;
    temperatureRun(context, {}, antenna, qValue & statisticsRequested);
}

VARNEL_SIM_HANDLER(inventoryTemperatureOrB0Setting) {
    const std::size_t n = context.in.size();
    // The first byte announces the block words, so 2 words need 9 + 4 = 13 bytes. The settings are
    // 2 or 3 bytes long and cannot meet this test, so the order of the two checks does no harm.
    if (n >= 9 && n == 9u + 2u * context.in.peek()) {
        context.name = "Inventory_Temperature_ltu32";
        return inventoryTemperature(context);
    }
    // MutipleAntennaSwitch, SetGPOParam, SetCustomTimeParam (2 bytes), SetFilterParam (3):
    // one register that 0xB1 reads back.
    context.name =
        n == 3 ? "SetFilterParam" : "SetGPOParam/SetCustomTimeParam/MutipleAntennaSwitch";
    if (n != 2 && n != 3) return context.reply(status::ParameterError);
    context.state.patch("b0", 0, context.in.all());
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(inventoryAst010OrB1Setting) {
    if (context.in.size() == 0) {
        context.name = "GetGPOParam/GetCustomTimeParam/GetFilterParam";
        return context.ok(context.state.get("b0"));
    }
    context.name = "Inventory_Temperature_Ast010";
    G2Request r = parseG2(context.in, false);
    if (!r.valid) return context.reply(status::ParameterError);
    temperatureRun(context, r.mask, r.antenna, false);
}

VARNEL_SIM_HANDLER(antennaSweep) {
    // (antenna, stay) four times, interval, repeat: antenna 0..7, anything else skips the pair.
    const auto sweep = context.in.bytes(10);
    if (!context.complete()) return;
    // A repeat of 0 still sweeps once, and 16 is the most, which bounds the frames one request can
    // produce.
    const int repeat = std::clamp<int>(sweep[9], 1, 16);
    std::vector<Record> all;
    for (int r = 0; r < repeat; ++r) {
        for (int pair = 0; pair < 4; ++pair) {
            const int antenna = sweep[pair * 2] + 1;
            if (antenna > context.field.options().antennaCount) continue;
            std::vector<Record> records;
            inventoryRound(
                context, TagKind::Gen2, {}, antenna,
                [&](Tag& tag, std::uint8_t rssi, Record& record) {
                    record.bytes = plainRecord(tag.epc(), rssi);
                    return true;
                },
                records);
            if (records.empty()) continue;
            // Earlier frames are set aside because emitRun appends to context.frames and the loop
            // below must touch the new ones alone. The clear is needed since a moved-from vector
            // has no guaranteed content.
            std::vector<OutFrame> before = std::move(context.frames);
            context.frames.clear();
            emitRun(context, records, {RunLayout::Inventory, false, true});
            // Every frame of a sweep step announces more; the run ends with one final frame.
            for (OutFrame& frame : context.frames) {
                // The marker is byte 0, so the status is at 4, after length, address and command.
                // Changing it invalidates the CRC, which is worked out again over everything but
                // the marker and its own two bytes, hence size - 3, and stored low byte first.
                frame.bytes[4] = status::MoreFrames;
                const std::uint16_t crc =
                    crc16(std::span(frame.bytes).subspan(1, frame.bytes.size() - 3));
                frame.bytes[frame.bytes.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
                frame.bytes[frame.bytes.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
            }
            before.insert(before.end(), context.frames.begin(), context.frames.end());
            context.frames = std::move(before);
            all.insert(all.end(), records.begin(), records.end());
        }
    }
    pushFrame(context, all.empty() ? status::NoTag : status::Final,
              all.empty() ? Bytes{} : Bytes{0x00, 0x00}, true);
    context.note = std::to_string(all.size()) + " read(s)";
}

VARNEL_SIM_HANDLER(findEpcListConfig) {
    // (0x01,) listMode (0 replace, 1 append), listCount, list: entries of length byte and EPC
    RequestReader& in = context.in;
    const std::uint8_t mode = in.u8();
    const std::uint8_t count = in.u8();
    const auto list = in.bytes(in.remaining());
    if (in.failed() || mode > 1 || count > 30) return context.reply(status::ParameterError);
    std::vector<Bytes> entries;
    std::size_t at = 0;
    // Tries the length-prefixed form first and stops at an entry that runs past the end. Count 2
    // with 02 E2 00 02 E2 01 gives E2 00 and E2 01 and uses up the list exactly, which is what the
    // next check asks for.
    while (entries.size() < count && at < list.size()) {
        const std::size_t length = list[at];
        if (at + 1 + length > list.size()) break;
        entries.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at + 1),
                             list.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
        at += 1 + length;
    }
    if (entries.size() != count || at != list.size()) {
        // Not length-prefixed: count EPCs of equal length.
        entries.clear();
        // The fallback divides the list evenly: 24 bytes for 2 entries are 12 each. Testing for
        // count 0 first avoids dividing by zero. An empty list with count 0 has passed the check
        // above and, in mode 0, clears the stored list.
        if (count == 0 || list.size() % count != 0) return context.reply(status::ParameterError);
        const std::size_t length = list.size() / count;
        for (std::size_t i = 0; i < count; ++i)
            entries.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i * length),
                                 list.begin() + static_cast<std::ptrdiff_t>((i + 1) * length));
    }
    // Parsing is finished by now, so a bad request leaves the stored list as it was. Entries
    // beyond 1000 are dropped without an error; the note gives the number held.
    if (mode == 0) context.core.epcList.clear();
    for (Bytes& entry : entries)
        if (context.core.epcList.size() < 1000) context.core.epcList.push_back(std::move(entry));
    context.note = std::to_string(context.core.epcList.size()) + " EPC(s) listed";
    context.reply(status::Ok, {0x01});
}

VARNEL_SIM_HANDLER(findEpcByList) {
    // 0x01, findMode, findValue (2): the listed EPCs (prefixes) that are in the field
    RequestReader& in = context.in;
    in.u8();
    in.u8();
    in.u16();
    if (!context.complete()) return;
    const auto& list = context.core.epcList;
    std::vector<Record> records;
    inventoryRound(
        context, TagKind::Gen2, {}, 0,
        [&](Tag& tag, std::uint8_t rssi, Record& record) {
            const Bytes epc = tag.epc();
            // A listed entry matches any EPC that starts with it, and one longer than the EPC
            // cannot match. The size test must come first, as std::equal would otherwise read past
            // the end of the EPC.
            const bool listed = std::any_of(list.begin(), list.end(), [&](const Bytes& entry) {
                return entry.size() <= epc.size() &&
                       std::equal(entry.begin(), entry.end(), epc.begin());
            });
            if (!listed) return false;
            record.bytes = plainRecord(epc, rssi);
            return true;
        },
        records);
    emitRun(context, records, {RunLayout::ListSearch, false, false});
}

VARNEL_SIM_HANDLER(readBuffer) {
    // Buffer records: lengthByte, EPC, rssi, antenna, read count (at most 255).
    if (!context.complete()) return;
    std::vector<Record> records;
    // The buffer is copied and not emptied; clearBuffer does that. The count is capped at 255 to
    // fit its byte, so a tag read 300 times shows 255.
    for (const BufferedTag& entry : context.core.gen2Buffer) {
        Record record;
        record.bytes = plainRecord(entry.epc, entry.rssi);
        record.bytes.push_back(entry.antenna);
        record.bytes.push_back(
            static_cast<std::uint8_t>(std::min<std::uint32_t>(entry.count, 255)));
        records.push_back(std::move(record));
    }
    context.note = std::to_string(records.size()) + " buffered";
    emitRun(context, records, {RunLayout::Buffer, false, false});
}

VARNEL_SIM_HANDLER(clearBuffer) {
    if (!context.complete()) return;
    context.core.gen2Buffer.clear();
    context.ok();
}

VARNEL_SIM_HANDLER(bufferCount) {
    if (!context.complete()) return;
    const auto count = static_cast<std::uint16_t>(context.core.gen2Buffer.size());
    context.ok({static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

VARNEL_SIM_HANDLER(tagBufferInfoOrCustomFilter) {
    if (context.in.size() == 3) {
        context.name = "SetCustomFilterParam";
        context.state.set("customFilter", context.in.all());
        context.changed = true;
        return context.ok();
    }
    context.name = "GetTagBufferInfo";
    if (!context.complete()) return;
    // One frame per buffered tag: antenna, rssi, read count (2), first seen (4 s), PC (2), 0,
    // then the EPC length and the EPC; a bare Status 0 frame ends the run.
    for (const BufferedTag& entry : context.core.tagBuffer) {
        // The number of EPC words goes into the top five bits: 12 bytes are 6 words, and 6 shifted
        // by 11 is 0x3000.
        const std::uint16_t pc = static_cast<std::uint16_t>((entry.epc.size() / 2) << 11);
        Bytes data{entry.antenna,
                   entry.rssi,
                   static_cast<std::uint8_t>(entry.count >> 8),
                   static_cast<std::uint8_t>(entry.count),
                   static_cast<std::uint8_t>(entry.firstSeen >> 24),
                   static_cast<std::uint8_t>(entry.firstSeen >> 16),
                   static_cast<std::uint8_t>(entry.firstSeen >> 8),
                   static_cast<std::uint8_t>(entry.firstSeen),
                   static_cast<std::uint8_t>(pc >> 8),
                   static_cast<std::uint8_t>(pc),
                   0x00,
                   static_cast<std::uint8_t>(entry.epc.size())};
        data.insert(data.end(), entry.epc.begin(), entry.epc.end());
        context.reply(status::MoreFrames, data);
    }
    context.ok();
}

VARNEL_SIM_HANDLER(clearTagBufferAndCustomFilter) {
    // GetCustomFilterParam and ClearTagBuffer send the same frame: the answer serves both.
    if (!context.complete()) return;
    context.core.tagBuffer.clear();
    context.ok(context.state.get("customFilter"));
}

// Shared by both select commands, which have read their own leading bytes. The selection is
// replaced once the request is complete and stays in force for later inventory rounds until
// another select or resetReader. A mask of 0 bits turns it off. Target and truncate are read and
// dropped.
void storeSelection(Context& context, std::uint32_t antennaMask) {
    RequestReader& in = context.in;
    in.u8();  // target (the inventoried flag it acts on)
    const std::uint8_t action = in.u8();
    const MaskFilter mask = readMask(in);
    in.u8();                                                  // truncate
    if (context.cmd == 0x98 && in.remaining() == 1) in.u8();  // carrier
    if (!context.complete()) return;
    Selection& selection = context.core.selection;
    selection.active = mask.bitLength > 0;
    selection.mask = mask;
    selection.action = action;
    selection.antennaMask = antennaMask;
    context.note = selection.active ? "select active" : "select cleared";
    context.ok();
}

VARNEL_SIM_HANDLER(select) {
    context.in.u8();  // select parameter
    storeSelection(context, 0xFFFFFFFF);
}

VARNEL_SIM_HANDLER(selectByAntenna) {
    // The antenna field is 1, 2 or 8 bytes; the length tells which.
    RequestReader& in = context.in;
    // Seven bytes besides the mask data follow the antenna field, and the mask's bit length is the
    // sixth of them, hence w + 5. With a one-byte field and a 16-bit mask the request is 1 + 7 + 2
    // = 10 bytes. A width is taken if that sum matches the length exactly.
    std::size_t width = 0;
    for (std::size_t w : {1u, 2u, 8u})
        if (in.remaining() >= w + 7 && in.remaining() == w + 7 + (in.peek(w + 5) + 7u) / 8)
            width = w;
    if (width == 0) return context.reply(status::ParameterError);
    std::uint32_t antennaMask = 0;
    // Most significant byte first, with bit 0 for antenna 1: 01 02 becomes 0x0102 and selects
    // antennas 2 and 9.
    for (std::uint8_t b : in.bytes(width)) antennaMask = (antennaMask << 8) | b;
    if (width == 8) antennaMask = 0xFFFFFFFF;  // more antennas than this reader has
    storeSelection(context, antennaMask);
}

VARNEL_SIM_HANDLER(startReadOr6bSingle) {
    if (context.in.size() == 1) {
        context.name = "StartRead";
        context.core.streaming = true;
        context.core.lastStreamMs = 0;
        return context.ok();
    }
    context.name = "InventorySingle_6B";
    if (!context.complete()) return;
    for (Tag& tag : context.field.tags()) {
        if (tag.kind != TagKind::Iso6B || !context.field.present(tag, context.now)) continue;
        Bytes data{antennaByte(tag.antenna)};
        data.insert(data.end(), tag.uid.begin(), tag.uid.end());
        // Each single read counts as a new round, so the round number moves on here although
        // inventoryRound is not used. The first 6B tag present ends the search.
        data.push_back(context.field.rssiOf(tag, ++context.core.round));
        data.push_back(0x00);
        return context.ok(data);
    }
    context.reply(status::NoTag);
}

VARNEL_SIM_HANDLER(stopReadOr6bMultiple) {
    if (context.in.size() == 0) {
        context.name = "StopRead";
        context.core.streaming = false;
        return context.ok();
    }
    context.name = "InventoryMultiple_6B";
    runInventory6bMultiple(context);
}

Target readTarget(RequestReader& in, std::uint8_t limit) {
    Target target;
    const std::uint8_t words = in.u8();
    // 0xFF announces a mask in place of an EPC. The mask comes later in the request, so the caller
    // reads the fields between and then calls finishTarget. Above the limit no EPC bytes are
    // consumed, so valid must be checked before reading on. Otherwise 6 words take 12 bytes.
    if (words == 0xFF) {
        target.maskMode = true;
    } else if (words > limit) {
        target.valid = false;
    } else {
        const auto epc = in.bytes(words * 2u);
        target.epc.assign(epc.begin(), epc.end());
    }
    return target;
}

void finishTarget(RequestReader& in, Target& target) {
    if (target.maskMode) target.mask = readMask(in);
}

// Returns the first tag that fits, as a pointer into the field's own tags, or nullptr. An EPC
// target matches by prefix, so one of zero words takes the first eligible tag of that kind.
// includeHidden lifts the visibility test, but the tag must still be present.
Tag* resolve(Context& context, const Target& target, TagKind kind, bool includeHidden) {
    for (Tag& tag : context.field.tags()) {
        if (tag.kind != kind || !context.field.present(tag, context.now)) continue;
        if (!includeHidden && !context.field.visible(tag, context.now)) continue;
        if (target.maskMode) {
            if (target.mask.matches(tag)) return &tag;
            continue;
        }
        const Bytes epc = tag.epc();
        if (target.epc.size() <= epc.size() &&
            std::equal(target.epc.begin(), target.epc.end(), epc.begin()))
            return &tag;
    }
    return nullptr;
}

}  // namespace varnel::sim
