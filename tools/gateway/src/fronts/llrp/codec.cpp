/*
 * Translates between bytes and LLRP messages. Cursor walks a body from front to back, first its
 * fields through take(), then its parameters through next(), which hands out views to be read by
 * further cursors. Its first failure sticks as a Fault, so a caller may read a run of fields and
 * check once at the end. Writer works the other way: it leaves room for lengths and fills them in
 * when a parameter or the message is closed. writeStatus() turns a Fault into the status parameter
 * of a reply.
 */
#include "fronts/llrp/codec.hpp"

#include <algorithm>
#include <utility>

namespace varneld::llrp {

// Only splits the header; whether the version and the length are acceptable is left to the caller.
std::optional<Header> readHeader(ByteView bytes) {
    if (bytes.size() < headerSize) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at]) << 24 |
               static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    Header header;
    // The first two bytes hold the version in three bits and the type in the low ten: 04 3D gives
    // version 1 and type 61.
    header.version = static_cast<std::uint8_t>((bytes[0] >> 2) & 0x07);
    header.type = static_cast<std::uint16_t>((bytes[0] & 0x03) << 8 | bytes[1]);
    header.length = be32(2);
    header.id = be32(6);
    return header;
}

std::size_t tvValueLength(std::uint16_t type) {
    switch (type) {
        case parameter::AntennaId:
        case parameter::ChannelIndex:
        case parameter::TagSeenCount:
        case parameter::InventoryParameterSpecId:
        case parameter::C1G2Crc:
        case parameter::C1G2Pc:
        case parameter::SpecIndex:
        case parameter::ClientRequestOpSpecResult:
        case parameter::OpSpecId:
            return 2;
        case parameter::FirstSeenTimestampUtc:
        case parameter::FirstSeenTimestampUptime:
        case parameter::LastSeenTimestampUtc:
        case parameter::LastSeenTimestampUptime:
            return 8;
        case parameter::PeakRssi:
            return 1;
        case parameter::RoSpecId:
        case parameter::AccessSpecId:
        case parameter::C1G2SingulationDetails:
            return 4;
        case parameter::Epc96:
            return 12;
        default:
            // Zero can serve as "unknown" because no type listed here has an empty value; next()
            // relies on that.
            return 0;
    }
}

// For a fault of the message as a whole: no field or parameter is set, so writeStatus() nests
// nothing in the status.
Fault faultOf(std::uint16_t code, std::string text) {
    Fault fault;
    fault.status = code;
    fault.text = std::move(text);
    return fault;
}

ByteView Cursor::take(std::size_t count) {
    if (failed_) return {};
    // Compared with what is left, not as at_ + count, which could wrap. at_ never passes the end,
    // so the subtraction cannot.
    if (count > body_.size() - at_) {
        // The same fault has two codes, one for a field of a parameter and one for a field of the
        // message itself.
        fail(owner_ ? status::POverflowField : status::MOverflowField,
             "a field runs past the end of its " + std::string(owner_ ? "parameter" : "message"));
        return {};
    }
    const ByteView bytes = body_.subspan(at_, count);
    at_ += count;
    // Counted only after success, so a fault raised above carries the number of fields read before
    // it: 2 when the third is cut short.
    ++field_;
    return bytes;
}

std::uint8_t Cursor::u8() {
    const ByteView b = take(1);
    // A failed read looks like a real 0, so callers must ask failed() before they trust a value.
    return b.empty() ? 0 : b[0];
}

