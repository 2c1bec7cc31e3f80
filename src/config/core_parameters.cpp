// Core reader parameters: region, address, scan time, RF power, work and read modes, Q/S,
// profile, protocol, module information, flash commit and reset.
#include "config/config_exchange.hpp"

using namespace varnel;
using enum AddressOut;
using enum Written;

namespace {

// Stands in the second data byte of command 0x22, where SetRegion and ExtSetRegion send region2.
constexpr std::uint8_t customRegionMarker = 0xFF;
// Returned by GetCustomRegion as its result, in place of the answer's Status.
constexpr int plainRegionAnswered = 0xFF;
// Whole frame sizes, compared with r.bytes().size(): the data bytes plus 6 for Len, address,
// command echo, Status and the two CRC bytes. So 6 data bytes make 12, 3 make 9 and 17 make 23.
constexpr std::size_t customRegionFrame = 12;    // 6 data bytes
constexpr std::size_t plainRegionFrame = 9;      // 3 data bytes, the ExtGetRegion form
constexpr std::size_t moduleDescribeFrame = 23;  // sub-command echo and 16 bytes
// A Len value, not a frame size: it leaves out the Len byte itself, so 42 data bytes plus 5 give
// 47.
constexpr std::uint8_t shortSystemParameterLen = 0x2F;

// A one-byte setting that the connection also learns from every valid answer, whatever its
// Status.
template <typename Learn>
int settingLearnt(int handle, unsigned char* address, std::uint8_t command, std::uint8_t value,
                  Learn&& learn) {
    // Goes through withConnection directly because learn has to change the connection, which the
    // callbacks of configure do not receive. learn runs inside the outputs step, so a timeout or a
    // mismatched answer leaves the connection's stored value as it was.
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, command);
        request.u8(value);
        return configExchange(c, request, address,
                              {.address = Any, .outputs = AfterAnyValidResponse},
                              [&](const Response& r) { learn(c, r); });
    });
}

}  // namespace

