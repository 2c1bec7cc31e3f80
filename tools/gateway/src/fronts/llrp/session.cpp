/*
 * Turns one client connection's bytes into reader commands, and the reader's answers and tag
 * events back into LLRP bytes. received cuts out messages and handle dispatches them; a handler
 * checks a body before it changes anything. Outgoing messages queue in pending_, and flush
 * releases them in order, so an answer still waiting on the reader holds back what follows it. A
 * ROSpec runs through startRoSpec, startAiSpec, endAiSpec and stopRoSpec, pushed on by tags for
 * what was read and by tick for what the clock ends. Steady time decides deadlines, wall time is
 * only written into messages, and the caller must tick by nextDeadline.
 */
#include "fronts/llrp/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "varnel.h"

namespace varneld::llrp {
namespace {

using nlohmann::json;

// These three limits are both told to the client and enforced: writeCapabilities sends them,
// addSpec refuses a ninth ROSpec or AccessSpec, and parseRoSpec a ninth AISpec. Changing one here
// moves both sides together.
constexpr std::size_t maxRoSpecs = 8;
constexpr std::size_t maxSpecsPerRoSpec = 8;
constexpr std::size_t maxAccessSpecs = 8;
// Tags kept for one report at most: a report this large goes out at once.
constexpr std::size_t maxTagsPerReport = 10'000;
// TagReportContentSelector: ROSpecID, AntennaID, PeakRSSI, first and last seen, seen count.
constexpr std::uint16_t defaultContents = 0x8000 | 0x1000 | 0x0400 | 0x0200 | 0x0100 | 0x0080;
// Bits of a report's content mask. report tests them from the highest down and writes a field for
// each one set, so 0x9000 gives the ROSpecID and AntennaID. The EPC goes out whatever the mask
// says.
enum ContentBit : std::uint16_t {
    ContentRoSpecId = 0x8000,
    ContentSpecIndex = 0x4000,
    ContentInventoryParameterSpecId = 0x2000,
    ContentAntennaId = 0x1000,
    ContentPeakRssi = 0x0400,
    ContentFirstSeen = 0x0200,
    ContentLastSeen = 0x0100,
    ContentSeenCount = 0x0080,
};
// ReaderEventNotificationSpec's event types the session sends.
constexpr std::uint16_t roSpecEventType = 2;
constexpr std::uint16_t aiSpecEventType = 7;
// Types 0 to 9 are accepted in an EventNotificationState and listed by GET_READER_CONFIG, though
// the session itself sends only types 2 and 7 of them.
constexpr std::uint16_t eventTypeCount = 10;
// A tag of this AISpec that waits in no report.
constexpr std::size_t reported = static_cast<std::size_t>(-1);

// The message status says that a parameter failed; the type and code say which one and how.
// fieldFault builds on this and adds the number of the field inside the parameter, counted from 0.
Fault parameterFault(std::uint16_t type, std::uint16_t code, std::string text) {
    Fault fault = faultOf(status::MParameterError, std::move(text));
    fault.parameter = type;
    fault.parameterStatus = code;
    return fault;
}

Fault fieldFault(std::uint16_t type, std::uint16_t field, std::string text) {
    Fault fault = parameterFault(type, status::PFieldError, std::move(text));
    fault.parameterField = field;
    return fault;
}

// For a field of the message itself rather than of a parameter in it, hence field and not
// parameterField. In GET_READER_CONFIG, AntennaID is 0 and RequestedData is 1.
Fault messageFieldFault(std::uint16_t field, std::string text) {
    Fault fault = faultOf(status::MFieldError, std::move(text));
    fault.field = field;
    return fault;
}

// Custom parameters get a code of their own, so a client can tell an extension the session does
// not know from a standard parameter in the wrong place. Parsers also end here on a repeated
// parameter: a second ROBoundarySpec fails its branch's condition and falls through to this.
Fault unexpected(const Parameter& found, std::string_view where) {
    if (found.type == parameter::Custom)
        return parameterFault(found.type, status::PUnsupportedParameter,
                              fmt::format("no custom extension is supported in {}", where));
    return parameterFault(found.type, status::PUnexpectedParameter,
                          fmt::format("parameter {} does not belong in {}", found.type, where));
}

// The fault a body's cursor ended in, or a parameter it holds that nobody took.
bool finished(Cursor& cursor, std::string_view where, Fault& fault) {
    // A read past the end of a body does not stop a parser; it leaves the cursor failed, and this
    // check turns that into the fault. So a value from a short body must not be acted on before
    // finished, or failed, has been asked.
    if (cursor.failed()) {
        fault = cursor.fault();
        return false;
    }
    if (auto extra = cursor.next()) {
        fault = unexpected(*extra, where);
        return false;
    }
    // next gives nothing both at the proper end and at a malformed parameter, so the cursor is
    // asked again to tell the two apart.
    if (cursor.failed()) {
        fault = cursor.fault();
        return false;
    }
    return true;
}

// Two hex digits of either case make a byte, so "30f4" gives 0x30 0xF4. A character that is not
// hex empties the whole result rather than cutting it short, and an odd last digit is left out.
// The data of a memory read is decoded here too.
Bytes epcBytes(std::string_view hex) {
    Bytes bytes;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// A tag's EPC as a report gives it: EPC-96 when it is 96 bits, else EPCData.
void writeEpc(Writer& out, const Bytes& epc) {
    // The EPC-96 form carries no length, so only exactly 12 bytes fit it. Other sizes go in
    // EPCData with their bit count: 8 bytes are written as 64 bits.
    if (epc.size() == 12) {
        out.tv(parameter::Epc96);
        out.raw(epc);
    } else {
        out.begin(parameter::EpcData);
        out.bits(epc, static_cast<std::uint16_t>(epc.size() * 8));
        out.end();
    }
}

// The one ROSpec or AccessSpec an ADD message carries, read by `parse(body, encoded,
// fault)`, where `encoded` is the whole parameter as sent; then added to `specs` under its id,
// unless that id is taken or `specs` is full. The fault says why not.
template <typename Item, typename Parse>
Fault addSpec(ByteView message, std::uint16_t type, std::string_view what,
              std::map<std::uint32_t, Item>& specs, std::size_t most, Parse parse) {
    // parse must set the fault whenever it returns nothing: at the end, no fault is taken to mean
    // that item holds a spec, and it is dereferenced without another check.
    Cursor cursor(message, std::nullopt);
    Fault fault;
    std::optional<Item> item;
    if (auto found = cursor.next(); found && found->type == type) {
        // The parameter's type and length take 4 bytes just ahead of its body, so stepping back by
        // 4 gives the parameter as sent. It still lies within message, since the cursor read it
        // from there. The spec keeps a copy, which the GET messages send back.
        const std::size_t header = 4;
        const ByteView encoded(found->body.data() - header, found->body.size() + header);
        item = parse(found->body, encoded, fault);
        if (item && !finished(cursor, "this message", fault)) item.reset();
    } else if (found) {
        fault = unexpected(*found, "this message");
    } else if (cursor.failed()) {
        fault = cursor.fault();
    } else {
        fault = parameterFault(type, status::PMissingParameter,
                               fmt::format("the message carries its {}", what));
    }
    // A taken id is judged before a full table: with 8 of 8 in use, adding an id again says that
    // it exists, while a new one is the overflow. An existing spec is not replaced; the client has
    // to delete it first.
    if (item && specs.contains(item->id))
        fault = fieldFault(type, 0, fmt::format("{} {} exists", what, item->id));
    else if (item && specs.size() == most)
        fault = parameterFault(type, status::POverflowParameter,
                               fmt::format("at most {} {}s", most, what));
    if (!fault) {
        const std::uint32_t id = item->id;
        specs.emplace(id, std::move(*item));
    }
    return fault;
}

// The answer may be something other than an object when the reader did not answer, and nlohmann's
// value throws on such a type, so that is checked first.
bool succeeded(const json& answer) {
    return answer.is_object() && answer.value("result", -1) == VARNEL_RESULT_OK;
}

// Prefers the command's own error, then the text of its result, then a fixed phrase. The text goes
// into the status of a device error, so the client sees what the reader said.
std::string why(const json& answer) {
    if (!answer.is_object()) return "the reader did not answer";
    return answer.value("error", answer.value("resultText", std::string("the reader refused")));
}

}  // namespace

// Shifts the reader's figure by 128 to get dBm and clamps it to -128 to 0, which fits a signed
// byte: 70 becomes -58, and 200 would be 72 but is held at 0.
std::int8_t peakRssiDbm(int readerRssi) {
    return static_cast<std::int8_t>(std::clamp(readerRssi - 128, -128, 0));
}

// Message id 0, as it answers no request. It needs no Session, so it can also be built for a
// client that gets none.
Bytes connectionEvent(ConnectionStatus connection, std::int64_t wallMicros) {
    Writer out(message::ReaderEventNotification, 0);
    out.begin(parameter::ReaderEventNotificationData);
    out.begin(parameter::UtcTimestamp);
    out.u64(static_cast<std::uint64_t>(wallMicros));
    out.end();
    out.begin(parameter::ConnectionAttemptEvent);
    out.u16(static_cast<std::uint16_t>(connection));
    out.end();
    out.end();
    return out.finish();
}

// The connection event must be the first message the client gets, so it is queued before the
// reader is asked for anything. Where a range call fails, the values already in facts_ stay. The
// ranges bound what the parsers accept from the first message on.
Session::Session(Options options, ReaderControl& reader, Now now)
    : options_(std::move(options)), reader_(reader) {
    int low = 0, high = 0;
    if (VarnelSettingRange(VARNEL_SETTING_POWER, &low, &high) == VARNEL_RESULT_OK) {
        facts_.powerLow = low;
        facts_.powerHigh = high;
    }
    if (VarnelSettingRange(VARNEL_SETTING_ANTENNA, &low, &high) == VARNEL_RESULT_OK)
        facts_.maxAntennas = high;
    reportSpec_.contents = defaultContents;
    // Each type gets an entry so that GET_READER_CONFIG can list them all, and each starts off:
    // the client hears of ROSpecs and AISpecs only after it turns types 2 and 7 on.
    for (std::uint16_t type = 0; type < eventTypeCount; ++type) events_[type] = false;
    reply(connectionEvent(ConnectionStatus::Success, now.wallMicros));
    // The reader idles under LLRP control until a ROSpec runs.
    ask("stop-inventory", json::object(), nullptr);
    // The power the reader had, given back at the close when the file sets none.
    ask("get-power", json::object(), [this](const json& answer) {
        // On a failure options_.power stays as it was. If the configuration set none either, the
        // destructor and a reset then leave the power alone.
        if (!succeeded(answer)) return;
        power_ = answer.value("power", 0);
        if (!options_.power) options_.power = power_;
    });
}

// alive_ turns false first, so an answer that comes from now on calls nothing in this object. The
// commands are still handed to reader_, which must therefore outlive the session. The rounds stop
// before the settings change and start again last, so they resume under the configured antennas,
// session, Q and power.
Session::~Session() {
    *alive_ = false;
    // Back to the reader's own settings and rounds.
    ask("stop-inventory", json::object(), nullptr);
    ask("set-antennas", {{"antennas", options_.antennas}}, nullptr);
    ask("set-inventory",
        {{"session", options_.session}, {"q", options_.q}, {"target", options_.target}}, nullptr);
    if (options_.power) ask("set-power", {{"power", *options_.power}}, nullptr);
    if (options_.resumeInventory) ask("start-inventory", json::object(), nullptr);
}

// Each reader command of the session goes through here. An answer can come when the session is
// already gone, and the done callbacks capture this, so the wrapper holds only a weak reference to
// alive_ and runs done if it still exists and is true. A null done means the outcome is not looked
// at.
void Session::ask(std::string command, json arguments, std::function<void(const json&)> done) {
    std::weak_ptr<bool> alive = alive_;
    reader_.ask(std::move(command), std::move(arguments),
                [alive, done = std::move(done)](const json& answer) {
                    const auto living = alive.lock();
                    if (living && *living && done) done(answer);
                });
}

// Queues a finished message behind whatever is waiting. While an earlier replyLater is open it
// does not reach output_: a ROSpec event raised during a tag read goes out after that read's
// report.
void Session::reply(Bytes bytes) {
    auto ready = std::make_shared<Reply>();
    ready->ready = true;
    ready->bytes = std::move(bytes);
    pending_.push_back(std::move(ready));
    flush();
}

// Holds a place in the output for an answer that needs the reader. Whoever takes it must fill
// bytes, set ready and call flush, on failure as well, because an open place blocks each message
// behind it. Callers take it before ask, so the place is set by when the request came and is there
// even if the answer comes at once.
Session::ReplyPointer Session::replyLater() {
    pending_.push_back(std::make_shared<Reply>());
    return pending_.back();
}

void Session::flush() {
    // Answers go out in the order their requests came, whatever the reader answered first.
    while (!pending_.empty() && pending_.front()->ready) {
        const Bytes& bytes = pending_.front()->bytes;
        output_.insert(output_.end(), bytes.begin(), bytes.end());
        pending_.pop_front();
    }
}

// For requests that have a response message of their own; a default Fault is written as success.
// error serves messages that have none, and those of a wrong version.
void Session::status(std::uint16_t responseType, std::uint32_t id, const Fault& fault) {
    Writer out(responseType, id);
    writeStatus(out, fault);
    reply(out.finish());
}

void Session::error(std::uint32_t id, const Fault& fault) {
    reply(errorMessage(id, fault));
}

// TCP keeps no message boundaries, so one call can bring half a message or several. Each turn
// takes one whole message at position at, and the rest stays in input_ for the next call. The body
// given to handle is a view into input_, so nothing reached from handle may change input_; the
// erase waits until the loop is over.
void Session::received(ByteView bytes, Now now) {
    if (closing_) return;
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (!closing_) {
        const ByteView rest = ByteView(input_).subspan(at);
        const auto header = readHeader(rest);
        if (!header) break;
        if (header->length < headerSize || header->length > maxMessageSize) {
            // Nothing after a length like this can be trusted to start a message.
            error(header->id,
                  messageFieldFault(1, fmt::format("a message length of {} is refused (10 to {})",
                                                   header->length, maxMessageSize)));
            closing_ = true;
            break;
        }
        // The length has passed its limits before the session waits for the rest, so one message
        // never makes it collect more than maxMessageSize bytes.
        if (rest.size() < header->length) break;
        handle(*header, rest.subspan(headerSize, header->length - headerSize), now);
        at += header->length;
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
    // The clock runs from when the unfinished message first showed, and more bytes of it do not
    // restart it; only a whole message taken out before it does. Bytes of one message at 10 s and
    // 14 s leave it at 10 s, so a client that trickles bytes still meets the limit in tick.
    if (input_.empty())
        partialSince_.reset();
    else if (!partialSince_ || at > 0)
        partialSince_ = now.steadyMicros;
}

void Session::handle(const Header& header, ByteView body, Now now) {
    // The two version messages belong to a later LLRP than 1.0.1, and this error is how a newer
    // client learns to use version 1. Another message with a foreign version number gets the same,
    // before its type or body is looked at.
    if (header.type == message::GetSupportedVersion || header.type == message::SetProtocolVersion ||
        header.version != protocolVersion) {
        Fault fault =
            faultOf(status::MUnsupportedVersion, "this reader speaks LLRP 1.0.1 (version 1) only");
        return error(header.id, fault);
    }
    switch (header.type) {
        case message::GetReaderCapabilities:
            return capabilities(header, body);
        case message::GetReaderConfig:
            return getConfig(header, body);
        case message::SetReaderConfig:
            return setConfig(header, body, now);
        case message::AddRoSpec:
            return addRoSpec(header, body, now);
        case message::DeleteRoSpec:
        case message::StartRoSpec:
        case message::StopRoSpec:
        case message::EnableRoSpec:
        case message::DisableRoSpec:
            return roSpecCommand(header, body, now);
        case message::GetRoSpecs: {
            Cursor cursor(body, std::nullopt);
            Fault fault;
            if (!finished(cursor, "GET_ROSPECS", fault))
                return status(message::GetRoSpecsResponse, header.id, fault);
            return getRoSpecs(header);
        }
        case message::AddAccessSpec:
        case message::DeleteAccessSpec:
        case message::EnableAccessSpec:
        case message::DisableAccessSpec:
        case message::GetAccessSpecs:
            return accessSpecCommand(header, body);
        case message::GetReport: {
            Cursor cursor(body, std::nullopt);
            Fault fault;
            if (!finished(cursor, "GET_REPORT", fault)) return error(header.id, fault);
            // The active ROSpec's report settings choose the fields; with none active the
            // session's do. The answer comes even when no tag waits, as an empty report.
            return report(header.id, active());
        }
        case message::KeepaliveAck:
        case message::EnableEventsAndReports: {
            // No answer is due; a body that should not be there still is one.
            Cursor cursor(body, std::nullopt);
            Fault fault;
            if (!finished(cursor, "this message", fault)) error(header.id, fault);
            return;
        }
        case message::CloseConnection: {
            Cursor cursor(body, std::nullopt);
            Fault fault;
            if (!finished(cursor, "CLOSE_CONNECTION", fault))
                return status(message::CloseConnectionResponse, header.id, fault);
            // The answer is queued first, then the last report and end event of a running ROSpec.
            // Only then is closing_ set, which makes received and tick do nothing more.
            status(message::CloseConnectionResponse, header.id, Fault{});
            if (RoSpec* item = active()) stopRoSpec(*item, now, true);
            closing_ = true;
            return;
        }
        default:
            return error(header.id,
                         faultOf(status::MUnsupportedMessage,
                                 fmt::format("message type {} is not supported", header.type)));
    }
}

// ---- capabilities and configuration

void Session::capabilities(const Header& header, ByteView body) {
    // RequestedData 0 asks for all sections, 1 to 4 for one. The reader is asked each time,
    // whichever section is wanted, and its answer refreshes facts_, so later parsing goes by the
    // antenna count it gave. On a failure facts_ keeps what it had.
    Cursor cursor(body, std::nullopt);
    const std::uint8_t requested = cursor.u8();
    Fault fault;
    if (!finished(cursor, "GET_READER_CAPABILITIES", fault))
        return status(message::GetReaderCapabilitiesResponse, header.id, fault);
    if (requested > 4)
        return status(message::GetReaderCapabilitiesResponse, header.id,
                      messageFieldFault(0, "RequestedData is 0 to 4"));
    ReplyPointer later = replyLater();
    ask("get-info", json::object(), [this, later, requested, id = header.id](const json& answer) {
        if (succeeded(answer)) {
            facts_.known = true;
            facts_.model = answer.value("model", 0u);
            facts_.firmware = answer.value("firmware", std::string());
            facts_.band = answer.value("band", 0u);
            facts_.connectedAntennas = answer.value("antennas", std::vector<int>{});
            if (answer.contains("antennaRange"))
                facts_.maxAntennas = answer["antennaRange"].at(1).get<int>();
        }
        Writer out(message::GetReaderCapabilitiesResponse, id);
        if (!succeeded(answer)) {
            writeStatus(out, faultOf(status::RDeviceError, why(answer)));
        } else {
            writeStatus(out, Fault{});
            writeCapabilities(out, requested);
        }
        later->bytes = out.finish();
        later->ready = true;
        flush();
    });
}

void Session::writeCapabilities(Writer& out, std::uint8_t requested) const {
    const auto antennas = static_cast<std::uint16_t>(facts_.maxAntennas);
    if (requested == 0 || requested == 1) {
        out.begin(parameter::GeneralDeviceCapabilities);
        out.u16(antennas);
        out.u16(0x4000);  // antenna properties fixed; a UTC clock (the gateway's)
        out.u32(0);       // no registered manufacturer number
        out.u32(facts_.model);
        out.utf8(facts_.firmware);
        out.begin(parameter::ReceiveSensitivityTableEntry);
        out.u16(1);
        out.u16(0);  // the reader's own sensitivity: one entry, 0 dB
        out.end();
        out.begin(parameter::GpioCapabilities);
        out.u16(0);
        out.u16(0);
        out.end();
        for (std::uint16_t antenna = 1; antenna <= antennas; ++antenna) {
            out.begin(parameter::PerAntennaAirProtocol);
            out.u16(antenna);
            out.u16(1);
            out.u8(1);  // EPCglobal Class 1 Gen 2
            out.end();
        }
        out.end();
    }
    if (requested == 0 || requested == 2) {
        out.begin(parameter::LlrpCapabilities);
        out.u8(0);  // no RF survey, buffer warnings, client OpSpecs, state-aware, holding
        out.u8(1);  // priority levels
        out.u16(0);
        out.u32(maxRoSpecs);
        out.u32(maxSpecsPerRoSpec);
        out.u32(1);  // InventoryParameterSpecs per AISpec
        out.u32(maxAccessSpecs);
        out.u32(8);  // OpSpecs per AccessSpec: C1G2Read and C1G2Write
        out.end();
    }
    if (requested == 0 || requested == 3) {
        out.begin(parameter::RegulatoryCapabilities);
        out.u16(0);  // country: the reader's band, which LLRP has no number for
        out.u16(0);  // communications standard: unspecified
        out.begin(parameter::UhfBandCapabilities);
        // One entry for each whole dBm, numbered from 1, with the power in hundredths of a dBm: in
        // a range of 5 to 30, 7 dBm is entry 3 with value 700. powerIndexOf,
        // parseAntennaConfiguration, setConfig and startAiSpec count the same way, so a change of
        // step or offset must reach them all.
        for (int dBm = facts_.powerLow; dBm <= facts_.powerHigh; ++dBm) {
            out.begin(parameter::TransmitPowerLevelTableEntry);
            out.u16(static_cast<std::uint16_t>(dBm - facts_.powerLow + 1));
            out.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(dBm * 100)));
            out.end();
        }
        out.begin(parameter::FrequencyInformation);
        out.u8(0x80);  // hopping, over the reader's band
        out.begin(parameter::FrequencyHopTable);
        out.u8(1);
        out.u8(0);
        out.u16(0);  // the channels are the reader's band's own; the gateway lists none
        out.end();
        out.end();
        out.begin(parameter::C1G2UhfRfModeTable);
        out.begin(parameter::C1G2UhfRfModeTableEntry);
        out.u32(0);      // mode 0: the reader's one mode
        out.u8(0x80);    // DR 64/3
        out.u8(0);       // FM0
        out.u8(2);       // DSB-ASK
        out.u8(0);       // spectral mask unknown
        out.u32(40000);  // BLF-derived bit rate, bit/s
        out.u32(2000);   // PIE ratio x 1000
        out.u32(25000);  // Tari, ns
        out.u32(25000);
        out.u32(0);
        // The four ends close, from the inside out, the mode entry, the mode table, the UHF band
        // and the regulatory section. The mode table belongs inside the band, beside the power and
        // frequency tables.
        out.end();
        out.end();
        out.end();
        out.end();
    }
    if (requested == 0 || requested == 4) {
        out.begin(parameter::C1G2LlrpCapabilities);
        out.u8(0);   // no block erase or write
        out.u16(0);  // no Select filters yet
        out.end();
    }
}

int Session::powerIndexOf(int dBm) const {
    // The inverse of powerLow + index - 1. Clamping first keeps the index inside the table the
    // client was given: in a range of 5 to 30 dBm, 7 gives 3, 0 gives 1 and 33 gives 26.
    return std::clamp(dBm, facts_.powerLow, facts_.powerHigh) - facts_.powerLow + 1;
}

void Session::getConfig(const Header& header, ByteView body) {
    // The reader is asked for its power whichever part is wanted, so a reader that fails yields a
    // device error even for the name alone. Parts 9 and 10, the GPI and GPO ports, pass the range
    // check but match nothing in writeConfig, so their answer is a bare success status.
    Cursor cursor(body, std::nullopt);
    const std::uint16_t antenna = cursor.u16();
    const std::uint8_t requested = cursor.u8();
    cursor.u16();  // GPI and GPO ports: the reader has none
    cursor.u16();
    Fault fault;
    if (!finished(cursor, "GET_READER_CONFIG", fault))
        return status(message::GetReaderConfigResponse, header.id, fault);
    if (requested > 11)
        return status(message::GetReaderConfigResponse, header.id,
                      messageFieldFault(1, "RequestedData is 0 to 11"));
    if (antenna > facts_.maxAntennas)
        return status(
            message::GetReaderConfigResponse, header.id,
            messageFieldFault(0, fmt::format("AntennaID is 0 to {}", facts_.maxAntennas)));
    ReplyPointer later = replyLater();
    ask("get-power", json::object(),
        [this, later, antenna, requested, id = header.id](const json& answer) {
            Writer out(message::GetReaderConfigResponse, id);
            if (!succeeded(answer)) {
                writeStatus(out, faultOf(status::RDeviceError, why(answer)));
            } else {
                power_ = answer.value("power", 0);
                writeStatus(out, Fault{});
                writeConfig(out, antenna, requested, *power_);
            }
            later->bytes = out.finish();
            later->ready = true;
            flush();
        });
}

void Session::writeConfig(Writer& out, std::uint16_t antenna, std::uint8_t requested,
                          int power) const {
    auto wanted = [&](std::uint8_t part) { return requested == 0 || requested == part; };
    // AntennaID 0 stands for all antennas: with four of them it gives 1 to 4, while 3 gives 3 to
    // 3. getConfig has already refused an id above the maximum.
    const std::uint16_t first = antenna == 0 ? 1 : antenna;
    const std::uint16_t last =
        antenna == 0 ? static_cast<std::uint16_t>(facts_.maxAntennas) : antenna;
    if (wanted(1)) {
        out.begin(parameter::Identification);
        out.u8(1);  // an EPC-style identity: the reader's name
        out.utf8(options_.reader);
        out.end();
    }
    if (wanted(2)) {
        for (std::uint16_t a = first; a <= last; ++a) {
            // The list of connected antennas is filled only by the answer to
            // GET_READER_CAPABILITIES. While it is empty nothing is known, and each antenna is
            // shown as connected.
            const bool connected =
                facts_.connectedAntennas.empty() ||
                std::find(facts_.connectedAntennas.begin(), facts_.connectedAntennas.end(), a) !=
                    facts_.connectedAntennas.end();
            out.begin(parameter::AntennaProperties);
            out.u8(connected ? 0x80 : 0);
            out.u16(a);
            out.u16(0);  // gain: not known to the reader
            out.end();
        }
    }
    if (wanted(3)) {
        for (std::uint16_t a = first; a <= last; ++a) {
            out.begin(parameter::AntennaConfiguration);
            out.u16(a);
            out.begin(parameter::RfReceiver);
            out.u16(1);
            out.end();
            out.begin(parameter::RfTransmitter);
            out.u16(1);
            out.u16(1);
            // The reader has one power, so each antenna shows the same index.
            out.u16(static_cast<std::uint16_t>(powerIndexOf(power)));
            out.end();
            out.end();
        }
    }
    if (wanted(5)) {
        out.begin(parameter::ReaderEventNotificationSpec);
        for (const auto& [type, on] : events_) {
            out.begin(parameter::EventNotificationState);
            out.u16(type);
            out.u8(on ? 0x80 : 0);
            out.end();
        }
        out.end();
    }
    if (wanted(4)) {
        out.begin(parameter::RoReportSpec);
        out.u8(reportSpec_.trigger);
        out.u16(reportSpec_.n);
        out.begin(parameter::TagReportContentSelector);
        out.u16(reportSpec_.contents);
        out.begin(parameter::C1G2EpcMemorySelector);
        out.u8(
            static_cast<std::uint8_t>((reportSpec_.crc ? 0x80 : 0) | (reportSpec_.pc ? 0x40 : 0)));
        out.end();
        out.end();
        out.end();
    }
    if (wanted(6)) {
        out.begin(parameter::AccessReportSpec);
        out.u8(0);
        out.end();
    }
    if (wanted(7)) {
        out.begin(parameter::LlrpConfigurationStateValue);
        out.u32(configurationState_);
        out.end();
    }
    if (wanted(8)) {
        out.begin(parameter::KeepaliveSpec);
        out.u8(keepaliveType_);
        out.u32(keepaliveMs_);
        out.end();
    }
    if (wanted(11)) {
        out.begin(parameter::EventsAndReports);
        out.u8(0);
        out.end();
    }
}

std::optional<Session::ReportSpec> Session::parseReportSpec(ByteView body, Fault& fault) const {
    // Returns nothing only with fault set, which callers rely on. Trigger and N are read first,
    // but the trigger is judged last, once the cursor has shown that the body was whole. The
    // selector must appear exactly once.
    Cursor cursor(body, parameter::RoReportSpec);
    ReportSpec item;
    item.trigger = cursor.u8();
    item.n = cursor.u16();
    bool selector = false;
    while (auto found = cursor.next()) {
        if (found->type != parameter::TagReportContentSelector || selector) {
            fault = unexpected(*found, "ROReportSpec");
            return std::nullopt;
        }
        selector = true;
        Cursor inner(found->body, parameter::TagReportContentSelector);
        item.contents = inner.u16();
        while (auto memory = inner.next()) {
            if (memory->type != parameter::C1G2EpcMemorySelector) {
                fault = unexpected(*memory, "TagReportContentSelector");
                return std::nullopt;
            }
            Cursor bits(memory->body, parameter::C1G2EpcMemorySelector);
            const std::uint8_t flags = bits.u8();
            if (!finished(bits, "C1G2EPCMemorySelector", fault)) return std::nullopt;
            item.crc = flags & 0x80;
            item.pc = flags & 0x40;
        }
        if (!finished(inner, "TagReportContentSelector", fault)) return std::nullopt;
    }
    if (!finished(cursor, "ROReportSpec", fault)) return std::nullopt;
    if (!selector) {
        fault = parameterFault(parameter::TagReportContentSelector, status::PMissingParameter,
                               "ROReportSpec needs its TagReportContentSelector");
        return std::nullopt;
    }
    if (item.trigger > 2) {
        fault = fieldFault(parameter::RoReportSpec, 0, "ROReportTrigger is 0 to 2");
        return std::nullopt;
    }
    return item;
}

bool Session::parseAntennaConfiguration(ByteView body, std::optional<int>& powerIndex,
                                        std::optional<int>& session, std::optional<int>& population,
                                        Fault& fault) const {
    // The optionals are the caller's and carry over from one AntennaConfiguration to the next,
    // since the reader takes one setting for all antennas: the antenna id is checked and then
    // dropped. A power that differs from an earlier one is refused, while a later session or
    // population replaces the earlier. On false they may be partly filled, so the caller must
    // refuse the whole message.
    Cursor cursor(body, parameter::AntennaConfiguration);
    const std::uint16_t antenna = cursor.u16();
    if (!cursor.failed() && antenna > facts_.maxAntennas) {
        fault = fieldFault(parameter::AntennaConfiguration, 0,
                           fmt::format("AntennaID is 0 to {}", facts_.maxAntennas));
        return false;
    }
    // Both ends count: 5 to 30 dBm makes 26 entries, as many as the table in writeCapabilities, so
    // an index accepted here turns back into a power within the range.
    const int powerEntries = facts_.powerHigh - facts_.powerLow + 1;
    while (auto found = cursor.next()) {
        if (found->type == parameter::RfReceiver) {
            Cursor inner(found->body, parameter::RfReceiver);
            const std::uint16_t sensitivity = inner.u16();
            if (!finished(inner, "RFReceiver", fault)) return false;
            if (sensitivity != 1) {
                fault = fieldFault(parameter::RfReceiver, 0,
                                   "ReceiverSensitivity: the reader has entry 1 only");
                return false;
            }
        } else if (found->type == parameter::RfTransmitter) {
            Cursor inner(found->body, parameter::RfTransmitter);
            inner.u16();  // hop table and channel: the reader's band hops on its own
            inner.u16();
            const std::uint16_t index = inner.u16();
            if (!finished(inner, "RFTransmitter", fault)) return false;
            if (index < 1 || index > powerEntries) {
                fault = fieldFault(parameter::RfTransmitter, 2,
                                   fmt::format("TransmitPower is an index 1 to {}", powerEntries));
                return false;
            }
            if (powerIndex && *powerIndex != index) {
                fault = fieldFault(parameter::RfTransmitter, 2,
                                   "the reader has one transmit power for every antenna");
                return false;
            }
            powerIndex = index;
        } else if (found->type == parameter::C1G2InventoryCommand) {
            Cursor command(found->body, parameter::C1G2InventoryCommand);
            if (command.u8() & 0x80) {
                fault = fieldFault(parameter::C1G2InventoryCommand, 0,
                                   "state-aware singulation is not supported");
                return false;
            }
            while (auto setting = command.next()) {
                if (setting->type == parameter::C1G2SingulationControl) {
                    Cursor inner(setting->body, parameter::C1G2SingulationControl);
                    // The session is the top two bits of the byte: 0x80 gives 2 and 0xC0 gives 3.
                    session = inner.u8() >> 6;
                    population = inner.u16();
                    inner.u32();  // transit time: the rounds are the gateway's
                    if (!finished(inner, "C1G2SingulationControl", fault)) return false;
                } else if (setting->type == parameter::C1G2RfControl) {
                    Cursor inner(setting->body, parameter::C1G2RfControl);
                    const std::uint16_t mode = inner.u16();
                    inner.u16();
                    if (!finished(inner, "C1G2RFControl", fault)) return false;
                    if (mode != 0) {
                        fault = fieldFault(parameter::C1G2RfControl, 0,
                                           "ModeIndex: the reader has mode 0 only");
                        return false;
                    }
                } else if (setting->type == parameter::C1G2Filter) {
                    fault = parameterFault(parameter::C1G2Filter, status::PUnsupportedParameter,
                                           "C1G2Filter is not supported yet");
                    return false;
                } else {
                    fault = unexpected(*setting, "C1G2InventoryCommand");
                    return false;
                }
            }
            if (!finished(command, "C1G2InventoryCommand", fault)) return false;
        } else {
            fault = unexpected(*found, "AntennaConfiguration");
            return false;
        }
    }
    return finished(cursor, "AntennaConfiguration", fault);
}

void Session::setConfig(const Header& header, ByteView body, Now now) {
    // The loop parses the whole message into locals and returns at the first fault, so a refused
    // message changes nothing; what follows replyLater applies them. A new setting must keep to
    // this, with its check in the loop and its effect below.
    Cursor cursor(body, std::nullopt);
    const bool reset = cursor.u8() & 0x80;
    std::optional<ReportSpec> report;
    std::optional<std::pair<std::uint8_t, std::uint32_t>> keepalive;
    std::map<std::uint16_t, bool> events;
    std::optional<int> powerIndex, session, population;
    Fault fault;
    auto refuse = [&] { status(message::SetReaderConfigResponse, header.id, fault); };
    while (auto found = cursor.next()) {
        switch (found->type) {
            case parameter::ReaderEventNotificationSpec: {
                Cursor item(found->body, parameter::ReaderEventNotificationSpec);
                while (auto state = item.next()) {
                    if (state->type != parameter::EventNotificationState) {
                        fault = unexpected(*state, "ReaderEventNotificationSpec");
                        return refuse();
                    }
                    Cursor inner(state->body, parameter::EventNotificationState);
                    const std::uint16_t type = inner.u16();
                    const bool on = inner.u8() & 0x80;
                    if (!finished(inner, "EventNotificationState", fault)) return refuse();
                    if (type >= eventTypeCount) {
                        fault = fieldFault(parameter::EventNotificationState, 0,
                                           fmt::format("EventType is 0 to {}", eventTypeCount - 1));
                        return refuse();
                    }
                    // A type given twice takes its last value. Types not named keep theirs, unless
                    // the message resets.
                    events[type] = on;
                }
                if (!finished(item, "ReaderEventNotificationSpec", fault)) return refuse();
                break;
            }
            case parameter::AntennaProperties: {
                // The reader cannot set them (CanSetAntennaProperties is 0): read, not applied.
                Cursor inner(found->body, parameter::AntennaProperties);
                inner.u8();
                inner.u16();
                inner.u16();
                if (!finished(inner, "AntennaProperties", fault)) return refuse();
                break;
            }
            case parameter::AntennaConfiguration:
                if (!parseAntennaConfiguration(found->body, powerIndex, session, population, fault))
                    return refuse();
                break;
            case parameter::RoReportSpec:
                report = parseReportSpec(found->body, fault);
                if (!report) return refuse();
                break;
            case parameter::AccessReportSpec: {
                Cursor inner(found->body, parameter::AccessReportSpec);
                inner.u8();
                if (!finished(inner, "AccessReportSpec", fault)) return refuse();
                break;
            }
            case parameter::KeepaliveSpec: {
                Cursor inner(found->body, parameter::KeepaliveSpec);
                const std::uint8_t type = inner.u8();
                const std::uint32_t period = inner.u32();
                if (!finished(inner, "KeepaliveSpec", fault)) return refuse();
                // A period of 0 with type 1 must not pass: tick adds the period in a loop until it
                // is beyond now, and would not come out of it.
                if (type > 1 || (type == 1 && period == 0)) {
                    fault = fieldFault(parameter::KeepaliveSpec, type > 1 ? 0 : 1,
                                       "KeepaliveTriggerType 0, or 1 with a period above 0 ms");
                    return refuse();
                }
                keepalive = {type, period};
                break;
            }
            case parameter::EventsAndReports: {
                Cursor inner(found->body, parameter::EventsAndReports);
                const bool hold = inner.u8() & 0x80;
                if (!finished(inner, "EventsAndReports", fault)) return refuse();
                if (hold) {
                    fault = fieldFault(parameter::EventsAndReports, 0,
                                       "events and reports are not held across connections");
                    return refuse();
                }
                break;
            }
            default:
                fault = unexpected(*found, "SET_READER_CONFIG");
                return refuse();
        }
    }
    if (!finished(cursor, "SET_READER_CONFIG", fault)) return refuse();
    // parseAntennaConfiguration fills these for a ROSpec too, where startAiSpec uses them. At
    // reader level nothing would apply them, so the client is told rather than left to think that
    // they hold.
    if (session || population) {
        fault = parameterFault(parameter::C1G2SingulationControl, status::PUnexpectedParameter,
                               "singulation belongs in a ROSpec's InventoryParameterSpec");
        return refuse();
    }

    // Every part checked: now applied, the answer ahead of the reports a reset makes.
    ReplyPointer later = replyLater();
    auto answer = [this, later, id = header.id](const Fault& outcome) {
        Writer out(message::SetReaderConfigResponse, id);
        writeStatus(out, outcome);
        later->bytes = out.finish();
        later->ready = true;
        flush();
    };
    // A running ROSpec is stopped before the settings are reset, so its last report and end event
    // still follow what it ran under. The map is cleared only after the loop, as stopRoSpec works
    // on an item in it.
    if (reset) {
        for (auto& [id, item] : roSpecs_) {
            if (item.state == 2) stopRoSpec(item, now, true);
        }
        roSpecs_.clear();
        accessSpecs_.clear();
        reportSpec_ = ReportSpec{};
        reportSpec_.contents = defaultContents;
        keepaliveType_ = 0;
        keepaliveMs_ = 0;
        for (auto& [type, on] : events_) on = false;
    }
    // The message's own values go on top of the reset, so one message can do both: a reset with a
    // keepalive ends with that keepalive on.
    if (report) reportSpec_ = *report;
    if (keepalive) {
        keepaliveType_ = keepalive->first;
        keepaliveMs_ = keepalive->second;
        nextKeepalive_ = 0;  // from the next tick
    }
    for (const auto& [type, on] : events) events_[type] = on;
    // Counts accepted messages, so a client can compare it with the figure it saved and see that
    // the configuration changed. It goes up even if the power command below fails, as the other
    // settings are in force by then.
    ++configurationState_;
    // A power in the message wins over the one a reset restores. Index 3 with a lowest power of 5
    // means 5 + 3 - 1 = 7 dBm. With neither, the answer is ready at once; otherwise it waits for
    // the reader, whose refusal becomes a device error.
    std::optional<int> dBm;
    if (powerIndex)
        dBm = facts_.powerLow + *powerIndex - 1;
    else if (reset && options_.power)
        dBm = options_.power;
    if (!dBm) return answer(Fault{});
    ask("set-power", {{"power", *dBm}}, [this, answer, dBm](const json& reply) {
        if (succeeded(reply)) power_ = *dBm;
        answer(succeeded(reply) ? Fault{} : faultOf(status::RDeviceError, why(reply)));
    });
}

// ---- ROSpecs

std::optional<Session::RoSpec> Session::parseRoSpec(ByteView body, ByteView encoded,
                                                    Fault& fault) const {
    // Reads from the outside in, each level with a cursor of its own, and returns at the first
    // fault with fault set. The running code counts on what is checked here: at least one AISpec,
    // antenna lists that are not empty, and a period above 0 for a periodic start.
    Cursor cursor(body, parameter::RoSpec);
    RoSpec item;
    item.id = cursor.u32();
    item.priority = cursor.u8();
    item.state = cursor.u8();
    item.encoded.assign(encoded.begin(), encoded.end());
    if (cursor.failed()) {
        fault = cursor.fault();
        return std::nullopt;
    }
    if (item.id == 0) {
        fault = fieldFault(parameter::RoSpec, 0, "ROSpecID 0 is reserved");
        return std::nullopt;
    }
    if (item.priority > 0) {
        fault = fieldFault(parameter::RoSpec, 1, "Priority: the reader has level 0 only");
        return std::nullopt;
    }
    // A ROSpec cannot arrive already enabled. From here on the state is 0 for disabled, 1 for
    // enabled and waiting, and 2 for running; roSpecCommand, startRoSpec and stopRoSpec move it.
    if (item.state != 0) {
        fault = fieldFault(parameter::RoSpec, 2, "CurrentState must be Disabled (0)");
        return std::nullopt;
    }
    bool boundary = false;
    while (auto found = cursor.next()) {
        if (found->type == parameter::RoBoundarySpec && !boundary) {
            boundary = true;
            Cursor bounds(found->body, parameter::RoBoundarySpec);
            bool start = false, stop = false;
            while (auto trigger = bounds.next()) {
                if (trigger->type == parameter::RoSpecStartTrigger && !start) {
                    start = true;
                    Cursor inner(trigger->body, parameter::RoSpecStartTrigger);
                    item.startType = inner.u8();
                    bool periodic = false;
                    while (auto value = inner.next()) {
                        if (value->type != parameter::PeriodicTriggerValue || periodic) {
                            fault = value->type == parameter::GpiTriggerValue
                                        ? parameterFault(value->type, status::PUnsupportedParameter,
                                                         "the reader has no GPIs")
                                        : unexpected(*value, "ROSpecStartTrigger");
                            return std::nullopt;
                        }
                        periodic = true;
                        Cursor times(value->body, parameter::PeriodicTriggerValue);
                        item.offsetMs = times.u32();
                        item.periodMs = times.u32();
                        if (auto utc = times.next(); utc && utc->type == parameter::UtcTimestamp) {
                            fault = parameterFault(parameter::UtcTimestamp,
                                                   status::PUnsupportedParameter,
                                                   "a periodic start at a UTC time is not "
                                                   "supported: give an offset");
                            return std::nullopt;
                        } else if (utc) {
                            fault = unexpected(*utc, "PeriodicTriggerValue");
                            return std::nullopt;
                        }
                        if (!finished(times, "PeriodicTriggerValue", fault)) return std::nullopt;
                    }
                    if (!finished(inner, "ROSpecStartTrigger", fault)) return std::nullopt;
                    // Type 3, a GPI start, is known to the standard but not possible on this
                    // reader, so its text differs from that for a number out of range.
                    if (item.startType > 2) {
                        fault =
                            fieldFault(parameter::RoSpecStartTrigger, 0,
                                       item.startType == 3 ? "the reader has no GPIs"
                                                           : "ROSpecStartTriggerType is 0 to 3");
                        return std::nullopt;
                    }
                    // startRoSpec and stopRoSpec add the period in a loop until the next start is
                    // past now; with a period of 0 they would not end. A period sent beside
                    // another start type is read but has no effect.
                    if (item.startType == 2 && (!periodic || item.periodMs == 0)) {
                        fault = parameterFault(parameter::PeriodicTriggerValue,
                                               status::PMissingParameter,
                                               "a periodic start needs a period above 0 ms");
                        return std::nullopt;
                    }
                } else if (trigger->type == parameter::RoSpecStopTrigger && !stop) {
                    stop = true;
                    Cursor inner(trigger->body, parameter::RoSpecStopTrigger);
                    item.stopType = inner.u8();
                    item.durationMs = inner.u32();
                    if (!finished(inner, "ROSpecStopTrigger", fault)) return std::nullopt;
                    if (item.stopType > 1) {
                        fault = fieldFault(parameter::RoSpecStopTrigger, 0,
                                           "ROSpecStopTriggerType: null or duration (the reader "
                                           "has no GPIs)");
                        return std::nullopt;
                    }
                } else {
                    fault = unexpected(*trigger, "ROBoundarySpec");
                    return std::nullopt;
                }
            }
            if (!finished(bounds, "ROBoundarySpec", fault)) return std::nullopt;
            if (!start || !stop) {
                fault = parameterFault(
                    start ? parameter::RoSpecStopTrigger : parameter::RoSpecStartTrigger,
                    status::PMissingParameter, "ROBoundarySpec needs a start and a stop trigger");
                return std::nullopt;
            }
        } else if (found->type == parameter::AiSpec) {
            if (item.aiSpecs.size() == maxSpecsPerRoSpec) {
                fault = parameterFault(parameter::AiSpec, status::POverflowParameter,
                                       fmt::format("at most {} AISpecs", maxSpecsPerRoSpec));
                return std::nullopt;
            }
            Cursor inner(found->body, parameter::AiSpec);
            AiSpec ai;
            ai.antennas = inner.u16List();
            if (inner.failed()) {
                fault = inner.fault();
                return std::nullopt;
            }
            if (ai.antennas.empty()) {
                fault = fieldFault(parameter::AiSpec, 0, "AntennaIDs may not be empty");
                return std::nullopt;
            }
            // 0 stands for all antennas and must stand alone, so startAiSpec and tags need only
            // look at the first id to know which case they have. On a reader with four antennas,
            // {0} and {1, 4} pass, while {0, 1} and {5} do not.
            for (const std::uint16_t antenna : ai.antennas) {
                if ((antenna == 0 && ai.antennas.size() > 1) || antenna > facts_.maxAntennas) {
                    fault = fieldFault(
                        parameter::AiSpec, 0,
                        fmt::format("AntennaIDs: 0 alone, or 1 to {}", facts_.maxAntennas));
                    return std::nullopt;
                }
            }
            bool stopTrigger = false, inventory = false;
            while (auto part = inner.next()) {
                if (part->type == parameter::AiSpecStopTrigger && !stopTrigger) {
                    stopTrigger = true;
                    Cursor trigger(part->body, parameter::AiSpecStopTrigger);
                    ai.stopType = trigger.u8();
                    ai.durationMs = trigger.u32();
                    while (auto value = trigger.next()) {
                        if (value->type != parameter::TagObservationTrigger) {
                            fault = value->type == parameter::GpiTriggerValue
                                        ? parameterFault(value->type, status::PUnsupportedParameter,
                                                         "the reader has no GPIs")
                                        : unexpected(*value, "AISpecStopTrigger");
                            return std::nullopt;
                        }
                        // The byte after the type and the number of attempts are read only so that
                        // the fields behind them line up. Type, tag count, idle time and timeout
                        // are kept, and they matter only when the stop type is 3.
                        Cursor observation(value->body, parameter::TagObservationTrigger);
                        ai.observationType = observation.u8();
                        observation.u8();
                        ai.observationTags = observation.u16();
                        observation.u16();  // attempts
                        ai.observationIdleMs = observation.u16();
                        ai.observationTimeoutMs = observation.u32();
                        if (!finished(observation, "TagObservationTrigger", fault))
                            return std::nullopt;
                        if (ai.observationType > 1) {
                            fault = fieldFault(parameter::TagObservationTrigger, 0,
                                               "TriggerType: N tags (0) or no new tag for T (1)");
                            return std::nullopt;
                        }
                    }
                    if (!finished(trigger, "AISpecStopTrigger", fault)) return std::nullopt;
                    // Type 2 is the GPI stop. What is left is 0 for none, 1 for a duration and 3
                    // for tag observation. With 0 the AISpec runs until its ROSpec is stopped.
                    if (ai.stopType == 2 || ai.stopType > 3) {
                        fault = fieldFault(parameter::AiSpecStopTrigger, 0,
                                           "AISpecStopTriggerType: null, duration or tag "
                                           "observation (the reader has no GPIs)");
                        return std::nullopt;
                    }
                } else if (part->type == parameter::InventoryParameterSpec) {
                    if (inventory) {
                        fault = parameterFault(part->type, status::POverflowParameter,
                                               "one InventoryParameterSpec per AISpec");
                        return std::nullopt;
                    }
                    inventory = true;
                    Cursor ips(part->body, parameter::InventoryParameterSpec);
                    ai.inventoryParameterSpecId = ips.u16();
                    const std::uint8_t protocol = ips.u8();
                    if (!ips.failed() && protocol != 1) {
                        fault = fieldFault(parameter::InventoryParameterSpec, 1,
                                           "ProtocolID: EPCglobal Class 1 Gen 2 (1) only");
                        return std::nullopt;
                    }
                    while (auto configuration = ips.next()) {
                        if (configuration->type != parameter::AntennaConfiguration) {
                            fault = unexpected(*configuration, "InventoryParameterSpec");
                            return std::nullopt;
                        }
                        // The same optionals are passed for each AntennaConfiguration of the
                        // AISpec, so a second one with another power is refused, while one with
                        // the same power passes.
                        if (!parseAntennaConfiguration(configuration->body, ai.powerIndex,
                                                       ai.session, ai.tagPopulation, fault))
                            return std::nullopt;
                    }
                    if (!finished(ips, "InventoryParameterSpec", fault)) return std::nullopt;
                } else {
                    fault = unexpected(*part, "AISpec");
                    return std::nullopt;
                }
            }
            if (!finished(inner, "AISpec", fault)) return std::nullopt;
            if (!stopTrigger || !inventory) {
                fault = parameterFault(
                    stopTrigger ? parameter::InventoryParameterSpec : parameter::AiSpecStopTrigger,
                    status::PMissingParameter,
                    "an AISpec needs its stop trigger and an "
                    "InventoryParameterSpec");
                return std::nullopt;
            }
            item.aiSpecs.push_back(std::move(ai));
        } else if (found->type == parameter::RoReportSpec && !item.report) {
            item.report = parseReportSpec(found->body, fault);
            if (!item.report) return std::nullopt;
        } else if (found->type == parameter::RfSurveySpec) {
            fault = parameterFault(found->type, status::PUnsupportedParameter,
                                   "the reader does no RF survey");
            return std::nullopt;
        } else {
            fault = unexpected(*found, "ROSpec");
            return std::nullopt;
        }
    }
    if (!finished(cursor, "ROSpec", fault)) return std::nullopt;
    if (!boundary || item.aiSpecs.empty()) {
        fault = parameterFault(boundary ? parameter::AiSpec : parameter::RoBoundarySpec,
                               status::PMissingParameter,
                               "a ROSpec needs its ROBoundarySpec and an AISpec");
        return std::nullopt;
    }
    return item;
}

void Session::addRoSpec(const Header& header, ByteView body, Now now) {
    (void)now;
    status(message::AddRoSpecResponse, header.id,
           addSpec(body, parameter::RoSpec, "ROSpec", roSpecs_, maxRoSpecs,
                   [this](ByteView item, ByteView encoded, Fault& fault) {
                       return parseRoSpec(item, encoded, fault);
                   }));
}

void Session::roSpecCommand(const Header& header, ByteView body, Now now) {
    Cursor cursor(body, std::nullopt);
    const std::uint32_t id = cursor.u32();
    // Each of these requests has its response 10 numbers on: DELETE_ROSPEC is 21 and its response
    // 31. A message type added to this function must keep to that.
    const std::uint16_t response = static_cast<std::uint16_t>(header.type + 10);
    Fault fault;
    if (!finished(cursor, "this message", fault)) return status(response, header.id, fault);
    // The answer goes before what the change makes (the last report, the events).
    if (header.type == message::DeleteRoSpec && id == 0) {
        // Id 0 means all ROSpecs, for DELETE only. In the other messages it reaches the lookup and
        // is not found, as parseRoSpec refuses to add an id of 0.
        status(response, header.id, Fault{});
        for (auto& [number, item] : roSpecs_) {
            if (item.state == 2) stopRoSpec(item, now, true);
        }
        roSpecs_.clear();
        return;
    }
    const auto found = roSpecs_.find(id);
    if (found == roSpecs_.end())
        return status(response, header.id, messageFieldFault(0, fmt::format("no ROSpec {}", id)));
    RoSpec& item = found->second;
    switch (header.type) {
        case message::DeleteRoSpec:
            status(response, header.id, Fault{});
            // Stopping comes before the erase: it sends the waiting tags by the ROSpec's own
            // report spec and clears activeId_, which would otherwise name a ROSpec that is gone.
            // item refers into the map, so it must not be used after the erase.
            if (item.state == 2) stopRoSpec(item, now, true);
            roSpecs_.erase(found);
            return;
        case message::EnableRoSpec:
            status(response, header.id, Fault{});
            // Enabling a ROSpec that is enabled or running already is answered with success and
            // changes nothing, so its periodic schedule does not begin again.
            if (item.state == 0) {
                item.state = 1;
                // The offset counts from the enabling: enabled at 5,000,000 microseconds with an
                // offset of 200 ms, the first start is due at 5,200,000, and tick makes it.
                if (item.startType == 2)
                    item.nextStart = now.steadyMicros + std::int64_t{item.offsetMs} * 1000;
                if (item.startType == 1) startRoSpec(item, now);
            }
            return;
        case message::DisableRoSpec:
            status(response, header.id, Fault{});
            // stopRoSpec leaves the state at 1, so the state is set to 0 after it; the other way
            // round the ROSpec would stay enabled. Clearing nextStart keeps tick and nextDeadline
            // from going by an old schedule.
            if (item.state == 2) stopRoSpec(item, now, true);
            item.state = 0;
            item.nextStart.reset();
            return;
        case message::StartRoSpec:
            // START needs a ROSpec that is enabled and not running. It is refused while another is
            // active, since activeId_, aiIndex_ and the tag lists exist once for the session. The
            // answer is queued before startRoSpec, so it goes ahead of the start event.
            if (item.state != 1)
                return status(response, header.id,
                              faultOf(status::MFieldError,
                                      item.state == 0 ? "the ROSpec is disabled: enable it first"
                                                      : "the ROSpec is active already"));
            if (activeId_)
                return status(response, header.id,
                              faultOf(status::RDeviceError,
                                      fmt::format("ROSpec {} is active: the reader runs one at a "
                                                  "time",
                                                  *activeId_)));
            status(response, header.id, Fault{});
            return startRoSpec(item, now);
        case message::StopRoSpec:
            if (item.state != 2)
                return status(response, header.id,
                              faultOf(status::MFieldError, "the ROSpec is not active"));
            status(response, header.id, Fault{});
            return stopRoSpec(item, now, true);
    }
}

void Session::getRoSpecs(const Header& header) {
    Writer out(message::GetRoSpecsResponse, header.id);
    writeStatus(out, Fault{});
    for (const auto& [id, item] : roSpecs_) {
        // The stored bytes carry the state 0 they were sent with. A copy takes the present state,
        // and the rest comes back exactly as the client wrote it.
        Bytes encoded = item.encoded;
        encoded[4 + 5] = item.state;  // after the parameter header, the ID and the priority
        out.raw(encoded);
    }
    reply(out.finish());
}

std::optional<Session::AccessSpec> Session::parseAccessSpec(ByteView body, ByteView encoded,
                                                            Fault& fault) const {
    // Like parseRoSpec, this returns a whole spec, or nothing with fault set. It lays down what
    // access and targets take for granted: mask and data of equal length, a mask that looks only
    // at the EPC, and at least one OpSpec.
    Cursor cursor(body, parameter::AccessSpec);
    AccessSpec item;
    item.id = cursor.u32();
    item.antenna = cursor.u16();
    const std::uint8_t protocol = cursor.u8();
    const bool active = cursor.u8() & 0x80;
    item.roSpecId = cursor.u32();
    item.encoded.assign(encoded.begin(), encoded.end());
    if (cursor.failed()) {
        fault = cursor.fault();
        return std::nullopt;
    }
    // Sets the fault and gives nullopt in one, so a field's check can be a single return.
    const auto field = [&](std::uint16_t type, std::uint16_t number, std::string text) {
        fault = fieldFault(type, number, std::move(text));
        return std::nullopt;
    };
    if (item.id == 0) return field(parameter::AccessSpec, 0, "AccessSpecID 0 is reserved");
    if (item.antenna > facts_.maxAntennas)
        return field(parameter::AccessSpec, 1,
                     fmt::format("AntennaID is 0 to {}", facts_.maxAntennas));
    if (protocol != 1)
        return field(parameter::AccessSpec, 2, "ProtocolID: EPCglobal Class 1 Gen 2 (1) only");
    if (active) return field(parameter::AccessSpec, 3, "CurrentState must be Disabled (0)");
    bool stop = false, command = false;
    while (auto found = cursor.next()) {
        if (found->type == parameter::AccessSpecStopTrigger && !stop) {
            stop = true;
            Cursor trigger(found->body, parameter::AccessSpecStopTrigger);
            const std::uint8_t type = trigger.u8();
            const std::uint16_t count = trigger.u16();
            if (!finished(trigger, "AccessSpecStopTrigger", fault)) return std::nullopt;
            if (type > 1)
                return field(parameter::AccessSpecStopTrigger, 0, "null (0) or count (1)");
            // 0 means no limit, both for the null trigger and for a count of 0; access tests for
            // it before it counts.
            item.operations = type == 1 ? count : 0;
        } else if (found->type == parameter::AccessCommand && !command) {
            command = true;
            Cursor inner(found->body, parameter::AccessCommand);
            bool tagSpec = false;
            while (auto part = inner.next()) {
                if (part->type == parameter::C1G2TagSpec && !tagSpec) {
                    tagSpec = true;
                    Cursor targets(part->body, parameter::C1G2TagSpec);
                    auto target = targets.next();
                    if (!target || target->type != parameter::C1G2TargetTag) {
                        if (targets.failed())
                            fault = targets.fault();
                        else
                            fault =
                                parameterFault(parameter::C1G2TargetTag, status::PMissingParameter,
                                               "C1G2TagSpec needs a C1G2TargetTag");
                        return std::nullopt;
                    }
                    Cursor tag(target->body, parameter::C1G2TargetTag);
                    const std::uint8_t flags = tag.u8();
                    item.match = flags & 0x20;
                    item.pointer = tag.u16();
                    std::uint16_t dataBits = 0;
                    item.mask = tag.bits(&item.maskBits);
                    item.data = tag.bits(&dataBits);
                    if (!finished(tag, "C1G2TargetTag", fault)) return std::nullopt;
                    // A mask without a set bit compares nothing, so its bank and pointer do not
                    // matter and pass. Otherwise the bank, the top two bits of flags, must be 1
                    // and the pointer at least 32, past the CRC and PC words that stand before the
                    // EPC in that bank.
                    const bool anyMask = std::any_of(item.mask.begin(), item.mask.end(),
                                                     [](std::uint8_t b) { return b != 0; });
                    // The front knows a tag by its EPC: a target elsewhere cannot be judged.
                    if (anyMask && ((flags >> 6) != 1 || item.pointer < 32))
                        return field(parameter::C1G2TargetTag, 0,
                                     "a target matches on the EPC bank from bit 32 only");
                    // targets reads mask and data by the same bit number, so data shorter than the
                    // mask would be read past its end.
                    if (dataBits != item.maskBits)
                        return field(parameter::C1G2TargetTag, 3,
                                     "TagMask and TagData have the same length");
                    if (auto second = targets.next()) {
                        fault = parameterFault(second->type, status::POverflowParameter,
                                               "one C1G2TargetTag is supported");
                        return std::nullopt;
                    }
                    if (!finished(targets, "C1G2TagSpec", fault)) return std::nullopt;
                } else if (part->type == parameter::C1G2Read ||
                           part->type == parameter::C1G2Write) {
                    // The same 8 that writeCapabilities announces as OpSpecs per AccessSpec. Both
                    // are plain numbers, so they must be changed together.
                    if (item.ops.size() == 8) {
                        fault = parameterFault(part->type, status::POverflowParameter,
                                               "at most 8 OpSpecs");
                        return std::nullopt;
                    }
                    OpSpec op;
                    op.write = part->type == parameter::C1G2Write;
                    Cursor fields(part->body, part->type);
                    op.id = fields.u16();
                    op.password = fields.u32();
                    // The bank is the top two bits: 0x40 is bank 1, which holds the EPC, and 0xC0
                    // is bank 3, user memory.
                    op.bank = static_cast<std::uint8_t>(fields.u8() >> 6);
                    op.wordPointer = fields.u16();
                    if (op.write)
                        op.data = fields.u16List();
                    else
                        op.wordCount = fields.u16();
                    if (!finished(fields, op.write ? "C1G2Write" : "C1G2Read", fault))
                        return std::nullopt;
                    // The limits on pointer and length are checked when the spec is added, so the
                    // client learns of them at once and not from the result of a tag.
                    if (op.wordPointer > 255)
                        return field(part->type, 3, "WordPointer: 0 to 255 on this reader");
                    if (!op.write && (op.wordCount < 1 || op.wordCount > 120))
                        return field(part->type, 4,
                                     "WordCount: 1 to 120 (a whole bank, 0, is not supported)");
                    if (op.write && (op.data.empty() || op.data.size() > 120))
                        return field(part->type, 4, "WriteData: 1 to 120 words");
                    item.ops.push_back(std::move(op));
                } else if (part->type == parameter::C1G2Lock || part->type == parameter::C1G2Kill ||
                           part->type == parameter::C1G2BlockErase ||
                           part->type == parameter::C1G2BlockWrite) {
                    fault = parameterFault(part->type, status::PUnsupportedParameter,
                                           "only C1G2Read and C1G2Write are supported yet");
                    return std::nullopt;
                } else {
                    fault = unexpected(*part, "AccessCommand");
                    return std::nullopt;
                }
            }
            if (!finished(inner, "AccessCommand", fault)) return std::nullopt;
            // An empty list of OpSpecs must not pass: access holds a place in the output that only
            // the answer to an OpSpec fills, so without one the place would stay open and block
            // what follows.
            if (!tagSpec || item.ops.empty()) {
                fault = parameterFault(tagSpec ? parameter::C1G2Read : parameter::C1G2TagSpec,
                                       status::PMissingParameter,
                                       "an AccessCommand needs its C1G2TagSpec and an OpSpec");
                return std::nullopt;
            }
        } else if (found->type == parameter::AccessReportSpec) {
            Cursor inner(found->body, parameter::AccessReportSpec);
            inner.u8();  // the results always go out as soon as the tag is done
            if (!finished(inner, "AccessReportSpec", fault)) return std::nullopt;
        } else {
            fault = unexpected(*found, "AccessSpec");
            return std::nullopt;
        }
    }
    if (!finished(cursor, "AccessSpec", fault)) return std::nullopt;
    if (!stop || !command) {
        fault = parameterFault(stop ? parameter::AccessCommand : parameter::AccessSpecStopTrigger,
                               status::PMissingParameter,
                               "an AccessSpec needs its stop trigger and AccessCommand");
        return std::nullopt;
    }
    return item;
}

void Session::accessSpecCommand(const Header& header, ByteView body) {
    Cursor cursor(body, std::nullopt);
    const std::uint16_t response = static_cast<std::uint16_t>(header.type + 10);
    Fault fault;
    // GET carries no id and ADD is read by addSpec with a cursor of its own. Both must be dealt
    // with before the id is read from this one, which only DELETE, ENABLE and DISABLE carry.
    if (header.type == message::GetAccessSpecs) {
        if (!finished(cursor, "GET_ACCESSSPECS", fault)) return status(response, header.id, fault);
        Writer out(message::GetAccessSpecsResponse, header.id);
        writeStatus(out, Fault{});
        for (const auto& [id, item] : accessSpecs_) {
            Bytes encoded = item.encoded;
            // CurrentState: after the parameter header, the ID, the antenna and the protocol.
            encoded[4 + 7] = item.enabled ? 0x80 : 0;
            out.raw(encoded);
        }
        return reply(out.finish());
    }
    if (header.type == message::AddAccessSpec)
        return status(
            response, header.id,
            addSpec(body, parameter::AccessSpec, "AccessSpec", accessSpecs_, maxAccessSpecs,
                    [this](ByteView item, ByteView encoded, Fault& fault) {
                        return parseAccessSpec(item, encoded, fault);
                    }));
    const std::uint32_t id = cursor.u32();
    if (!finished(cursor, "this message", fault)) return status(response, header.id, fault);
    if (header.type == message::DeleteAccessSpec && id == 0) {
        // Commands already asked of the reader are not called back. Their callbacks hold the
        // results and a copy of the OpSpec, so the report still goes out after the spec is gone.
        accessSpecs_.clear();
        return status(response, header.id, Fault{});
    }
    const auto found = accessSpecs_.find(id);
    if (found == accessSpecs_.end())
        return status(response, header.id,
                      messageFieldFault(0, fmt::format("no AccessSpec {}", id)));
    if (header.type == message::DeleteAccessSpec)
        accessSpecs_.erase(found);
    else
        found->second.enabled = header.type == message::EnableAccessSpec;
    status(response, header.id, Fault{});
}

bool Session::targets(const AccessSpec& item, std::string_view epcHex) const {
    // Compares the EPC with data at the mask's set bits. The pointer counts from the start of the
    // EPC bank, where the EPC begins at bit 32: with a pointer of 40, mask bit 0 looks at bit 8 of
    // the EPC, the top bit of its second byte. An EPC too short to hold a masked bit counts as
    // unequal.
    const Bytes epc = epcBytes(epcHex);
    bool equal = true;
    for (std::size_t i = 0; i < item.maskBits && equal; ++i) {
        const bool masked = item.mask[i / 8] & (0x80 >> (i % 8));
        if (!masked) continue;
        const std::size_t bit = item.pointer + i - 32;  // in the EPC
        if (bit / 8 >= epc.size()) {
            equal = false;
            break;
        }
        const bool tagBit = epc[bit / 8] & (0x80 >> (bit % 8));
        const bool dataBit = item.data[i / 8] & (0x80 >> (i % 8));
        equal = tagBit == dataBit;
    }
    // With match off the outcome is turned round: the spec targets the tags that differ, one with
    // too short an EPC among them. A mask with no set bit leaves equal true, so it targets each
    // tag with match on and none with it off.
    return equal == item.match;
}

void Session::access(const std::string& epcHex, int antenna, std::uint32_t roSpecId) {
    // tags calls this when an EPC and antenna first show up in an AISpec. accessed keeps one
    // AccessSpec from handling a tag twice in a ROSpec run, say when it is seen on antenna 1 and
    // then on 2; startRoSpec clears it. A ROSpec id or antenna of 0 in the spec stands for any.
    for (auto& [id, item] : accessSpecs_) {
        if (!item.enabled || (item.roSpecId != 0 && item.roSpecId != roSpecId) ||
            (item.antenna != 0 && item.antenna != antenna) || item.accessed.contains(epcHex) ||
            !targets(item, epcHex))
            continue;
        item.accessed.insert(epcHex);
        // Each OpSpec in turn; the results go out together once the last has answered.
        struct Results {
            Writer out{message::RoAccessReport, 0};
            std::size_t left = 0;
        };
        // Shared by the callbacks of the tag's OpSpecs, which may run after this function has
        // returned. The count is set in full before the first ask, so an answer that comes at once
        // cannot bring it to 0 too early.
        auto results = std::make_shared<Results>();
        results->left = item.ops.size();
        const Bytes epc = epcBytes(epcHex);
        Writer& out = results->out;
        out.begin(parameter::TagReportData);
        writeEpc(out, epc);
        out.tv(parameter::RoSpecId);
        out.u32(roSpecId);
        out.tv(parameter::AntennaId);
        out.u16(static_cast<std::uint16_t>(antenna));
        out.tv(parameter::AccessSpecId);
        out.u32(item.id);
        // One place in the output for all of the tag's OpSpecs. What is queued later, such as the
        // inventory report with this tag in it, waits until the last of them is answered.
        ReplyPointer later = replyLater();
        for (const OpSpec& op : item.ops) {
            // Password and data travel as hex text with leading zeros: a password of 1 is sent as
            // 00000001, and the words 0x0003 and 0xABCD as 0003ABCD. Without the padding the words
            // would run together at the wrong places.
            json arguments = {{"epc", epcHex},
                              {"bank", op.bank},
                              {"wordPtr", op.wordPointer},
                              {"password", fmt::format("{:08X}", op.password)}};
            if (op.write) {
                std::string data;
                for (const std::uint16_t word : op.data) data += fmt::format("{:04X}", word);
                arguments["data"] = data;
            } else {
                arguments["wordCount"] = op.wordCount;
            }
            ask(op.write ? "write-memory" : "read-memory", arguments,
                [this, results, later, op](const json& answer) {
                    const int result = answer.is_object() ? answer.value("result", -1) : -1;
                    // The result codes of C1G2Read and C1G2Write differ.
                    const std::uint8_t tagError = op.write ? 4 : 1;
                    const std::uint8_t noTag = op.write ? 5 : 2;
                    const std::uint8_t readerError = op.write ? 6 : 3;
                    // A tag that gave no answer is reported as 5 for a write and 2 for a read.
                    // Results other than success and the two tag statuses become the reader error.
                    const std::uint8_t code = result == VARNEL_RESULT_OK          ? 0
                                              : result == VARNEL_STATUS_TAG_ERROR ? tagError
                                              : result == VARNEL_STATUS_NO_TAG    ? noTag
                                                                                  : readerError;
                    Writer& out = results->out;
                    out.begin(op.write ? parameter::C1G2WriteOpSpecResult
                                       : parameter::C1G2ReadOpSpecResult);
                    out.u8(code);
                    out.u16(op.id);
                    if (op.write) {
                        // The count of words written is all or none; how far a failed write got is
                        // not told.
                        out.u16(static_cast<std::uint16_t>(code == 0 ? op.data.size() : 0));
                    } else {
                        // The answer's hex becomes bytes, two to a word: "3034ABCD" is 4 bytes and
                        // counts as 2 words. A failed read gives a count of 0 and no data.
                        const Bytes data =
                            code == 0 ? epcBytes(answer.value("data", std::string())) : Bytes{};
                        out.u16(static_cast<std::uint16_t>(data.size() / 2));
                        out.raw(data);
                    }
                    out.end();
                    // Each answer adds its own result; only the one that brings the count to 0
                    // fills the place held in the output and lets the queue move on.
                    if (--results->left > 0) return;
                    later->bytes = results->out.finish();
                    later->ready = true;
                    ++reportsSent_;
                    flush();
                });
        }
        // Counts tags, not OpSpecs, and does so at the asking, so an access that later fails
        // counts too. With a limit of 2, the second tag switches the spec off. It is removed after
        // the loop, since erasing it here would break the iteration.
        if (item.operations != 0 && ++item.done >= item.operations) item.enabled = false;
    }
    std::erase_if(accessSpecs_, [](const auto& entry) {
        return entry.second.operations != 0 && entry.second.done >= entry.second.operations;
    });
}

// ---- running

Session::RoSpec* Session::active() {
    // The ROSpec is looked up by id each time, so a caller gets null when none runs and not a
    // pointer to one that was erased.
    if (!activeId_) return nullptr;
    const auto found = roSpecs_.find(*activeId_);
    return found == roSpecs_.end() ? nullptr : &found->second;
}

const Session::ReportSpec& Session::reportSpecOf(const RoSpec* item) const {
    // A ROSpec's own report spec replaces the session's as a whole, not field by field. With no
    // ROSpec, as for a GET_REPORT between runs, the session's applies.
    return item && item->report ? *item->report : reportSpec_;
}

void Session::startRoSpec(RoSpec& item, Now now) {
    // activeId_ and aiIndex_ must be set before startAiSpec, which finds its AISpec through them.
    // tags_ is not emptied, so tags that an earlier run left for GET_REPORT stay. The start event
    // is queued before the rounds begin, and so ahead of the run's reports.
    item.state = 2;
    activeId_ = item.id;
    aiIndex_ = 0;
    roStop_.reset();
    if (item.stopType == 1) roStop_ = now.steadyMicros + std::int64_t{item.durationMs} * 1000;
    // Starts already past are skipped, not made up for: due at 10 s with a period of 5 s and
    // started at 21 s, the next is at 25 s. A next start still ahead, as when the client starts
    // the ROSpec by hand, stays as it is.
    if (item.startType == 2 && item.nextStart) {
        while (*item.nextStart <= now.steadyMicros)
            *item.nextStart += std::int64_t{item.periodMs} * 1000;
    }
    for (auto& [id, access] : accessSpecs_) access.accessed.clear();
    roSpecEvent(0, item.id, now);
    startAiSpec(now);
}

void Session::startAiSpec(Now now) {
    // The settings are asked for first and the start last, so the rounds begin under this AISpec's
    // antennas, session and Q. What the AISpec leaves open falls back to the configured value,
    // except the power: with no index none is sent, and the reader keeps the one it has.
    const RoSpec* item = active();
    if (!item) return;
    const AiSpec& ai = item->aiSpecs[aiIndex_];
    json antennas = json::array();
    if (ai.antennas.front() == 0)
        antennas = options_.antennas;
    else
        for (const std::uint16_t antenna : ai.antennas) antennas.push_back(antenna);
    ask("set-antennas", {{"antennas", antennas}}, nullptr);
    json inventory = {{"session", ai.session.value_or(options_.session)}};
    if (ai.tagPopulation) {
        // Q so that 2^Q slots cover the population the client expects.
        int q = 0;
        while (q < 15 && (1 << q) < *ai.tagPopulation) ++q;
        // A population of 100 gives 7, as 2^6 is 64 and 2^7 is 128. 0 or 1 gives 0, and above
        // 32768 it stops at 15, the highest Q that Gen 2 has.
        inventory["q"] = q;
    } else {
        inventory["q"] = options_.q;
    }
    ask("set-inventory", inventory, nullptr);
    if (ai.powerIndex) {
        const int dBm = facts_.powerLow + *ai.powerIndex - 1;
        ask("set-power", {{"power", dBm}}, [this, dBm](const json& answer) {
            if (succeeded(answer)) power_ = dBm;
        });
    }
    ask("start-inventory", json::object(), nullptr);
    aiRunning_ = true;
    tagIndex_.clear();  // each AISpec observes its own tags
    // Both clocks start here, so when no tag comes at all, the idle time of a tag observation
    // counts from the start of the AISpec.
    aiStarted_ = now.steadyMicros;
    lastNewTag_ = now.steadyMicros;
}

void Session::endAiSpec(Now now) {
    // Called by tags when enough tags were seen and by tick when a time is over. The waiting tags
    // go out before the end event, and both before the next AISpec starts. aiRunning_ is cleared
    // first and set again only by startAiSpec.
    RoSpec* item = active();
    aiRunning_ = false;
    if (!item) return;
    // Trigger 1 reports at the end of each AISpec. After the last one stopRoSpec then finds tags_
    // empty and sends no second report. With trigger 2 the tags stay in tags_ until stopRoSpec
    // sends them.
    if (reportSpecOf(item).trigger == 1 && !tags_.empty()) report(0, item);
    if (events_[aiSpecEventType]) {
        Writer out(message::ReaderEventNotification, ++eventId_);
        out.begin(parameter::ReaderEventNotificationData);
        out.begin(parameter::UtcTimestamp);
        out.u64(static_cast<std::uint64_t>(now.wallMicros));
        out.end();
        out.begin(parameter::AiSpecEvent);
        out.u8(0);
        out.u32(item->id);
        out.u16(static_cast<std::uint16_t>(aiIndex_ + 1));
        out.end();
        out.end();
        reply(out.finish());
    }
    // aiIndex_ counts from 0, while the client is told 1 for the first AISpec. After the last one
    // the ROSpec ends; the list is not run through again.
    if (++aiIndex_ < item->aiSpecs.size()) return startAiSpec(now);
    stopRoSpec(*item, now, false);
}

void Session::stopRoSpec(RoSpec& item, Now now, bool byClient) {
    (void)byClient;
    // Each end of a run comes here: the client's stop, the duration, the last AISpec or a reset.
    // activeId_ is cleared early, so the report below is given item itself, as active() is null by
    // then. The ROSpec goes back to state 1 and can start again; callers that disable or erase it
    // do so afterwards.
    ask("stop-inventory", json::object(), nullptr);
    aiRunning_ = false;
    activeId_.reset();
    roStop_.reset();
    // The tags of a ROSpec that ends go out at its end, unless the client asks for them; an end
    // with nothing new to tell sends nothing.
    if (reportSpecOf(&item).trigger != 0 && !tags_.empty()) report(0, &item);
    item.state = 1;
    // A run longer than its period starts again at the next period, not at once.
    if (item.startType == 2 && item.nextStart) {
        // Started at 0 with a period of 5 s, a run of 12 s finds its next start at 5 s and moves
        // it on to 15 s.
        while (*item.nextStart <= now.steadyMicros)
            *item.nextStart += std::int64_t{item.periodMs} * 1000;
    }
    roSpecEvent(1, item.id, now);
}

void Session::roSpecEvent(std::uint8_t type, std::uint32_t id, Now now) {
    // Type 0 is the start of a ROSpec and 1 its end. The last field, the ROSpec that pre-empted
    // this one, is written as 0 for none.
    if (!events_[roSpecEventType]) return;
    Writer out(message::ReaderEventNotification, ++eventId_);
    out.begin(parameter::ReaderEventNotificationData);
    out.begin(parameter::UtcTimestamp);
    out.u64(static_cast<std::uint64_t>(now.wallMicros));
    out.end();
    out.begin(parameter::RoSpecEvent);
    out.u8(type);
    out.u32(id);
    out.u32(0);
    out.end();
    out.end();
    reply(out.finish());
}

void Session::tags(std::span<const TagEvent> events, Now now) {
    // Gathers events into tags_, one entry for each pair of EPC and antenna. tagIndex_ maps the
    // pair to its position in tags_, or to reported once its entry has gone out, so it remembers
    // the pairs of the whole AISpec while tags_ holds only what waits for a report.
    RoSpec* item = active();
    // Reads of a round that was under way as the ROSpec ended belong to no ROSpec.
    if (!item || !aiRunning_) return;
    const AiSpec& ai = item->aiSpecs[aiIndex_];
    const ReportSpec& reporting = reportSpecOf(item);
    std::string key;
    for (const TagEvent& event : events) {
        // A departure says that a tag is gone, not that it was read, so it must not count as a
        // sighting.
        if (event.kind == EventKind::Depart) continue;
        if (ai.antennas.front() != 0 &&
            std::find(ai.antennas.begin(), ai.antennas.end(), event.antenna) == ai.antennas.end())
            continue;
        key.assign(event.epc.view());
        key += '/';
        key += std::to_string(event.antenna);
        const auto seen = static_cast<std::uint64_t>(event.micros);
        // A Read event is a single read. The other kinds sum up several and bring their own count,
        // times and peak. The count is held at 1 or more, so a tag in a report is never shown as
        // seen 0 times.
        const std::uint64_t reads =
            event.kind == EventKind::Read ? 1 : std::max<std::uint64_t>(1, event.readCount);
        const int rssi = event.kind == EventKind::Read ? event.rssi : event.peakRssi;
        auto found = tagIndex_.find(key);
        // New to the AISpec, not merely to the report: this is what restarts the idle time and
        // what AccessSpecs act on. An AccessSpec added while the AISpec runs is therefore not
        // applied to pairs already in tagIndex_.
        if (found == tagIndex_.end()) {
            lastNewTag_ = now.steadyMicros;
            found = tagIndex_.emplace(key, reported).first;
            if (!accessSpecs_.empty())
                access(std::string(event.epc.view()), event.antenna, item->id);
        }
        if (found->second == reported) {
            // New to this report (perhaps seen in an earlier one of the same AISpec).
            TagEntry entry;
            entry.epc = epcBytes(event.epc.view());
            entry.antenna = event.antenna;
            entry.peakRssi = peakRssiDbm(rssi);
            entry.firstSeen =
                event.kind == EventKind::Read ? seen : static_cast<std::uint64_t>(event.firstSeen);
            entry.lastSeen =
                event.kind == EventKind::Read ? seen : static_cast<std::uint64_t>(event.lastSeen);
            entry.count = reads;
            entry.roSpecId = item->id;
            entry.specIndex = static_cast<std::uint16_t>(aiIndex_ + 1);
            entry.inventoryParameterSpecId = ai.inventoryParameterSpecId;
            // The position is taken before push_back, while the size is still the index the entry
            // will get.
            found->second = tags_.size();
            tags_.push_back(std::move(entry));
        } else {
            TagEntry& entry = tags_[found->second];
            entry.peakRssi = std::max(entry.peakRssi, peakRssiDbm(rssi));
            entry.lastSeen = std::max(entry.lastSeen, seen);
            entry.count += reads;
        }
        // Checked after each event, so with an N of 1 each event makes a report of its own. report
        // empties tags_ and marks the pairs as reported, so a tag that comes again in the same
        // batch starts a new entry.
        if ((reporting.n > 0 && tags_.size() >= reporting.n) || tags_.size() >= maxTagsPerReport)
            report(0, item);
    }
    // Judged only when the batch is through, so an AISpec waiting for 5 can end with 7. Inside the
    // loop it would not do: endAiSpec may start the next AISpec, which clears tagIndex_, while ai
    // would still refer to the old one.
    if (aiRunning_ && ai.stopType == 3 && ai.observationType == 0 && ai.observationTags > 0) {
        // Unique tags of this AISpec so far: those waiting for a report and those sent.
        if (tagIndex_.size() >= ai.observationTags) endAiSpec(now);
    }
}

void Session::report(std::uint32_t id, const RoSpec* item) {
    // Sends whatever waits, even nothing, and forgets it; callers that want no empty report look
    // at tags_ first. An id of 0 means that nobody asked, and the report takes the next event id.
    // GET_REPORT passes its own id, so the client can match the answer.
    const std::uint16_t contents = reportSpecOf(item).contents;
    Writer out(message::RoAccessReport, id ? id : ++eventId_);
    for (const TagEntry& tag : tags_) {
        out.begin(parameter::TagReportData);
        writeEpc(out, tag.epc);
        if (contents & ContentRoSpecId) {
            out.tv(parameter::RoSpecId);
            // The id comes from the entry and not from item, since tags of an earlier run may
            // still be waiting.
            out.u32(tag.roSpecId);
        }
        if (contents & ContentSpecIndex) {
            out.tv(parameter::SpecIndex);
            out.u16(tag.specIndex);
        }
        if (contents & ContentInventoryParameterSpecId) {
            out.tv(parameter::InventoryParameterSpecId);
            out.u16(tag.inventoryParameterSpecId);
        }
        if (contents & ContentAntennaId) {
            out.tv(parameter::AntennaId);
            out.u16(static_cast<std::uint16_t>(tag.antenna));
        }
        if (contents & ContentPeakRssi) {
            out.tv(parameter::PeakRssi);
            out.u8(static_cast<std::uint8_t>(tag.peakRssi));
        }
        if (contents & ContentFirstSeen) {
            out.tv(parameter::FirstSeenTimestampUtc);
            out.u64(tag.firstSeen);
        }
        if (contents & ContentLastSeen) {
            out.tv(parameter::LastSeenTimestampUtc);
            out.u64(tag.lastSeen);
        }
        if (contents & ContentSeenCount) {
            out.tv(parameter::TagSeenCount);
            // The field has 16 bits: 70,000 reads are sent as 65535 and do not wrap round to 4464.
            out.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(tag.count, 0xFFFF)));
        }
        out.end();
    }
    reply(out.finish());
    ++reportsSent_;
    tags_.clear();
    // The next report starts afresh; the AISpec's tag observation keeps the tags it saw.
    for (auto& [key, index] : tagIndex_) index = reported;
}

