// fronts/: faces of the gateway that speak another system's protocol to its clients (LLRP).
// They sit beside serve/ on the same terms: they ask through commands/, read the parts' plain
// figures and the tag events, and know no part's class; nothing under them knows them.
//
// LLRP 1.0.1's binary encoding: the message header, TLV and TV parameters, big-endian. Reading
// never goes past the span it was given: every field and parameter is checked against what is
// left, and the first fault is kept as the LLRP status that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varneld::llrp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

constexpr std::uint8_t protocolVersion = 1;  // LLRP 1.0.1
constexpr std::size_t headerSize = 10;
// The largest message taken from a client: a ROSpec or AccessSpec is far smaller, and a client
// announcing more is refused before anything is kept.
constexpr std::uint32_t maxMessageSize = 256 * 1024;

namespace message {
enum : std::uint16_t {
    GetReaderCapabilities = 1,
    GetReaderConfig = 2,
    SetReaderConfig = 3,
    CloseConnectionResponse = 4,
    GetReaderCapabilitiesResponse = 11,
    GetReaderConfigResponse = 12,
    SetReaderConfigResponse = 13,
    CloseConnection = 14,
    AddRoSpec = 20,
    DeleteRoSpec = 21,
    StartRoSpec = 22,
    StopRoSpec = 23,
    EnableRoSpec = 24,
    DisableRoSpec = 25,
    GetRoSpecs = 26,
    AddRoSpecResponse = 30,
    DeleteRoSpecResponse = 31,
    StartRoSpecResponse = 32,
    StopRoSpecResponse = 33,
    EnableRoSpecResponse = 34,
    DisableRoSpecResponse = 35,
    GetRoSpecsResponse = 36,
    AddAccessSpec = 40,
    DeleteAccessSpec = 41,
    EnableAccessSpec = 42,
    DisableAccessSpec = 43,
    GetAccessSpecs = 44,
    GetSupportedVersion = 46,
    SetProtocolVersion = 47,
    AddAccessSpecResponse = 50,
    DeleteAccessSpecResponse = 51,
    EnableAccessSpecResponse = 52,
    DisableAccessSpecResponse = 53,
    GetAccessSpecsResponse = 54,
    GetReport = 60,
    RoAccessReport = 61,
    Keepalive = 62,
    ReaderEventNotification = 63,
    EnableEventsAndReports = 64,
    KeepaliveAck = 72,
    ErrorMessage = 100,
    Custom = 1023,
};
}  // namespace message

namespace parameter {
enum : std::uint16_t {
    // TV
    AntennaId = 1,
    FirstSeenTimestampUtc = 2,
    FirstSeenTimestampUptime = 3,
    LastSeenTimestampUtc = 4,
    LastSeenTimestampUptime = 5,
    PeakRssi = 6,
    ChannelIndex = 7,
    TagSeenCount = 8,
    RoSpecId = 9,
    InventoryParameterSpecId = 10,
    C1G2Crc = 11,
    C1G2Pc = 12,
    Epc96 = 13,
    SpecIndex = 14,
    ClientRequestOpSpecResult = 15,
    AccessSpecId = 16,
    OpSpecId = 17,
    C1G2SingulationDetails = 18,
    // TLV
    UtcTimestamp = 128,
    Uptime = 129,
    GeneralDeviceCapabilities = 137,
    ReceiveSensitivityTableEntry = 139,
    PerAntennaAirProtocol = 140,
    GpioCapabilities = 141,
    LlrpCapabilities = 142,
    RegulatoryCapabilities = 143,
    UhfBandCapabilities = 144,
    TransmitPowerLevelTableEntry = 145,
    FrequencyInformation = 146,
    FrequencyHopTable = 147,
    FixedFrequencyTable = 148,
    RoSpec = 177,
    RoBoundarySpec = 178,
    RoSpecStartTrigger = 179,
    PeriodicTriggerValue = 180,
    GpiTriggerValue = 181,
    RoSpecStopTrigger = 182,
    AiSpec = 183,
    AiSpecStopTrigger = 184,
    TagObservationTrigger = 185,
    InventoryParameterSpec = 186,
    RfSurveySpec = 187,
    AccessSpec = 207,
    AccessSpecStopTrigger = 208,
    AccessCommand = 209,
    LlrpConfigurationStateValue = 217,
    Identification = 218,
    GpoWriteData = 219,
    KeepaliveSpec = 220,
    AntennaProperties = 221,
    AntennaConfiguration = 222,
    RfReceiver = 223,
    RfTransmitter = 224,
    GpiPortCurrentState = 225,
    EventsAndReports = 226,
    RoReportSpec = 237,
    TagReportContentSelector = 238,
    AccessReportSpec = 239,
    TagReportData = 240,
    EpcData = 241,
    ReaderEventNotificationSpec = 244,
    EventNotificationState = 245,
    ReaderEventNotificationData = 246,
    RoSpecEvent = 249,
    AiSpecEvent = 254,
    ConnectionAttemptEvent = 256,
    ConnectionCloseEvent = 257,
    LlrpStatus = 287,
    FieldError = 288,
    ParameterError = 289,
    C1G2LlrpCapabilities = 327,
    C1G2UhfRfModeTable = 328,
    C1G2UhfRfModeTableEntry = 329,
    C1G2InventoryCommand = 330,
    C1G2Filter = 331,
    C1G2RfControl = 335,
    C1G2SingulationControl = 336,
    C1G2TagSpec = 338,
    C1G2TargetTag = 339,
    C1G2Read = 341,
    C1G2Write = 342,
    C1G2Kill = 343,
    C1G2Lock = 344,
    C1G2BlockErase = 346,
    C1G2BlockWrite = 347,
    C1G2EpcMemorySelector = 348,
    C1G2ReadOpSpecResult = 349,
    C1G2WriteOpSpecResult = 350,
    Custom = 1023,
};
}  // namespace parameter