extern "C" {

VARNEL_API int SetRegion(unsigned char* address, unsigned char region1, unsigned char region2,
                         int handle) {
    // Command 0x22 carries two bytes here, four from ExtSetRegion and seven from SetCustomRegion.
    // Any keeps *address up to date even when the region is refused.
    return configure(handle, address, 0x22, {.address = Any},
                     [&](Request& r) { r.u8(region1).u8(region2); });
}

VARNEL_API int ExtSetRegion(unsigned char* address, unsigned char region1, unsigned char region2,
                            unsigned char region3, unsigned char region4, int handle) {
    return configure(handle, address, 0x22, {.address = Any},
                     [&](Request& r) { r.u8(region1).u8(region2).u8(region3).u8(region4); });
}

VARNEL_API int SetCustomRegion(unsigned char* address, unsigned char param1, unsigned char param2,
                               unsigned char param3, unsigned char* block, int handle) {
    return configure(handle, address, 0x22, {.address = No}, [&](Request& r) {
        // For example param1 0x01 gives 01 FF, then param2, param3 and the three block bytes.
        // block must therefore hold 3 readable bytes.
        r.u8(param1).u8(customRegionMarker).u8(param2).u8(param3).bytes(block, 3);
    });
}

VARNEL_API int ExtGetRegion(unsigned char* address, unsigned char* region1, unsigned char* region2,
                            unsigned char* region3, int handle) {
    // The three outputs are written after any valid response, and data bytes the answer lacks
    // arrive as 0. A refused call can thus leave three zeros behind.
    return configure(
        handle, address, 0x9E, {.address = Any, .outputs = AfterAnyValidResponse},
        [&](Request& r) { r.outputs(region1, region2, region3); },
        [&](const Response& r) {
            spread(r, 0, {region1, region2, region3});
        });
}

// The answer's length, not its Status, decides: the plain-region form is refused with 0xFF.
VARNEL_API int GetCustomRegion(unsigned char* address, unsigned char* out1, unsigned char* out2,
                               unsigned char* block, int handle) {
    // The lambda's int return type makes applyOutputs use its value as the result of the call. It
    // has to run whatever the Status is, hence AfterAnyValidResponse; otherwise a non-zero Status
    // would return before the length was looked at.
    return configure(
        handle, address, 0x9E, {.address = No, .outputs = AfterAnyValidResponse},
        [&](Request& r) { r.outputs(out1, out2, block); },
        [&](const Response& r) -> int {
            const std::size_t length = r.bytes().size();
            // A plain-region answer with Status 0 still returns 0xFF, and the outputs keep their
            // old values.
            if (length == plainRegionFrame) return plainRegionAnswered;
            if (length == customRegionFrame) {
                // The first data byte is skipped: bytes 1 and 2 go to out1 and out2, and bytes 3
                // to 5 fill the block.
                spread(r, 1, {out1, out2});
                putData(block, r, 3, 3);
            }
            // Reached by the custom form and by answers of any other length. The latter return
            // their Status with no output written.
            return r.status();
        });
}

VARNEL_API int SetRegionType(unsigned char* address, unsigned char regionType, int handle) {
    // 0x04 selects the region type among the settings behind command 0xE6.
    return configure(handle, address, 0xE6, {.address = Any},
                     [&](Request& r) { r.u8(0x04).u8(regionType); });
}

VARNEL_API int SetAddress(unsigned char* address, unsigned char newAddress, int handle) {
    // Stores the address found in the answer, not newAddress, so the connection follows what the
    // reader actually used. *address receives the same value through the Any rule.
    return settingLearnt(handle, address, 0x24, newAddress,
                         [](ReaderConnection& c, const Response& r) { c.lastAddress = r.adr(); });
}

// The new scan time bounds the library's later inventory waits.
VARNEL_API int SetInventoryScanTime(unsigned char* address, unsigned char scanTime, int handle) {
    // The value remembered is the one that was sent, since the answer is not consulted for it. It
    // is captured by value, while settingLearnt supplies the connection.
    return settingLearnt(handle, address, 0x25, scanTime,
                         [=](ReaderConnection& c, const Response&) { c.scanTime = scanTime; });
}

VARNEL_API int SetRfPower(unsigned char* address, unsigned char power, int handle) {
    // One power byte under command 0x2F, where SetRfPowerByAnt sends four and SetAntennaPower a
    // counted list. Receive::Matched replaces the Single default of ConfigRule; SetWorkMode and
    // SetReadMode do the same, so keep it when changing these rules.
    return configure(handle, address, 0x2F, {.address = Ok, .receive = Receive::Matched},
                     [&](Request& r) { r.u8(power); });
}

VARNEL_API int WriteRfPower(unsigned char* address, unsigned char power, int handle) {
    // A different command from the 0x2F of SetRfPower; ReadRfPower, with 0x7A, is the neighbouring
    // read.
    return configure(handle, address, 0x79, {.address = Ok}, [&](Request& r) { r.u8(power); });
}

VARNEL_API int ReadRfPower(unsigned char* address, unsigned char* power, int handle) {
    return configure(
        handle, address, 0x7A, {.address = Ok}, [&](Request& r) { r.outputs(power); },
        [&](const Response& r) { put(power, r.data(0)); });
}

VARNEL_API int SetWorkMode(unsigned char* address, unsigned char workMode, int handle) {
    return configure(handle, address, 0x35, {.address = No, .receive = Receive::Matched},
                     [&](Request& r) { r.u8(workMode); });
}

// out8 must have room for 2 bytes and out10 for 32; the other outputs are single bytes. All
// thirteen pointers have to be valid even if the reader answers with the short form, because they
// are checked before sending.
VARNEL_API int GetSystemParameter(unsigned char* address, unsigned char* out1, unsigned char* out2,
                                  unsigned char* out3, unsigned char* out4, unsigned char* out5,
                                  unsigned char* out6, unsigned char* out7, unsigned char* out8,
                                  unsigned char* out9, unsigned char* out10, unsigned char* out11,
                                  unsigned char* out12, unsigned char* out13, int handle) {
    // Passed to configure as the request's fields, although it adds no data bytes: it only
    // registers the pointers so that a null one stops the call.
    const auto outputs = [&](Request& r) {
        r.outputs(out1, out2, out3, out4, out5, out6, out7, out8, out9, out10, out11, out12, out13);
    };
    return configure(handle, address, 0x36, {.address = No}, outputs, [&](const Response& r) {
        // The offsets follow on from each other: bytes 0 to 6, then 7 and 8, then 9, then 10 to
        // 41, which makes the 42 bytes common to both forms. Changing one size shifts all that
        // follow.
        spread(r, 0, {out1, out2, out3, out4, out5, out6, out7});
        putData(out8, r, 7, 2);
        put(out9, r.data(9));
        putData(out10, r, 10, 32);
        // The short form (42 data bytes) has no last three values.
        if (r.length() == shortSystemParameterLen) {
            // Only out11 is set to 0 here; out12 and out13 keep whatever the caller had in them.
            put(out11, 0);
        } else {
            // Bytes 42 to 44. This branch takes every other length as well, and bytes missing from
            // the answer are delivered as 0.
            spread(r, 42, {out11, out12, out13});
        }
    });
}

VARNEL_API int SetReadMode(unsigned char* address, unsigned char readMode, int handle) {
    return configure(handle, address, 0x76, {.address = No, .receive = Receive::Matched},
                     [&](Request& r) { r.u8(readMode); });
}

// Only the value 1 enables the mask and the TID window; a block left out is not read.
VARNEL_API int SetReadParameter(unsigned char* address, unsigned char* readParams,
                                unsigned char maskMem, unsigned char* maskAdr,
                                unsigned char maskLen, unsigned char* maskData,
                                unsigned char maskFlag, unsigned char tidAddress,
                                unsigned char tidLength, unsigned char tidFlag, int handle) {
    return configure(handle, address, 0x75, {.address = No}, [&](Request& r) {
        // These five bytes are always sent, so readParams must hold them even with both flags off.
        r.bytes(readParams, 5);
        // The optional blocks are appended with no gap for one that is left out. With only the TID
        // window enabled its two bytes follow readParams directly, for 7 data bytes in all. A flag
        // of 2 counts as off.
        if (maskFlag == 1) r.mask(maskMem, maskAdr, maskLen, maskData);
        if (tidFlag == 1) r.u8(tidAddress).u8(tidLength);
    });
}

VARNEL_API int GetReadParameter(unsigned char* address, unsigned char* data, int handle) {
    // Copies every data byte of the answer without reporting how many there were. The caller's
    // buffer must be large enough for the longest answer the reader gives.
    return configure(
        handle, address, 0x77, {.address = No}, [&](Request& r) { r.outputs(data); },
        [&](const Response& r) { putData(data, r, 0, r.dataLength()); });
}

VARNEL_API int SetProfile(unsigned char* address, unsigned char* profile, int handle) {
    // profile is both input and output: the requested byte is sent, and on Status 0 it is replaced
    // by the byte the reader answers, which need not be the same. SwitchProtocol and RetryTimes
    // work this way too.
    return configure(
        handle, address, 0x7F, {.address = Ok}, [&](Request& r) { r.bytes(profile, 1); },
        [&](const Response& r) { put(profile, r.data(0)); });
}

VARNEL_API int SwitchProtocol(unsigned char* address, unsigned char* protocol, int handle) {
    return configure(
        handle, address, 0xCE, {.address = Ok}, [&](Request& r) { r.bytes(protocol, 1); },
        [&](const Response& r) { put(protocol, r.data(0)); });
}

VARNEL_API int SetQS(unsigned char* address, unsigned char qs1, unsigned char qs2, int handle) {
    return configure(handle, address, 0x81, {.address = Ok},
                     [&](Request& r) { r.u8(qs1).u8(qs2); });
}

VARNEL_API int GetQS(unsigned char* address, unsigned char* qs1, unsigned char* qs2, int handle) {
    return configure(
        handle, address, 0x82, {.address = Ok}, [&](Request& r) { r.outputs(qs1, qs2); },
        [&](const Response& r) {
            spread(r, 0, {qs1, qs2});
        });
}

VARNEL_API int RetryTimes(unsigned char* address, unsigned char* retryTimes, int handle) {
    return configure(
        handle, address, 0x7B, {.address = Ok}, [&](Request& r) { r.bytes(retryTimes, 1); },
        [&](const Response& r) { put(retryTimes, r.data(0)); });
}

VARNEL_API int GetModuleVersion(unsigned char* address, unsigned char* version, int handle) {
    // Sends command 0x83 without data; GetModuleDetails adds one 0x00 byte to ask for more.
    // version needs room for 2 bytes in both.
    return configure(
        handle, address, 0x83, {.address = No}, [&](Request& r) { r.outputs(version); },
        [&](const Response& r) { putData(version, r, 0, 2); });
}

VARNEL_API int GetModuleDetails(unsigned char* address, unsigned char* version, unsigned char* out1,
                                unsigned char* out2, int handle) {
    return configure(
        handle, address, 0x83, {.address = No},
        [&](Request& r) { r.u8(0x00).outputs(version, out1, out2); },
        [&](const Response& r) {
            putData(version, r, 0, 2);
            // Bytes 2 and 3 follow the two version bytes. A reader that answers with the version
            // alone leaves out1 and out2 at 0.
            spread(r, 2, {out1, out2});
        });
}

// Written whenever the answer has the full length, whatever its Status.
VARNEL_API int GetModuleDescribe(unsigned char* address, unsigned char* description, int handle) {
    return configure(
        handle, address, 0xE6, {.address = No, .outputs = AfterAnyValidResponse},
        [&](Request& r) { r.u8(0x02).outputs(description); },
        [&](const Response& r) {
            // Byte 0 is the sub-command echo, so the 16 bytes of text or data start at 1. A
            // shorter answer is ignored rather than padded with zeros, and description stays as it
            // was.
            if (r.bytes().size() == moduleDescribeFrame) putData(description, r, 1, 16);
        });
}

VARNEL_API int SetFlashRom(unsigned char* address, int handle) {
    // The command is the whole request; noData fills the place of the fields callback.
    return configure(handle, address, 0x84, {.address = No}, noData);
}

VARNEL_API int GetStartInformation(unsigned char* address, unsigned char* out1, unsigned char* out2,
                                   unsigned char* out3, unsigned char* out4, unsigned char* out5,
                                   unsigned char* out6, unsigned char* out7, unsigned char* out8,
                                   unsigned char* out9, int handle) {
    return configure(
        handle, address, 0x2D, {.address = Ok},
        [&](Request& r) { r.outputs(out1, out2, out3, out4, out5, out6, out7, out8, out9); },
        [&](const Response& r) {
            // One byte each, in the order of the parameters, and only on Status 0.
            spread(r, 0, {out1, out2, out3, out4, out5, out6, out7, out8, out9});
        });
}

VARNEL_API int SetSaveLen(unsigned char* address, unsigned char saveLen, int handle) {
    return configure(handle, address, 0x70, {.address = No}, [&](Request& r) { r.u8(saveLen); });
}

VARNEL_API int GetSaveLen(unsigned char* address, unsigned char* saveLen, int handle) {
    // saveLen is written even when the Status is not 0, and becomes 0 if the answer has no data,
    // so the result has to be checked first.
    return configure(
        handle, address, 0x71, {.address = No, .outputs = AfterAnyValidResponse},
        [&](Request& r) { r.outputs(saveLen); },
        [&](const Response& r) { put(saveLen, r.data(0)); });
}

VARNEL_API int ResetReader(unsigned char* address, int handle) {
    // The 16-bit guard value is the only data of the request. *address is updated only if the
    // reader answers with Status 0.
    return configure(handle, address, 0x99, {.address = Ok},
                     [&](Request& r) { r.u16(VARNEL_RESET_GUARD); });
}

}  // extern "C"
