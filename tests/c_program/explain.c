/* The library's explanations from plain C, against a virtual reader that puts noise before
   every frame: a text for every code, a trace with the passwords masked, a tag callback with
   context, and the link statistics after the noise and after the reader has gone.
     explain HOST PORT       then, when it prints "waiting", stop the reader and send a line.
   Exits 0 when everything is as it should be, 1 otherwise (each failure is printed). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varnel.h"

static int failures = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* What the trace handler saw: no globals, everything through userData. */
struct TraceSeen {
    unsigned char secret[4];
    int records;
    int masked;
    int secretShown;
    int dropped;
    int lost;
};

static void onTrace(const VarnelTraceRecord* record, void* userData) {
    struct TraceSeen* seen = (struct TraceSeen*)userData;
    static const char* kinds[] = {"?", "sent", "received", "dropped", "opened", "closed", "lost"};
    unsigned int i;
    ++seen->records;
    if (record->masked) ++seen->masked;
    if (record->kind == VARNEL_TRACE_BYTES_DROPPED) ++seen->dropped;
    if (record->kind == VARNEL_TRACE_CONNECTION_LOST) ++seen->lost;
    for (i = 0; i + 4 <= record->length; ++i) {
        if (memcmp(record->bytes + i, seen->secret, 4) == 0) seen->secretShown = 1;
    }
    printf("trace #%d %-8s%s", record->handle,
           kinds[record->kind >= 1 && record->kind <= 6 ? record->kind : 0],
           record->masked ? " (masked)" : "");
    for (i = 0; i < record->length && i < 40; ++i) printf(" %02X", record->bytes[i]);
    printf("\n");
}

static void onTag(TagReport* report, int reportKind, void* userData) {
    (void)report;
    (void)reportKind;
    ++*(int*)userData;
}

static void printStatistics(int handle, VarnelLinkStatistics* stats) {
    stats->size = sizeof *stats;
    expect(GetLinkStatistics(handle, stats) == VARNEL_RESULT_OK, "GetLinkStatistics");
    printf(
        "statistics: %llu frames sent, %llu received, %llu dropped for CRC, %llu noise bytes, "
        "%llu receives timed out, last error %d (%s), link %s\n",
        stats->framesSent, stats->framesReceived, stats->framesDroppedCrc, stats->noiseBytesSkipped,
        stats->receivesTimedOut, stats->lastOsError, stats->lastErrorText,
        stats->linkDead ? "dead" : "alive");
}

int main(int argc, char** argv) {
    static const int results[] = {0x00, 0x01, 0x02, 0x03, 0x26, 0x30, 0x31, 0x33, 0x37, 0xB0, 0xEE,
                                  0xF8, 0xF9, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, -1,   -2,   -3,   0x42};
    struct TraceSeen seen = {{0x13, 0x57, 0x24, 0x68}, 0, 0, 0, 0, 0};
    unsigned char password[4] = {0x13, 0x57, 0x24, 0x68};
    unsigned char readBack[4] = {0};
    unsigned char address = 0xFF;
    unsigned char word[2], b[11];
    unsigned char maskAdr[2] = {0, 0}, maskData[1] = {0}, antenna = 0;
    static unsigned char epcList[65536];
    int handle = -1, tags = 0, totalLength = 0, tagCount = 0, result;
    unsigned int i;
    char line[16];
    VarnelLinkStatistics stats;

    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    printf("library %s (built against %s)\n", VarnelVersion(), VARNEL_VERSION_STRING);
    expect(strcmp(VarnelVersion(), VARNEL_VERSION_STRING) == 0, "runtime and header versions");
    for (i = 0; i < sizeof results / sizeof results[0]; ++i) {
        printf("result %4d: %s\n", results[i], VarnelResultText(results[i]));
    }
    for (i = 0; i <= 0x0F; ++i) printf("tag error 0x%02X: %s\n", i, VarnelTagErrorText((int)i));

    VarnelSetTrace(onTrace, &seen);
    result = OpenNetPort(atoi(argv[2]), argv[1], &address, &handle);
    if (result != VARNEL_RESULT_OK) {
        printf("FAILED: no reader at %s:%s: %s\n", argv[1], argv[2], VarnelResultText(result));
        return 1;
    }

    InitRFIDCallBackEx(onTag, 1, &tags, handle);
    result = Inventory_G2(&address, 4, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0, epcList,
                          &antenna, &totalLength, &tagCount, handle);
    printf("inventory: %s, %d tag report(s) through the callback with context\n",
           VarnelResultText(result), tags);
    expect(tags > 0, "tag reports reach the callback with its userData");

    expect(SetUserPwd(&address, password, handle) == VARNEL_RESULT_OK, "SetUserPwd");
    expect(GetUserPwd(&address, readBack, handle) == VARNEL_RESULT_OK, "GetUserPwd");
    expect(memcmp(readBack, password, 4) == 0, "the password reads back");
    expect(!seen.secretShown, "the trace never shows the password");
    expect(seen.masked >= 2, "the password frames are traced masked");

    printStatistics(handle, &stats);
    expect(stats.noiseBytesSkipped > 0, "the noise before each frame is counted");
    expect(seen.dropped > 0, "the noise is traced as dropped bytes");
    expect(!stats.linkDead, "the link is alive");

    printf("waiting\n");
    fflush(stdout);
    if (!fgets(line, sizeof line, stdin)) return 1;
    result = GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                  &b[7], &b[8], &b[9], handle);
    printf("after the reader went: %s\n", VarnelResultText(result));
    expect(result == VARNEL_COMM_ERROR, "a call on a dead link fails");
    printStatistics(handle, &stats);
    expect(stats.linkDead != 0, "the link is known dead");
    expect(seen.lost > 0, "the loss is traced");

    CloseNetPort(handle);
    VarnelSetTrace(NULL, NULL);
    printf("%s\n", failures == 0 ? "all as expected" : "some expectations failed");
    return failures == 0 ? 0 : 1;
}
