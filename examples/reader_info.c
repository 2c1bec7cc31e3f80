/* Opens a reader over TCP and prints its information: the smallest use of the C interface.
     reader_info HOST PORT        for example: reader_info 127.0.0.1 6000
   Without a reader at hand, start a virtual one: varnel-sim --tcp 127.0.0.1:6000 */
#include <stdio.h>
#include <stdlib.h>

#include "varnel.h"

int main(int argc, char** argv) {
    unsigned char address = 0xFF; /* broadcast: whichever reader answers */
    unsigned char word[2], b[11];
    int handle = -1;
    int result, i;
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    result = OpenNetPort(atoi(argv[2]), argv[1], &address, &handle);
    if (result != VARNEL_RESULT_OK) {
        fprintf(stderr, "no reader at %s:%s (result 0x%02X)\n", argv[1], argv[2], result);
        return 1;
    }
    result = GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                  &b[7], &b[8], &b[9], handle);
    if (result == VARNEL_RESULT_OK) {
        printf("library %s, handle %d, reader address 0x%02X\n", VARNEL_VERSION_STRING, handle,
               address);
        printf("information word %02X %02X, scan time %d ms, other bytes:", word[0], word[1],
               b[5] * 100);
        for (i = 0; i < 10; ++i) {
            if (i != 5) printf(" %02X", b[i]);
        }
        printf("\n");
    } else {
        fprintf(stderr, "GetReaderInformation: result 0x%02X\n", result);
    }
    CloseNetPort(handle);
    return result == VARNEL_RESULT_OK ? 0 : 1;
}
