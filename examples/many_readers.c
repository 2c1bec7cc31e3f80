/* Drives several readers at once, one thread per reader: each thread opens its own connection,
   runs inventories and closes it; the callback finds its reader by the report's handle.
   Connections are independent and calls on one connection must not overlap (so each stays on
   its thread); the open and close exports may run on any thread at once, with no lock of the
   caller's: OpenNetPort answers VARNEL_CONNECTION_BUSY while another OpenNetPort runs (retried
   below), and the closes, which each wait the reader's 200 ms settle time, overlap.
     many_readers HOST:PORT...    for example: many_readers 192.168.1.190:6000 192.168.1.191:6000
   Each reader needs an address text and port of its own: OpenNetPort replaces a connection to
   the same text and port. Without readers at hand, start virtual ones on loopback addresses of
   their own (or on ports of their own):
     varnel-sim --tcp 127.0.0.1:6000 --tags 20 &  varnel-sim --tcp 127.0.0.2:6000 --tags 20 &
     many_readers 127.0.0.1:6000 127.0.0.2:6000 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "varnel.h"

enum { MAX_READERS = 16, ROUNDS = 3 };

typedef struct Reader {
    unsigned char epcList[65536]; /* its own output buffer */
    char host[64];
    int port;
    int handle;
    unsigned long reports; /* counted by the callback, on this reader's thread */
    int tagsLastRound;
    int result;
} Reader;

/* The reader of each connection handle (1 to 255), for the callback: a report names the
   handle of its inventory. Each thread writes only its own entry. */
static Reader* readerOfHandle[256];

/* OpenNetPort, retried while another thread's OpenNetPort runs (VARNEL_CONNECTION_BUSY at
   once; all 255 slots taken answers it too, so the retries end). */
static int openReader(Reader* reader, unsigned char* address) {
    int result = VARNEL_CONNECTION_BUSY, attempt;
    for (attempt = 0; attempt < 200 && result == VARNEL_CONNECTION_BUSY; ++attempt) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        if (attempt > 0) nanosleep(&pause, NULL);
        result = OpenNetPort(reader->port, reader->host, address, &reader->handle);
    }
    return result;
}

static void onTag(TagReport* report, int reportKind) {
    (void)reportKind;
    ++readerOfHandle[report->handle]->reports;
}

static void* runReader(void* argument) {
    Reader* reader = argument;
    unsigned char address = 0xFF, antennaOut = 0;
    int totalLength = 0, round;

    reader->result = openReader(reader, &address);
    if (reader->result != VARNEL_RESULT_OK) return NULL;
    readerOfHandle[reader->handle] = reader;
    InitRFIDCallBack(onTag, 0, reader->handle);
    for (round = 0; round < ROUNDS; ++round) {
        reader->result =
            Inventory_G2(&address, 4, 0, 0, NULL, 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0, reader->epcList,
                         &antennaOut, &totalLength, &reader->tagsLastRound, reader->handle);
        if (reader->result != VARNEL_STATUS_INVENTORY_DONE &&
            reader->result != VARNEL_STATUS_SCAN_TIME_OVER)
            break;
        reader->result = VARNEL_RESULT_OK;
    }
    CloseNetPort(reader->handle); /* its 200 ms pause overlaps the other threads' */
    return NULL;
}

int main(int argc, char** argv) {
    static Reader readers[MAX_READERS];
    pthread_t threads[MAX_READERS];
    int count = argc - 1, i, failed = 0;

    if (count < 1 || count > MAX_READERS) {
        fprintf(stderr, "usage: %s HOST:PORT... (up to %d readers)\n", argv[0], MAX_READERS);
        return 2;
    }
    for (i = 0; i < count; ++i) {
        const char* colon = strrchr(argv[i + 1], ':');
        size_t hostLength = colon ? (size_t)(colon - argv[i + 1]) : 0;
        if (hostLength == 0 || hostLength >= sizeof readers[i].host) {
            fprintf(stderr, "not HOST:PORT: %s\n", argv[i + 1]);
            return 2;
        }
        memcpy(readers[i].host, argv[i + 1], hostLength);
        readers[i].host[hostLength] = '\0';
        readers[i].port = atoi(colon + 1);
        readers[i].handle = -1;
        if (pthread_create(&threads[i], NULL, runReader, &readers[i]) != 0) {
            fprintf(stderr, "cannot start a thread\n");
            return 1;
        }
    }
    for (i = 0; i < count; ++i) {
        pthread_join(threads[i], NULL);
        printf(
            "reader %s:%d handle %d: %lu tag reports, %d records in the last round, %s (0x%02X)\n",
            readers[i].host, readers[i].port, readers[i].handle, readers[i].reports,
            readers[i].tagsLastRound, VarnelResultText(readers[i].result), readers[i].result);
        failed |= readers[i].result != VARNEL_RESULT_OK || readers[i].reports == 0;
    }
    return failed ? 1 : 0;
}
