// Antennas and RF: antenna selection and multiplexing, per-antenna power, return loss, dwell
// time, RF output, DAC and power calibration, power mode and DRM.
#include <algorithm>
#include <array>

#include "config/config_exchange.hpp"

using namespace varnel;
using enum AddressOut;
using enum Written;

namespace {

// Number of entries SetAntennaPower accepts in its power list; a count outside this set, such as 3
// or 10, is refused before a request is built.
constexpr std::array<int, 8> antennaPowerCounts = {1, 2, 4, 8, 9, 12, 16, 64};
// SetDRM merges this bit into the caller's value, while GetDRM sends 0x00 under the same command,
// so the bit separates a set from a read.
constexpr std::uint8_t drmSetBit = 0x80;
// Plays the same part for command 0xD3: SetDwellTime sets this bit in its first byte and
// GetDwellTime sends 0x00.
constexpr std::uint8_t dwellTimeSetBit = 0x10;
// Compared with the Len field, which counts everything after itself: 8 data bytes plus 5 for
// address, command echo, Status and the two CRC bytes gives 13.
constexpr std::uint8_t antennaBlockLen = 0x0D;  // 8 data bytes

}  // namespace

extern "C" {

// Command 0x3F has three forms here, told apart by their data: one byte from this export, three
// from SetAntenna and ten from OptAntenna. Keep the byte counts as they are.
VARNEL_API int SetAntennaMultiplexing(unsigned char* address, unsigned char multiplexing,
                                      int handle) {
    return configure(handle, address, 0x3F, {.address = No},
                     [&](Request& r) { r.u8(multiplexing); });
}

VARNEL_API int SetAntenna(unsigned char* address, unsigned char param1, unsigned char param2,
                          unsigned char param3, int handle) {
    return configure(handle, address, 0x3F, {.address = No},
                     [&](Request& r) { r.u8(param1).u8(param2).u8(param3); });
}

// Operation 0 reads the block back from a full-length answer, whatever its Status.
VARNEL_API int OptAntenna(unsigned char* address, unsigned char operation, unsigned char param2,
                          unsigned char* antennaBlock, int handle) {
    // The eight block bytes are sent for every operation, so antennaBlock must hold 8 readable
    // bytes even when operation 0 is only going to overwrite them.
    return configure(
        handle, address, 0x3F, {.address = No, .outputs = AfterAnyValidResponse},
        [&](Request& r) { r.u8(operation).u8(param2).bytes(antennaBlock, 8); },
        [&](const Response& r) {
            // An answer of another length leaves the caller's block untouched, still holding the
            // bytes that were sent. The returned result is the Status in either case.
            if (operation == 0 && r.length() == antennaBlockLen) putData(antennaBlock, r, 0, 8);
        });
}

// antennaCount works in both directions: its byte is sent, then replaced by the first data byte of
// the answer on Status 0. After a failure it still holds the value sent.
VARNEL_API int ConfigAntNum(unsigned char* address, unsigned char* antennaCount, int handle) {
    return configure(
        handle, address, 0x7C, {.address = No}, [&](Request& r) { r.bytes(antennaCount, 1); },
        [&](const Response& r) { put(antennaCount, r.data(0)); });
}

// Shares command 0x85 with SetUTCTime, which sends four bytes where this sends three.
VARNEL_API int SetAntennaA12(unsigned char* address, unsigned char param1, unsigned char param2,
                             unsigned char param3, int handle) {
    return configure(handle, address, 0x85, {.address = No},
                     [&](Request& r) { r.u8(param1).u8(param2).u8(param3); });
}

VARNEL_API int SetAntennaPower(unsigned char* address, unsigned char* powers, int count,
                               int handle) {
    // Written out instead of calling configure because the count has to be checked before the
    // request exists. The check sits inside withConnection, so the handle is dealt with before the
    // count.
    return withConnection(handle, [&](ReaderConnection& c) {
        if (std::find(antennaPowerCounts.begin(), antennaPowerCounts.end(), count) ==
            antennaPowerCounts.end()) {
            return ParameterError;
        }
        Request request(c, address, 0x2F);
        // The count is already one of the listed sizes, at most 64, so the refusal path of
        // countedBytes for negative or oversized lengths is not reached from here.
        countedBytes(request, powers, count);
        return configExchange(c, request, address, {.address = Ok});
    });
}

// count is purely an output and is not read as a capacity. The caller's powers buffer must have
// room for as many data bytes as the reader answers with.
VARNEL_API int GetAntennaPower(unsigned char* address, unsigned char* powers, int* count,
                               int handle) {
    return configure(
        handle, address, 0x94, {.address = Ok},
        [&](Request& request) { request.outputs(powers, count); },
        [&](const Response& r) {
            // The answer alone decides the size: 16 data bytes fill powers[0] to powers[15] and
            // set *count to 16. Writing through count directly relies on request.outputs having
            // refused a null pointer before anything was sent.
            putData(powers, r, 0, r.dataLength());
            *count = static_cast<int>(r.dataLength());
        });
}

// The same command as SetAntennaPower, with a fixed list of four powers and therefore no count to
// check.
VARNEL_API int SetRfPowerByAnt(unsigned char* address, unsigned char* powers, int handle) {
    return configure(handle, address, 0x2F, {.address = Ok},
                     [&](Request& r) { r.bytes(powers, 4); });
}

VARNEL_API int GetRfPowerByAnt(unsigned char* address, unsigned char* powers, int handle) {
    // Reads with the command of GetAntennaPower but always writes four bytes. An answer with only
    // two data bytes gives those two followed by two zeros, and the caller is not told how many
    // were real.
    return configure(
        handle, address, 0x94, {.address = Ok}, [&](Request& r) { r.outputs(powers); },
        [&](const Response& r) { putData(powers, r, 0, 4); });
}

VARNEL_API int MutipleAntennaSwitch(unsigned char* address, unsigned char param1,
                                    unsigned char param2, int handle) {
    return configure(handle, address, 0xB0, {.address = No},
                     [&](Request& r) { r.u8(param1).u8(param2); });
}

VARNEL_API int SetCheckAnt(unsigned char* address, unsigned char checkAnt, int handle) {
    return configure(handle, address, 0x66, {.address = Ok}, [&](Request& r) { r.u8(checkAnt); });
}

VARNEL_API int MeasureReturnLoss(unsigned char* address, unsigned char* block, unsigned char param,
                                 unsigned char* returnLoss, int handle) {
    // The wire order is the four block bytes, then param. returnLoss adds nothing to the request;
    // it is listed so that a null pointer is refused before sending, and it is written only on
    // Status 0.
    return configure(
        handle, address, 0x91, {.address = Ok},
        [&](Request& r) { r.bytes(block, 4).u8(param).outputs(returnLoss); },
        [&](const Response& r) { put(returnLoss, r.data(0)); });
}

VARNEL_API int SetDwellTime(unsigned char* address, unsigned char param1, unsigned char param2,
                            unsigned char param3, int handle) {
    // The set bit is merged into the caller's first byte, so param1 0x03 goes out as 0x13. A
    // param1 that already has the bit is sent unchanged.
    return configure(handle, address, 0xD3, {.address = No},
                     [&](Request& r) { r.u8(param1 | dwellTimeSetBit).u8(param2).u8(param3); });
}

VARNEL_API int GetDwellTime(unsigned char* address, unsigned char* out1, unsigned char* out2,
                            int handle) {
    // Both outputs are written after any valid response, even one with a non-zero Status. If that
    // answer carries no data they become 0, so check the result before using them.
    return configure(
        handle, address, 0xD3, {.address = No, .outputs = AfterAnyValidResponse},
        [&](Request& r) { r.u8(0x00).outputs(out1, out2); },
        [&](const Response& r) {
            spread(r, 0, {out1, out2});
        });
}

VARNEL_API int RfOutput(unsigned char* address, unsigned char rfOutput, int handle) {
    return configure(handle, address, 0x30, {.address = Ok}, [&](Request& r) { r.u8(rfOutput); });
}

VARNEL_API int SetDAC(unsigned char* address, unsigned char dac, int handle) {
    // With Any, *address takes the answering reader's address even when the reader refuses the
    // value; GetDAC updates it only on Status 0.
    return configure(handle, address, 0x29, {.address = Any}, [&](Request& r) { r.u8(dac); });
}

VARNEL_API int GetDAC(unsigned char* address, unsigned char* dac, int handle) {
    return configure(
        handle, address, 0x2A, {.address = Ok}, [&](Request& r) { r.outputs(dac); },
        [&](const Response& r) { put(dac, r.data(0)); });
}

VARNEL_API int CheckPowerParameter(unsigned char* address, unsigned char* result, int handle) {
    return configure(
        handle, address, 0x2B, {.address = Ok}, [&](Request& r) { r.outputs(result); },
        [&](const Response& r) { put(result, r.data(0)); });
}

VARNEL_API int SolidifyDACandPowerlist(unsigned char* address, unsigned char* powerList,
                                       unsigned char* result, int handle) {
    // powerList must supply 31 readable bytes. result is a separate byte from the answer's data,
    // not the Status, and stays unchanged unless the Status is 0.
    return configure(
        handle, address, 0x2C, {.address = Ok},
        [&](Request& r) { r.bytes(powerList, 31).outputs(result); },
        [&](const Response& r) { put(result, r.data(0)); });
}

VARNEL_API int SetCalibrationPowerType(unsigned char* address, unsigned char powerType,
                                       int handle) {
    // Command 0xE6 is shared by several settings and its first data byte selects one: 0x03 here,
    // 0x04 in SetRegionType, 0x09 in SetTempSelect. The rule leaves subCommand at -1, so the
    // answer is not required to repeat it.
    return configure(handle, address, 0xE6, {.address = No},
                     [&](Request& r) { r.u8(0x03).u8(powerType); });
}

VARNEL_API int SetPowerMode(unsigned char* address, unsigned char* powerMode, int handle) {
    // powerMode is sent and then overwritten with the reader's answer on Status 0, so pass a
    // variable whose old value may be lost.
    return configure(
        handle, address, 0x6B, {.address = Ok}, [&](Request& r) { r.bytes(powerMode, 1); },
        [&](const Response& r) { put(powerMode, r.data(0)); });
}

VARNEL_API int SetDRM(unsigned char* address, unsigned char drm, int handle) {
    // A drm of 0x01 is sent as 0x81; without the top bit the byte 0x00 would be the read request
    // that GetDRM sends.
    return configure(handle, address, 0x90, {.address = Ok},
                     [&](Request& r) { r.u8(drm | drmSetBit); });
}

VARNEL_API int GetDRM(unsigned char* address, unsigned char* drm, int handle) {
    // The answer byte is handed over as received, with no bit masked off.
    return configure(
        handle, address, 0x90, {.address = Ok}, [&](Request& r) { r.u8(0x00).outputs(drm); },
        [&](const Response& r) { put(drm, r.data(0)); });
}

// Kept for callers of older readers: no exchange, no handle check, nothing read or written.
VARNEL_API int DeleteRfOutput(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int EnableTestFreq(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int GetADValue(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int SetAValue(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int AutoTable(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int AutoOffset(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int GetAdjustPara(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int GetCheckPWR(unsigned char*, int) {
    return ResultOk;
}
VARNEL_API int SetDCOffset(unsigned char*, int) {
    return ResultOk;
}

}  // extern "C"
