// The reader's own settings: every set command stores what it sent, its get command answers
// it in the layout the library reads.

#include <algorithm>
#include <chrono>

#include "core/command_table.hpp"
#include "core/crc32.hpp"
#include "handlers.hpp"

namespace varnel::sim {
namespace {

// Plain settings: one register per setting, set as sent, got back as stored.
enum class Form { Set, Echo, Get, SetWithResult };
// One row ties a command code to a register name. Rows with the same key share the register, so
// what 0x79 stores under storedRfPower is what 0x7A answers; changing the key in one row breaks
// the pair.
struct Setting {
    std::uint8_t code;
    Form form;
    const char* key;
    std::uint8_t size;  // set: the data length it takes (0: any); get: the length of its default
    bool secret = false;
};
// Codes must stay unique, since settingOf returns the first match. setting and getSetting find
// their row by context.cmd, so a command registered for either handler needs a row here or it
// answers UnknownCommand. readerInformation and systemParameter read several of these keys by name
// as well.
constexpr Setting settings[] = {
    {0x6A, Form::Set, "commType", 1},
    {0x4D, Form::Set, "atMode", 1},
    {0x79, Form::Set, "storedRfPower", 1},
    {0x7A, Form::Get, "storedRfPower", 1},
    {0x35, Form::Set, "workMode", 1},
    {0x76, Form::Set, "readMode", 1},
    {0x75, Form::Set, "readParameter", 0},
    {0x77, Form::Get, "readParameter", 5},
    {0x7F, Form::Echo, "profile", 1},
    {0x7B, Form::Echo, "retryTimes", 1},
    {0x70, Form::Set, "saveLen", 1},
    {0x71, Form::Get, "saveLen", 1},
    {0x7C, Form::Echo, "antennaCount", 1},
    {0x66, Form::Set, "checkAnt", 1},
    {0x30, Form::Set, "rfOutput", 1},
    {0x29, Form::Set, "dac", 1},
    {0x2A, Form::Get, "dac", 1},
    {0x2C, Form::SetWithResult, "powerList", 31},
    {0x2B, Form::Get, "powerCheck", 1},
    {0x6B, Form::Echo, "powerMode", 1},
    {0x33, Form::Set, "buzzer", 3},
    {0x40, Form::Set, "beep", 1},
    {0x46, Form::Set, "gpio", 1},
    {0x47, Form::Get, "gpio", 1},
    {0x48, Form::Set, "pulseOutput", 1},
    {0x49, Form::Set, "triggerTime", 1},
    {0x38, Form::Set, "wiegand", 5},
    {0x39, Form::Get, "wiegand", 5},
    {0x37, Form::Set, "easSensitivity", 1},
    {0x3C, Form::Set, "autoResponse", 2},
    {0x3D, Form::Set, "inventoryInterval", 1},
    {0x3E, Form::Set, "tagType", 1},
    {0x27, Form::Set, "revDelay", 1},
    {0x31, Form::Get, "revDelay", 1},
    {0x78, Form::Echo, "heartBeat", 1},
    {0x4A, Form::Set, "tidParameter", 2},
    {0x3A, Form::Echo, "tagCustomFunction", 1},
    {0x86, Form::Set, "fTime", 1},
    {0x87, Form::Get, "fTime", 1},
    {0x4C, Form::Get, "serial", 4},
    {0x7D, Form::Set, "userPassword", 4, true},
    {0x7E, Form::Get, "userPassword", 4},
    {0x2D, Form::Get, "startInformation", 9},
    {0xCE, Form::Echo, "protocol", 1},
    {0x84, Form::Echo, "carrierTime", 1},
};

const Setting* settingOf(std::uint8_t code) {
    for (const Setting& s : settings)
        if (s.code == code) return &s;
    return nullptr;
}

// Grows a short or empty value with zeros at the end: {05} padded to 4 becomes 05 00 00 00. It
// does not shorten, so a longer value passes through whole and a caller that needs a fixed length
// must cut it, as getRegion does.
Bytes padded(Bytes value, std::size_t size) {
    if (value.size() < size) value.resize(size, 0);
    return value;
}

// The reader's clock: host time plus an offset the clock commands set, in seconds.
std::int64_t clockOffset(const ReaderState& state) {
    // Rebuilds the eight bytes setClockTo stored, most significant first. An empty register leaves
    // 0, which makes the reader's clock equal host time. The shift is unsigned so that a negative
    // offset survives: eight bytes of FF come back as -1.
    std::int64_t offset = 0;
    for (std::uint8_t b : state.get("clockOffset"))
        offset = static_cast<std::int64_t>((static_cast<std::uint64_t>(offset) << 8) | b);
    return offset;
}

std::int64_t hostSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps the distance to host time, not the time itself, so the clock runs on without further
// writes. Setting 1600 while the host shows 1000 stores 600, and ten seconds later getClock works
// from 1610.
void setClockTo(Context& context, std::int64_t seconds) {
    const auto offset = static_cast<std::uint64_t>(seconds - hostSeconds());
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
    context.state.set("clockOffset", bytes);
    context.changed = true;
}

// Takes the byte from all() and not from the read position, because subcommand has consumed it
// before the handler runs. Empty data gives 0 instead of an index out of range.
std::uint8_t subcommandByte(const Context& context) {
    return context.in.all().empty() ? 0 : context.in.all()[0];
}

void okSub(Context& context, std::span<const std::uint8_t> data = {}) {
    Bytes out{subcommandByte(context)};
    out.insert(out.end(), data.begin(), data.end());
    context.ok(out);
}

}  // namespace

// Lets one command code serve a second request layout by passing the same context to another
// handler under another name. True means that handler has run, so the caller must return or it
// would answer twice. Judge the layout without reading, since the second handler parses from the
// current position.
bool otherLayout(Context& context, bool when, const char* name, Handler handler) {
    if (!when) return false;
    context.name = name;
    handler(context);
    return true;
}

// The register is written after complete() accepts the request, so one it turns down leaves the
// old value. The row's form then picks the answer: Echo returns the stored bytes, SetWithResult a
// single 0x00, and Set a success without data.
VARNEL_SIM_HANDLER(setting) {
    const Setting* s = settingOf(context.cmd);
    if (s == nullptr) return context.reply(status::UnknownCommand);
    RequestReader& in = context.in;
    const std::size_t size = s->size == 0 ? in.remaining() : s->size;
    Bytes value;
    if (s->secret) {
        const auto password = in.password();
        value.assign(password.begin(), password.end());
    } else {
        const auto bytes = in.bytes(size);
        value.assign(bytes.begin(), bytes.end());
    }
    if (!context.complete()) return;
    context.state.set(s->key, value);
    context.changed = true;
    if (s->form == Form::Echo) return context.ok(value);
    if (s->form == Form::SetWithResult) return context.ok({0x00});
    context.ok();
}

VARNEL_SIM_HANDLER(getSetting) {
    const Setting* s = settingOf(context.cmd);
    if (s == nullptr) return context.reply(status::UnknownCommand);
    if (!context.complete()) return;
    context.ok(padded(context.state.get(s->key), s->size));
}

// Gathers twelve data bytes from registers that other commands write. Padding the region to two
// keeps both indexes valid when the register is empty. A custom region does not show here, as it
// lives in a register of its own.
VARNEL_SIM_HANDLER(readerInformation) {
    if (!context.complete()) return;
    const ReaderState& s = context.state;
    const Bytes region = padded(s.get("region"), 2);
    context.ok({s.byte("version"), s.byte("version", 1), s.byte("readerType"), s.byte("protocols"),
                region[0], region[1], s.byte("rfPower"), s.byte("scanTime"),
                s.byte("antennaConfig"), s.byte("beep"), s.byte("checkAnt"), 0x00});
}

VARNEL_SIM_HANDLER(setBaudRate) {
    // Answered at the old speed; the line follows the host's switch.
    const std::uint8_t code = context.in.u8();
    if (!context.complete()) return;
    context.state.set("baudCode", {code});
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(transparent) {
    // cmdParam, data: whatever sits behind the reader echoes the data.
    context.in.u8();
    const auto data = context.in.bytes(context.in.remaining());
    if (!context.complete()) return;
    context.ok(data);
}

// Length tells the layouts apart, and the seven-byte one also needs 0xFF as its second byte.
// customRegionActive decides which register getRegion answers from: a plain region clears the flag
// but leaves the custom bytes stored. Other requests are refused before a write.
VARNEL_SIM_HANDLER(region) {
    const auto data = context.in.all();
    if (data.size() == 2 || data.size() == 4) {
        context.name = data.size() == 2 ? "SetRegion" : "ExtSetRegion";
        context.state.patch("region", 0, data);
        context.state.set("customRegionActive", {0});
    } else if (data.size() == 7 && data[1] == 0xFF) {
        context.name = "SetCustomRegion";  // param1, 0xFF, param2, param3, block (3)
        // The 0xFF marker is dropped: 01 FF 02 03 04 05 06 is stored as 01 02 03 04 05 06, the six
        // bytes getRegion sends back.
        context.state.set("customRegion", {data[0], data[2], data[3], data[4], data[5], data[6]});
        context.state.set("customRegionActive", {1});
    } else {
        return context.reply(status::ParameterError);
    }
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(getRegion) {
    // Three region bytes, or the six of a custom region once one is set.
    if (!context.complete()) return;
    if (context.state.byte("customRegionActive"))
        return context.ok(padded(context.state.get("customRegion"), 6));
    // first(3) needs at least three bytes, which the padding guarantees. A register of four bytes
    // loses its last one in this answer.
    const Bytes region = padded(context.state.get("region"), 3);
    context.ok(std::span(region).first(3));
}

VARNEL_SIM_HANDLER(setAddress) {
    // The broadcast value is refused before the register or context.adr changes, so the refusal
    // still comes from the old address.
    const std::uint8_t address = context.in.u8();
    if (!context.complete()) return;
    if (address == 0xFF) return context.reply(status::ParameterError);  // the broadcast address
    context.state.set("address", {address});
    context.changed = true;
    context.adr = address;  // the answer already comes from the new address
    context.ok();
}

VARNEL_SIM_HANDLER(setScanTime) {
    const std::uint8_t scanTime = context.in.u8();
    if (!context.complete()) return;
    context.state.set("scanTime", {scanTime});
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(rfPower) {
    // One byte: the power of every antenna; 2, 4, 8, 9, 12, 16 or 64: one per antenna.
    const auto data = context.in.all();
    if (data.size() == 1) {
        context.name = "SetRfPower";
        // The fill replaces the values but keeps the list's length: 20 20 25 30 and a request of
        // 26 give 26 26 26 26. rfPower is stored too, because readerInformation and
        // systemParameter report that single byte; the per-antenna layouts leave it alone.
        Bytes powers = context.state.get("antennaPowers");
        std::fill(powers.begin(), powers.end(), data[0]);
        context.state.set("antennaPowers", powers);
        context.state.set("rfPower", data);
    } else if (data.size() == 2 || data.size() == 4 || data.size() == 8 || data.size() == 9 ||
               data.size() == 12 || data.size() == 16 || data.size() == 64) {
        context.name = data.size() == 4 ? "SetRfPowerByAnt/SetAntennaPower" : "SetAntennaPower";
        context.state.set("antennaPowers", data);
    } else {
        return context.reply(status::ParameterError);
    }
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(antennaPowers) {
    if (!context.complete()) return;
    context.ok(padded(context.state.get("antennaPowers"), 4));
}

VARNEL_SIM_HANDLER(systemParameter) {
    // d0 work mode, d1 read mode, d2 tag type, d3 inventory interval, d4 beep, d5 RF power,
    // d6 antenna count, d7-d8 module version, d9 save length, d10-d41 read parameters,
    // d42 heartbeat, d43 response delay, d44 EAS sensitivity.
    if (!context.complete()) return;
    const ReaderState& s = context.state;
    Bytes data{s.byte("workMode"),
               s.byte("readMode"),
               s.byte("tagType"),
               s.byte("inventoryInterval"),
               s.byte("beep"),
               s.byte("rfPower"),
               s.byte("antennaCount"),
               s.byte("moduleVersion"),
               s.byte("moduleVersion", 1),
               s.byte("saveLen")};
    Bytes readParameter = s.get("readParameter");
    // resize instead of padded, because a stored value longer than 32 bytes must be cut as well;
    // otherwise the heartbeat would slip from its place at d42.
    readParameter.resize(32, 0);
    data.insert(data.end(), readParameter.begin(), readParameter.end());
    data.insert(data.end(), {s.byte("heartBeat"), s.byte("revDelay"), s.byte("easSensitivity")});
    context.ok(data);
}

VARNEL_SIM_HANDLER(moduleVersion) {
    const std::size_t n = context.in.size();
    if (n > 1) return context.reply(status::ParameterError);
    context.name = n == 0 ? "GetModuleVersion" : "GetModuleDetails";
    context.ok(
        padded(context.state.get(n == 0 ? "moduleVersion" : "moduleDetails"), n == 0 ? 2 : 4));
}

// Both guard bytes must match before anything is cleared. No register is touched, so changed stays
// unset. updateCrc and updateBlocks keep their values here; updateMode zeroes them when the next
// update starts.
VARNEL_SIM_HANDLER(resetReader) {
    // Only the guard resets; settings stay, everything volatile goes.
    const auto guard = context.in.bytes(2);
    if (!context.complete()) return;
    if (!std::equal(guard.begin(), guard.end(), resetGuard.begin()))
        return context.reply(status::ParameterError);
    ReaderCore& core = context.core;
    core.streaming = core.selfTestMode = core.updateMode = false;
    core.gen2Buffer.clear();
    core.tagBuffer.clear();
    core.selection = {};
    core.epcList.clear();
    context.ok();
}

VARNEL_SIM_HANDLER(antennaSettings) {
    // 1 byte: multiplexing; 3: antenna parameters; 10: operation, parameter, block (8) where
    // operation 0 reads the block back.
    const auto data = context.in.all();
    if (data.size() == 1 || data.size() == 3) {
        context.name = data.size() == 1 ? "SetAntennaMultiplexing" : "SetAntenna";
        context.state.set(data.size() == 1 ? "antennaMultiplexing" : "antenna", data);
    } else if (data.size() == 10) {
        context.name = "OptAntenna";
        // Operation 0 returns before changed is set, since it only reads. Other operations store
        // the last eight bytes, and the parameter in data[1] is not kept.
        if (data[0] == 0) return context.ok(padded(context.state.get("optAntenna"), 8));
        context.state.set("optAntenna", data.subspan(2));
    } else {
        return context.reply(status::ParameterError);
    }
    context.changed = true;
    context.ok();
}

// Four bytes set the clock through setClockTo, which marks the state changed itself: 00 00 0E 10
// is 3600, one o'clock on the first day of 1970. Other lengths count as the antenna layout, so a
// wrong one is refused under that name.
VARNEL_SIM_HANDLER(utcTimeOrAntennaA12) {
    const auto data = context.in.all();
    if (data.size() == 4) {
        context.name = "SetUTCTime";  // seconds since 1970, most significant byte first
        setClockTo(context, static_cast<std::int64_t>(be32(data)));
        return context.ok();
    }
    context.name = "SetAntennaA12";
    if (data.size() != 3) return context.reply(status::ParameterError);
    context.state.set("antennaA12", data);
    context.changed = true;
    context.ok();
}

// The first four bytes are read and dropped. The figure is made up from the field's seed and the
// antenna number, not measured: a remainder of 7 gives 12 + 7 = 19.
VARNEL_SIM_HANDLER(returnLoss) {
    context.in.bytes(4);
    const std::uint8_t antenna = context.in.u8();
    if (!context.complete()) return;
    context.ok(
        {static_cast<std::uint8_t>(12 + mix(context.field.options().seed, 0x91, antenna) % 12)});
}

VARNEL_SIM_HANDLER(dwellTime) {
    // Bit 4 of the first byte marks a set (three bytes); 0x00 alone asks for the two values.
    const auto data = context.in.all();
    // A set needs both the length and the bit: 10 05 0A is stored whole, and the get then answers
    // 05 0A without the marker byte. Three bytes lacking bit 4 fall through to the get, which
    // refuses them for their length.
    if (data.size() == 3 && (data[0] & 0x10)) {
        context.name = "SetDwellTime";
        context.state.set("dwell", data);
        context.changed = true;
        return context.ok();
    }
    context.name = "GetDwellTime";
    if (data.size() != 1 || data[0] != 0) return context.reply(status::ParameterError);
    const Bytes dwell = padded(context.state.get("dwell"), 3);
    context.ok({dwell[1], dwell[2]});
}

VARNEL_SIM_HANDLER(drm) {
    const std::uint8_t value = context.in.u8();
    if (!context.complete()) return;
    // Bit 7 separates set from get within one byte: 0x81 stores 0x01, while 0x01 asks for the
    // stored value and changes nothing.
    if (value & 0x80) {
        context.name = "SetDRM";
        context.state.set("drm", {static_cast<std::uint8_t>(value & 0x7F)});
        context.changed = true;
        return context.ok();
    }
    context.name = "GetDRM";
    context.ok(padded(context.state.get("drm"), 1));
}

VARNEL_SIM_HANDLER(relays) {
    const auto data = context.in.all();
    if (data.size() != 1 && data.size() != 3) return context.reply(status::ParameterError);
    context.name = data.size() == 1 ? "SetRelay" : "RelaysControll";
    context.state.set(data.size() == 1 ? "relay" : "relays", data);
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(register92) {
    // GetReaderTemperature (none), SetFilterTime and RelayControll (1, the same frame),
    // SetReaderPwd (0x01 + password), GetReaderPwd (0x00 + four placeholder bytes).
    RequestReader& in = context.in;
    switch (in.size()) {
        case 0:
            context.name = "GetReaderTemperature";
            return context.ok(padded(context.state.get("readerTemperature"), 2));
        case 1: {
            context.name = "SetFilterTime/RelayControll";
            const std::uint8_t value = in.u8();
            // The two commands cannot be told apart here, so the byte goes into both registers.
            // filterTimeOrStop answers filterTime later, and relay is the register that relays
            // writes too.
            context.state.set("filterTime", {value});
            context.state.set("relay", {value});
            context.changed = true;
            return context.ok({value});
        }
        case 5: {
            const std::uint8_t mode = in.u8();
            // The password is consumed before the mode is tested, because both layouts carry those
            // bytes; in the get they are dropped. Modes other than 0 and 1 are refused without a
            // write.
            const auto password = in.password();
            if (mode == 0x01) {
                context.name = "SetReaderPwd";
                context.state.set("readerPassword", password);
                context.changed = true;
                return context.ok();
            }
            context.name = "GetReaderPwd";
            if (mode != 0x00) return context.reply(status::ParameterError);
            return context.ok(padded(context.state.get("readerPassword"), 4));
        }
        default:
            return context.reply(status::ParameterError);
    }
}

VARNEL_SIM_HANDLER(filterTimeOrStop) {
    // GetFilterTime and StopImmediately send the same frame: it stops autonomous reading and
    // answers the filter time (which StopImmediately does not wait for).
    if (!context.complete()) return;
    context.core.streaming = false;
    context.ok(padded(context.state.get("filterTime"), 1));
}

VARNEL_SIM_HANDLER(setMask) {
    // Parsing serves the length check and the note. What is stored is the request as it came, so
    // all() must still return the whole of it after these reads.
    const MaskFilter mask = readMask(context.in);
    if (!context.complete()) return;
    context.state.set("mask", context.in.all());
    context.note = "mask of " + std::to_string(mask.bitLength) + " bit(s)";
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(selfTest) {
    if (!context.complete()) return;
    context.core.selfTestMode = true;
    context.ok();
}

VARNEL_SIM_HANDLER(setClock) {
    // YY (since 2000), MM, DD, hh, mm, ss
    const auto clock = context.in.bytes(6);
    if (!context.complete()) return;
    using namespace std::chrono;
    const year_month_day date{year{2000 + clock[0]}, month{clock[1]}, day{clock[2]}};
    if (!date.ok() || clock[3] > 23 || clock[4] > 59 || clock[5] > 59)
        return context.reply(status::ParameterError);
    // Dividing the days since 1970 by one second yields a plain count. For 24, 1, 2, 3, 4, 5 the
    // date is day 19724, or 1704153600 seconds, and the time of day adds 11045, giving 1704164645.
    const auto seconds = sys_days{date}.time_since_epoch() / std::chrono::seconds(1) +
                         clock[3] * 3600 + clock[4] * 60 + clock[5];
    setClockTo(context, seconds);
    context.ok();
}

VARNEL_SIM_HANDLER(getClock) {
    if (!context.complete()) return;
    using namespace std::chrono;
    const std::int64_t seconds = hostSeconds() + clockOffset(context.state);
    const sys_days days{duration_cast<std::chrono::days>(std::chrono::seconds(seconds))};
    const year_month_day date{floor<std::chrono::days>(days)};
    // What is left after whole days gives the time. With 11045 left, 11045 / 3600 is 3, 11045 / 60
    // % 60 is 4 and 11045 % 60 is 5, so the answer ends 03 04 05.
    const std::int64_t inDay = seconds - days.time_since_epoch() / std::chrono::seconds(1);
    context.ok({static_cast<std::uint8_t>(static_cast<int>(date.year()) - 2000),
                static_cast<std::uint8_t>(unsigned(date.month())),
                static_cast<std::uint8_t>(unsigned(date.day())),
                static_cast<std::uint8_t>(inDay / 3600), static_cast<std::uint8_t>(inDay / 60 % 60),
                static_cast<std::uint8_t>(inDay % 60)});
}

VARNEL_SIM_HANDLER(setSerial) {
    const auto guard = context.in.bytes(2);
    const auto serial = context.in.bytes(4);
    if (!context.complete()) return;
    if (!std::equal(guard.begin(), guard.end(), serialGuard.begin()))
        return context.reply(status::ParameterError);
    context.state.set("serial", serial);
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(setConfigBlock) {
    // param1 names the block, param2 and the data are kept; the get answers the data.
    const std::uint8_t block = context.in.u8();
    context.in.u8();
    const auto data = context.in.bytes(context.in.remaining());
    if (!context.complete()) return;
    // The block number becomes part of the key, which gives each block its own register.
    // getConfigBlock must build the key the same way, and it answers the data unpadded, at the
    // length stored here.
    context.state.set("cfg:" + hex(std::span(&block, 1)), data);
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(getConfigBlock) {
    const std::uint8_t block = context.in.u8();
    if (!context.complete()) return;
    context.ok(context.state.get("cfg:" + hex(std::span(&block, 1))));
}

VARNEL_SIM_HANDLER(setMac) {
    const std::uint8_t guard = context.in.u8();
    const std::uint8_t module = context.in.u8();
    const auto mac = context.in.bytes(6);
    if (!context.complete()) return;
    if (guard != macGuardByte || module < 0x52 || module > 0x55)
        return context.reply(status::ParameterError);
    context.state.set("mac:" + hex(std::span(&module, 1)), mac);
    context.changed = true;
    context.ok();
}

VARNEL_SIM_HANDLER(getMac) {
    const std::uint8_t guard = context.in.u8();
    const std::uint8_t module = context.in.u8();
    if (!context.complete()) return;
    // The same guard and range tests as in setMac, so no register is looked up that setMac would
    // have refused to write. A module without a stored address answers six zero bytes.
    if (guard != macGuardByte || module < 0x52 || module > 0x55)
        return context.reply(status::ParameterError);
    context.ok(padded(context.state.get("mac:" + hex(std::span(&module, 1))), 6));
}

// Entering takes eight exact bytes, 01 and seven zeros. The CRC and the block count restart at 0,
// so entering again begins a new image. updateBlock then adds to both, updateCrc reports the sum
// and updateMark leaves the mode.
VARNEL_SIM_HANDLER(updateMode) {
    static constexpr std::uint8_t expected[] = {0x01, 0, 0, 0, 0, 0, 0, 0};
    const auto data = context.in.bytes(8);
    if (!context.complete()) return;
    if (!std::equal(data.begin(), data.end(), std::begin(expected)))
        return context.reply(status::ParameterError);
    context.core.updateMode = true;
    context.core.updateCrc = 0;
    context.core.updateBlocks = 0;
    context.ok();
}

VARNEL_SIM_HANDLER(updateBlock) {
    // param, block: the CRC-32 runs over the blocks' bytes in the order received.
    context.in.u8();
    const auto data = context.in.bytes(context.in.remaining());
    if (!context.complete()) return;
    if (!context.core.updateMode) return context.reply(status::NotInUpdateMode);
    // The previous CRC goes in as the start value, so the result depends on the bytes and their
    // order, not on where they were cut into blocks. A block sent twice counts twice.
    context.core.updateCrc = varnel::crc32(data, context.core.updateCrc);
    ++context.core.updateBlocks;
    context.note = "block " + std::to_string(context.core.updateBlocks);
    context.ok();
}

// Needs no update mode: updateMark clears the flag alone, so the sum of a finished update can
// still be asked for until updateMode resets it.
VARNEL_SIM_HANDLER(updateCrc) {
    if (!context.complete()) return;
    const std::uint32_t crc = context.core.updateCrc;
    context.ok({static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
}

VARNEL_SIM_HANDLER(updateMark) {
    if (!context.complete()) return;
    if (!context.core.updateMode) return context.reply(status::NotInUpdateMode);
    context.core.updateMode = false;
    context.ok();
}

// Two lookups use the same byte: the first finds the handler to run, the second the name to show.
// Reading the byte here leaves the position at the parameters, where the handler starts. An
// unknown byte is sent back with the refusal.
VARNEL_SIM_HANDLER(subcommand) {
    const std::uint8_t sub = context.in.u8();
    const Command* command = findSubcommand(sub);
    if (command == nullptr) {
        context.name = "unknown sub-command";
        return context.reply(status::UnknownCommand, {sub});
    }
    const CommandInfo* info = varnel::findSubcommand(sub);
    context.name = info ? info->name : "sub-command";
    command->handler(context);
}

VARNEL_SIM_HANDLER(moduleDescribe) {
    if (!context.complete()) return;
    okSub(context, padded(context.state.get("moduleDescription"), 16));
}

VARNEL_SIM_HANDLER(subcommandStore) {
    // SetCalibrationPowerType, SetRegionType, SetTempSelect: one byte each.
    const std::uint8_t value = context.in.u8();
    if (!context.complete()) return;
    const std::uint8_t sub = subcommandByte(context);
    context.state.set("sub:" + hex(std::span(&sub, 1)), {value});
    context.changed = true;
    okSub(context);
}

VARNEL_SIM_HANDLER(searchWifi) {
    // One frame per network (Status 0x03): SSID length, SSID, RSSI, channel, security; then a
    // closing frame with Status 0.
    if (!context.complete()) return;
    const std::uint32_t seed = context.field.options().seed;
    // Three made-up networks. For i = 0 the name varnel-sim-1 gives length 12, channel 1 and
    // security 0; the next two have channels 6 and 11 and security 1 and 2. The closing frame must
    // come last, as it ends the list.
    for (int i = 0; i < 3; ++i) {
        const std::string ssid = "varnel-sim-" + std::to_string(i + 1);
        Bytes data{0x0B, static_cast<std::uint8_t>(ssid.size())};
        data.insert(data.end(), ssid.begin(), ssid.end());
        data.insert(data.end(),
                    {static_cast<std::uint8_t>(40 + mix(seed, 0x0B, i) % 40),
                     static_cast<std::uint8_t>(1 + i * 5), static_cast<std::uint8_t>(i % 3)});
        context.reply(status::MoreFrames, data);
    }
    context.ok({0x0B});
}

VARNEL_SIM_HANDLER(connectStatus) {
    // Module 0 (RJ45) or 1 (WiFi): link up, address, mask and gateway from the documentation range.
    const std::uint8_t module = context.in.u8();
    if (!context.complete()) return;
    if (module > 1) return context.reply(status::ParameterError, {0x0C});
    okSub(context, Bytes{0x01, 192, 0, 2, static_cast<std::uint8_t>(10 + module), 255, 255, 255, 0,
                         192, 0, 2, 1});
}

VARNEL_SIM_HANDLER(setTriggerLinkage) {
    // Seven parameters: the first names the trigger, the six others are what the get returns.
    const auto params = context.in.bytes(7);
    if (!context.complete()) return;
    // The first parameter goes into the key and not into the value, which is why getTriggerLinkage
    // pads to six bytes and not seven.
    context.state.set("trigger:" + hex(params.first(1)), params.subspan(1));
    context.changed = true;
    okSub(context);
}

VARNEL_SIM_HANDLER(getTriggerLinkage) {
    const std::uint8_t selector = context.in.u8();
    if (!context.complete()) return;
    okSub(context, padded(context.state.get("trigger:" + hex(std::span(&selector, 1))), 6));
}

}  // namespace varnel::sim

namespace varnel::sim {

VARNEL_SIM_HANDLER(flashRomOrCarrierTime) {
    // The size is tested without reading, so setting still finds its byte. It looks up its row by
    // context.cmd, so the settings table must list the code this handler is registered under.
    if (otherLayout(context, context.in.size() == 1, "SetCarrierTime", setting)) return;
    // Settings are kept as they change; committing writes the state file once more.
    context.name = "SetFlashRom";
    if (!context.complete()) return;
    context.changed = true;
    context.ok();
}

}  // namespace varnel::sim
