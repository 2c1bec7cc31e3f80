// GB and JB operations: the Gen2 pattern with their own codes, a 2-byte word pointer and an
// EPC limit of 15 words. Each operation is one function exported under both names.
#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

constexpr TagCommand readCommand{0x58, gbjbTarget, ErrorRule::TagError, OnSuccess, true};
constexpr TagCommand writeCommand{0x59, gbjbTarget, ErrorRule::TagError, OnSuccess, true};
constexpr TagCommand blockEraseCommand{0x5A, gbjbTarget, ErrorRule::TagError, Never};
constexpr TagCommand lockCommand{0x5B, gbjbTarget, ErrorRule::TagError, Never};
constexpr TagCommand killTagCommand{0x5C, gbjbTarget, ErrorRule::TagError, Never};

}  // namespace
}  // namespace varnel::tagops

using namespace varnel;
using namespace varnel::tagops;

extern "C" {

VARNEL_API int ReadData_GB(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                           unsigned char memBank, unsigned char* wordPtr, unsigned char wordCount,
                           unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                           unsigned char maskLen, unsigned char* maskData, unsigned char* data,
                           int* errorCode, int handle) {
    return readWords(handle, readCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, memBank,
                     {wordPtr, 2}, wordCount, password, data, errorCode);
}

VARNEL_API int WriteData_GB(unsigned char* address, unsigned char* epc, unsigned char wordCount,
                            unsigned char epcWordCount, unsigned char memBank,
                            unsigned char* wordPtr, unsigned char* writeData,
                            unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                            unsigned char maskLen, unsigned char* maskData, int* errorCode,
                            int handle) {
    return writeWords(handle, writeCommand, address,
                      {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, wordCount,
                      memBank, {wordPtr, 2}, writeData, password, errorCode);
}

VARNEL_API int BlockErase_GB(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                             unsigned char memBank, unsigned char* wordPtr,
                             unsigned char* eraseCount, unsigned char* password,
                             unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                             unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(
        handle, blockEraseCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode, [&](TagRequest& r) {
            r.target().u8(memBank).bytes(wordPtr, 2).bytes(eraseCount, 2).password(password);
        });
}

VARNEL_API int Lock_GB(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                       unsigned char param1, unsigned char param2, unsigned char param3,
                       unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                       unsigned char maskLen, unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(
        handle, lockCommand, address, {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}},
        errorCode,
        [&](TagRequest& r) { r.target().u8(param1).u8(param2).u8(param3).password(password); });
}

VARNEL_API int KillTag_GB(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                          unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                          unsigned char maskLen, unsigned char* maskData, int* errorCode,
                          int handle) {
    return tagAccess(handle, killTagCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(password); });
}

// The JB names: the same entry points.
VARNEL_API decltype(ReadData_GB) ReadData_JB __attribute__((alias("ReadData_GB")));
VARNEL_API decltype(WriteData_GB) WriteData_JB __attribute__((alias("WriteData_GB")));
VARNEL_API decltype(BlockErase_GB) BlockErase_JB __attribute__((alias("BlockErase_GB")));
VARNEL_API decltype(Lock_GB) Lock_JB __attribute__((alias("Lock_GB")));
VARNEL_API decltype(KillTag_GB) KillTag_JB __attribute__((alias("KillTag_GB")));

}  // extern "C"
