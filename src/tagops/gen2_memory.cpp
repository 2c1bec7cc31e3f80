// Gen2 memory access: read, write, erase and block write of one tag's memory.
#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

// A command on a tag's memory banks; bank 0 holds the passwords.
constexpr TagCommand memoryCommand(std::uint8_t code, AddressOut address,
                                   bool awaitingInventory = false) {
    return {code, gen2Target, ErrorRule::TagError, address, awaitingInventory, true};
}

constexpr TagCommand readDataCommand = memoryCommand(0x02, OnSuccess, true);
constexpr TagCommand writeDataCommand = memoryCommand(0x03, OnSuccess, true);
constexpr TagCommand writeEpcCommand{0x04, noTarget, ErrorRule::TagError, Never, true};
constexpr TagCommand blockEraseCommand = memoryCommand(0x07, Never);
constexpr TagCommand blockWriteCommand = memoryCommand(0x10, OnSuccess);
constexpr TagCommand extReadDataCommand = memoryCommand(0x15, OnSuccess);
constexpr TagCommand extWriteDataCommand = memoryCommand(0x16, OnSuccess);
constexpr TagCommand extBlockWriteCommand = memoryCommand(0xCF, OnSuccess);

}  // namespace
}  // namespace varnel::tagops

using namespace varnel;
using namespace varnel::tagops;

extern "C" {

VARNEL_API int ReadData_G2(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                           unsigned char memBank, unsigned char wordPtr, unsigned char wordCount,
                           unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                           unsigned char maskLen, unsigned char* maskData, unsigned char* data,
                           int* errorCode, int handle) {
    return readWords(handle, readDataCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, memBank,
                     {&wordPtr, 1}, wordCount, password, data, errorCode);
}

VARNEL_API int WriteData_G2(unsigned char* address, unsigned char* epc, unsigned char wordCount,
                            unsigned char epcWordCount, unsigned char memBank,
                            unsigned char wordPtr, unsigned char* writeData,
                            unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                            unsigned char maskLen, unsigned char* maskData, int* errorCode,
                            int handle) {
    return writeWords(handle, writeDataCommand, address,
                      {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, wordCount,
                      memBank, {&wordPtr, 1}, writeData, password, errorCode);
}

VARNEL_API int WriteEPC_G2(unsigned char* address, unsigned char* password, unsigned char* epc,
                           unsigned char wordCount, int* errorCode, int handle) {
    return tagAccess(handle, writeEpcCommand, address, {}, errorCode, [&](TagRequest& r) {
        r.u8(wordCount).password(password).bytes(epc, 2u * wordCount);
    });
}

VARNEL_API int BlockErase_G2(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                             unsigned char memBank, unsigned char wordPtr, unsigned char wordCount,
                             unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                             unsigned char maskLen, unsigned char* maskData, int* errorCode,
                             int handle) {
    return readWords(handle, blockEraseCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, memBank,
                     {&wordPtr, 1}, wordCount, password, std::nullopt, errorCode);
}

VARNEL_API int BlockWrite_G2(unsigned char* address, unsigned char* epc, unsigned char wordCount,
                             unsigned char epcWordCount, unsigned char memBank,
                             unsigned char wordPtr, unsigned char* writeData,
                             unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                             unsigned char maskLen, unsigned char* maskData, int* errorCode,
                             int handle) {
    return writeWords(handle, blockWriteCommand, address,
                      {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, wordCount,
                      memBank, {&wordPtr, 1}, writeData, password, errorCode);
}

VARNEL_API int ExtReadData_G2(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char memBank,
                              unsigned char* wordPtr, unsigned char wordCount,
                              unsigned char* password, unsigned char maskMem,
                              unsigned char* maskAdr, unsigned char maskLen,
                              unsigned char* maskData, unsigned char* data, int* errorCode,
                              int handle) {
    return readWords(handle, extReadDataCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, memBank,
                     {wordPtr, 2}, wordCount, password, data, errorCode);
}

VARNEL_API int ExtWriteData_G2(unsigned char* address, unsigned char* epc, unsigned char wordCount,
                               unsigned char epcWordCount, unsigned char memBank,
                               unsigned char* wordPtr, unsigned char* writeData,
                               unsigned char* password, unsigned char maskMem,
                               unsigned char* maskAdr, unsigned char maskLen,
                               unsigned char* maskData, int* errorCode, int handle) {
    return writeWords(handle, extWriteDataCommand, address,
                      {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, wordCount,
                      memBank, {wordPtr, 2}, writeData, password, errorCode);
}

VARNEL_API int ExtBlockWrite_G2(unsigned char* address, unsigned char* epc, unsigned char wordCount,
                                unsigned char epcWordCount, unsigned char memBank,
                                unsigned char* wordPtr, unsigned char* writeData,
                                unsigned char* password, unsigned char maskMem,
                                unsigned char* maskAdr, unsigned char maskLen,
                                unsigned char* maskData, int* errorCode, int handle) {
    return writeWords(handle, extBlockWriteCommand, address,
                      {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, wordCount,
                      memBank, {wordPtr, 2}, writeData, password, errorCode);
}

}  // extern "C"
