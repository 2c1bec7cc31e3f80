// Clock, identity and passwords: real-time clock, UTC time, FTime, serial number, the user and
// reader passwords, the configuration blocks, temperature selection and reader temperature.
// Passwords pass straight between the caller's buffer and the frame; the frame buffers are
// wiped after a password exchange, so the library keeps no copy.
#include <algorithm>

#include "config/config_exchange.hpp"

using namespace varnel;
using enum AddressOut;
using enum Written;

namespace {

// Used for sending, receiving and clearing alike, so each password buffer the caller passes must
// be 4 bytes long.
constexpr std::size_t passwordSize = 4;
// First data byte under command 0x92: 0x01 stores the password that follows, 0x00 asks for the
// current one.
constexpr std::uint8_t readerPasswordSet = 0x01;
constexpr std::uint8_t readerPasswordGet = 0x00;
// secret makes configTransfer hold a SecretAnswer during the exchange and configExchange clear
// both frames afterwards. The clearing comes after the outputs are copied, since they are read
// from the receive frame. A new password export needs this flag too.
constexpr ConfigRule setUserPassword{.address = Any, .secret = true};
constexpr ConfigRule getUserPassword{
    .address = Any, .outputs = Written::AfterAnyValidResponse, .secret = true};
// Unlike the user password rules, these leave *address alone whatever the reader answers.
constexpr ConfigRule setReaderPassword{.address = No, .secret = true};
constexpr ConfigRule getReaderPassword{
    .address = No, .outputs = Written::AfterAnyValidResponse, .secret = true};

}  // namespace

extern "C" {

VARNEL_API int SetReal_timeClock(unsigned char* address, unsigned char* clock, int handle) {
    // The six clock bytes go out exactly as the caller laid them out; nothing is converted or
    // range-checked here, and GetTime returns six bytes in the same untouched way.
    return configure(handle, address, 0x41, {.address = No},
                     [&](Request& r) { r.bytes(clock, 6); });
}

VARNEL_API int GetTime(unsigned char* address, unsigned char* clock, int handle) {
    return configure(
        handle, address, 0x42, {.address = No}, [&](Request& r) { r.outputs(clock); },
        [&](const Response& r) { putData(clock, r, 0, 6); });
}

VARNEL_API int SetUTCTime(unsigned char* address, unsigned char* utcTime, int handle) {
    return configure(handle, address, 0x85, {.address = Any},
                     [&](Request& r) { r.bytes(utcTime, 4); });
}

VARNEL_API int SetFTime(unsigned char* address, unsigned char fTime, int handle) {
    return configure(handle, address, 0x86, {.address = Ok}, [&](Request& r) { r.u8(fTime); });
}

VARNEL_API int GetFTime(unsigned char* address, unsigned char* fTime, int handle) {
    return configure(
        handle, address, 0x87, {.address = Ok}, [&](Request& r) { r.outputs(fTime); },
        [&](const Response& r) { put(fTime, r.data(0)); });
}

VARNEL_API int SetSeriaNo(unsigned char* address, unsigned char* serialNo, int handle) {
    // The guard value precedes the serial number, making six data bytes in all. GetSeriaNo returns
    // only the four serial bytes, without a guard.
    return configure(handle, address, 0x4B, {.address = Ok},
                     [&](Request& r) { r.u16(VARNEL_SERIAL_GUARD).bytes(serialNo, 4); });
}

VARNEL_API int GetSeriaNo(unsigned char* address, unsigned char* serialNo, int handle) {
    return configure(
        handle, address, 0x4C, {.address = Ok}, [&](Request& r) { r.outputs(serialNo); },
        [&](const Response& r) { putData(serialNo, r, 0, 4); });
}

VARNEL_API int SetUserPwd(unsigned char* address, unsigned char* password, int handle) {
    return configure(handle, address, 0x7D, setUserPassword,
                     [&](Request& r) { r.secret(password, passwordSize); });
}

VARNEL_API int GetUserPwd(unsigned char* address, unsigned char* password, int handle) {
    // The password is written after any valid response, so a refusal without data overwrites the
    // buffer with zeros. Without a valid response the buffer keeps its old content; only the
    // result tells these cases from a real password.
    return configure(
        handle, address, 0x7E, getUserPassword, [&](Request& r) { r.outputs(password); },
        [&](const Response& r) { putData(password, r, 0, passwordSize); });
}

VARNEL_API int SetReaderPwd(unsigned char* address, unsigned char* password, int handle) {
    return configure(handle, address, 0x92, setReaderPassword,
                     [&](Request& r) { r.u8(readerPasswordSet).secret(password, passwordSize); });
}

// The password is zeroed first, so a failed exchange leaves zeros, never stale bytes; the
// request carries four zero bytes where a password would stand.
VARNEL_API int GetReaderPwd(unsigned char* address, unsigned char* password, int handle) {
    return configure(
        handle, address, 0x92, getReaderPassword,
        [&](Request& r) {
            // Runs while the request is being built, so a call turned away at the handle check
            // does not reach it. The null test is needed here because outputs() refuses a null
            // pointer only on the next line.
            if (password) std::fill_n(password, passwordSize, 0);
            // The request has the same five-byte length as the one SetReaderPwd sends: the 0x00
            // selector and four filler bytes.
            r.u8(readerPasswordGet).u8(0).u8(0).u8(0).u8(0).outputs(password);
        },
        [&](const Response& r) { putData(password, r, 0, passwordSize); });
}

// A length outside 0 to 249 cannot fit one frame: ParameterError, nothing sent.
VARNEL_API int SetCfgParameter(unsigned char* address, unsigned char param1, unsigned char param2,
                               unsigned char* data, int length, int handle) {
    // The two parameter bytes are appended before countedBytes runs, and countedBytes looks at
    // length alone. The total is covered by the fits() check in configTransfer: 249 bytes plus
    // these two is the largest request that goes out.
    return configure(handle, address, 0xEA, {.address = No},
                     [&](Request& r) { countedBytes(r.u8(param1).u8(param2), data, length); });
}

VARNEL_API int GetCfgParameter(unsigned char* address, unsigned char param, unsigned char* data,
                               int* length, int handle) {
    // length is only an output: its incoming value does not limit the copy, so data must have room
    // for whatever the reader returns. On a failure neither is written.
    return configure(
        handle, address, 0xEB, {.address = No},
        [&](Request& r) { r.u8(param).outputs(data, length); },
        [&](const Response& r) {
            *length = static_cast<int>(r.dataLength());
            // An answer with three data bytes sets *length to 3 and fills data[0] to data[2]; an
            // empty one sets it to 0 and leaves data untouched.
            putData(data, r, 0, r.dataLength());
        });
}

VARNEL_API int SetTempSelect(unsigned char* address, unsigned char tempSelect, int handle) {
    // 0x09 is the sub-command that picks this setting among those sharing command 0xE6.
    return configure(handle, address, 0xE6, {.address = No},
                     [&](Request& r) { r.u8(0x09).u8(tempSelect); });
}

VARNEL_API int GetReaderTemperature(unsigned char* address, unsigned char* out1,
                                    unsigned char* out2, int handle) {
    // Uses the command code of the reader password exports but sends no data bytes, where those
    // send five. Adding a data byte here would blur that difference.
    return configure(
        handle, address, 0x92, {.address = Ok}, [&](Request& r) { r.outputs(out1, out2); },
        [&](const Response& r) {
            spread(r, 0, {out1, out2});
        });
}

}  // extern "C"
