-- varnel.lua: Wireshark and tshark dissector of the reader's host protocol.
--
-- It reads the protocol on TCP (the reader's ports by preference, Decode As for any other, and a
-- heuristic that takes a segment only when it frames and its CRC holds) and in the captures
-- the library writes (VarnelStartCapture, `varnel --pcap`): pcapng of link type USER0 whose
-- packets carry an 8-byte header (version, event, link, flags, drop reason, 0, handle) in front
-- of the bytes, for serial, TCP and USB links alike.
--
-- Load it with `wireshark -X lua_script:varnel.lua` or copy it to the personal plugins folder
-- (Help > About > Folders); see tools/wireshark/README.md.

local proto = Proto("varnel", "Varnel reader protocol")
local capture_proto = Proto("varnel_capture", "Varnel capture")

local bitops = bit32 or bit
local band, bxor, rshift = bitops.band, bitops.bxor, bitops.rshift

-- BEGIN TABLES: written by varnel-wireshark-tables (tools/wireshark/lua_tables.cpp) from the
-- command table and the library's texts; `ninja wireshark-tables` rewrites them.
local commands = {
    [0x01] = {name = "Inventory_G2", answer = "series", length = 0, records = "plain"},
    [0x02] = {name = "ReadData_G2", answer = "single", length = 0, records = "none"},
    [0x03] = {name = "WriteData_G2", answer = "single", length = 0, records = "none"},
    [0x04] = {name = "WriteEPC_G2", answer = "single", length = 0, records = "none"},
    [0x05] = {name = "KillTag_G2", answer = "single", length = 0, records = "none"},
    [0x06] = {name = "Lock_G2", answer = "single", length = 0, records = "none"},
    [0x07] = {name = "BlockErase_G2", answer = "single", length = 0, records = "none"},
    [0x08] = {name = "SetPrivacyByEPC_G2", answer = "single", length = 0, records = "none"},
    [0x09] = {name = "SetPrivacyWithoutEPC_G2", answer = "single", length = 0, records = "none"},
    [0x0A] = {name = "ResetPrivacy_G2", answer = "single", length = 0, records = "none"},
    [0x0B] = {name = "CheckPrivacy_G2", answer = "single", length = 0, records = "none"},
    [0x0C] = {name = "EASConfigure_G2", answer = "single", length = 0, records = "none"},
    [0x0D] = {name = "EASAlarm_G2", answer = "single", length = 0, records = "none"},
    [0x0E] = {name = "BlockLock_G2", answer = "single", length = 0, records = "none"},
    [0x0F] = {name = "SingleTagInventory_G2", answer = "single", length = 0, records = "none"},
    [0x10] = {name = "BlockWrite_G2", answer = "single", length = 0, records = "none"},
    [0x11] = {name = "GetMonza4QTWorkParamter_G2", answer = "single", length = 0, records = "none"},
    [0x12] = {name = "SetMonza4QTWorkParamter_G2", answer = "single", length = 0, records = "none"},
    [0x13] = {name = "GetTMP_G2/GetTagTemperature", answer = "single", length = 0, records = "none"},
    [0x14] = {name = "GetTagTemperatureByTime", answer = "single", length = 0, records = "none"},
    [0x15] = {name = "ExtReadData_G2", answer = "single", length = 0, records = "none"},
    [0x16] = {name = "ExtWriteData_G2", answer = "single", length = 0, records = "none"},
    [0x17] = {name = "Inventory_Temperature", answer = "series", length = 0, records = "plain"},
    [0x18] = {name = "InventoryBuffer_G2", answer = "single", length = 0, records = "none"},
    [0x19] = {name = "InventoryMix_G2", answer = "series", length = 0, records = "mixed"},
    [0x1A] = {name = "Inventory_EPC_G2", answer = "series", length = 0, records = "plain"},
    [0x1B] = {name = "Inventory_QT_G2", answer = "series", length = 0, records = "plain"},
    [0x1C] = {name = "Fast_switch_ant_inventory", answer = "marked", length = 0, records = "plain"},
    [0x1F] = {name = "Untraceable_G2", answer = "single", length = 0, records = "none"},
    [0x20] = {name = "InventoryExtMix_G2", answer = "series", length = 0, records = "extmixed"},
    [0x21] = {name = "GetReaderInformation", answer = "matched", length = 17, records = "none"},
    [0x22] = {name = "SetRegion/ExtSetRegion/SetCustomRegion", answer = "single", length = 0, records = "none"},
    [0x24] = {name = "SetAddress", answer = "single", length = 0, records = "none"},
    [0x25] = {name = "SetInventoryScanTime", answer = "single", length = 0, records = "none"},
    [0x26] = {name = "InSelfTestMode", answer = "single", length = 0, records = "none"},
    [0x27] = {name = "SetRevDelay", answer = "single", length = 0, records = "none"},
    [0x28] = {name = "SetBaudRate", answer = "single", length = 0, records = "none"},
    [0x29] = {name = "SetDAC", answer = "single", length = 0, records = "none"},
    [0x2A] = {name = "GetDAC", answer = "single", length = 0, records = "none"},
    [0x2B] = {name = "CheckPowerParameter", answer = "single", length = 0, records = "none"},
    [0x2C] = {name = "SolidifyDACandPowerlist", answer = "single", length = 0, records = "none"},
    [0x2D] = {name = "GetStartInformation", answer = "single", length = 0, records = "none"},
    [0x2F] = {name = "SetRfPower/SetRfPowerByAnt/SetAntennaPower", answer = "matched", length = 5, records = "none"},
    [0x30] = {name = "RfOutput", answer = "single", length = 0, records = "none"},
    [0x31] = {name = "GetRevDelay", answer = "single", length = 0, records = "none"},
    [0x33] = {name = "BuzzerAndLEDControl", answer = "single", length = 0, records = "none"},
    [0x35] = {name = "SetWorkMode", answer = "matched", length = 5, records = "none"},
    [0x36] = {name = "GetSystemParameter", answer = "single", length = 0, records = "none"},
    [0x37] = {name = "SetEASSensitivity", answer = "single", length = 0, records = "none"},
    [0x38] = {name = "SetWieGandParam", answer = "single", length = 0, records = "none"},
    [0x39] = {name = "GetWieGandParam", answer = "single", length = 0, records = "none"},
    [0x3A] = {name = "SetTagCustomFunction", answer = "single", length = 0, records = "none"},
    [0x3B] = {name = "SetMask", answer = "single", length = 0, records = "none"},
    [0x3C] = {name = "SetResponsePamametersofAuto_runningMode", answer = "single", length = 0, records = "none"},
    [0x3D] = {name = "SetInventoryInterval", answer = "single", length = 0, records = "none"},
    [0x3E] = {name = "SelectTagType", answer = "single", length = 0, records = "none"},
    [0x3F] = {name = "SetAntennaMultiplexing/SetAntenna/OptAntenna", answer = "single", length = 0, records = "none"},
    [0x40] = {name = "SetBeepNotification", answer = "single", length = 0, records = "none"},
    [0x41] = {name = "SetReal_timeClock", answer = "single", length = 0, records = "none"},
    [0x42] = {name = "GetTime", answer = "single", length = 0, records = "none"},
    [0x43] = {name = "GetTagBufferInfo/SetCustomFilterParam", answer = "series", length = 0, records = "tagbuffer"},
    [0x44] = {name = "GetCustomFilterParam/ClearTagBuffer", answer = "single", length = 0, records = "none"},
    [0x45] = {name = "SetRelay/RelaysControll", answer = "single", length = 0, records = "none"},
    [0x46] = {name = "SetGPIO", answer = "single", length = 0, records = "none"},
    [0x47] = {name = "GetGPIOStatus", answer = "single", length = 0, records = "none"},
    [0x48] = {name = "SetNotificationPulseOutput", answer = "single", length = 0, records = "none"},
    [0x49] = {name = "SetTriggerTime", answer = "single", length = 0, records = "none"},
    [0x4A] = {name = "SetTIDParameter", answer = "single", length = 0, records = "none"},
    [0x4B] = {name = "SetSeriaNo", answer = "single", length = 0, records = "none"},
    [0x4C] = {name = "GetSeriaNo", answer = "single", length = 0, records = "none"},
    [0x4D] = {name = "ChangeATMode", answer = "scan", length = 0, records = "none"},
    [0x4E] = {name = "TransparentCMD", answer = "scan", length = 0, records = "none"},
    [0x50] = {name = "StartRead/InventorySingle_6B", answer = "single", length = 0, records = "none"},
    [0x51] = {name = "StopRead/InventoryMultiple_6B", answer = "matched", length = 5, records = "none"},
    [0x52] = {name = "ReadData_6B", answer = "single", length = 0, records = "none"},
    [0x53] = {name = "WriteData_6B", answer = "single", length = 0, records = "none"},
    [0x54] = {name = "CheckLock_6B", answer = "single", length = 0, records = "none"},
    [0x55] = {name = "Lock_6B", answer = "single", length = 0, records = "none"},
    [0x56] = {name = "Inventory_GB/Inventory_JB", answer = "series", length = 0, records = "plain"},
    [0x57] = {name = "InventoryMix_GB/InventoryMix_JB", answer = "series", length = 0, records = "mixed"},
    [0x58] = {name = "ReadData_GB/ReadData_JB", answer = "single", length = 0, records = "none"},
    [0x59] = {name = "WriteData_GB/WriteData_JB", answer = "single", length = 0, records = "none"},
    [0x5A] = {name = "BlockErase_GB/BlockErase_JB", answer = "single", length = 0, records = "none"},
    [0x5B] = {name = "Lock_GB/Lock_JB", answer = "single", length = 0, records = "none"},
    [0x5C] = {name = "KillTag_GB/KillTag_JB", answer = "single", length = 0, records = "none"},
    [0x66] = {name = "SetCheckAnt", answer = "single", length = 0, records = "none"},
    [0x6A] = {name = "SetCommType", answer = "single", length = 0, records = "none"},
    [0x6B] = {name = "SetPowerMode", answer = "single", length = 0, records = "none"},
    [0x70] = {name = "SetSaveLen", answer = "single", length = 0, records = "none"},
    [0x71] = {name = "GetSaveLen", answer = "single", length = 0, records = "none"},
    [0x72] = {name = "ReadBuffer_G2", answer = "series", length = 0, records = "buffer"},
    [0x73] = {name = "ClearBuffer_G2", answer = "single", length = 0, records = "none"},
    [0x74] = {name = "GetBufferCnt_G2", answer = "single", length = 0, records = "none"},
    [0x75] = {name = "SetReadParameter", answer = "single", length = 0, records = "none"},
    [0x76] = {name = "SetReadMode", answer = "matched", length = 5, records = "none"},
    [0x77] = {name = "GetReadParameter", answer = "single", length = 0, records = "none"},
    [0x78] = {name = "SetHeartBeatTime", answer = "single", length = 0, records = "none"},
    [0x79] = {name = "WriteRfPower", answer = "single", length = 0, records = "none"},
    [0x7A] = {name = "ReadRfPower", answer = "single", length = 0, records = "none"},
    [0x7B] = {name = "RetryTimes", answer = "single", length = 0, records = "none"},
    [0x7C] = {name = "ConfigAntNum", answer = "single", length = 0, records = "none"},
    [0x7D] = {name = "SetUserPwd", answer = "single", length = 0, records = "none"},
    [0x7E] = {name = "GetUserPwd", answer = "single", length = 0, records = "none"},
    [0x7F] = {name = "SetProfile", answer = "single", length = 0, records = "none"},
    [0x80] = {name = "QueryAndIdentify", answer = "single", length = 0, records = "none"},
    [0x81] = {name = "FirstIdentify/SetQS", answer = "single", length = 0, records = "none"},
    [0x82] = {name = "SecondIdentify/GetQS", answer = "single", length = 0, records = "none"},
    [0x83] = {name = "GetModuleVersion/GetModuleDetails", answer = "single", length = 0, records = "none"},
    [0x84] = {name = "SetFlashRom/SetCarrierTime", answer = "single", length = 0, records = "none"},
    [0x85] = {name = "SetUTCTime/SetAntennaA12", answer = "single", length = 0, records = "none"},
    [0x86] = {name = "SetFTime/GetEMTmpData", answer = "single", length = 0, records = "none"},
    [0x87] = {name = "GetFTime/GetSPI", answer = "single", length = 0, records = "none"},
    [0x88] = {name = "ResetAlarm", answer = "single", length = 0, records = "none"},
    [0x8A] = {name = "GetBxTagTemperature", answer = "single", length = 0, records = "none"},
    [0x90] = {name = "SetDRM/GetDRM", answer = "single", length = 0, records = "none"},
    [0x91] = {name = "MeasureReturnLoss", answer = "single", length = 0, records = "none"},
    [0x92] = {name = "GetReaderTemperature/SetFilterTime/RelayControll/SetReaderPwd/GetReaderPwd", answer = "single", length = 0, records = "none"},
    [0x93] = {name = "GetFilterTime/StopImmediately", answer = "single", length = 0, records = "none"},
    [0x94] = {name = "GetRfPowerByAnt/GetAntennaPower", answer = "single", length = 0, records = "none"},
    [0x96] = {name = "Inventory_FastBID_NXP", answer = "series", length = 0, records = "plain"},
    [0x97] = {name = "Inventory_FastTID_NXP", answer = "series", length = 0, records = "plain"},
    [0x98] = {name = "SelectCMD/SelectCmdWithCarrier", answer = "single", length = 0, records = "none"},
    [0x99] = {name = "ResetReader", answer = "single", length = 0, records = "none"},
    [0x9A] = {name = "SelectCMDByAntenna/SelectCMDByMutipleAntenna", answer = "single", length = 0, records = "none"},
    [0x9E] = {name = "ExtGetRegion/GetCustomRegion", answer = "single", length = 0, records = "none"},
    [0xB0] = {name = "Inventory_Temperature_ltu32/SetGPOParam/SetCustomTimeParam/SetFilterParam/MutipleAntennaSwitch", answer = "series", length = 0, records = "plain"},
    [0xB1] = {name = "Inventory_Temperature_Ast010/GetGPOParam/GetCustomTimeParam/GetFilterParam", answer = "series", length = 0, records = "plain"},
    [0xC0] = {name = "Fd_InitRegfile", answer = "single", length = 0, records = "none"},
    [0xC1] = {name = "Fd_ReadReg", answer = "single", length = 0, records = "none"},
    [0xC2] = {name = "Fd_WriteReg", answer = "single", length = 0, records = "none"},
    [0xC3] = {name = "Fd_ReadMemory", answer = "single", length = 0, records = "none"},
    [0xC4] = {name = "Fd_WriteMemory", answer = "single", length = 0, records = "none"},
    [0xC5] = {name = "Fd_GetTemperature", answer = "single", length = 0, records = "none"},
    [0xC6] = {name = "Fd_StartLogging", answer = "single", length = 0, records = "none"},
    [0xC7] = {name = "Fd_StopLogging", answer = "single", length = 0, records = "none"},
    [0xC8] = {name = "Fd_OP_Mode_Chk", answer = "single", length = 0, records = "none"},
    [0xC9] = {name = "Fd_LedCtr", answer = "single", length = 0, records = "none"},
    [0xCA] = {name = "Fd_DeepSleep", answer = "single", length = 0, records = "none"},
    [0xCB] = {name = "Fd_ExtReadMemory", answer = "chunked", length = 0, records = "chunks"},
    [0xCC] = {name = "KLW_LED_Controll", answer = "single", length = 0, records = "none"},
    [0xCD] = {name = "YL_GetTempData", answer = "single", length = 0, records = "none"},
    [0xCE] = {name = "SwitchProtocol/YL_LED_Controll", answer = "single", length = 0, records = "none"},
    [0xCF] = {name = "ExtBlockWrite_G2", answer = "single", length = 0, records = "none"},
    [0xD3] = {name = "SetDwellTime/GetDwellTime", answer = "single", length = 0, records = "none"},
    [0xE4] = {name = "Authenticate_G2", answer = "single", length = 0, records = "none"},
    [0xE5] = {name = "BX_LED_Controll", answer = "single", length = 0, records = "none"},
    [0xE6] = {name = "sub-command", answer = "single", length = 0, records = "none"},
    [0xE7] = {name = "Find_epc_by_list", answer = "series", length = 0, records = "listsearch"},
    [0xE8] = {name = "ON_GetTempData", answer = "single", length = 0, records = "none"},
    [0xE9] = {name = "Protected_mode_G2", answer = "single", length = 0, records = "none"},
    [0xEA] = {name = "SetCfgParameter", answer = "single", length = 0, records = "none"},
    [0xEB] = {name = "GetCfgParameter", answer = "single", length = 0, records = "none"},
    [0xF1] = {name = "SetMacAddr/SetRJ45MacAddr", answer = "single", length = 0, records = "none"},
    [0xF2] = {name = "GetMacAddr/GetRJ45MacAddr/GetWIFIMacAddr/GetBluetoothMacAddr/GetBleMacAddr", answer = "single", length = 0, records = "none"},
    [0xF8] = {name = "ChangeToUpdateMode", answer = "single", length = 0, records = "none"},
    [0xF9] = {name = "WriteBinData", answer = "single", length = 0, records = "none"},
    [0xFA] = {name = "CheckCRC32", answer = "single", length = 0, records = "none"},
    [0xFB] = {name = "WriteMark", answer = "single", length = 0, records = "none"},
}
local subcommands = {
    [0x01] = "Find_epc_list_cfg",
    [0x02] = "GetModuleDescribe",
    [0x03] = "SetCalibrationPowerType",
    [0x04] = "SetRegionType",
    [0x09] = "SetTempSelect",
    [0x0B] = "SearchWIFI",
    [0x0C] = "ReadRJ45ConnectStatus/ReadWIFIConnectStatus",
    [0x80] = "SetTriggerLinkageParam",
    [0x81] = "GetTriggerLinkageParam",
}
local statuses = {
    [0x00] = "Ok",
    [0x01] = "InventoryDone",
    [0x02] = "ScanTimeOver",
    [0x03] = "MoreFrames",
    [0x26] = "StatisticsFrame",
    [0xF8] = "AntennaError",
    [0xF9] = "CommandFailed",
    [0xFB] = "NoTag",
    [0xFC] = "TagError",
    [0xFD] = "LengthError",
    [0xFE] = "UnknownCommand",
    [0xFF] = "ParameterError",
}
local final_statuses = {[0x01] = true, [0x02] = true, [0xF8] = true, [0xF9] = true, [0xFB] = true, [0xFD] = true, [0xFE] = true, [0xFF] = true, }
local tag_errors = {
    [0x00] = "the tag reported an error that no other code covers",
    [0x01] = "the tag does not support the command",
    [0x02] = "the tag does not allow the command in its current state",
    [0x03] = "the address or length runs past the end of the memory bank",
    [0x04] = "the memory is locked or permalocked",
    [0x05] = "an error of the tag's cryptographic suite",
    [0x06] = "the tag requires the command to be encapsulated",
    [0x07] = "the tag's response buffer overflowed",
    [0x08] = "the tag's security time-out is running",
    [0x0B] = "the tag had too little power for the memory write",
    [0x0F] = "the tag reported an error without saying which",
}
-- END TABLES

