/* The C side of the .NET binding's benchmark: ROUNDS Gen2 inventory rounds (Inventory_G2) on
   tcp://127.0.0.1:PORT through libvarnel alone, every tag taken in the TagCallback (its EPC text
   copied out, as an application keeps it). Prints "tags N seconds S".
     inventory_c PORT ROUNDS */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "varnel.h"

static long tags;
static char last[512];

static void onTag(TagReport *report, int kind) {
    (void)kind;
    size_t length = strlen(report->epcText);
    memcpy(last, report->epcText, length + 1);
    tags += VarnelAntennaNumber(report->antenna) > 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: inventory_c PORT ROUNDS\n");
        return 2;
    }
    int port = atoi(argv[1]), rounds = atoi(argv[2]), handle = -1;
    unsigned char address = 0xFF;
    if (OpenNetPort(port, "127.0.0.1", &address, &handle) != 0) {
        fprintf(stderr, "cannot open 127.0.0.1:%d\n", port);
        return 1;
    }
    InitRFIDCallBack(onTag, 0, handle);
    static unsigned char buffer[65536];
    unsigned char maskAddress[2] = {0, 0}, maskData[1] = {0}, antenna = 0;
    int total = 0, count = 0;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < rounds; i++) {
        int result = Inventory_G2(&address, 4, 0, 0, maskAddress, 0, maskData, 0, 0, 0, 0, 0, 0, 10, 0,
                                  buffer, &antenna, &total, &count, handle);
        if (result != 1 && result != 2 && result != 0xFB) {
            fprintf(stderr, "Inventory_G2: %s\n", VarnelResultText(result));
            return 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("tags %ld seconds %.6f\n", tags,
           (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    CloseNetPort(handle);
    return 0;
}
