// The command handlers, by family, and the request pieces they share.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core.hpp"

namespace varnel::sim {

MaskFilter readMask(RequestReader& in);
// Whether a mask quartet starting `offset` bytes ahead would end exactly `tail` bytes before
// the end of the request, for one of the given tails.
bool maskFits(const RequestReader& in, std::size_t offset,
              std::initializer_list<std::size_t> tails);

// The TagTarget of tag commands: target byte E and 2E EPC bytes, or 0xFF and a mask at the end.
struct Target {
    bool maskMode = false;
    bool valid = true;  // E within the command's limit
    Bytes epc;
    MaskFilter mask;
};
Target readTarget(RequestReader& in, std::uint8_t limit);
// Reads the mask of a mask-mode target (call after the command's last field).
void finishTarget(RequestReader& in, Target& target);
// The tag of that kind in the field that the target names (first match), or null.
Tag* resolve(Context& context, const Target& target, TagKind kind, bool includeHidden = false);

// One record of an inventory run, and how runs are cut into frames.
struct Record {
    std::uint8_t antenna = 0;
    Bytes bytes;
};
enum class RunLayout { Inventory, ListSearch, Buffer };
struct RunOptions {
    RunLayout layout = RunLayout::Inventory;
    bool statistics = false;
    bool marker = false;  // each frame behind 0xA0 (antenna sweep)
};
void emitRun(Context& context, const std::vector<Record>& records, const RunOptions& run);

// One inventory round over the visible tags of a kind, filtered by a mask, an antenna and the
// stored Select; `record` makes the record bytes of one tag (return false to leave it out).
void inventoryRound(Context& context, TagKind kind, const MaskFilter& mask, int antenna,
                    const std::function<bool(Tag&, std::uint8_t rssi, Record&)>& record,
                    std::vector<Record>& records);
// The antenna named by an inventory trailer byte (0x80 + n: antenna n + 1); 0 for all.
int trailerAntenna(std::uint8_t value);

// A PlainRecord: lengthByte, data, rssi.
Bytes plainRecord(std::span<const std::uint8_t> data, std::uint8_t rssi);

#define VARNEL_SIM_HANDLER(name) void name(Context& context)

// Shared command codes: when `when` holds, the request is the other export's; it is handled
// as such and true returned.
bool otherLayout(Context& context, bool when, const char* name, Handler handler);

// Inventories and buffers.
VARNEL_SIM_HANDLER(inventoryG2);
VARNEL_SIM_HANDLER(inventoryBuffer);
VARNEL_SIM_HANDLER(inventoryMix);
VARNEL_SIM_HANDLER(inventoryExtMix);
VARNEL_SIM_HANDLER(inventoryEpcPattern);
VARNEL_SIM_HANDLER(inventoryPlainVariant);
VARNEL_SIM_HANDLER(singleTagInventory);
VARNEL_SIM_HANDLER(inventoryGb);
VARNEL_SIM_HANDLER(inventoryMixGb);
VARNEL_SIM_HANDLER(inventoryTemperature);
VARNEL_SIM_HANDLER(inventoryTemperatureOrB0Setting);
VARNEL_SIM_HANDLER(inventoryAst010OrB1Setting);
VARNEL_SIM_HANDLER(antennaSweep);
VARNEL_SIM_HANDLER(findEpcByList);
VARNEL_SIM_HANDLER(findEpcListConfig);
VARNEL_SIM_HANDLER(readBuffer);
VARNEL_SIM_HANDLER(clearBuffer);
VARNEL_SIM_HANDLER(bufferCount);
VARNEL_SIM_HANDLER(tagBufferInfoOrCustomFilter);
VARNEL_SIM_HANDLER(clearTagBufferAndCustomFilter);
VARNEL_SIM_HANDLER(select);
VARNEL_SIM_HANDLER(selectByAntenna);
VARNEL_SIM_HANDLER(startReadOr6bSingle);
VARNEL_SIM_HANDLER(stopReadOr6bMultiple);

// Tag operations.
VARNEL_SIM_HANDLER(readG2);
VARNEL_SIM_HANDLER(writeG2);
VARNEL_SIM_HANDLER(writeEpcG2);
VARNEL_SIM_HANDLER(eraseG2);
VARNEL_SIM_HANDLER(killG2);
VARNEL_SIM_HANDLER(lockG2);
VARNEL_SIM_HANDLER(privacyByEpc);
VARNEL_SIM_HANDLER(privacyWithoutEpc);
VARNEL_SIM_HANDLER(resetPrivacy);
VARNEL_SIM_HANDLER(checkPrivacy);
VARNEL_SIM_HANDLER(easConfigure);
VARNEL_SIM_HANDLER(easAlarm);
VARNEL_SIM_HANDLER(blockLock);
VARNEL_SIM_HANDLER(getQt);
VARNEL_SIM_HANDLER(setQt);
VARNEL_SIM_HANDLER(untraceable);
VARNEL_SIM_HANDLER(authenticate);
VARNEL_SIM_HANDLER(protectedMode);
VARNEL_SIM_HANDLER(read6b);
VARNEL_SIM_HANDLER(write6b);
VARNEL_SIM_HANDLER(lock6b);
VARNEL_SIM_HANDLER(lockGb);
VARNEL_SIM_HANDLER(tagTemperature);
VARNEL_SIM_HANDLER(bxTemperature);
VARNEL_SIM_HANDLER(tempData);
VARNEL_SIM_HANDLER(ledOrSwitchProtocol);
VARNEL_SIM_HANDLER(ledControl);
VARNEL_SIM_HANDLER(fdCommand);
VARNEL_SIM_HANDLER(fdExtReadMemory);
VARNEL_SIM_HANDLER(queryAndIdentify);
VARNEL_SIM_HANDLER(firstIdentifyOrSetQs);
VARNEL_SIM_HANDLER(secondIdentifyOrGetQs);
VARNEL_SIM_HANDLER(flashRomOrCarrierTime);
VARNEL_SIM_HANDLER(emTemperatureOrSetFTime);
VARNEL_SIM_HANDLER(spiOrGetFTime);
VARNEL_SIM_HANDLER(resetAlarm);

// Configuration.
VARNEL_SIM_HANDLER(readerInformation);
VARNEL_SIM_HANDLER(setBaudRate);
VARNEL_SIM_HANDLER(setting);     // a plain setting of the settings table: stored (and echoed)
VARNEL_SIM_HANDLER(getSetting);  // answers the register of a get command of that table
VARNEL_SIM_HANDLER(transparent);
VARNEL_SIM_HANDLER(region);
VARNEL_SIM_HANDLER(getRegion);
VARNEL_SIM_HANDLER(setAddress);
VARNEL_SIM_HANDLER(setScanTime);
VARNEL_SIM_HANDLER(rfPower);
VARNEL_SIM_HANDLER(antennaPowers);
VARNEL_SIM_HANDLER(systemParameter);
VARNEL_SIM_HANDLER(moduleVersion);
VARNEL_SIM_HANDLER(resetReader);
VARNEL_SIM_HANDLER(antennaSettings);
VARNEL_SIM_HANDLER(utcTimeOrAntennaA12);
VARNEL_SIM_HANDLER(returnLoss);
VARNEL_SIM_HANDLER(dwellTime);
VARNEL_SIM_HANDLER(drm);
VARNEL_SIM_HANDLER(relays);
VARNEL_SIM_HANDLER(register92);
VARNEL_SIM_HANDLER(filterTimeOrStop);
VARNEL_SIM_HANDLER(setMask);
VARNEL_SIM_HANDLER(selfTest);
VARNEL_SIM_HANDLER(setClock);
VARNEL_SIM_HANDLER(getClock);
VARNEL_SIM_HANDLER(setSerial);
VARNEL_SIM_HANDLER(setConfigBlock);
VARNEL_SIM_HANDLER(getConfigBlock);
VARNEL_SIM_HANDLER(setMac);
VARNEL_SIM_HANDLER(getMac);
VARNEL_SIM_HANDLER(updateMode);
VARNEL_SIM_HANDLER(updateBlock);
VARNEL_SIM_HANDLER(updateCrc);
VARNEL_SIM_HANDLER(updateMark);
VARNEL_SIM_HANDLER(subcommand);  // the 0xE6 family

// 0xE6 sub-commands.
VARNEL_SIM_HANDLER(moduleDescribe);
VARNEL_SIM_HANDLER(subcommandStore);
VARNEL_SIM_HANDLER(searchWifi);
VARNEL_SIM_HANDLER(connectStatus);
VARNEL_SIM_HANDLER(setTriggerLinkage);
VARNEL_SIM_HANDLER(getTriggerLinkage);

}  // namespace varnel::sim
