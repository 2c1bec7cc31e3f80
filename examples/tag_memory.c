/* Finds a tag with a Gen2 inventory, then reads its EPC and user memory, writes two words of
   user memory and reads them back.
     tag_memory HOST PORT            for example: tag_memory 127.0.0.1 6000
   Without a reader at hand, start a virtual one: varnel-sim --tcp 127.0.0.1:6000 --tags 1 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varnel.h"

enum { EPC_BANK = 1, USER_BANK = 3 };

static unsigned char epc[62]; /* the first tag's EPC, up to 31 words */
static int epcBytes = -1;

static int hexDigit(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

/* Keeps the first tag of the inventory: its EPC comes as hex text. */
static void keepFirstTag(TagReport* report, int reportKind) {
    size_t digits = strlen(report->epcText), i;
    (void)reportKind;
    if (epcBytes >= 0 || digits > 2 * sizeof epc) return;
    for (i = 0; i + 1 < digits; i += 2) {
        epc[i / 2] =
            (unsigned char)(hexDigit(report->epcText[i]) << 4 | hexDigit(report->epcText[i + 1]));
    }
    epcBytes = (int)(digits / 2);
}

static void printHex(const char* label, const unsigned char* bytes, int count) {
    int i;
    printf("%s", label);
    for (i = 0; i < count; ++i) printf("%02X", bytes[i]);
    printf("\n");
}

/* A tag command's result: the tag's own error code when the reader reports TagError. */
static int check(const char* what, int result, int errorCode) {
    if (result == VARNEL_RESULT_OK) return 1;
    if (result == VARNEL_STATUS_TAG_ERROR) {
        fprintf(stderr, "%s: %s\n", what, VarnelTagErrorText(errorCode));
    } else {
        fprintf(stderr, "%s: %s (0x%02X)\n", what, VarnelResultText(result), result);
    }
    return 0;
}

int main(int argc, char** argv) {
    static unsigned char epcList[65536];
    unsigned char address = 0xFF, antennaOut = 0;
    unsigned char password[4] = {0, 0, 0, 0}; /* access password of a tag that has none */
    unsigned char words[4] = {0x12, 0x34, 0xAB, 0xCD}, data[64];
    unsigned char epcWords;
    int handle = -1, totalLength = 0, tagCount = 0, errorCode = 0, ok = 1, result;

    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    result = OpenNetPort(atoi(argv[2]), argv[1], &address, &handle);
    if (result != VARNEL_RESULT_OK) {
        fprintf(stderr, "no reader at %s:%s: %s\n", argv[1], argv[2], VarnelResultText(result));
        return 1;
    }
    InitRFIDCallBack(keepFirstTag, 1, handle); /* 1: through the callback only */
    Inventory_G2(&address, 4, 0, 0, NULL, 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0, epcList, &antennaOut,
                 &totalLength, &tagCount, handle);
    if (epcBytes <= 0) {
        fprintf(stderr, "no tag in the field\n");
        CloseNetPort(handle);
        return 1;
    }
    printHex("tag        ", epc, epcBytes);
    epcWords = (unsigned char)(epcBytes / 2);

    /* The tag is named by its EPC (epcWordCount words); the mask arguments are then unused. */
    errorCode = 0;
    result = ReadData_G2(&address, epc, epcWords, EPC_BANK, 2, epcWords, password, 0, NULL, 0, NULL,
                         data, &errorCode, handle);
    if ((ok = check("ReadData_G2 (EPC bank)", result, errorCode))) {
        printHex("EPC bank   ", data, 2 * epcWords);
    }

    result = WriteData_G2(&address, epc, 2, epcWords, USER_BANK, 0, words, password, 0, NULL, 0,
                          NULL, &errorCode, handle);
    ok = check("WriteData_G2 (user memory)", result, errorCode) && ok;
    if (ok) printHex("wrote      ", words, 4);

    memset(data, 0, sizeof data);
    result = ReadData_G2(&address, epc, epcWords, USER_BANK, 0, 2, password, 0, NULL, 0, NULL, data,
                         &errorCode, handle);
    if (check("ReadData_G2 (user memory)", result, errorCode)) {
        printHex("read back  ", data, 4);
        ok = ok && memcmp(data, words, 4) == 0;
    } else {
        ok = 0;
    }
    CloseNetPort(handle);
    printf("%s\n", ok ? "user memory holds what was written" : "FAILED");
    return ok ? 0 : 1;
}
