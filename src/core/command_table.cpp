#include "core/command_table.hpp"

namespace varnel {
namespace {

constexpr CommandInfo commands[] = {
    {0x01, "Inventory_G2", Answer::Series, 0, Records::Plain},
    {0x02, "ReadData_G2", Answer::Single, 0, Records::None},
    {0x03, "WriteData_G2", Answer::Single, 0, Records::None},
    {0x04, "WriteEPC_G2", Answer::Single, 0, Records::None},
    {0x05, "KillTag_G2", Answer::Single, 0, Records::None},
    {0x06, "Lock_G2", Answer::Single, 0, Records::None},
    {0x07, "BlockErase_G2", Answer::Single, 0, Records::None},
    {0x08, "SetPrivacyByEPC_G2", Answer::Single, 0, Records::None},
    {0x09, "SetPrivacyWithoutEPC_G2", Answer::Single, 0, Records::None},
    {0x0A, "ResetPrivacy_G2", Answer::Single, 0, Records::None},
    {0x0B, "CheckPrivacy_G2", Answer::Single, 0, Records::None},
    {0x0C, "EASConfigure_G2", Answer::Single, 0, Records::None},
    {0x0D, "EASAlarm_G2", Answer::Single, 0, Records::None},
    {0x0E, "BlockLock_G2", Answer::Single, 0, Records::None},
    {0x0F, "SingleTagInventory_G2", Answer::Single, 0, Records::None},
    {0x10, "BlockWrite_G2", Answer::Single, 0, Records::None},
    {0x11, "GetMonza4QTWorkParamter_G2", Answer::Single, 0, Records::None},
    {0x12, "SetMonza4QTWorkParamter_G2", Answer::Single, 0, Records::None},
    {0x13, "GetTMP_G2/GetTagTemperature", Answer::Single, 0, Records::None},
    {0x14, "GetTagTemperatureByTime", Answer::Single, 0, Records::None},
    {0x15, "ExtReadData_G2", Answer::Single, 0, Records::None},
    {0x16, "ExtWriteData_G2", Answer::Single, 0, Records::None},
    {0x17, "Inventory_Temperature", Answer::Series, 0, Records::Plain},
    {0x18, "InventoryBuffer_G2", Answer::Single, 0, Records::None},
    {0x19, "InventoryMix_G2", Answer::Series, 0, Records::Mixed},
    {0x1A, "Inventory_EPC_G2", Answer::Series, 0, Records::Plain},
    {0x1B, "Inventory_QT_G2", Answer::Series, 0, Records::Plain},
    {0x1C, "Fast_switch_ant_inventory", Answer::Marked, 0, Records::Plain},
    {0x1F, "Untraceable_G2", Answer::Single, 0, Records::None},
    {0x20, "InventoryExtMix_G2", Answer::Series, 0, Records::ExtMixed},
    {0x21, "GetReaderInformation", Answer::Matched, 17, Records::None},
    {0x22, "SetRegion/ExtSetRegion/SetCustomRegion", Answer::Single, 0, Records::None},
    {0x24, "SetAddress", Answer::Single, 0, Records::None},
    {0x25, "SetInventoryScanTime", Answer::Single, 0, Records::None},
    {0x26, "InSelfTestMode", Answer::Single, 0, Records::None},
    {0x27, "SetRevDelay", Answer::Single, 0, Records::None},
    {0x28, "SetBaudRate", Answer::Single, 0, Records::None},
    {0x29, "SetDAC", Answer::Single, 0, Records::None},
    {0x2A, "GetDAC", Answer::Single, 0, Records::None},
    {0x2B, "CheckPowerParameter", Answer::Single, 0, Records::None},
    {0x2C, "SolidifyDACandPowerlist", Answer::Single, 0, Records::None},
    {0x2D, "GetStartInformation", Answer::Single, 0, Records::None},
    {0x2F, "SetRfPower/SetRfPowerByAnt/SetAntennaPower", Answer::Matched, 5, Records::None},
    {0x30, "RfOutput", Answer::Single, 0, Records::None},
    {0x31, "GetRevDelay", Answer::Single, 0, Records::None},
    {0x33, "BuzzerAndLEDControl", Answer::Single, 0, Records::None},
    {0x35, "SetWorkMode", Answer::Matched, 5, Records::None},
    {0x36, "GetSystemParameter", Answer::Single, 0, Records::None},
    {0x37, "SetEASSensitivity", Answer::Single, 0, Records::None},
    {0x38, "SetWieGandParam", Answer::Single, 0, Records::None},
    {0x39, "GetWieGandParam", Answer::Single, 0, Records::None},
    {0x3A, "SetTagCustomFunction", Answer::Single, 0, Records::None},
    {0x3B, "SetMask", Answer::Single, 0, Records::None},
    {0x3C, "SetResponsePamametersofAuto_runningMode", Answer::Single, 0, Records::None},
    {0x3D, "SetInventoryInterval", Answer::Single, 0, Records::None},
    {0x3E, "SelectTagType", Answer::Single, 0, Records::None},
    {0x3F, "SetAntennaMultiplexing/SetAntenna/OptAntenna", Answer::Single, 0, Records::None},
    {0x40, "SetBeepNotification", Answer::Single, 0, Records::None},
    {0x41, "SetReal_timeClock", Answer::Single, 0, Records::None},
    {0x42, "GetTime", Answer::Single, 0, Records::None},
    {0x43, "GetTagBufferInfo/SetCustomFilterParam", Answer::Series, 0, Records::TagBufferRecords},
    {0x44, "GetCustomFilterParam/ClearTagBuffer", Answer::Single, 0, Records::None},
    {0x45, "SetRelay/RelaysControll", Answer::Single, 0, Records::None},
    {0x46, "SetGPIO", Answer::Single, 0, Records::None},
    {0x47, "GetGPIOStatus", Answer::Single, 0, Records::None},
    {0x48, "SetNotificationPulseOutput", Answer::Single, 0, Records::None},
    {0x49, "SetTriggerTime", Answer::Single, 0, Records::None},
    {0x4A, "SetTIDParameter", Answer::Single, 0, Records::None},
    {0x4B, "SetSeriaNo", Answer::Single, 0, Records::None},
    {0x4C, "GetSeriaNo", Answer::Single, 0, Records::None},
    {0x4D, "ChangeATMode", Answer::Scan, 0, Records::None},
    {0x4E, "TransparentCMD", Answer::Scan, 0, Records::None},
    {0x50, "StartRead/InventorySingle_6B", Answer::Single, 0, Records::None},
    {0x51, "StopRead/InventoryMultiple_6B", Answer::Matched, 5, Records::None},
    {0x52, "ReadData_6B", Answer::Single, 0, Records::None},
    {0x53, "WriteData_6B", Answer::Single, 0, Records::None},
    {0x54, "CheckLock_6B", Answer::Single, 0, Records::None},
    {0x55, "Lock_6B", Answer::Single, 0, Records::None},
    {0x56, "Inventory_GB/Inventory_JB", Answer::Series, 0, Records::Plain},
    {0x57, "InventoryMix_GB/InventoryMix_JB", Answer::Series, 0, Records::Mixed},
    {0x58, "ReadData_GB/ReadData_JB", Answer::Single, 0, Records::None},
    {0x59, "WriteData_GB/WriteData_JB", Answer::Single, 0, Records::None},
    {0x5A, "BlockErase_GB/BlockErase_JB", Answer::Single, 0, Records::None},
    {0x5B, "Lock_GB/Lock_JB", Answer::Single, 0, Records::None},
    {0x5C, "KillTag_GB/KillTag_JB", Answer::Single, 0, Records::None},
    {0x66, "SetCheckAnt", Answer::Single, 0, Records::None},
    {0x6A, "SetCommType", Answer::Single, 0, Records::None},
    {0x6B, "SetPowerMode", Answer::Single, 0, Records::None},
    {0x70, "SetSaveLen", Answer::Single, 0, Records::None},
    {0x71, "GetSaveLen", Answer::Single, 0, Records::None},
    {0x72, "ReadBuffer_G2", Answer::Series, 0, Records::BufferRecords},
    {0x73, "ClearBuffer_G2", Answer::Single, 0, Records::None},
    {0x74, "GetBufferCnt_G2", Answer::Single, 0, Records::None},
    {0x75, "SetReadParameter", Answer::Single, 0, Records::None},
    {0x76, "SetReadMode", Answer::Matched, 5, Records::None},
    {0x77, "GetReadParameter", Answer::Single, 0, Records::None},
    {0x78, "SetHeartBeatTime", Answer::Single, 0, Records::None},
    {0x79, "WriteRfPower", Answer::Single, 0, Records::None},
    {0x7A, "ReadRfPower", Answer::Single, 0, Records::None},
    {0x7B, "RetryTimes", Answer::Single, 0, Records::None},
    {0x7C, "ConfigAntNum", Answer::Single, 0, Records::None},
    {0x7D, "SetUserPwd", Answer::Single, 0, Records::None},
    {0x7E, "GetUserPwd", Answer::Single, 0, Records::None},
    {0x7F, "SetProfile", Answer::Single, 0, Records::None},
    {0x80, "QueryAndIdentify", Answer::Single, 0, Records::None},
    {0x81, "FirstIdentify/SetQS", Answer::Single, 0, Records::None},
    {0x82, "SecondIdentify/GetQS", Answer::Single, 0, Records::None},
    {0x83, "GetModuleVersion/GetModuleDetails", Answer::Single, 0, Records::None},
    {0x84, "SetFlashRom/SetCarrierTime", Answer::Single, 0, Records::None},
    {0x85, "SetUTCTime/SetAntennaA12", Answer::Single, 0, Records::None},
    {0x86, "SetFTime/GetEMTmpData", Answer::Single, 0, Records::None},
    {0x87, "GetFTime/GetSPI", Answer::Single, 0, Records::None},
    {0x88, "ResetAlarm", Answer::Single, 0, Records::None},
    {0x8A, "GetBxTagTemperature", Answer::Single, 0, Records::None},
    {0x90, "SetDRM/GetDRM", Answer::Single, 0, Records::None},
    {0x91, "MeasureReturnLoss", Answer::Single, 0, Records::None},
    {0x92, "GetReaderTemperature/SetFilterTime/RelayControll/SetReaderPwd/GetReaderPwd",
     Answer::Single, 0, Records::None},
    {0x93, "GetFilterTime/StopImmediately", Answer::Single, 0, Records::None},
    {0x94, "GetRfPowerByAnt/GetAntennaPower", Answer::Single, 0, Records::None},
    {0x96, "Inventory_FastBID_NXP", Answer::Series, 0, Records::Plain},
    {0x97, "Inventory_FastTID_NXP", Answer::Series, 0, Records::Plain},
    {0x98, "SelectCMD/SelectCmdWithCarrier", Answer::Single, 0, Records::None},
    {0x99, "ResetReader", Answer::Single, 0, Records::None},
    {0x9A, "SelectCMDByAntenna/SelectCMDByMutipleAntenna", Answer::Single, 0, Records::None},
    {0x9E, "ExtGetRegion/GetCustomRegion", Answer::Single, 0, Records::None},
    {0xB0,
     "Inventory_Temperature_ltu32/SetGPOParam/SetCustomTimeParam/SetFilterParam/"
     "MutipleAntennaSwitch",
     Answer::Series, 0, Records::Plain},
    {0xB1, "Inventory_Temperature_Ast010/GetGPOParam/GetCustomTimeParam/GetFilterParam",
     Answer::Series, 0, Records::Plain},
    {0xC0, "Fd_InitRegfile", Answer::Single, 0, Records::None},
    {0xC1, "Fd_ReadReg", Answer::Single, 0, Records::None},
    {0xC2, "Fd_WriteReg", Answer::Single, 0, Records::None},
    {0xC3, "Fd_ReadMemory", Answer::Single, 0, Records::None},
    {0xC4, "Fd_WriteMemory", Answer::Single, 0, Records::None},
    {0xC5, "Fd_GetTemperature", Answer::Single, 0, Records::None},
    {0xC6, "Fd_StartLogging", Answer::Single, 0, Records::None},
    {0xC7, "Fd_StopLogging", Answer::Single, 0, Records::None},
    {0xC8, "Fd_OP_Mode_Chk", Answer::Single, 0, Records::None},
    {0xC9, "Fd_LedCtr", Answer::Single, 0, Records::None},
    {0xCA, "Fd_DeepSleep", Answer::Single, 0, Records::None},
    {0xCB, "Fd_ExtReadMemory", Answer::Chunked, 0, Records::Chunks},
    {0xCC, "KLW_LED_Controll", Answer::Single, 0, Records::None},
    {0xCD, "YL_GetTempData", Answer::Single, 0, Records::None},
    {0xCE, "SwitchProtocol/YL_LED_Controll", Answer::Single, 0, Records::None},
    {0xCF, "ExtBlockWrite_G2", Answer::Single, 0, Records::None},
    {0xD3, "SetDwellTime/GetDwellTime", Answer::Single, 0, Records::None},
    {0xE4, "Authenticate_G2", Answer::Single, 0, Records::None},
    {0xE5, "BX_LED_Controll", Answer::Single, 0, Records::None},
    {0xE6, "sub-command", Answer::Single, 0, Records::None},
    {0xE7, "Find_epc_by_list", Answer::Series, 0, Records::ListSearch},
    {0xE8, "ON_GetTempData", Answer::Single, 0, Records::None},
    {0xE9, "Protected_mode_G2", Answer::Single, 0, Records::None},
    {0xEA, "SetCfgParameter", Answer::Single, 0, Records::None},
    {0xEB, "GetCfgParameter", Answer::Single, 0, Records::None},
    {0xF1, "SetMacAddr/SetRJ45MacAddr", Answer::Single, 0, Records::None},
    {0xF2, "GetMacAddr/GetRJ45MacAddr/GetWIFIMacAddr/GetBluetoothMacAddr/GetBleMacAddr",
     Answer::Single, 0, Records::None},
    {0xF8, "ChangeToUpdateMode", Answer::Single, 0, Records::None},
    {0xF9, "WriteBinData", Answer::Single, 0, Records::None},
    {0xFA, "CheckCRC32", Answer::Single, 0, Records::None},
    {0xFB, "WriteMark", Answer::Single, 0, Records::None},
};

constexpr CommandInfo subcommands[] = {
    {0x01, "Find_epc_list_cfg", Answer::Single, 0, Records::None},
    {0x02, "GetModuleDescribe", Answer::Single, 0, Records::None},
    {0x03, "SetCalibrationPowerType", Answer::Single, 0, Records::None},
    {0x04, "SetRegionType", Answer::Single, 0, Records::None},
    {0x09, "SetTempSelect", Answer::Single, 0, Records::None},
    {0x0B, "SearchWIFI", Answer::Series, 0, Records::WifiPieces},
    {0x0C, "ReadRJ45ConnectStatus/ReadWIFIConnectStatus", Answer::Single, 0, Records::None},
    {0x80, "SetTriggerLinkageParam", Answer::Single, 0, Records::None},
    {0x81, "GetTriggerLinkageParam", Answer::Single, 0, Records::None},
};

constexpr auto commandIndex = indexByCode(commands);
constexpr auto subcommandIndex = indexByCode(subcommands);

}  // namespace

const CommandInfo* findCommand(std::uint8_t code) {
    return commandIndex[code];
}
const CommandInfo* findSubcommand(std::uint8_t code) {
    return subcommandIndex[code];
}
std::span<const CommandInfo> commandInfos() {
    return commands;
}
std::span<const CommandInfo> subcommandInfos() {
    return subcommands;
}

const char* commandName(std::uint8_t code) {
    const CommandInfo* command = findCommand(code);
    return command ? command->name : nullptr;
}

const char* readerStatusName(std::uint8_t status) {
    switch (status) {
        case VARNEL_STATUS_OK:
            return "Ok";
        case VARNEL_STATUS_INVENTORY_DONE:
            return "InventoryDone";
        case VARNEL_STATUS_SCAN_TIME_OVER:
            return "ScanTimeOver";
        case VARNEL_STATUS_MORE_FRAMES:
            return "MoreFrames";
        case VARNEL_STATUS_STATISTICS:
            return "StatisticsFrame";
        case VARNEL_STATUS_ANTENNA_ERROR:
            return "AntennaError";
        case VARNEL_STATUS_COMMAND_FAILED:
            return "CommandFailed";
        case VARNEL_STATUS_NO_TAG:
            return "NoTag";
        case VARNEL_STATUS_TAG_ERROR:
            return "TagError";
        case VARNEL_STATUS_LENGTH_ERROR:
            return "LengthError";
        case VARNEL_STATUS_UNKNOWN_COMMAND:
            return "UnknownCommand";
        case VARNEL_STATUS_PARAMETER_ERROR:
            return "ParameterError";
        default:
            return nullptr;
    }
}

}  // namespace varnel