std::uint16_t Cursor::u16() {
    const ByteView b = take(2);
    return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t Cursor::u32() {
    const ByteView b = take(4);
    if (b.empty()) return 0;
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

std::uint64_t Cursor::u64() {
    // Read in a statement of its own: within one expression the order of the two calls would not
    // be fixed, and the halves could be swapped.
    const std::uint64_t high = u32();
    return high << 32 | u32();
}

std::vector<std::uint16_t> Cursor::u16List() {
    const std::uint16_t count = u16();
    std::vector<std::uint16_t> values;
    // The whole list is checked before memory is reserved, so the loop can read without further
    // checks. A count of 3 needs 6 bytes; a count of 0 gives an empty list without a fault.
    if (failed_ || std::size_t{count} * 2 > body_.size() - at_) {
        if (!failed_)
            fail(owner_ ? status::POverflowField : status::MOverflowField,
                 "a list is longer than what is left");
        return values;
    }
    values.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const ByteView b = body_.subspan(at_, 2);
        at_ += 2;
        values.push_back(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
    }
    return values;
}

Bytes Cursor::bits(std::uint16_t* bitCount) {
    const std::uint16_t count = u16();
    if (bitCount) *bitCount = count;
    // Rounded up to whole bytes: 12 bits take 2 bytes, 96 take 12.
    const ByteView b = take((std::size_t{count} + 7) / 8);
    return Bytes(b.begin(), b.end());
}

std::optional<Parameter> Cursor::next() {
    if (failed_ || at_ == body_.size()) return std::nullopt;
    const std::uint8_t first = body_[at_];
    auto overflow = [&](std::uint16_t type, std::string text) {
        failParameter(type, status::POverflowParameter, std::move(text));
        return std::nullopt;
    };
    // The top bit marks a TV, whose type is the other seven bits and which carries no length: 8D
    // is type 13, with 12 value bytes to follow.
    if (first & 0x80) {
        const std::uint16_t type = first & 0x7F;
        const std::size_t length = tvValueLength(type);
        if (length == 0) {
            // A TV of unknown length cannot be stepped over: nothing after it can be read.
            failParameter(type, status::PUnknownParameter, "unknown TV parameter");
            return std::nullopt;
        }
        if (length > body_.size() - at_ - 1) return overflow(type, "a TV parameter is cut short");
        // The body is a view into the bytes being read, not a copy, so it is valid only as long as
        // they are.
        Parameter found{type, true, body_.subspan(at_ + 1, length)};
        at_ += 1 + length;
        return found;
    }
    if (body_.size() - at_ < 4) return overflow(0, "a parameter header is cut short");
    const auto type = static_cast<std::uint16_t>((body_[at_] & 0x03) << 8 | body_[at_ + 1]);
    const std::size_t length = static_cast<std::size_t>(body_[at_ + 2] << 8 | body_[at_ + 3]);
    // The length includes its own 4-byte header: 00 F1 00 06 is type 241 with 2 bytes of body.
    // Anything under 4 would wrap the subtraction below, and 0 would leave the cursor standing
    // still.
    if (length < 4 || length > body_.size() - at_)
        return overflow(type, "a parameter's length does not fit what holds it");
    Parameter found{type, false, body_.subspan(at_ + 4, length - 4)};
    at_ += length;
    return found;
}

void Cursor::fail(std::uint16_t code, std::string text) {
    // The first fault wins; later ones are mostly its consequences.
    if (failed_) return;
    failed_ = true;
    // Inside a parameter, the message's status only says that a parameter is wrong, and `code`
    // goes with that parameter and its field. In a message's own fields `code` is the status
    // itself.
    if (owner_) {
        fault_.status = status::MParameterError;
        fault_.parameter = *owner_;
        fault_.parameterStatus = code;
        fault_.parameterField = static_cast<std::uint16_t>(field_);
    } else {
        fault_.status = code;
        fault_.field = static_cast<std::uint16_t>(field_);
    }
    fault_.text = std::move(text);
}

void Cursor::failParameter(std::uint16_t parameterType, std::uint16_t parameterStatus,
                           std::string text) {
    if (failed_) return;
    failed_ = true;
    // Blames the inner parameter whoever owns this body, and names no field, since none of its
    // fields has been read.
    fault_.status = status::MParameterError;
    fault_.parameter = parameterType;
    fault_.parameterStatus = parameterStatus;
    fault_.text = std::move(text);
}

Writer::Writer(std::uint16_t type, std::uint32_t id) {
    bytes_.reserve(64);
    // The reverse of readHeader(): protocol version 1 and type 61 give 04 3D.
    u8(static_cast<std::uint8_t>(protocolVersion << 2 | ((type >> 8) & 0x03)));
    u8(static_cast<std::uint8_t>(type & 0xFF));
    u32(0);  // the length, at finish()
    u32(id);
}

void Writer::u16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
}

void Writer::u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value >> 32));
    u32(static_cast<std::uint32_t>(value));
}

void Writer::utf8(std::string_view text) {
    // Cut before the count is written, so the count and the bytes agree.
    text = text.substr(0, 0xFFFF);
    u16(static_cast<std::uint16_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void Writer::u16List(std::span<const std::uint16_t> values) {
    u16(static_cast<std::uint16_t>(values.size()));
    for (const std::uint16_t value : values) u16(value);
}

void Writer::bits(ByteView bytes, std::uint16_t bitCount) {
    u16(bitCount);
    // Takes no more than the bits need: 12 bits from a 4-byte view write 2 bytes. `bytes` has to
    // hold them all, or the count promises more than follows.
    raw(bytes.first(std::min<std::size_t>(bytes.size(), (std::size_t{bitCount} + 7) / 8)));
}

void Writer::begin(std::uint16_t type) {
    // Remembers where the header starts; end() goes back there to replace the zero length.
    open_.push_back(bytes_.size());
    u16(type & 0x03FF);
    u16(0);
}

void Writer::end() {
    // Closes the innermost open parameter, so there must be one. The length runs from the start of
    // its header: a single u16 inside gives 6.
    const std::size_t at = open_.back();
    open_.pop_back();
    const std::size_t length = bytes_.size() - at;
    bytes_[at + 2] = static_cast<std::uint8_t>(length >> 8);
    bytes_[at + 3] = static_cast<std::uint8_t>(length);
}

Bytes Writer::finish() {
    while (!open_.empty()) end();
    // Taken after open parameters were closed; it counts the 10 header bytes too and goes, high
    // byte first, into bytes 2 to 5.
    const auto length = static_cast<std::uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i)
        bytes_[2 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    // The buffer is moved out, so the writer is spent after this call.
    return std::move(bytes_);
}

void writeStatus(Writer& out, const Fault& fault) {
    out.begin(parameter::LlrpStatus);
    out.u16(fault.status);
    out.utf8(fault.text);
    // The order is fixed: code and text first, then the nested errors, all before the status is
    // closed so that its length covers them.
    if (fault.field) {
        out.begin(parameter::FieldError);
        out.u16(*fault.field);
        out.u16(fault.status);
        out.end();
    }
    if (fault.parameter) {
        out.begin(parameter::ParameterError);
        out.u16(*fault.parameter);
        out.u16(fault.parameterStatus);
        // This field error sits inside the parameter error and repeats the parameter's code, not
        // the message's.
        if (fault.parameterField) {
            out.begin(parameter::FieldError);
            out.u16(*fault.parameterField);
            out.u16(fault.parameterStatus);
            out.end();
        }
        out.end();
    }
    out.end();
}

Bytes errorMessage(std::uint32_t id, const Fault& fault) {
    Writer out(message::ErrorMessage, id);
    writeStatus(out, fault);
    return out.finish();
}

}  // namespace varneld::llrp