void Session::tick(Now now) {
    // A tick with nothing due changes nothing but a keepalive's first time, so it may come early.
    // An ended ROSpec is dealt with before the periodic starts, so one that is waiting can start
    // in the same call.
    if (closing_) return;
    if (partialSince_ && now.steadyMicros - *partialSince_ >= options_.partialMessageMicros) {
        error(0, faultOf(status::MParameterError, "a message begun was never finished"));
        closing_ = true;
        return;
    }
    if (keepaliveType_ == 1) {
        // 0 marks a keepalive just set up; the first goes out one period from now.
        if (nextKeepalive_ == 0)
            nextKeepalive_ = now.steadyMicros + std::int64_t{keepaliveMs_} * 1000;
        // A late tick sends each one it missed: due at 10 s with a period of 1 s and called at
        // 12.5 s, it sends three and sets the next to 13 s.
        while (now.steadyMicros >= nextKeepalive_) {
            reply(Writer(message::Keepalive, ++keepaliveId_).finish());
            nextKeepalive_ += std::int64_t{keepaliveMs_} * 1000;
        }
    }
    if (RoSpec* item = active()) {
        // The ROSpec's own duration is judged before its AISpec's stop: once it is over, no
        // further AISpec may start.
        if (roStop_ && now.steadyMicros >= *roStop_) {
            stopRoSpec(*item, now, false);
        } else if (aiRunning_) {
            const AiSpec& ai = item->aiSpecs[aiIndex_];
            const std::int64_t ran = now.steadyMicros - aiStarted_;
            // Stop type 1 goes by time alone. With 3, the AISpec ends at its timeout, if one above
            // 0 is set, or with observation type 1 when no new tag has come for the idle time. The
            // tag count of observation type 0 is judged in tags.
            const bool durationOver = ai.stopType == 1 && ran >= std::int64_t{ai.durationMs} * 1000;
            const bool observationOver =
                ai.stopType == 3 &&
                ((ai.observationTimeoutMs > 0 &&
                  ran >= std::int64_t{ai.observationTimeoutMs} * 1000) ||
                 (ai.observationType == 1 &&
                  now.steadyMicros - lastNewTag_ >= std::int64_t{ai.observationIdleMs} * 1000));
            if (durationOver || observationOver) endAiSpec(now);
        }
    }
    // activeId_ is asked again, since the branch above may have cleared it. At most one ROSpec
    // starts, the lowest id of those due, as the map is in order of id. The others keep their time
    // and are looked at by a later tick.
    if (!activeId_) {
        for (auto& [id, item] : roSpecs_) {
            if (item.state == 1 && item.nextStart && *item.nextStart <= now.steadyMicros) {
                startRoSpec(item, now);
                break;
            }
        }
    }
}

