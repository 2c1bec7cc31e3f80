/* Reads a reader's configuration, changes its RF power and inventory scan time, reads them
   back and restores what it found.
     reader_config HOST PORT         for example: reader_config 127.0.0.1 6000
   Without a reader at hand, start a virtual one: varnel-sim --tcp 127.0.0.1:6000 */
#include <stdio.h>
#include <stdlib.h>

#include "varnel.h"

static int check(const char* what, int result) {
    if (result == VARNEL_RESULT_OK) return 1;
    fprintf(stderr, "%s: %s (0x%02X)\n", what, VarnelResultText(result), result);
    return 0;
}

int main(int argc, char** argv) {
    unsigned char address = 0xFF;
    unsigned char word[2], info[10]; /* GetReaderInformation: a 2-byte word, ten single bytes */
    unsigned char power = 0, newPower, readBack = 0, scanTime, version[2];
    unsigned char region1 = 0, region2 = 0, region3 = 0;
    int handle = -1, ok = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    if (!check("OpenNetPort", OpenNetPort(atoi(argv[2]), argv[1], &address, &handle))) return 1;

    ok =
        check("GetReaderInformation",
              GetReaderInformation(&address, word, &info[0], &info[1], &info[2], &info[3], &info[4],
                                   &info[5], &info[6], &info[7], &info[8], &info[9], handle));
    if (ok) {
        scanTime = info[5]; /* the inventory scan time, in 100 ms units */
        printf("reader 0x%02X, information word %02X %02X, scan time %u00 ms\n", address, word[0],
               word[1], scanTime);
    } else {
        scanTime = 10;
    }
    if (check("GetModuleVersion", GetModuleVersion(&address, version, handle))) {
        printf("module version %u.%u\n", version[0], version[1]);
    }
    if (check("ExtGetRegion", ExtGetRegion(&address, &region1, &region2, &region3, handle))) {
        printf("region %02X %02X %02X\n", region1, region2, region3);
    }

    /* The RF power the reader keeps: WriteRfPower and ReadRfPower are the pair that reads back
       what was written. */
    ok = check("ReadRfPower", ReadRfPower(&address, &power, handle)) && ok;
    newPower = power > 20 ? (unsigned char)(power - 3) : (unsigned char)(power + 3);
    ok = ok && check("WriteRfPower", WriteRfPower(&address, newPower, handle)) &&
         check("ReadRfPower", ReadRfPower(&address, &readBack, handle));
    printf("RF power %u -> %u, reads back %u\n", power, newPower, readBack);
    ok = ok && readBack == newPower;
    ok = check("WriteRfPower (restore)", WriteRfPower(&address, power, handle)) && ok;

    /* The scan time also bounds how long the library waits for an inventory's answer. */
    ok = check("SetInventoryScanTime", SetInventoryScanTime(&address, 5, handle)) && ok;
    ok =
        check("SetInventoryScanTime (restore)", SetInventoryScanTime(&address, scanTime, handle)) &&
        ok;

    CloseNetPort(handle);
    printf("%s\n", ok ? "configuration read, changed and restored" : "FAILED");
    return ok ? 0 : 1;
}
