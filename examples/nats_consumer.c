/* Reads the tag messages varneld stores in a JetStream stream, with a durable pull consumer, and
   processes each exactly once.
     nats_consumer SERVERS STREAM DURABLE SUBJECT [IDLE_SECONDS]
   for example:
     nats_consumer nats://127.0.0.1:4222,nats://127.0.0.1:4223 VARNEL_TAGS audit 'varnel.*.*.tags'
   SERVERS is a comma-separated list; the consumer DURABLE is created when missing and remembers,
   on the servers, what was acknowledged: started again, the program goes on where it stopped.
   With IDLE_SECONDS it stops after that long without a message (otherwise it runs on).

   Exactly once, in two halves:
   - Into the stream: varneld publishes every message with its message id (the CloudEvents id,
     unique for its reader across runs) as Nats-Msg-Id. A message sent again (a lost
     acknowledgement, a replay from the gateway's queue, another gateway taking a reader over)
     within the stream's duplicate window is dropped by the stream itself.
   - Out of it: delivery is at least once. A message whose acknowledgement is lost, or is not
     acknowledged within the consumer's wait, comes again. So the consumer records what it has
     processed (here: the message ids, in memory; a real one stores them, or the highest stream
     sequence it processed, in the same transaction as the processing's effect), drops what it
     has seen, and acknowledges only after the effect is recorded. Keeping the ids also covers a
     resend that came later than the duplicate window (a gateway queue replayed after a long
     outage): the stream stores that one twice, under two sequences, with one id. */
#include <nats/nats.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The ids processed: an open-addressed set, grown as it fills. */
typedef struct {
    char** slots;
    size_t capacity, count;
} IdSet;

static size_t hash_of(const char* text) {
    uint64_t h = 1469598103934665603ULL;
    while (*text) h = (h ^ (unsigned char)*text++) * 1099511628211ULL;
    return (size_t)h;
}

/* 1 when `id` was new (and is now in), 0 when seen before, -1 out of memory. */
static int id_set_insert(IdSet* set, const char* id) {
    size_t i;
    if ((set->count + 1) * 2 > set->capacity) {
        IdSet grown;
        grown.capacity = set->capacity ? set->capacity * 2 : 1024;
        grown.count = 0;
        grown.slots = calloc(grown.capacity, sizeof *grown.slots);
        if (!grown.slots) return -1;
        for (i = 0; i < set->capacity; ++i) {
            if (set->slots[i]) {
                size_t j = hash_of(set->slots[i]) & (grown.capacity - 1);
                while (grown.slots[j]) j = (j + 1) & (grown.capacity - 1);
                grown.slots[j] = set->slots[i];
                grown.count++;
            }
        }
        free(set->slots);
        *set = grown;
    }
    for (i = hash_of(id) & (set->capacity - 1); set->slots[i]; i = (i + 1) & (set->capacity - 1)) {
        if (strcmp(set->slots[i], id) == 0) return 0;
    }
    set->slots[i] = malloc(strlen(id) + 1);
    if (!set->slots[i]) return -1;
    strcpy(set->slots[i], id);
    set->count++;
    return 1;
}

static void id_set_free(IdSet* set) {
    size_t i;
    for (i = 0; i < set->capacity; ++i) free(set->slots[i]);
    free(set->slots);
}

static volatile sig_atomic_t stopping = 0;
static void on_signal(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

int main(int argc, char** argv) {
    natsConnection* connection = NULL;
    natsSubscription* subscription = NULL;
    jsCtx* js = NULL;
    jsSubOptions options;
    jsErrCode code = 0;
    natsStatus status;
    IdSet seen = {NULL, 0, 0};
    unsigned long processed = 0, repeats = 0;
    const long idle_limit_ms = argc > 5 ? atol(argv[5]) * 1000L : -1;
    long idle_ms = 0;
    int failed = 0;

    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: %s SERVERS STREAM DURABLE SUBJECT [IDLE_SECONDS]\n", argv[0]);
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    status = natsConnection_ConnectTo(&connection, argv[1]);
    if (status == NATS_OK) status = natsConnection_JetStream(&js, connection, NULL);
    if (status != NATS_OK) {
        fprintf(stderr, "cannot connect to %s: %s\n", argv[1], nats_GetLastError(NULL));
        natsConnection_Destroy(connection);
        return 1;
    }
    jsSubOptions_Init(&options);
    options.Stream = argv[2];
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.DeliverPolicy = js_DeliverAll;
    options.Config.AckWait = 30LL * 1000 * 1000 * 1000; /* nanoseconds */
    status = js_PullSubscribe(&subscription, js, argv[4], argv[3], NULL, &options, &code);
    if (status != NATS_OK) {
        fprintf(stderr, "cannot read stream %s as %s: %s (error %d)\n", argv[2], argv[3],
                nats_GetLastError(NULL), (int)code);
        failed = 1;
    }
    while (!failed && !stopping && (idle_limit_ms < 0 || idle_ms < idle_limit_ms)) {
        natsMsgList batch = {NULL, 0};
        int i;
        status = natsSubscription_Fetch(&batch, subscription, 64, 500, &code);
        if (status == NATS_TIMEOUT) {
            idle_ms += 500;
            continue;
        }
        if (status != NATS_OK) {
            fprintf(stderr, "fetch: %s\n", nats_GetLastError(NULL));
            failed = 1;
            break;
        }
        idle_ms = 0;
        for (i = 0; i < batch.Count; ++i) {
            natsMsg* message = batch.Msgs[i];
            jsMsgMetaData* meta = NULL;
            const char* id = NULL;
            unsigned long long sequence = 0;
            int fresh;
            if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) != NATS_OK || !id) id = "";
            if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
                sequence = (unsigned long long)meta->Sequence.Stream;
                jsMsgMetaData_Destroy(meta);
            }
            fresh = *id ? id_set_insert(&seen, id) : 1;
            if (fresh < 0) {
                fprintf(stderr, "out of memory\n");
                failed = 1;
                break;
            }
            if (fresh) {
                /* The processing goes here; then the id is recorded with its effect. */
                printf("%llu %s %s %d\n", sequence, natsMsg_GetSubject(message), id,
                       natsMsg_GetDataLength(message));
                processed++;
            } else {
                printf("repeat %llu %s\n", sequence, id);
                repeats++;
            }
            /* Acknowledged only now, and confirmed by the server: an acknowledgement lost on
               the way means the message comes again, and is then dropped as a repeat. */
            status = natsMsg_AckSync(message, NULL, &code);
            if (status != NATS_OK)
                fprintf(stderr, "acknowledging %llu: %s\n", sequence, nats_GetLastError(NULL));
        }
        natsMsgList_Destroy(&batch);
        fflush(stdout);
    }
    printf("processed %lu, repeats dropped %lu\n", processed, repeats);
    id_set_free(&seen);
    natsSubscription_Destroy(subscription);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    return failed;
}