std::optional<std::int64_t> Session::nextDeadline() const {
    // Gives the earliest time at which tick has something to do, or nothing when no clock runs.
    // The conditions mirror those in tick; a timed rule added there without its like here would be
    // noticed only when something else calls for a tick.
    std::optional<std::int64_t> next;
    auto consider = [&](std::int64_t at) { next = next ? std::min(*next, at) : at; };
    if (partialSince_) consider(*partialSince_ + options_.partialMessageMicros);
    // Right after a keepalive is set up nextKeepalive_ is 0, a time already past, so a tick is due
    // at once, and that tick sets the real time.
    if (keepaliveType_ == 1) consider(nextKeepalive_);
    if (roStop_) consider(*roStop_);
    if (activeId_ && aiRunning_) {
        // at throws for an id that is not there. This leans on each path that erases a running
        // ROSpec stopping it first, which clears activeId_.
        const AiSpec& ai = roSpecs_.at(*activeId_).aiSpecs[aiIndex_];
        if (ai.stopType == 1) consider(aiStarted_ + std::int64_t{ai.durationMs} * 1000);
        if (ai.stopType == 3 && ai.observationTimeoutMs > 0)
            consider(aiStarted_ + std::int64_t{ai.observationTimeoutMs} * 1000);
        if (ai.stopType == 3 && ai.observationType == 1)
            consider(lastNewTag_ + std::int64_t{ai.observationIdleMs} * 1000);
    }
    for (const auto& [id, item] : roSpecs_) {
        if (item.state == 1 && item.nextStart) consider(*item.nextStart);
    }
    return next;
}

}  // namespace varneld::llrp
