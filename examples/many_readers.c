/* Drives several readers at once, one thread per reader: each thread opens its own connection,
   runs inventories and closes it; the callback finds its reader by the report's handle.
   Connections are independent, calls on one connection must not overlap (so each stays on its
   thread), and the open and close exports run one at a time (the mutex below).
     many_readers HOST PORT [PORT...]    for example: many_readers 127.0.0.1 6000 6001 6002
   Without readers at hand: varnel-sim --tcp 127.0.0.1:6000 --readers 3 --tags 20 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "varnel.h"

enum { MAX_READERS = 16, ROUNDS = 3 };

typedef struct Reader {
    unsigned char epcList[65536]; /* its own output buffer */
    const char* host;
    int port;
    int handle;
    unsigned long reports; /* counted by the callback, on this reader's thread */
    int tagsLastRound;
    int result;
} Reader;

/* The reader of each connection handle (1 to 255), for the callback: a report names the
   handle of its inventory. Each thread writes only its own entry. */
static Reader* readerOfHandle[256];

/* Opens and closes change the process-wide connection table: one at a time. */
static pthread_mutex_t openCloseLock = PTHREAD_MUTEX_INITIALIZER;

static void onTag(TagReport* report, int reportKind) {
    (void)reportKind;
    ++readerOfHandle[report->handle]->reports;
}

static void* runReader(void* argument) {
    Reader* reader = argument;
    unsigned char address = 0xFF, antennaOut = 0;
    int totalLength = 0, round;

    pthread_mutex_lock(&openCloseLock);
    reader->result = OpenNetPort(reader->port, reader->host, &address, &reader->handle);
    pthread_mutex_unlock(&openCloseLock);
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
    pthread_mutex_lock(&openCloseLock);
    CloseNetPort(reader->handle);
    pthread_mutex_unlock(&openCloseLock);
    return NULL;
}

int main(int argc, char** argv) {
    static Reader readers[MAX_READERS];
    pthread_t threads[MAX_READERS];
    int count = argc - 2, i, failed = 0;

    if (count < 1 || count > MAX_READERS) {
        fprintf(stderr, "usage: %s HOST PORT [PORT...] (up to %d ports)\n", argv[0], MAX_READERS);
        return 2;
    }
    for (i = 0; i < count; ++i) {
        readers[i].host = argv[1];
        readers[i].port = atoi(argv[i + 2]);
        readers[i].handle = -1;
        if (pthread_create(&threads[i], NULL, runReader, &readers[i]) != 0) {
            fprintf(stderr, "cannot start a thread\n");
            return 1;
        }
    }
    for (i = 0; i < count; ++i) {
        pthread_join(threads[i], NULL);
        printf("reader %s:%d handle %d: %lu tag reports, %d records in the last round, %s\n",
               readers[i].host, readers[i].port, readers[i].handle, readers[i].reports,
               readers[i].tagsLastRound, VarnelResultText(readers[i].result));
        failed |= readers[i].result != VARNEL_RESULT_OK || readers[i].reports == 0;
    }
    return failed ? 1 : 0;
}
