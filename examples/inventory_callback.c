/* Opens a reader over TCP, registers a tag callback and runs Gen2 inventories: every tag is
   printed while the inventory runs, then the totals the inventory returned.
     inventory_callback HOST PORT [ROUNDS]      for example: inventory_callback 127.0.0.1 6000 3
   Without a reader at hand, start a virtual one: varnel-sim --tcp 127.0.0.1:6000 --tags 20 */
#include <stdio.h>
#include <stdlib.h>

#include "varnel.h"

static unsigned long tagsSeen;

/* Runs on the thread that called the inventory, while it runs; the report lives only for the
   call, so copy what you keep. */
static void onTag(TagReport* report, int reportKind) {
    (void)reportKind;
    ++tagsSeen;
    /* The antenna byte has one bit per antenna; people count antennas from 1. */
    printf("  tag %s  rssi %u  antenna %d\n", report->epcText, report->rssi,
           VarnelAntennaNumber(report->antenna));
}

int main(int argc, char** argv) {
    static unsigned char epcList[65536]; /* room for the largest record list the reader sends */
    unsigned char address = 0xFF;        /* broadcast: whichever reader answers */
    unsigned char antennaOut = 0;
    int handle = -1, totalLength = 0, tagCount = 0;
    int rounds = argc > 3 ? atoi(argv[3]) : 1;
    int result = VARNEL_RESULT_OK, round;

    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST PORT [ROUNDS]\n", argv[0]);
        return 2;
    }
    result = OpenNetPort(atoi(argv[2]), argv[1], &address, &handle);
    if (result != VARNEL_RESULT_OK) {
        fprintf(stderr, "no reader at %s:%s: %s\n", argv[1], argv[2], VarnelResultText(result));
        return 1;
    }
    /* callbackMode 0: tags reach the callback and the output buffer alike. */
    InitRFIDCallBack(onTag, 0, handle);

    for (round = 1; round <= rounds; ++round) {
        printf("inventory %d:\n", round);
        /* Q 4, session 0, no mask (maskFlag 0), no TID window (tidFlag 0), no trailer
           (fastFlag 0): the reader's own target, antenna and scan time. */
        result = Inventory_G2(&address, 4, 0, 0, NULL, 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0, epcList,
                              &antennaOut, &totalLength, &tagCount, handle);
        /* An inventory ends with the reader's final Status: 0x01 (done) or 0x02 (scan time
           over) are normal ends; 0xFB means no tag answered. */
        if (result != VARNEL_STATUS_INVENTORY_DONE && result != VARNEL_STATUS_SCAN_TIME_OVER &&
            result != VARNEL_STATUS_NO_TAG) {
            fprintf(stderr, "Inventory_G2: %s (0x%02X)\n", VarnelResultText(result), result);
            break;
        }
        printf("  %d records, %d bytes, last antenna %d\n", tagCount, totalLength,
               VarnelAntennaNumber(antennaOut));
    }
    CloseNetPort(handle);
    printf("%lu tag reports through the callback\n", tagsSeen);
    return round > rounds && tagsSeen > 0 ? 0 : 1;
}
