// Gen2 memory access: read, write, erase and block write of one tag's memory.
#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

constexpr TagCommand readDataCommand{0x02, gen2Target, ErrorRule::TagError, OnSuccess, true};
constexpr TagCommand writeDataCommand{0x03, gen2Target, ErrorRule::TagError, OnSuccess, true};
constexpr TagCommand writeEpcCommand{0x04, noTarget, ErrorRule::TagError, Never, true};
constexpr TagCommand blockEraseCommand{0x07, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand blockWriteCommand{0x10, gen2Target, ErrorRule::TagError, OnSuccess};
constexpr TagCommand extReadDataCommand{0x15, gen2Target, ErrorRule::TagError, OnSuccess};
constexpr TagCommand extWriteDataCommand{0x16, gen2Target, ErrorRule::TagError, OnSuccess};
constexpr TagCommand extBlockWriteCommand{0xCF, gen2Target, ErrorRule::TagError, OnSuccess};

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
                     {&wordPtr, 1}, wordCount, password, nullptr, errorCode);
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
