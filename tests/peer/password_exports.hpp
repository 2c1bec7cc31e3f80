// Every export that takes a password, called with PasswordCall's buffers: the password (or
// kill password) is `password`, the data written is `writeData`, every other buffer is zeros.
// The memory commands use bank 3, and again bank 0, whose words are the tag's passwords.
// Shared by the unit test of the secret marks and the integration test of the trace.
#pragma once

#include <array>
#include <vector>

#include "varnel.h"

namespace varnel::testing {

// Holds the arguments that the calls in the table share. The caller points `password` and
// `writeData` at its own buffers first; they start null and are not owned here. Exports get the
// addresses of several fields, so a call may change them, and the next call on the same object
// starts from what was left. Use a fresh object where the starting values matter.
struct PasswordCall {
    // The last argument of every call; -1 stays until the caller puts in the handle of an open
    // reader.
    int handle = -1;
    // Passed by address. 0xFF is accepted by the fake reader whatever its own address is.
    unsigned char address = 0xFF;
    unsigned char* password = nullptr;
    // WriteData_G2 is told to write 2 words from here, so at least 4 bytes must stand behind this
    // pointer.
    unsigned char* writeData = nullptr;
    // Receives the tag error code in calls such as ReadData_G2. Some entries pass its address two
    // or three times, so the value left behind cannot be traced to one argument.
    int number = 0;
    short shortNumber = 0;
    // One buffer serves as EPC, mask and output. No call passes its size, and an export that
    // writes output here can leave bytes other than zero for later calls.
    std::vector<unsigned char> zeros = std::vector<unsigned char>(65536, 0);
    // Gives the same address each time, so several arguments of one call point at the same bytes.
    // Nothing here resizes the vector.
    unsigned char* in() { return zeros.data(); }
};

// `call` is a plain function pointer, so only lambdas without captures fit, and they reach their
// data through PasswordCall alone. `name` labels the entry; the labels ending in "bank 0" are not
// names of exports.
struct PasswordExport {
    const char* name;
    int (*call)(PasswordCall& x);
};

inline const std::vector<PasswordExport>& passwordExports() {
    static const std::vector<PasswordExport> table = {
        {"InventoryMix_G2",
         [](PasswordCall& x) {
             // The two buffers after the password are the same memory as the three before it, so
             // output written there overwrites the input.
             return InventoryMix_G2(&x.address, 4, 1, 1, x.in(), 8, x.in(), 1, 3, x.in(), 2,
                                    x.password, 1, 1, 1, 0, x.in(), x.in(), &x.number, &x.number,
                                    x.handle);
         }},
        {"InventoryExtMix_G2",
         [](PasswordCall& x) {
             return InventoryExtMix_G2(&x.address, 4, 1, 1, x.in(), 1, x.in(), 8, x.in(), 1,
                                       x.password, 1, 1, 1, 0, x.in(), x.in(), &x.number, &x.number,
                                       x.handle);
         }},
        {"InventoryMix_GB",
         [](PasswordCall& x) {
             return InventoryMix_GB(&x.address, 1, x.in(), 8, x.in(), 1, 3, x.in(), 2, x.password,
                                    1, 1, 0, x.in(), x.in(), &x.number, &x.number, x.handle);
         }},
        {"InventoryMix_JB",
         [](PasswordCall& x) {
             // The arguments of the InventoryMix_GB entry with one more 1 after the address.
             return InventoryMix_JB(&x.address, 1, 1, x.in(), 8, x.in(), 1, 3, x.in(), 2,
                                    x.password, 1, 1, 0, x.in(), x.in(), &x.number, &x.number,
                                    x.handle);
         }},
        {"ReadData_G2",
         [](PasswordCall& x) {
             // Names a tag by a one-word EPC of zeros and reads 2 words from word 1 of bank 3, so
             // 4 bytes of output. The mask is 8 bits long, in bank 1.
             return ReadData_G2(&x.address, x.in(), 1, 3, 1, 2, x.password, 1, x.in(), 8, x.in(),
                                x.in(), &x.number, x.handle);
         }},
        {"WriteData_G2",
         [](PasswordCall& x) {
             // The 2 is the number of words to write and the 1 after it the EPC length in words.
             // Swapped, the call would write one word to a tag with a two-word EPC.
             return WriteData_G2(&x.address, x.in(), 2, 1, 3, 1, x.writeData, x.password, 1, x.in(),
                                 8, x.in(), &x.number, x.handle);
         }},
        {"WriteEPC_G2",
         [](PasswordCall& x) {
             // Here the password comes before the other buffer, not after it. That buffer is
             // zeros; writeData plays no part.
             return WriteEPC_G2(&x.address, x.password, x.in(), 2, &x.number, x.handle);
         }},
        {"BlockErase_G2",
         [](PasswordCall& x) {
             // The numbers of the ReadData_G2 entry, but without a data buffer after the mask.
             return BlockErase_G2(&x.address, x.in(), 1, 3, 1, 2, x.password, 1, x.in(), 8, x.in(),
                                  &x.number, x.handle);
         }},
        {"BlockWrite_G2",
         [](PasswordCall& x) {
             return BlockWrite_G2(&x.address, x.in(), 2, 1, 3, 1, x.writeData, x.password, 1,
                                  x.in(), 8, x.in(), &x.number, x.handle);
         }},
        {"ExtReadData_G2",
         [](PasswordCall& x) {
             // Where ReadData_G2 takes its start word as a number, this export takes a buffer, so
             // zeros stands in place of the 1 used above.
             return ExtReadData_G2(&x.address, x.in(), 1, 3, x.in(), 2, x.password, 1, x.in(), 8,
                                   x.in(), x.in(), &x.number, x.handle);
         }},
        {"ExtWriteData_G2",
         [](PasswordCall& x) {
             // As in ExtReadData_G2, a buffer replaces the start word. The ExtBlockWrite_G2 entry
             // passes exactly the same list.
             return ExtWriteData_G2(&x.address, x.in(), 2, 1, 3, x.in(), x.writeData, x.password, 1,
                                    x.in(), 8, x.in(), &x.number, x.handle);
         }},
        {"ExtBlockWrite_G2",
         [](PasswordCall& x) {
             return ExtBlockWrite_G2(&x.address, x.in(), 2, 1, 3, x.in(), x.writeData, x.password,
                                     1, x.in(), 8, x.in(), &x.number, x.handle);
         }},
        {"KillTag_G2",
         [](PasswordCall& x) {
             // The only password argument is the kill password; there is none for the access
             // password.
             return KillTag_G2(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(), &x.number,
                               x.handle);
         }},
        {"Lock_G2",
         [](PasswordCall& x) {
             // The numbers before the password are the EPC length in words, the lock selection and
             // the action. All are 1, so a swap among them would not show in this call.
             return Lock_G2(&x.address, x.in(), 1, 1, 1, x.password, 1, x.in(), 8, x.in(),
                            &x.number, x.handle);
         }},
        {"SetPrivacyByEPC_G2",
         [](PasswordCall& x) {
             return SetPrivacyByEPC_G2(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(),
                                       &x.number, x.handle);
         }},
        {"SetPrivacyWithoutEPC_G2",
         [](PasswordCall& x) {
             // No EPC and no mask: address, password, error code and handle are the whole call, as
             // for ResetPrivacy_G2 below.
             return SetPrivacyWithoutEPC_G2(&x.address, x.password, &x.number, x.handle);
         }},
        {"ResetPrivacy_G2",
         [](PasswordCall& x) {
             return ResetPrivacy_G2(&x.address, x.password, &x.number, x.handle);
         }},
        {"EASConfigure_G2",
         [](PasswordCall& x) {
             return EASConfigure_G2(&x.address, x.in(), 1, x.password, 1, 1, x.in(), 8, x.in(),
                                    &x.number, x.handle);
         }},
        {"BlockLock_G2",
         [](PasswordCall& x) {
             return BlockLock_G2(&x.address, x.in(), 1, x.password, 1, 1, x.in(), 8, x.in(),
                                 &x.number, x.handle);
         }},
        {"Untraceable_G2",
         [](PasswordCall& x) {
             // All seven numbers before the password are 1, so the compiler accepts them in any
             // order.
             return Untraceable_G2(&x.address, x.in(), 1, 1, 1, 1, 1, 1, 1, x.password, 1, x.in(),
                                   8, x.in(), &x.number, x.handle);
         }},
        {"Protected_mode_G2",
         [](PasswordCall& x) {
             return Protected_mode_G2(&x.address, x.in(), 1, 1, x.password, 1, x.in(), 8, x.in(),
                                      &x.number, x.handle);
         }},
        {"Authenticate_G2",
         [](PasswordCall& x) {
             // The buffer just before the password has the same pointer type. Exchanging the two
             // would compile, yet send zeros as the password.
             return Authenticate_G2(&x.address, x.in(), 1, 1, 1, 1, 1, x.in(), x.password, 1,
                                    x.in(), 8, x.in(), x.in(), x.in(), &x.number, x.handle);
         }},
        {"GetMonza4QTWorkParamter_G2",
         [](PasswordCall& x) {
             return GetMonza4QTWorkParamter_G2(&x.address, x.in(), 1, x.password, 1, x.in(), 8,
                                               x.in(), x.in(), &x.number, x.handle);
         }},
        {"SetMonza4QTWorkParamter_G2",
         [](PasswordCall& x) {
             // Has one more number before the password than the Get call above, and no output
             // buffer after the mask.
             return SetMonza4QTWorkParamter_G2(&x.address, x.in(), 1, 1, x.password, 1, x.in(), 8,
                                               x.in(), &x.number, x.handle);
         }},
        {"ReadData_GB",
         [](PasswordCall& x) {
             // The list of the ExtReadData_G2 entry, with a buffer for the start; ReadData_JB
             // repeats it.
             return ReadData_GB(&x.address, x.in(), 1, 3, x.in(), 2, x.password, 1, x.in(), 8,
                                x.in(), x.in(), &x.number, x.handle);
         }},
        {"ReadData_JB",
         [](PasswordCall& x) {
             return ReadData_JB(&x.address, x.in(), 1, 3, x.in(), 2, x.password, 1, x.in(), 8,
                                x.in(), x.in(), &x.number, x.handle);
         }},
        {"WriteData_GB",
         [](PasswordCall& x) {
             // writeData and password stand side by side with the same type, so only their order
             // keeps them apart.
             return WriteData_GB(&x.address, x.in(), 2, 1, 3, x.in(), x.writeData, x.password, 1,
                                 x.in(), 8, x.in(), &x.number, x.handle);
         }},
        {"WriteData_JB",
         [](PasswordCall& x) {
             return WriteData_JB(&x.address, x.in(), 2, 1, 3, x.in(), x.writeData, x.password, 1,
                                 x.in(), 8, x.in(), &x.number, x.handle);
         }},
        {"BlockErase_GB",
         [](PasswordCall& x) {
             // Buffers replace both the 1 and the 2 of the BlockErase_G2 entry, so zeros is passed
             // for each.
             return BlockErase_GB(&x.address, x.in(), 1, 3, x.in(), x.in(), x.password, 1, x.in(),
                                  8, x.in(), &x.number, x.handle);
         }},
        {"BlockErase_JB",
         [](PasswordCall& x) {
             return BlockErase_JB(&x.address, x.in(), 1, 3, x.in(), x.in(), x.password, 1, x.in(),
                                  8, x.in(), &x.number, x.handle);
         }},
        {"Lock_GB",
         [](PasswordCall& x) {
             // One number more before the password than Lock_G2 takes.
             return Lock_GB(&x.address, x.in(), 1, 1, 1, 1, x.password, 1, x.in(), 8, x.in(),
                            &x.number, x.handle);
         }},
        {"Lock_JB",
         [](PasswordCall& x) {
             return Lock_JB(&x.address, x.in(), 1, 1, 1, 1, x.password, 1, x.in(), 8, x.in(),
                            &x.number, x.handle);
         }},
        {"KillTag_GB",
         [](PasswordCall& x) {
             return KillTag_GB(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(), &x.number,
                               x.handle);
         }},
        {"KillTag_JB",
         [](PasswordCall& x) {
             return KillTag_JB(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(), &x.number,
                               x.handle);
         }},
        {"YL_GetTempData",
         [](PasswordCall& x) {
             // This argument must point to a short, hence shortNumber; the address of number would
             // not compile here.
             return YL_GetTempData(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(),
                                   &x.shortNumber, &x.number, x.handle);
         }},
        {"ON_GetTempData",
         [](PasswordCall& x) {
             return ON_GetTempData(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(),
                                   &x.shortNumber, &x.number, x.handle);
         }},
        {"YL_LED_Controll",
         [](PasswordCall& x) {
             // Three numbers stand before the password here, but two in the KLW and BX entries
             // below.
             return YL_LED_Controll(&x.address, x.in(), 1, 1, 1, x.password, 1, x.in(), 8, x.in(),
                                    &x.number, x.handle);
         }},
        {"KLW_LED_Controll",
         [](PasswordCall& x) {
             return KLW_LED_Controll(&x.address, x.in(), 1, 1, x.password, 1, x.in(), 8, x.in(),
                                     &x.number, x.handle);
         }},
        {"BX_LED_Controll",
         [](PasswordCall& x) {
             return BX_LED_Controll(&x.address, x.in(), 1, 1, x.password, 1, x.in(), 8, x.in(),
                                    &x.number, x.handle);
         }},
        {"Fd_InitRegfile",
         [](PasswordCall& x) {
             return Fd_InitRegfile(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(),
                                   &x.number, x.handle);
         }},
        {"Fd_ReadReg",
         [](PasswordCall& x) {
             return Fd_ReadReg(&x.address, x.in(), 1, x.in(), x.password, 1, x.in(), 8, x.in(),
                               x.in(), &x.number, x.handle);
         }},
        {"Fd_WriteReg",
         [](PasswordCall& x) {
             // Both buffers before the password are zeros, so this call does not use writeData.
             return Fd_WriteReg(&x.address, x.in(), 1, x.in(), x.in(), x.password, 1, x.in(), 8,
                                x.in(), &x.number, x.handle);
         }},
        {"Fd_ReadMemory",
         [](PasswordCall& x) {
             // Compared with ReadData_G2, one more number and buffer follow the password. That
             // buffer comes from zeros, so the caller's password appears once in the call.
             return Fd_ReadMemory(&x.address, x.in(), 1, x.in(), 4, x.password, 1, x.in(), 1,
                                  x.in(), 8, x.in(), x.in(), &x.number, x.handle);
         }},
        {"Fd_WriteMemory",
         [](PasswordCall& x) {
             // Also has the extra number and buffer after the password, and is the one Fd entry
             // that uses writeData.
             return Fd_WriteMemory(&x.address, x.in(), 1, x.in(), 4, x.writeData, x.password, 1,
                                   x.in(), 1, x.in(), 8, x.in(), &x.number, x.handle);
         }},
        {"Fd_GetTemperature",
         [](PasswordCall& x) {
             return Fd_GetTemperature(&x.address, x.in(), 1, 1, 1, 1, 1, 1, x.password, 1, x.in(),
                                      8, x.in(), &x.shortNumber, &x.number, x.handle);
         }},
        {"Fd_StartLogging",
         [](PasswordCall& x) {
             return Fd_StartLogging(&x.address, x.in(), 1, x.in(), x.in(), x.password, 1, x.in(), 8,
                                    x.in(), &x.number, x.handle);
         }},
        {"Fd_StopLogging",
         [](PasswordCall& x) {
             // One buffer before the password, where the Fd_StartLogging entry has two.
             return Fd_StopLogging(&x.address, x.in(), 1, x.in(), x.password, 1, x.in(), 8, x.in(),
                                   &x.number, x.handle);
         }},
        {"Fd_OP_Mode_Chk",
         [](PasswordCall& x) {
             return Fd_OP_Mode_Chk(&x.address, x.in(), 1, 1, x.password, 1, x.in(), 8, x.in(),
                                   &x.shortNumber, &x.number, x.handle);
         }},
        {"Fd_LedCtr",
         [](PasswordCall& x) {
             return Fd_LedCtr(&x.address, x.in(), 1, 1, x.password, 1, x.in(), 8, x.in(), &x.number,
                              x.handle);
         }},
        {"Fd_DeepSleep",
         [](PasswordCall& x) {
             return Fd_DeepSleep(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(), &x.number,
                                 x.handle);
         }},
        {"Fd_ExtReadMemory",
         [](PasswordCall& x) {
             return Fd_ExtReadMemory(&x.address, x.in(), 1, x.in(), x.in(), x.password, 1, x.in(),
                                     1, x.in(), 8, x.in(), x.in(), &x.number, &x.number, x.handle);
         }},
        {"GetEMTmpData",
         [](PasswordCall& x) {
             // number is passed three times here, so its final value is that of the last write.
             return GetEMTmpData(&x.address, x.in(), 1, 1, 1, x.password, 1, x.in(), 8, x.in(),
                                 x.in(), &x.number, &x.number, &x.number, x.handle);
         }},
        {"GetSPI",
         [](PasswordCall& x) {
             return GetSPI(&x.address, x.in(), 1, 2, 2, 1, 1, 1, x.in(), x.password, 1, x.in(), 8,
                           x.in(), x.in(), &x.number, x.handle);
         }},
        {"ResetAlarm",
         [](PasswordCall& x) {
             return ResetAlarm(&x.address, x.in(), 1, x.password, 1, x.in(), 8, x.in(), &x.number,
                               x.handle);
         }},
        {"SetUserPwd",
         [](PasswordCall& x) { return SetUserPwd(&x.address, x.password, x.handle); }},
        {"GetUserPwd",
         [](PasswordCall& x) { return GetUserPwd(&x.address, x.password, x.handle); }},
        {"SetReaderPwd",
         [](PasswordCall& x) { return SetReaderPwd(&x.address, x.password, x.handle); }},
        {"GetReaderPwd",
         [](PasswordCall& x) { return GetReaderPwd(&x.address, x.password, x.handle); }},
        {"ReadData_G2 bank 0",
         [](PasswordCall& x) {
             // Reads words 0 to 3 of bank 0, 8 bytes in all: the kill password in words 0 and 1,
             // the access password in words 2 and 3. What is read is itself secret and lands in
             // zeros.
             return ReadData_G2(&x.address, x.in(), 1, 0, 0, 4, x.password, 1, x.in(), 8, x.in(),
                                x.in(), &x.number, x.handle);
         }},
        {"WriteData_G2 bank 0",
         [](PasswordCall& x) {
             // Writes 2 words from word 2 of bank 0, which is the access password. Here writeData
             // is a password too, besides the one in `password`.
             return WriteData_G2(&x.address, x.in(), 2, 1, 0, 2, x.writeData, x.password, 1, x.in(),
                                 8, x.in(), &x.number, x.handle);
         }},
        {"ExtReadData_G2 bank 0",
         [](PasswordCall& x) {
             // The start comes from zeros, and 4 words are asked for as in the ReadData_G2 entry
             // for bank 0.
             return ExtReadData_G2(&x.address, x.in(), 1, 0, x.in(), 4, x.password, 1, x.in(), 8,
                                   x.in(), x.in(), &x.number, x.handle);
         }},
    };
    return table;
}

}  // namespace varnel::testing
