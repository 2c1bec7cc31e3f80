// The one table from command code to handler. Codes that several exports share carry one
// handler that tells the layouts apart by their length.
#include <array>

#include "handlers.hpp"

namespace varnel::sim {
namespace {

constexpr Command commands[] = {
    {0x01, "Inventory_G2", inventoryG2},
    {0x02, "ReadData_G2", readG2},
    {0x03, "WriteData_G2", writeG2},
    {0x04, "WriteEPC_G2", writeEpcG2},
    {0x05, "KillTag_G2", killG2},
    {0x06, "Lock_G2", lockG2},
    {0x07, "BlockErase_G2", eraseG2},
    {0x08, "SetPrivacyByEPC_G2", privacyByEpc},
    {0x09, "SetPrivacyWithoutEPC_G2", privacyWithoutEpc},
    {0x0A, "ResetPrivacy_G2", resetPrivacy},
    {0x0B, "CheckPrivacy_G2", checkPrivacy},
    {0x0C, "EASConfigure_G2", easConfigure},
    {0x0D, "EASAlarm_G2", easAlarm},
    {0x0E, "BlockLock_G2", blockLock},
    {0x0F, "SingleTagInventory_G2", singleTagInventory},
    {0x10, "BlockWrite_G2", writeG2},
    {0x11, "GetMonza4QTWorkParamter_G2", getQt},
    {0x12, "SetMonza4QTWorkParamter_G2", setQt},
    {0x13, "GetTMP_G2/GetTagTemperature", tagTemperature},
    {0x14, "GetTagTemperatureByTime", tagTemperature},
    {0x15, "ExtReadData_G2", readG2},
    {0x16, "ExtWriteData_G2", writeG2},
    {0x17, "Inventory_Temperature", inventoryTemperature},
    {0x18, "InventoryBuffer_G2", inventoryBuffer},
    {0x19, "InventoryMix_G2", inventoryMix},
    {0x1A, "Inventory_EPC_G2", inventoryEpcPattern},
    {0x1B, "Inventory_QT_G2", inventoryPlainVariant},
    {0x1C, "Fast_switch_ant_inventory", antennaSweep},
    {0x1F, "Untraceable_G2", untraceable},
    {0x20, "InventoryExtMix_G2", inventoryExtMix},
    {0x21, "GetReaderInformation", readerInformation},
    {0x22, "SetRegion/ExtSetRegion/SetCustomRegion", region},
    {0x24, "SetAddress", setAddress},
    {0x25, "SetInventoryScanTime", setScanTime},
    {0x26, "InSelfTestMode", selfTest},
    {0x27, "SetRevDelay", setting},
    {0x28, "SetBaudRate", setBaudRate},
    {0x29, "SetDAC", setting},
    {0x2A, "GetDAC", getSetting},
    {0x2B, "CheckPowerParameter", getSetting},
    {0x2C, "SolidifyDACandPowerlist", setting},
    {0x2D, "GetStartInformation", getSetting},
    {0x2F, "SetRfPower/SetRfPowerByAnt/SetAntennaPower", rfPower},
    {0x30, "RfOutput", setting},
    {0x31, "GetRevDelay", getSetting},
    {0x33, "BuzzerAndLEDControl", setting},
    {0x35, "SetWorkMode", setting},
    {0x36, "GetSystemParameter", systemParameter},
    {0x37, "SetEASSensitivity", setting},
    {0x38, "SetWieGandParam", setting},
    {0x39, "GetWieGandParam", getSetting},
    {0x3A, "SetTagCustomFunction", setting},
    {0x3B, "SetMask", setMask},
    {0x3C, "SetResponsePamametersofAuto_runningMode", setting},
    {0x3D, "SetInventoryInterval", setting},
    {0x3E, "SelectTagType", setting},
    {0x3F, "SetAntennaMultiplexing/SetAntenna/OptAntenna", antennaSettings},
    {0x40, "SetBeepNotification", setting},
    {0x41, "SetReal_timeClock", setClock},
    {0x42, "GetTime", getClock},
    {0x43, "GetTagBufferInfo/SetCustomFilterParam", tagBufferInfoOrCustomFilter},
    {0x44, "GetCustomFilterParam/ClearTagBuffer", clearTagBufferAndCustomFilter},
    {0x45, "SetRelay/RelaysControll", relays},
    {0x46, "SetGPIO", setting},
    {0x47, "GetGPIOStatus", getSetting},
    {0x48, "SetNotificationPulseOutput", setting},
    {0x49, "SetTriggerTime", setting},
    {0x4A, "SetTIDParameter", setting},
    {0x4B, "SetSeriaNo", setSerial},
    {0x4C, "GetSeriaNo", getSetting},
    {0x4D, "ChangeATMode", setting},
    {0x4E, "TransparentCMD", transparent},
    {0x50, "StartRead/InventorySingle_6B", startReadOr6bSingle},
    {0x51, "StopRead/InventoryMultiple_6B", stopReadOr6bMultiple},
    {0x52, "ReadData_6B", read6b},
    {0x53, "WriteData_6B", write6b},
    {0x54, "CheckLock_6B", lock6b},
    {0x55, "Lock_6B", lock6b},
    {0x56, "Inventory_GB/Inventory_JB", inventoryGb},
    {0x57, "InventoryMix_GB/InventoryMix_JB", inventoryMixGb},
    {0x58, "ReadData_GB/ReadData_JB", readG2},
    {0x59, "WriteData_GB/WriteData_JB", writeG2},
    {0x5A, "BlockErase_GB/BlockErase_JB", eraseG2},
    {0x5B, "Lock_GB/Lock_JB", lockG2},
    {0x5C, "KillTag_GB/KillTag_JB", killG2},
    {0x66, "SetCheckAnt", setting},
    {0x6A, "SetCommType", setting},
    {0x6B, "SetPowerMode", setting},
    {0x70, "SetSaveLen", setting},
    {0x71, "GetSaveLen", getSetting},
    {0x72, "ReadBuffer_G2", readBuffer},
    {0x73, "ClearBuffer_G2", clearBuffer},
    {0x74, "GetBufferCnt_G2", bufferCount},
    {0x75, "SetReadParameter", setting},
    {0x76, "SetReadMode", setting},
    {0x77, "GetReadParameter", getSetting},
    {0x78, "SetHeartBeatTime", setting},
    {0x79, "WriteRfPower", setting},
    {0x7A, "ReadRfPower", getSetting},
    {0x7B, "RetryTimes", setting},
    {0x7C, "ConfigAntNum", setting},
    {0x7D, "SetUserPwd", setting},
    {0x7E, "GetUserPwd", getSetting},
    {0x7F, "SetProfile", setting},
    {0x80, "QueryAndIdentify", queryAndIdentify},
    {0x81, "FirstIdentify/SetQS", firstIdentifyOrSetQs},
    {0x82, "SecondIdentify/GetQS", secondIdentifyOrGetQs},
    {0x83, "GetModuleVersion/GetModuleDetails", moduleVersion},
    {0x84, "SetFlashRom/SetCarrierTime", flashRomOrCarrierTime},
    {0x85, "SetUTCTime/SetAntennaA12", utcTimeOrAntennaA12},
    {0x86, "SetFTime/GetEMTmpData", emTemperatureOrSetFTime},
    {0x87, "GetFTime/GetSPI", spiOrGetFTime},
    {0x88, "ResetAlarm", resetAlarm},
    {0x8A, "GetBxTagTemperature", bxTemperature},
    {0x90, "SetDRM/GetDRM", drm},
    {0x91, "MeasureReturnLoss", returnLoss},
    {0x92, "GetReaderTemperature/SetFilterTime/RelayControll/SetReaderPwd/GetReaderPwd",
     register92},
    {0x93, "GetFilterTime/StopImmediately", filterTimeOrStop},
    {0x94, "GetRfPowerByAnt/GetAntennaPower", antennaPowers},
    {0x96, "Inventory_FastBID_NXP", inventoryPlainVariant},
    {0x97, "Inventory_FastTID_NXP", inventoryPlainVariant},
    {0x98, "SelectCMD/SelectCmdWithCarrier", select},
    {0x99, "ResetReader", resetReader},
    {0x9A, "SelectCMDByAntenna/SelectCMDByMutipleAntenna", selectByAntenna},
    {0x9E, "ExtGetRegion/GetCustomRegion", getRegion},
    {0xB0,
     "Inventory_Temperature_ltu32/SetGPOParam/SetCustomTimeParam/SetFilterParam/"
     "MutipleAntennaSwitch",
     inventoryTemperatureOrB0Setting},
    {0xB1, "Inventory_Temperature_Ast010/GetGPOParam/GetCustomTimeParam/GetFilterParam",
     inventoryAst010OrB1Setting},
    {0xC0, "Fd_InitRegfile", fdCommand},
    {0xC1, "Fd_ReadReg", fdCommand},
    {0xC2, "Fd_WriteReg", fdCommand},
    {0xC3, "Fd_ReadMemory", fdCommand},
    {0xC4, "Fd_WriteMemory", fdCommand},
    {0xC5, "Fd_GetTemperature", fdCommand},
    {0xC6, "Fd_StartLogging", fdCommand},
    {0xC7, "Fd_StopLogging", fdCommand},
    {0xC8, "Fd_OP_Mode_Chk", fdCommand},
    {0xC9, "Fd_LedCtr", fdCommand},
    {0xCA, "Fd_DeepSleep", fdCommand},
    {0xCB, "Fd_ExtReadMemory", fdExtReadMemory},
    {0xCC, "KLW_LED_Controll", ledControl},
    {0xCD, "YL_GetTempData", tempData},
    {0xCE, "SwitchProtocol/YL_LED_Controll", ledOrSwitchProtocol},
    {0xCF, "ExtBlockWrite_G2", writeG2},
    {0xD3, "SetDwellTime/GetDwellTime", dwellTime},
    {0xE4, "Authenticate_G2", authenticate},
    {0xE5, "BX_LED_Controll", ledControl},
    {0xE6, "sub-command", subcommand},
    {0xE7, "Find_epc_by_list", findEpcByList},
    {0xE8, "ON_GetTempData", tempData},
    {0xE9, "Protected_mode_G2", protectedMode},
    {0xEA, "SetCfgParameter", setConfigBlock},
    {0xEB, "GetCfgParameter", getConfigBlock},
    {0xF1, "SetMacAddr/SetRJ45MacAddr", setMac},
    {0xF2, "GetMacAddr/GetRJ45MacAddr/GetWIFIMacAddr/GetBluetoothMacAddr/GetBleMacAddr", getMac},
    {0xF8, "ChangeToUpdateMode", updateMode},
    {0xF9, "WriteBinData", updateBlock},
    {0xFA, "CheckCRC32", updateCrc},
    {0xFB, "WriteMark", updateMark},
};

constexpr Command subcommands[] = {
    {0x01, "Find_epc_list_cfg", findEpcListConfig},
    {0x02, "GetModuleDescribe", moduleDescribe},
    {0x03, "SetCalibrationPowerType", subcommandStore},
    {0x04, "SetRegionType", subcommandStore},
    {0x09, "SetTempSelect", subcommandStore},
    {0x0B, "SearchWIFI", searchWifi},
    {0x0C, "ReadRJ45ConnectStatus/ReadWIFIConnectStatus", connectStatus},
    {0x80, "SetTriggerLinkageParam", setTriggerLinkage},
    {0x81, "GetTriggerLinkageParam", getTriggerLinkage},
};

template <std::size_t N>
constexpr std::array<const Command*, 256> indexOf(const Command (&table)[N]) {
    std::array<const Command*, 256> index{};
    for (const Command& command : table) index[command.code] = &command;
    return index;
}

constexpr auto commandIndex = indexOf(commands);
constexpr auto subcommandIndex = indexOf(subcommands);

}  // namespace

std::span<const Command> commandTable() {
    return commands;
}
std::span<const Command> subcommandTable() {
    return subcommands;
}
const Command* findCommand(std::uint8_t code) {
    return commandIndex[code];
}
const Command* findSubcommand(std::uint8_t code) {
    return subcommandIndex[code];
}

}  // namespace varnel::sim