// LLRPStatus codes.
namespace status {
enum : std::uint16_t {
    Success = 0,
    MParameterError = 100,
    MFieldError = 101,
    MUnexpectedParameter = 102,
    MMissingParameter = 103,
    MDuplicateParameter = 104,
    MOverflowParameter = 105,
    MOverflowField = 106,
    MUnknownParameter = 107,
    MUnknownField = 108,
    MUnsupportedMessage = 109,
    MUnsupportedVersion = 110,
    MUnsupportedParameter = 111,
    PParameterError = 200,
    PFieldError = 201,
    PUnexpectedParameter = 202,
    PMissingParameter = 203,
    PDuplicateParameter = 204,
    POverflowParameter = 205,
    POverflowField = 206,
    PUnknownParameter = 207,
    PUnknownField = 208,
    PUnsupportedParameter = 209,
    AInvalid = 300,
    AOutOfRange = 301,
    RDeviceError = 401,
};
}  // namespace status

struct Header {
    std::uint8_t version = 0;
    std::uint16_t type = 0;
    std::uint32_t length = 0;  // the whole message, header included
    std::uint32_t id = 0;
};
// The header at the start of `bytes`; nullopt while fewer than 10 bytes are there.
std::optional<Header> readHeader(ByteView bytes);

// What is wrong with a message, as its LLRPStatus says it: the status, the message's field or
// the parameter (and that parameter's field) at fault, and a sentence.
struct Fault {
    std::uint16_t status = status::Success;
    std::optional<std::uint16_t> field;           // the field's number in the message
    std::optional<std::uint16_t> parameter;       // the parameter's type
    std::optional<std::uint16_t> parameterField;  // the field's number in that parameter
    std::uint16_t parameterStatus = status::Success;
    std::string text;
    explicit operator bool() const { return status != status::Success; }
};

// The value bytes of a TV parameter of `type` (1 to 127); 0 for a type LLRP 1.0.1 does not have.
std::size_t tvValueLength(std::uint16_t type);

// A parameter found in a body: its type, whether it was TV, and its bytes after the header
// (TLV: after the 4-byte type and length; TV: the value).
struct Parameter {
    std::uint16_t type = 0;
    bool tv = false;
    ByteView body;
};

// Reads fields, then parameters, of one message or parameter body. A read past the end, or a
// parameter whose length does not fit, fails the cursor: every later read gives 0 and
// `fault()` says what went wrong first.
class Cursor {
  public:
    // `owner`: the parameter type the body belongs to, or nullopt for a message's own fields.
    Cursor(ByteView body, std::optional<std::uint16_t> owner) : body_(body), owner_(owner) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    // A u16 count then that many u16 values.
    std::vector<std::uint16_t> u16List();
    // A bit array: a u16 bit count then the bits, whole bytes.
    Bytes bits(std::uint16_t* bitCount);
    // The next parameter, or nullopt at the end (or once failed).
    std::optional<Parameter> next();
    bool atEnd() const { return failed_ || at_ == body_.size(); }
    bool failed() const { return failed_; }
    // Marks the cursor failed with `status` naming the field read last.
    void fail(std::uint16_t status, std::string text);
    // The same for a parameter inside this body.
    void failParameter(std::uint16_t parameterType, std::uint16_t parameterStatus,
                       std::string text);
    const Fault& fault() const { return fault_; }

  private:
    ByteView take(std::size_t count);
    ByteView body_;
    std::optional<std::uint16_t> owner_;
    std::size_t at_ = 0;
    std::uint16_t field_ = 0;  // fields read so far
    bool failed_ = false;
    Fault fault_;
};

// Builds messages big-endian. Parameters nest: begin() opens a TLV, end() writes its length.
class Writer {
  public:
    Writer(std::uint16_t type, std::uint32_t id);
    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void raw(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    // A UTF-8 string: u16 byte count then the bytes (cut at 65535).
    void utf8(std::string_view text);
    void u16List(std::span<const std::uint16_t> values);
    void bits(ByteView bytes, std::uint16_t bitCount);
    void begin(std::uint16_t type);
    void end();
    // A TV parameter's type byte; its value follows.
    void tv(std::uint8_t type) { bytes_.push_back(static_cast<std::uint8_t>(0x80 | type)); }
    // The finished message, its length written.
    Bytes finish();

  private:
    Bytes bytes_;
    std::vector<std::size_t> open_;
};

// An LLRPStatus parameter with the fault's FieldError or ParameterError.
void writeStatus(Writer& out, const Fault& fault);
// The message ERROR_MESSAGE with the fault, under the id of the message it answers.
Bytes errorMessage(std::uint32_t id, const Fault& fault);
Fault faultOf(std::uint16_t status, std::string text);

}  // namespace varneld::llrp