-- Names as value strings ---------------------------------------------------------------------

local command_names = {}
for code, c in pairs(commands) do command_names[code] = c.name end

local memory_banks = {[0] = "Reserved", [1] = "EPC", [2] = "TID", [3] = "User"}
local link_names = {[0] = "serial", [1] = "TCP", [2] = "USB", [255] = "unknown"}
local event_names = {
    [1] = "frame sent", [2] = "frame received", [3] = "bytes dropped",
    [4] = "connection opened", [5] = "connection closed", [6] = "connection lost",
}
local drop_names = {
    [0] = "none", [1] = "failed its CRC", [2] = "noise", [3] = "answers another command or reader",
    [4] = "overflow", [5] = "malformed for its command",
    [6] = "still held when the receive ended",
}
local crc_states = {[0] = "Bad", [1] = "Good", [2] = "Unverified (secrets masked)"}

-- Fields ---------------------------------------------------------------------------------------

local f = {
    len = ProtoField.uint8("varnel.len", "Length", base.DEC),
    adr = ProtoField.uint8("varnel.adr", "Address", base.HEX),
    cmd = ProtoField.uint8("varnel.cmd", "Command", base.HEX, command_names),
    name = ProtoField.string("varnel.name", "Command name"),
    request = ProtoField.bool("varnel.request", "Request"),
    status = ProtoField.uint8("varnel.status", "Status", base.HEX, statuses),
    subcommand = ProtoField.uint8("varnel.subcommand", "Sub-command", base.HEX, subcommands),
    data = ProtoField.bytes("varnel.data", "Data"),
    crc = ProtoField.uint16("varnel.crc", "CRC-16", base.HEX),
    crc_status = ProtoField.uint8("varnel.crc.status", "CRC status", base.DEC, crc_states),
    response_in = ProtoField.framenum("varnel.response_in", "Answer in", base.NONE,
                                      frametype.RESPONSE),
    request_in = ProtoField.framenum("varnel.request_in", "Request in", base.NONE,
                                     frametype.REQUEST),
    time = ProtoField.relative_time("varnel.time", "Answer time"),
    noise = ProtoField.bytes("varnel.noise", "Bytes that are no frame"),
    marker = ProtoField.uint8("varnel.marker", "Sweep marker", base.HEX),
    -- inventory requests
    q = ProtoField.uint8("varnel.inventory.q", "Q value", base.HEX),
    session = ProtoField.uint8("varnel.inventory.session", "Session", base.DEC),
    mask_mem = ProtoField.uint8("varnel.mask.bank", "Mask bank", base.DEC, memory_banks),
    mask_adr = ProtoField.uint16("varnel.mask.address", "Mask bit address", base.DEC),
    mask_len = ProtoField.uint8("varnel.mask.length", "Mask length (bits)", base.DEC),
    mask_data = ProtoField.bytes("varnel.mask.data", "Mask"),
    tid_adr = ProtoField.uint8("varnel.tid.address", "TID window address", base.DEC),
    tid_len = ProtoField.uint8("varnel.tid.length", "TID window length", base.DEC),
    target = ProtoField.uint8("varnel.inventory.target", "Target", base.DEC),
    antenna_req = ProtoField.uint8("varnel.inventory.antenna_request", "Antenna", base.HEX),
    scan_time = ProtoField.uint8("varnel.scan_time", "Scan time (x 100 ms)", base.DEC),
    -- inventory answers
    antenna = ProtoField.uint8("varnel.antenna", "Antenna", base.HEX),
    count = ProtoField.uint8("varnel.record_count", "Records", base.DEC),
    record = ProtoField.bytes("varnel.record", "Tag record"),
    record_flags = ProtoField.uint8("varnel.record.flags", "Record flags", base.HEX),
    record_length = ProtoField.uint8("varnel.record.length", "Length byte", base.HEX),
    epc = ProtoField.bytes("varnel.epc", "EPC"),
    rssi = ProtoField.uint8("varnel.rssi", "RSSI", base.DEC),
    extra16a = ProtoField.uint16("varnel.extra16a", "Extra value 1", base.DEC),
    extra16b = ProtoField.uint16("varnel.extra16b", "Extra value 2", base.DEC),
    extra24 = ProtoField.uint24("varnel.extra24", "Extra value 3", base.DEC),
    statistics = ProtoField.bytes("varnel.statistics", "Statistics"),
    -- tag access
    epc_words = ProtoField.uint8("varnel.target.words", "EPC words (255: mask mode)", base.DEC),
    target_epc = ProtoField.bytes("varnel.target.epc", "Target EPC"),
    bank = ProtoField.uint8("varnel.bank", "Memory bank", base.DEC, memory_banks),
    word_ptr = ProtoField.uint16("varnel.word_address", "Word address", base.DEC),
    word_count = ProtoField.uint8("varnel.word_count", "Word count", base.DEC),
    write_data = ProtoField.bytes("varnel.write_data", "Data to write"),
    read_data = ProtoField.bytes("varnel.read_data", "Data read"),
    password = ProtoField.string("varnel.password", "Password"),
    lock_select = ProtoField.uint8("varnel.lock.select", "Lock select", base.HEX),
    lock_action = ProtoField.uint8("varnel.lock.action", "Lock action", base.HEX),
    tag_error = ProtoField.uint8("varnel.tag_error", "Tag error", base.HEX, tag_errors),
    -- configuration
    region = ProtoField.bytes("varnel.config.region", "Region bytes"),
    new_address = ProtoField.uint8("varnel.config.new_address", "New address", base.HEX),
    power = ProtoField.uint8("varnel.config.power", "RF power", base.DEC),
    power_bytes = ProtoField.bytes("varnel.config.powers", "RF power bytes"),
    work_mode = ProtoField.uint8("varnel.config.work_mode", "Work mode", base.HEX),
    read_mode = ProtoField.uint8("varnel.config.read_mode", "Read mode", base.HEX),
    read_params = ProtoField.bytes("varnel.config.read_parameters", "Read parameters"),
    profile = ProtoField.uint8("varnel.config.profile", "Profile", base.HEX),
    protocol = ProtoField.uint8("varnel.config.protocol", "Air protocol", base.HEX),
    qs1 = ProtoField.uint8("varnel.config.qs1", "Q/S byte 1", base.HEX),
    qs2 = ProtoField.uint8("varnel.config.qs2", "Q/S byte 2", base.HEX),
    retry = ProtoField.uint8("varnel.config.retry_times", "Retry times", base.DEC),
    save_len = ProtoField.uint8("varnel.config.save_length", "Save length", base.DEC),
    guard = ProtoField.uint16("varnel.config.reset_guard", "Reset guard", base.HEX),
    version = ProtoField.bytes("varnel.config.version", "Module version"),
    firmware = ProtoField.string("varnel.info.firmware", "Firmware version"),
    model = ProtoField.uint8("varnel.info.model", "Model", base.HEX),
    protocols = ProtoField.uint8("varnel.info.protocols", "Protocols (bit mask)", base.HEX),
    antennas = ProtoField.uint8("varnel.info.antennas", "Antennas (bit mask)", base.HEX),
    info_rest = ProtoField.bytes("varnel.info.other", "Other information bytes"),
}
local fields_list = {}
for _, field in pairs(f) do fields_list[#fields_list + 1] = field end
proto.fields = fields_list

local cf = {
    version = ProtoField.uint8("varnel_capture.version", "Version", base.DEC),
    kind = ProtoField.uint8("varnel_capture.event", "Event", base.DEC, event_names),
    link = ProtoField.uint8("varnel_capture.link", "Link", base.DEC, link_names),
    flags = ProtoField.uint8("varnel_capture.flags", "Flags", base.HEX),
    masked = ProtoField.bool("varnel_capture.masked", "Secrets masked", 8, nil, 0x01),
    drop = ProtoField.uint8("varnel_capture.drop_reason", "Drop reason", base.DEC, drop_names),
    handle = ProtoField.uint16("varnel_capture.handle", "Connection handle", base.DEC),
}
capture_proto.fields = {cf.version, cf.kind, cf.link, cf.flags, cf.masked, cf.drop, cf.handle}

local e = {
    crc_bad = ProtoExpert.new("varnel.crc.bad", "CRC-16 does not match: the frame is damaged",
                              expert.group.CHECKSUM, expert.severity.ERROR),
    crc_masked = ProtoExpert.new("varnel.crc.masked",
                                 "CRC not checked: secret bytes were masked by the library",
                                 expert.group.CHECKSUM, expert.severity.NOTE),
    short = ProtoExpert.new("varnel.short", "The frame ends before this field",
                            expert.group.MALFORMED, expert.severity.ERROR),
    noise = ProtoExpert.new("varnel.noise.expert", "Bytes that do not start a frame",
                            expert.group.PROTOCOL, expert.severity.WARN),
    failed = ProtoExpert.new("varnel.status.failed", "The reader reports a failure",
                             expert.group.RESPONSE_CODE, expert.severity.WARN),
    no_request = ProtoExpert.new("varnel.no_request", "No request seen for this answer",
                                 expert.group.SEQUENCE, expert.severity.NOTE),
    dropped = ProtoExpert.new("varnel_capture.dropped", "The library dropped these bytes",
                              expert.group.PROTOCOL, expert.severity.WARN),
}
proto.experts = {e.crc_bad, e.crc_masked, e.short, e.noise, e.failed, e.no_request, e.dropped}

proto.prefs.ports = Pref.range("Reader TCP ports", "6000", "TCP ports the readers listen on",
                               65535)
proto.prefs.show_passwords = Pref.bool("Show passwords", false,
                                       "Show password bytes instead of ********")

-- CRC-16 of the frames: reflected polynomial 0x8408, preset 0xFFFF, no final XOR ---------------

local crc_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if band(c, 1) ~= 0 then c = bxor(rshift(c, 1), 0x8408) else c = rshift(c, 1) end
    end
    crc_table[i] = c
end

local function crc16(tvb, offset, length)
    local c = 0xFFFF
    local bytes = tvb:bytes(offset, length)
    for i = 0, length - 1 do
        c = bxor(rshift(c, 8), crc_table[band(bxor(c, bytes:get_index(i)), 0xFF)])
    end
    return c
end

-- Whether a whole frame with a good CRC starts at offset (all of it in tvb).
local function good_frame_at(tvb, offset)
    local available = tvb:len() - offset
    if available < 5 then return false end
    local len = tvb(offset, 1):uint()
    if len < 4 or len + 1 > available then return false end
    return crc16(tvb, offset, len + 1) == 0
end

-- Fields of one frame ---------------------------------------------------------------------------

-- Reads fields off the data of one frame; a field past its end is marked, never read.
local Cursor = {}
Cursor.__index = Cursor

local function cursor(tvb, pinfo, tree, offset, length)
    return setmetatable({tvb = tvb, pinfo = pinfo, tree = tree, pos = offset,
                         stop = offset + length}, Cursor)
end

function Cursor:left() return self.stop - self.pos end

function Cursor:take(n)
    if n <= 0 then return nil end
    if self.pos + n > self.stop then
        if not self.short then
            self.short = true
            self.tree:add_proto_expert_info(e.short)
        end
        self.pos = self.stop
        return nil
    end
    local range = self.tvb(self.pos, n)
    self.pos = self.pos + n
    return range
end

function Cursor:add(field, n, tree)
    local range = self:take(n)
    if range then (tree or self.tree):add(field, range) end
    return range
end

function Cursor:password(n)
    local range = self:take(n or 4)
    if not range then return end
    local shown = proto.prefs.show_passwords and tostring(range:bytes()) or "********"
    self.tree:add(f.password, range, shown)
end

function Cursor:rest(field)
    if self:left() > 0 then return self:add(field or f.data, self:left()) end
end

local function ceil_bytes(bits) return math.floor((bits + 7) / 8) end

local function add_mask(c)
    c:add(f.mask_mem, 1)
    c:add(f.mask_adr, 2)
    local len = c:add(f.mask_len, 1)
    if len then c:add(f.mask_data, ceil_bytes(len:uint())) end
end

-- The tag named by a tag-access request: E and 2E EPC bytes, or 255 and a mask at the end.
local function add_target(c)
    local words = c:add(f.epc_words, 1)
    if not words then return false end
    local n = words:uint()
    if n == 255 then return true end
    c:add(f.target_epc, 2 * n)
    return false
end

local function inventory_request(c)
    c:add(f.q, 1)
    c:add(f.session, 1)
    -- The flags are not on the wire: the parts follow from the length.
    local n = c:left()
    local optional = {[0] = {}, [2] = {"tid"}, [3] = {"trailer"}, [5] = {"tid", "trailer"}}
    local parts = optional[n]
    if not parts and n >= 4 then
        local mask_len = c.tvb(c.pos + 3, 1):uint()
        parts = optional[n - 4 - ceil_bytes(mask_len)]
        if parts then add_mask(c) end
    end
    for _, part in ipairs(parts or {}) do
        if part == "tid" then
            c:add(f.tid_adr, 1)
            c:add(f.tid_len, 1)
        else
            c:add(f.target, 1)
            c:add(f.antenna_req, 1)
            c:add(f.scan_time, 1)
        end
    end
    c:rest()
end

-- The memory commands: a word count first when they write, then the tag, bank, word address
-- (two bytes in the Ext commands), the count or the data, the password and the mask. The
-- reserved bank holds the tag's passwords: data written there, and read from it, is secret.
local function memory_request(ext, writes)
    return function(c)
        local count = writes and c:add(f.word_count, 1)
        local masked = add_target(c)
        local bank = c:add(f.bank, 1)
        local reserved = bank ~= nil and bank:uint() == 0
        c:add(f.word_ptr, ext and 2 or 1)
        if not writes then
            c:add(f.word_count, 1)
            c.secret_answer = reserved
        elseif count and reserved then
            c:password(2 * count:uint())
        elseif count then
            c:add(f.write_data, 2 * count:uint())
        end
        c:password()
        if masked then add_mask(c) end
        c:rest()
    end
end

local function one(field) return function(c) c:add(field, 1); c:rest() end end

local requests = {
    [0x01] = inventory_request,
    [0x02] = memory_request(false, false),
    [0x03] = memory_request(false, true),
    [0x04] = function(c)
        local count = c:add(f.word_count, 1)
        c:password()
        if count then c:add(f.target_epc, 2 * count:uint()) end
        c:rest()
    end,
    [0x05] = function(c)
        local masked = add_target(c)
        c:password()
        if masked then add_mask(c) end
        c:rest()
    end,
    [0x06] = function(c)
        local masked = add_target(c)
        c:add(f.lock_select, 1)
        c:add(f.lock_action, 1)
        c:password()
        if masked then add_mask(c) end
        c:rest()
    end,
    [0x07] = memory_request(false, false),
    [0x10] = memory_request(false, true),
    [0x15] = memory_request(true, false),
    [0x16] = memory_request(true, true),
    [0xCF] = memory_request(true, true),
    [0x22] = function(c) c:add(f.region, c:left()) end,
    [0x24] = one(f.new_address),
    [0x25] = one(f.scan_time),
    [0x2F] = function(c)
        if c:left() == 1 then c:add(f.power, 1) else c:add(f.power_bytes, c:left()) end
    end,
    [0x35] = one(f.work_mode),
    [0x70] = one(f.save_len),
    [0x75] = function(c)
        c:add(f.read_params, 5)
        local n = c:left()
        if n == 2 then
            c:add(f.tid_adr, 1)
            c:add(f.tid_len, 1)
        elseif n >= 4 then
            add_mask(c)
            if c:left() == 2 then
                c:add(f.tid_adr, 1)
                c:add(f.tid_len, 1)
            end
        end
        c:rest()
    end,
    [0x76] = one(f.read_mode),
    [0x79] = one(f.power),
    [0x7B] = one(f.retry),
    [0x7D] = function(c) c:password(); c:rest() end,
    [0x7E] = function(c) c.secret_answer = true; c:rest() end,
    [0x7F] = one(f.profile),
    [0x81] = function(c) c:add(f.qs1, 1); c:add(f.qs2, 1); c:rest() end,
    [0x92] = function(c)
        -- The reader password: 0x01 and the new one, or 0x00 and four bytes to ask for it.
        if c:left() == 5 then
            local set = c:add(f.data, 1)
            c.secret_answer = set ~= nil and set:uint() == 0
            c:password()
        end
        c:rest()
    end,
    [0x99] = function(c) c:add(f.guard, 2); c:rest() end,
    [0xCE] = function(c)
        if c:left() == 1 then c:add(f.protocol, 1) end
        c:rest()
    end,
}

-- Tag records, as the running inventory's command lays them out.
local function add_records(c, layout)
    c:add(f.antenna, 1)
    local count = c:add(f.count, 1)
    if not count then return end
    for i = 1, count:uint() do
        if c:left() <= 0 then
            c:take(1)  -- marks the frame short
            return
        end
        local start = c.pos
        local item = c.tree:add(f.record, c.tvb(start, 0))
        local flags, n, extras = 0, 0, false
        if layout ~= "plain" and layout ~= "listsearch" then
            local r = c:add(f.record_flags, 1, item)
            if r then flags = r:uint() end
        end
        local lb = c:add(f.record_length, 1, item)
        if not lb then return end
        if layout == "extmixed" then
            n = lb:uint()
            extras = band(flags, 0x10) ~= 0
        else
            n = band(lb:uint(), 0x3F)
            extras = band(lb:uint(), 0x40) ~= 0
        end
        local epc = c:add(f.epc, n, item)
        local rssi = c:add(f.rssi, 1, item)
        if extras then
            c:add(f.extra16a, 2, item)
            c:add(f.extra16b, 2, item)
            c:add(f.extra24, 3, item)
        end
        item:set_len(c.pos - start)
        item:set_text(string.format("Tag %d: EPC %s%s", i,
                                    epc and tostring(epc:bytes()) or "",
                                    rssi and (", RSSI " .. rssi:uint()) or ""))
        c.records = (c.records or 0) + 1
    end
end

local function one_answer(field) return function(c) c:add(field, 1); c:rest() end end

local answers = {
    [0x02] = function(c) c:rest(f.read_data) end,
    [0x15] = function(c) c:rest(f.read_data) end,
    [0x21] = function(c)
        local v = c:take(2)
        if v then
            c.tree:add(f.firmware, v, string.format("%d.%d", v(0, 1):uint(), v(1, 1):uint()))
        end
        c:add(f.model, 1)
        c:add(f.protocols, 1)
        c:add(f.region, 2)
        c:add(f.power, 1)
        c:add(f.scan_time, 1)
        c:add(f.antennas, 1)
        c:rest(f.info_rest)
    end,
    [0x71] = one_answer(f.save_len),
    [0x7A] = one_answer(f.power),
    [0x7B] = one_answer(f.retry),
    [0x7E] = function(c) c:password(); c:rest() end,
    [0x7F] = one_answer(f.profile),
    [0x82] = function(c) c:add(f.qs1, 1); c:add(f.qs2, 1); c:rest() end,
    [0x83] = function(c) c:add(f.version, 2); c:rest() end,
    [0x9E] = function(c) c:add(f.region, c:left()) end,
}

local record_statuses = {[0x01] = true, [0x02] = true, [0x03] = true}
local record_layouts = {plain = true, mixed = true, extmixed = true}

-- Request and answer pairing ----------------------------------------------------------------------

local pending = {}  -- by link: the last request, first pass only
local pairs_of = {}  -- by "frame:index": what the pairing found

-- Seconds since the first packet: small enough for a double to keep nanoseconds.
local function nstime(seconds)
    if seconds < 0 then seconds = 0 end
    local whole = math.floor(seconds)
    local nanoseconds = math.floor((seconds - whole) * 1e9 + 0.5)
    if nanoseconds >= 1000000000 then whole, nanoseconds = whole + 1, 0 end
    return NSTime.new(whole, nanoseconds)
end

-- secret: the request's answer carries a password (a request knows it once decoded).
local function link_pair(pinfo, key, link, is_request, code, secret)
    if not pinfo.visited then
        local now = pinfo.rel_ts
        if is_request then
            local entry = {frame = pinfo.number, time = now, code = code, secret = secret}
            pending[link] = entry
            pairs_of[key] = entry
        else
            local req = pending[link]
            if req and (req.code == code or code == 0) then
                if not req.answer then req.answer = pinfo.number end
                pairs_of[key] = {request = req.frame, delta = now - req.time, secret = req.secret}
            else
                pairs_of[key] = {}
            end
        end
    end
    return pairs_of[key]
end

-- One frame: header, fields, CRC, pairing. Returns the text for the Info column.
local function dissect_frame(tvb, pinfo, tree, offset, is_request, link, index, masked)
    local flen = tvb(offset, 1):uint() + 1
    local t = tree:add(proto, tvb(offset, flen))
    t:add(f.len, tvb(offset, 1))
    t:add(f.adr, tvb(offset + 1, 1))
    local code = tvb(offset + 2, 1):uint()
    t:add(f.cmd, tvb(offset + 2, 1))
    local command = commands[code]
    local name = command and command.name or string.format("unknown command 0x%02X", code)
    local data_at = offset + (is_request and 3 or 4)
    local data_len = offset + flen - 2 - data_at
    local status
    if not is_request then
        if data_len >= 0 then
            status = tvb(offset + 3, 1):uint()
        else
            t:add_proto_expert_info(e.short)
        end
    end
    if code == 0xE6 and data_len >= 1 then
        local sub = tvb(data_at, 1):uint()
        if subcommands[sub] then name = subcommands[sub] end
    end
    t:add(f.name, tvb(offset + 2, 1), name)
    t:add(f.request, tvb(offset + 2, 1), is_request):set_generated()
    if status then
        local item = t:add(f.status, tvb(offset + 3, 1))
        if status >= 0xF8 then item:add_proto_expert_info(e.failed) end
    end

    local key = pinfo.number .. ":" .. index
    local pair = (not is_request) and link_pair(pinfo, key, link, false, code) or nil
    local c = cursor(tvb, pinfo, t, data_at, math.max(data_len, 0))
    if code == 0xE6 and data_len >= 1 then c:add(f.subcommand, 1) end
    if is_request then
        local decode = requests[code]
        if decode then decode(c) else c:rest() end
        pair = link_pair(pinfo, key, link, true, code, c.secret_answer)
    elseif pair and pair.secret and status ~= 0xFC then
        if c:left() > 0 then c:password(c:left()) end
    elseif status == 0xFC then
        c:add(f.tag_error, 1)
        c:rest()
    elseif status and record_statuses[status] and command and record_layouts[command.records] then
        add_records(c, command.records)
        c:rest()
    elseif status == 0x26 and command and command.answer == "series" then
        c:add(f.antenna, 1)
        c:add(f.statistics, 6)
        c:rest()
    elseif status == 0 and answers[code] then
        answers[code](c)
    else
        c:rest()
    end

    local crc_range = tvb(offset + flen - 2, 2)
    local crc_item = t:add_le(f.crc, crc_range)
    local state
    if crc16(tvb, offset, flen) == 0 then
        state = 1
    elseif masked then
        state = 2
        crc_item:add_proto_expert_info(e.crc_masked)
    else
        state = 0
        crc_item:add_proto_expert_info(e.crc_bad)
    end
    t:add(f.crc_status, crc_range, state):set_generated()

    if is_request then
        if pair and pair.answer then t:add(f.response_in, pair.answer):set_generated() end
    elseif pair and pair.request then
        t:add(f.request_in, pair.request):set_generated()
        t:add(f.time, nstime(pair.delta)):set_generated()
    else
        t:add_proto_expert_info(e.no_request)
    end

    local text = (is_request and "Request " or "Answer ") .. name
    if status then text = text .. ", " .. (statuses[status] or string.format("Status 0x%02X", status)) end
    if c.records then text = text .. ", " .. c.records .. " tag(s)" end
    if state == 0 then text = text .. " [bad CRC]" end
    t:append_text(", " .. text)
    return text
end

-- The antenna sweep puts the marker byte 0xA0 in front of each frame of its answer.
local function add_noise(tvb, tree, offset, length)
    if length == 1 and tvb(offset, 1):uint() == 0xA0 then
        tree:add(f.marker, tvb(offset, 1))
    else
        tree:add(f.noise, tvb(offset, length)):add_proto_expert_info(e.noise)
    end
end

-- TCP: frames cut from the byte stream -------------------------------------------------------------

local function port_set()
    local set = {}
    for part in string.gmatch(tostring(proto.prefs.ports), "[^,%s]+") do
        local low, high = string.match(part, "^(%d+)%-(%d+)$")
        if low then
            set[#set + 1] = {tonumber(low), tonumber(high)}
        elseif tonumber(part) then
            set[#set + 1] = {tonumber(part), tonumber(part)}
        end
    end
    return set
end

local function is_reader_port(port)
    for _, r in ipairs(port_set()) do
        if port >= r[1] and port <= r[2] then return true end
    end
    return false
end

local hosts = {}  -- by TCP connection: the host's end (the host speaks first)

-- The connection's two ends, the same both ways, and this packet's source. (Field extractors
-- are not filled when tshark's first pass builds no tree, so pinfo it is.)
local function tcp_link(pinfo)
    local from = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local to = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    return "tcp:" .. (from < to and (from .. "-" .. to) or (to .. "-" .. from)), from
end

local function tcp_is_request(pinfo, link, from)
    if is_reader_port(pinfo.dst_port) then return true end
    if is_reader_port(pinfo.src_port) then return false end
    if hosts[link] == nil then hosts[link] = from end
    return hosts[link] == from
end

-- The first start of a whole good frame in (from, to), or nil.
local function next_good_frame(tvb, from, to)
    for p = from, math.min(to, tvb:len()) - 1 do
        if good_frame_at(tvb, p) then return p end
    end
    return nil
end

local info_frame = nil  -- the packet whose Info column holds frames already

function proto.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    local offset = 0
    local infos = {}
    local link, from = tcp_link(pinfo)
    local is_request = tcp_is_request(pinfo, link, from)
    pinfo.cols.protocol = "VARNEL"
    while offset < length do
        local len = tvb(offset, 1):uint()
        local need = len + 1
        if len < 4 then
            local resume = next_good_frame(tvb, offset + 1, length) or length
            add_noise(tvb, tree, offset, resume - offset)
            offset = resume
        elseif length - offset < need then
            -- A frame continues in the next segment, unless a whole frame starts later on.
            local resume = next_good_frame(tvb, offset + 1, length)
            if resume then
                add_noise(tvb, tree, offset, resume - offset)
                offset = resume
            else
                pinfo.desegment_offset = offset
                pinfo.desegment_len = need - (length - offset)
                break
            end
        elseif crc16(tvb, offset, need) == 0 then
            infos[#infos + 1] = dissect_frame(tvb, pinfo, tree, offset, is_request, link, offset)
            offset = offset + need
        else
            -- A damaged frame, or noise in front of a good one.
            local resume = next_good_frame(tvb, offset + 1, offset + need)
            if resume then
                add_noise(tvb, tree, offset, resume - offset)
                offset = resume
            else
                infos[#infos + 1] = dissect_frame(tvb, pinfo, tree, offset, is_request, link, offset)
                offset = offset + need
            end
        end
    end
    if #infos > 0 then
        -- TCP calls once per run of reassembled frames; later runs of a packet follow the fence.
        local text = table.concat(infos, "; ")
        if info_frame == pinfo.number then text = "; " .. text end
        pinfo.cols.info = text
        info_frame = pinfo.number
    end
    return length
end

-- Takes a TCP segment only when it starts with a known command in a good frame and the rest
-- frames too (good frames, then at most the start of one more).
local function heuristic(tvb, pinfo, tree)
    local length = tvb:len()
    if not good_frame_at(tvb, 0) then return false end
    if not commands[tvb(2, 1):uint()] then return false end
    local offset = 0
    while offset < length do
        local len = tvb(offset, 1):uint()
        if len < 4 then return false end
        if offset + len + 1 > length then break end
        if crc16(tvb, offset, len + 1) ~= 0 then return false end
        offset = offset + len + 1
    end
    pinfo.conversation = proto
    proto.dissector(tvb, pinfo, tree)
    return true
end

-- Captures of the library: the header, then the frame or the bytes of the event ----------------

function capture_proto.dissector(tvb, pinfo, tree)
    if tvb:len() < 8 then return 0 end
    local t = tree:add(capture_proto, tvb(0, 8))
    t:add(cf.version, tvb(0, 1))
    t:add(cf.kind, tvb(1, 1))
    t:add(cf.link, tvb(2, 1))
    local flags = t:add(cf.flags, tvb(3, 1))
    flags:add(cf.masked, tvb(3, 1))
    t:add(cf.drop, tvb(4, 1))
    t:add(cf.handle, tvb(6, 2))
    local kind = tvb(1, 1):uint()
    local link_kind = tvb(2, 1):uint()
    local masked = band(tvb(3, 1):uint(), 0x01) ~= 0
    local handle = tvb(6, 2):uint()
    local link = "capture:" .. handle
    local where = string.format("reader #%d (%s)", handle, link_names[link_kind] or "?")
    pinfo.cols.protocol = "VARNEL"
    if kind == 1 then
        pinfo.cols.src, pinfo.cols.dst = "host", where
    else
        pinfo.cols.src, pinfo.cols.dst = where, "host"
    end
    local body = tvb:len() - 8
    if (kind == 1 or kind == 2) and body >= 5 and tvb(8, 1):uint() + 1 == body then
        pinfo.cols.info = dissect_frame(tvb:range(8):tvb(), pinfo, tree, 0, kind == 1, link, 0,
                                        masked)
    elseif kind == 3 then
        local text = "Dropped " .. body .. " byte(s): " .. (drop_names[tvb(4, 1):uint()] or "?")
        local reason = tvb(4, 1):uint()
        if body > 0 then
            local bytes = tvb:range(8):tvb()
            -- A candidate of a known command that failed its CRC or answered another command
            -- still reads as a frame; the engine's tries at every later byte do not.
            if (reason == 1 or reason == 3) and body >= 5 and bytes(0, 1):uint() + 1 == body
                and bytes(0, 1):uint() >= 4 and commands[bytes(2, 1):uint()] then
                local info = dissect_frame(bytes, pinfo, tree, 0, false, link .. ":dropped", 0,
                                           masked)
                text = text .. " (" .. info .. ")"
            else
                tree:add(f.noise, bytes(0, body)):add_proto_expert_info(e.dropped)
            end
        end
        pinfo.cols.info = text
    else
        pinfo.cols.info = (event_names[kind] or "event") .. " " .. where
        if body > 0 then tree:add(f.data, tvb(8, body)) end
    end
    return tvb:len()
end

-- Registration --------------------------------------------------------------------------------

local tcp_ports = DissectorTable.get("tcp.port")
local registered_ports = ""

local function register_ports()
    if registered_ports ~= "" then tcp_ports:remove(registered_ports, proto) end
    registered_ports = tostring(proto.prefs.ports)
    if registered_ports ~= "" then tcp_ports:add(registered_ports, proto) end
end

function proto.prefs_changed() register_ports() end

function proto.init()
    pending, pairs_of, hosts = {}, {}, {}
end

register_ports()
tcp_ports:add_for_decode_as(proto)
proto:register_heuristic("tcp", heuristic)
local encapsulations = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encapsulations.USER0, capture_proto)
