// Every export, every pointer parameter: a null one is refused with ParameterError before
// anything is sent or opened. The table of exports is generated from varnel.h at build time,
// so no export can be missed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scripted_transport.hpp"
#include "varnel.h"

namespace varnel {
namespace {

enum class ParameterKind { Pointer, Value, Handle, Callback };

struct Parameter {
    const char* name;
    ParameterKind kind;
};

// The arguments of one call: every pointer names a buffer of its own (large enough for any
// output), except the one made null; every value is 1 (flags that switch optional parts on
// must be exactly 1, so every optional pointer is in use).
struct ExportArguments {
    int handle = 0;
    int nullPosition = -1;
    std::vector<std::vector<std::uint8_t>>* buffers = nullptr;
    void* pointer(int position) const {
        return position == nullPosition ? nullptr
                                        : (*buffers)[static_cast<std::size_t>(position)].data();
    }
    long long value(int) const { return 1; }
};

struct ExportEntry {
    const char* name;
    std::vector<Parameter> parameters;
    int (*call)(const ExportArguments& arguments);
};

const ExportEntry exportTable[] = {
#include "export_table.inc"
};

// Pointers that may be null by their export's contract, each with the reason.
const std::map<std::string, std::set<std::string>> mayBeNull = {
    // Not used: the raw reads take no address.
    {"GetRfidTagData", {"address"}},
    // Not used: the chunked read reports no tag code, so errorCode is left as it was.
    {"Fd_ExtReadMemory", {"errorCode"}},
    // The application's context, handed back as it was given.
    {"InitRFIDCallBackEx", {"userData"}},
    {"VarnelSetTrace", {"userData"}},
    // The final counts are wanted or not.
    {"VarnelStopCapture", {"stats"}},
};

// With every value 1, epcWordCount 1 picks EPC mode: the mask quartet is not sent.
bool unusedMask(const ExportEntry& entry, const std::string& parameter) {
    if (parameter != "maskAdr" && parameter != "maskData") return false;
    for (const Parameter& p : entry.parameters) {
        if (std::string(p.name) == "epcWordCount") return true;
    }
    return false;
}

// Exports that cannot refuse: local decoders, the placeholders that answer 0, registrations
// and texts. Their null pointers must still not crash them.
const std::set<std::string> cannotRefuse = {
    "GetTemperature",
    "CheckSense",
    "InitRFIDCallBack",
    "InitRFIDCallBackEx",
    "VarnelSetTrace",
    "DeleteRfOutput",
    "EnableTestFreq",
    "GetADValue",
    "SetAValue",
    "AutoTable",
    "AutoOffset",
    "GetAdjustPara",
    "GetCheckPWR",
    "SetDCOffset",
    "VarnelVersion",
    "VarnelResultText",
    "VarnelTagErrorText",
    "VarnelAntennaNumber",
    "VarnelAntennaSelector",
    "VarnelSettingName",
};
// Exports that send nothing with good arguments either: they read, or open what the tests'
// factory does not record.
const std::set<std::string> sendNothing = {
    "GetRfidTagData",
    "ReadActiveModeData",
    "GetLinkStatistics",
    "OpenUSBPort",
    "CloseSpecComPort",
    "CloseComPort",
    "CloseNetPort",
    "CloseUSBPort",
    "VarnelStartCapture",
    "VarnelStopCapture",
    "VarnelGetCaptureStatistics",
    "VarnelLastOpenFailure",
    "VarnelSettingRange",
    // Local decoders and encoders of identities.
    "VarnelEpcToUri",
    "VarnelEpcToTagUri",
    "VarnelEpcFromTagUri",
    "VarnelEpcFromDigitalLink",
    "VarnelDecodeEpc",
    "VarnelDecodeTid",
    // Its request is a struct of its own: the test's buffer of text is not a valid one.
    "VarnelEncodeTag",
};

struct Outcome {
    int result = -1;
    bool sentOrOpened = false;
};

Outcome callWith(const ExportEntry& entry, int nullPosition) {
    testing::ScopedVirtualClock clock{100};
    testing::ScriptedFactory factory{*clock};
    auto connection = testing::installTestConnection(*clock, TcpTransport);
    std::vector<std::vector<std::uint8_t>> buffers(entry.parameters.size(),
                                                   std::vector<std::uint8_t>(70000, 0));
    // Text parameters (an address or device path) read a text that opens nothing real.
    for (std::size_t p = 0; p < buffers.size(); ++p) {
        std::memcpy(buffers[p].data(), "127.0.0.1", 10);
        // A pattern length read through a pointer is one byte's worth (8 bits, high byte
        // first), so that the pattern itself is read.
        if (std::string(entry.parameters[p].name) == "epcMaskLen") {
            buffers[p][0] = 0x00;
            buffers[p][1] = 0x08;
        }
    }
    ExportArguments arguments;
    arguments.handle = connection->handle;
    arguments.nullPosition = nullPosition;
    arguments.buffers = &buffers;
    Outcome outcome;
    outcome.result = entry.call(arguments);
    outcome.sentOrOpened = !connection->script->sent().empty() ||
                           !factory.serialDevicesTried.empty() || !factory.tcpPeersTried.empty();
    if (connectionAt(connection->handle) != connection->connection) connection->handle = -1;
    for (int n = 1; n <= maxHandle; ++n) destroyConnection(n);
    return outcome;
}

TEST(NullPointers, EveryRequiredPointerOfEveryExportIsRefusedBeforeAnythingIsSent) {
    ASSERT_GE(std::size(exportTable), 239u);
    int checked = 0;
    for (const ExportEntry& entry : exportTable) {
        if (cannotRefuse.count(entry.name)) {
            for (std::size_t p = 0; p < entry.parameters.size(); ++p) {
                if (entry.parameters[p].kind == ParameterKind::Pointer)
                    callWith(entry, static_cast<int>(p));  // it must not crash
            }
            continue;
        }
        const bool sends = sendNothing.count(entry.name) == 0;
        if (sends) {
            EXPECT_TRUE(callWith(entry, -1).sentOrOpened)
                << entry.name << ": with every pointer given it must send, so that a refusal "
                << "below is the null pointer's doing";
        }
        const auto optional = mayBeNull.find(entry.name);
        for (std::size_t p = 0; p < entry.parameters.size(); ++p) {
            const Parameter& parameter = entry.parameters[p];
            if (parameter.kind != ParameterKind::Pointer) continue;
            const Outcome outcome = callWith(entry, static_cast<int>(p));
            if (optional != mayBeNull.end() && optional->second.count(parameter.name)) continue;
            if (unusedMask(entry, parameter.name)) continue;
            ++checked;
            const std::string call = std::string(entry.name) + "(" + parameter.name + ")";
            EXPECT_EQ(outcome.result, ParameterError) << call << " = NULL";
            EXPECT_FALSE(outcome.sentOrOpened) << call << " = NULL: nothing may be sent";
        }
    }
    EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace varnel
