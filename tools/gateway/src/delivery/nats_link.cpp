/*
 * Wraps the NATS C client: Link owns the connection and publishes to JetStream asynchronously, and
 * Bucket reads and writes a key-value bucket with revisions as conditions. Link::publish lists a
 * message in inFlight under the caller's token; the client's acknowledgement callback takes it out
 * again and reports the outcome through onAck, with a mutex guarding the list between threads.
 * Set-up and management failures are thrown as Error, while a lost race for a key comes back as
 * nullopt or false. A Bucket borrows the link's JetStream context, so it must be gone before the
 * Link is.
 */
#include "delivery/nats_link.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace varneld::nats {

namespace {

// Stream settings carry durations in nanoseconds, while the duplicate window here is in seconds:
// 120 s is sent and compared as 120'000'000'000.
constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// The client keeps its last error per thread; its text names the server's reason when there
// is one ("wrong last sequence: 7").
std::string lastError(natsStatus status) {
    // Only the text is wanted, but the call also hands out a status. Because the text is per
    // thread, this has to run on the thread whose call failed, before another call there replaces
    // it.
    natsStatus ignored = NATS_OK;
    const char* text = nats_GetLastError(&ignored);
    std::string reason = text && *text ? text : natsStatus_GetText(status);
    return reason;
}

// Never returns, which lets functions with a result end in it. The status and JetStream code
// travel in the Error beside the text, so a caller can decide without parsing it.
[[noreturn]] void fail(const std::string& what, natsStatus status, jsErrCode code = jsErrCode(0)) {
    throw Error(what + ": " + lastError(status), status, static_cast<int>(code));
}

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) fail(what, status);
}

// A write that lost the race for a key: the server refused its expected revision.
bool revisionRefused(natsStatus status, jsErrCode code) {
    // js_PublishMsg supplies a JetStream code, so this line settles it for Bucket::remove. The
    // key-value calls give none: their callers pass 0 and the error text decides.
    if (code == JSStreamWrongLastSequenceErr) return true;
    if (status != NATS_ERR) return false;
    natsStatus ignored = NATS_OK;
    const char* text = nats_GetLastError(&ignored);
    return text && std::string_view(text).find("wrong last sequence") != std::string_view::npos;
}

// What a cluster answers while it is still forming or electing (no meta leader yet, peers not
// yet known to it, a request lost in an election): asked again a little later, it succeeds.
bool transient(natsStatus status, jsErrCode code) {
    // These two count as temporary whatever the code says. Bucket calls bring no code at all, so
    // for them the text is searched further down.
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS) return true;
    if (code == JSClusterNoPeersErr || code == JSClusterNotAvailErr ||
        code == JSClusterNotLeaderErr)
        return true;
    if (status != NATS_ERR) return false;
    natsStatus ignored = NATS_OK;
    const char* text = nats_GetLastError(&ignored);
    const std::string_view reason = text ? text : "";
    return reason.find("no suitable peers") != std::string_view::npos ||
           reason.find("temporarily unavailable") != std::string_view::npos;
}

// A management call (stream, bucket) asked again while the cluster answers that it is not
// ready, within a bound of a few request waits: a client of a cluster that has just formed, or
// is electing, must. `call` sets the code it got; the last status is returned.
template <typename Call>
natsStatus patiently(std::chrono::milliseconds bound, jsErrCode& code, Call call) {
    // Pauses go 100, 200, 400, 800 and then 1000 ms, and the loop ends when the next pause would
    // reach the deadline. With a bound of 1 s and instant answers it calls at 0, 100, 300 and 700
    // ms, as 700 + 800 is past 1000. A call under way is not cut short, so the total can exceed
    // the bound by that call's own wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(100);
    for (;;) {
        // Reset for each try, so that a code from an earlier answer is not judged together with
        // the new status.
        code = jsErrCode(0);
        const natsStatus status = call(code);
        if (status == NATS_OK || !transient(status, code) ||
            std::chrono::steady_clock::now() + pause >= deadline)
            return status;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

// A server URL as it may be shown: user and password, when the URL carries them, left out.
std::string shown(const std::string& url) {
    const auto scheme = url.find("://");
    // The last '@' is the one before the host, so a password that itself holds one is hidden
    // whole: user:a@b@host leaves only host after the asterisks.
    const auto at = url.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
    return url.substr(0, scheme + 3) + "***@" + url.substr(at + 1);
}

}  // namespace

// Tells whether a name can stand as a single token of a subject: '.' separates tokens, '*' and '>'
// are wildcards, and blanks or control characters do not belong in one. The cast to unsigned
// matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and fail the
// comparison with ' '.
bool subjectToken(std::string_view name) {
    return !name.empty() && std::ranges::none_of(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '.' || c == '*' || c == '>' || u <= ' ' || u == 0x7f;
    });
}

// ---- the bucket ----

struct Bucket::State {
    kvStore* store = nullptr;
    jsCtx* js = nullptr;  // held by the link, which outlives its buckets
    std::string name;
    std::chrono::milliseconds wait{5000};  // the link's bound on one call
    // Only the store is owned here; js belongs to the link and is left alone.
    ~State() { kvStore_Destroy(store); }
};

Bucket::Bucket(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
Bucket::Bucket(Bucket&&) noexcept = default;
Bucket& Bucket::operator=(Bucket&&) noexcept = default;
Bucket::~Bucket() = default;

// Returns nullopt both for a key never written and for a deleted one. The revision in the entry is
// the message's sequence in the stream, the number update() and remove() expect.
std::optional<KvEntry> Bucket::get(const std::string& key) {
    // From the stream's leader: the client's own get may be answered by any replica, and one
    // that lags (a server just back) reports a key absent or old that a lease holder renewed.
    const std::string stream = "KV_" + state_->name;
    // A bucket is a stream with one subject per key: key a in bucket leases is the last message on
    // $KV.leases.a in stream KV_leases.
    const std::string subject = "$KV." + state_->name + "." + key;
    natsMsg* message = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status =
        js_GetLastMsg(&message, state_->js, stream.c_str(), subject.c_str(), nullptr, &code);
    if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return std::nullopt;
    if (status != NATS_OK) fail("reading " + key + " in bucket " + state_->name, status, code);
    const char* operation = nullptr;
    // A deletion is itself a stored message, marked by this header with an operation such as DEL.
    // An ordinary value has no such header, so a failed lookup means the key is present.
    const bool gone = natsMsgHeader_Get(message, "KV-Operation", &operation) == NATS_OK &&
                      operation && std::string_view(operation) != "PUT";
    std::optional<KvEntry> found;
    if (!gone)
        found = KvEntry{std::string(natsMsg_GetData(message),
                                    static_cast<std::size_t>(natsMsg_GetDataLength(message))),
                        natsMsg_GetSequence(message)};
    natsMsg_Destroy(message);
    return found;
}

// nullopt is the ordinary answer when the key already has a value, not an error; other failures
// throw. The returned revision is what the next update() or remove() must be given.
std::optional<std::uint64_t> Bucket::create(const std::string& key, std::string_view value) {
    std::uint64_t revision = 0;
    const natsStatus status = kvStore_Create(&revision, state_->store, key.c_str(), value.data(),
                                             static_cast<int>(value.size()));
    if (status == NATS_OK) return revision;
    if (revisionRefused(status, jsErrCode(0))) return std::nullopt;
    fail("creating " + key + " in bucket " + state_->name, status);
}

std::optional<std::uint64_t> Bucket::update(const std::string& key, std::string_view value,
                                            std::uint64_t expected) {
    if (expected == 0) return std::nullopt;  // the client reads 0 as "any revision"
    std::uint64_t revision = 0;
    // Stores only if the key is still at the expected revision. With the key at 7, expected 7
    // succeeds and returns a higher number, while expected 6 changes nothing and gives nullopt.
    // The caller has to keep the new number for its next update.
    const natsStatus status = kvStore_Update(&revision, state_->store, key.c_str(), value.data(),
                                             static_cast<int>(value.size()), expected);
    if (status == NATS_OK) return revision;
    if (revisionRefused(status, jsErrCode(0))) return std::nullopt;
    fail("updating " + key + " in bucket " + state_->name, status);
}

bool Bucket::remove(const std::string& key, std::uint64_t expected) {
    // As a publish condition 0 means "no condition", so passing it on would delete the key
    // whatever its revision.
    if (expected == 0) return false;
    // The client's delete takes no revision: publish the bucket's delete marker ourselves,
    // with the expected revision as a condition.
    const std::string subject = "$KV." + state_->name + "." + key;
    natsMsg* marker = nullptr;
    check(natsMsg_Create(&marker, subject.c_str(), nullptr, nullptr, 0), "deleting " + key);
    natsMsgHeader_Set(marker, "KV-Operation", "DEL");
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.ExpectLastSubjectSeq = expected;
    jsPubAck* ack = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status = js_PublishMsg(&ack, state_->js, marker, &options, &code);
    // The synchronous publish leaves the message with us, unlike the asynchronous one in
    // Link::publish, so it is freed here on each outcome.
    natsMsg_Destroy(marker);
    jsPubAck_Destroy(ack);
    if (status == NATS_OK) return true;
    if (revisionRefused(status, code)) return false;
    fail("deleting " + key + " in bucket " + state_->name, status, code);
}

// Unconditional: the last writer wins, whatever revision the key had. For a key that several
// gateways compete for, create() and update() are the calls that notice the others.
std::uint64_t Bucket::put(const std::string& key, std::string_view value) {
    std::uint64_t revision = 0;
    check(kvStore_Put(&revision, state_->store, key.c_str(), value.data(),
                      static_cast<int>(value.size())),
          "writing " + key + " in bucket " + state_->name);
    return revision;
}

std::vector<std::string> Bucket::keys() {
    kvKeysList list{};
    // Bounded as every other call: the client's own bound is longer, and a lease manager that
    // waits on it with the cluster out of reach lets its leases lapse before it renews them.
    kvWatchOptions options;
    kvWatchOptions_Init(&options);
    // The option is in milliseconds, as wait is.
    options.Timeout = state_->wait.count();
    const natsStatus status = kvStore_Keys(&list, state_->store, &options);
    std::vector<std::string> found;
    if (status == NATS_NOT_FOUND) return found;  // an empty bucket
    check(status, "listing bucket " + state_->name);
    for (int i = 0; i < list.Count; ++i) found.emplace_back(list.Keys[i]);
    // The names were copied into found, since the list's own strings go with it.
    kvKeysList_Destroy(&list);
    return found;
}

// ---- the link ----

struct Link::State {
    ConnectSettings settings;
    AckCallback onAck;
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;

    // Its address is the closure handed to the client, so it lives behind a unique_ptr: the vector
    // may grow without moving it.
    struct Subscription {
        RequestHandler handler;
        natsSubscription* subscription = nullptr;
    };
    std::vector<std::unique_ptr<Subscription>> subscriptions;

    std::mutex mutex;
    std::condition_variable settled;
    // What the client holds for us, by the message it took (it hands the same one back).
    std::unordered_map<natsMsg*, std::uint64_t> inFlight;
    // Together with inFlight this defines "settled": a message has left the list before its
    // callback has finished, and the waits in drain() and ~Link must cover that gap.
    int reporting = 0;  // callbacks running now

    // Takes the message's token out, or nullopt when it was reported already.
    std::optional<std::uint64_t> take(natsMsg* message) {
        // Erasing the entry and raising reporting happen under one lock; between the two a waiter
        // would see nothing listed and nothing running, and leave too early. The erase also
        // decides who reports: if the callback and ~Link both reach a message, the second gets
        // nullopt.
        std::lock_guard lock(mutex);
        const auto found = inFlight.find(message);
        if (found == inFlight.end()) return std::nullopt;
        const std::uint64_t token = found->second;
        inFlight.erase(found);
        ++reporting;
        return token;
    }
    void report(std::uint64_t token, const PublishOutcome& outcome) {
        // Called without the lock, so onAck may itself call publish() or pending(), which take the
        // mutex. Each token from take() needs exactly one report(), or reporting never gets back
        // to 0.
        if (onAck) onAck(token, outcome);
        std::lock_guard lock(mutex);
        --reporting;
        // Notified with the lock still held, so a waiting destructor cannot go on and free the
        // State before this call is done.
        settled.notify_all();
    }

    // The client's acknowledgement handler, run on one of its threads. A duplicate counts as
    // stored as well: the stream already holds a message with the same id, so there is nothing
    // left to send.
    static void published(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* failure,
                          void* closure) {
        auto* self = static_cast<State*>(closure);
        // Looked up before the message is freed, because its address is the key and may be reused
        // by a later publish.
        const auto token = self->take(message);
        PublishOutcome outcome;
        if (ack) {
            outcome.stored = true;
            outcome.duplicate = ack->Duplicate;
            outcome.sequence = ack->Sequence;
        } else if (failure) {
            outcome.error = failure->ErrText && *failure->ErrText
                                ? failure->ErrText
                                : natsStatus_GetText(failure->Err);
        } else {
            outcome.error = "no acknowledgement";
        }
        natsMsg_Destroy(message);  // handed back to us: ours to free
        if (token) self->report(*token, outcome);
    }

    static void requested(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
        const auto* self = static_cast<const Subscription*>(closure);
        // A message sent without a reply subject yields null here; the handler then gets "", for
        // which respond() returns false.
        const char* reply = natsMsg_GetReply(message);
        self->handler(natsMsg_GetSubject(message),
                      std::string(natsMsg_GetData(message),
                                  static_cast<std::size_t>(natsMsg_GetDataLength(message))),
                      reply ? reply : "");
        natsMsg_Destroy(message);
    }

    // Tears down in order of dependence: subscriptions, then the context, the connection and its
    // options. It also runs when Link's constructor throws half-way, as state_ is already built by
    // then, so the handles must start as null.
    ~State() {
        for (auto& subscription : subscriptions) {
            natsSubscription_Unsubscribe(subscription->subscription);
            natsSubscription_Destroy(subscription->subscription);
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
        natsOptions_Destroy(options);
    }
};

Link::Link(ConnectSettings settings, AckCallback onAck) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.settings = std::move(settings);
    s.onAck = std::move(onAck);
    if (s.settings.servers.empty()) throw Error("no NATS server given");
    // With a window of 0, publish() would answer WindowFull for every message.
    if (s.settings.window == 0) throw Error("the publish window must hold at least one message");
    check(natsOptions_Create(&s.options), "NATS options");
    // Only pointers are collected; the strings stay in s.settings, which must not change before
    // the call below.
    std::vector<const char*> servers;
    for (const std::string& server : s.settings.servers) servers.push_back(server.c_str());
    check(natsOptions_SetServers(s.options, servers.data(), static_cast<int>(servers.size())),
          "NATS server list");
    if (!s.settings.name.empty()) natsOptions_SetName(s.options, s.settings.name.c_str());
    natsOptions_SetTimeout(s.options, s.settings.connectTimeout.count());
    natsOptions_SetMaxReconnect(s.options, -1);  // a cluster comes back; so do we
    natsOptions_SetReconnectWait(s.options, s.settings.reconnectWait.count());
    natsOptions_SetPingInterval(s.options, s.settings.pingInterval.count());
    natsOptions_SetMaxPingsOut(s.options, s.settings.maxPingsOut);
    if (!s.settings.credsFile.empty())
        check(natsOptions_SetUserCredentialsFromFiles(s.options, s.settings.credsFile.c_str(),
                                                      nullptr),
              "credentials file " + s.settings.credsFile);
    const TlsSettings& tls = s.settings.tls;
    if (tls.enabled) {
        check(natsOptions_SetSecure(s.options, true), "TLS");
        if (!tls.caFile.empty())
            check(natsOptions_LoadCATrustedCertificates(s.options, tls.caFile.c_str()),
                  "TLS authorities " + tls.caFile);
        if (!tls.certFile.empty())
            check(natsOptions_LoadCertificatesChain(s.options, tls.certFile.c_str(),
                                                    tls.keyFile.c_str()),
                  "TLS certificate " + tls.certFile);
        if (!tls.serverName.empty())
            check(natsOptions_SetExpectedHostname(s.options, tls.serverName.c_str()),
                  "TLS server name");
    }
    // Connects before the constructor returns, so a first failure is thrown here, while a later
    // loss is left to the reconnect settings above. The URL goes through shown() because this text
    // ends up in the Error.
    check(natsConnection_Connect(&s.connection, s.options),
          "connecting to " + shown(s.settings.servers.front()) +
              (s.settings.servers.size() > 1 ? " and the other servers" : ""));
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = s.settings.requestWait.count();
    // The client's limit equals ours, and publish() checks ours first: a full window is meant to
    // come back as WindowFull, not as a wait inside the client.
    options.PublishAsync.MaxPending = static_cast<std::int64_t>(s.settings.window);
    options.PublishAsync.AckHandler = &State::published;
    options.PublishAsync.AckHandlerClosure = &s;
    check(natsConnection_JetStream(&s.js, s.connection, &options), "JetStream context");
}

Link::~Link() {
    // Closing goes in three steps: a short wait for acknowledgements, failing what is left, then
    // waiting for callbacks still running. The first lasts ackWait but at most 2 s: 30 s is cut to
    // 2 s, 500 ms stays as it is.
    State& s = *state_;
    drain(std::min<std::chrono::milliseconds>(s.settings.ackWait, std::chrono::seconds(2)));
    // What is still unacknowledged is failed here, each once: the caller keeps it.
    // (Only then: the client's list does not exist before a first asynchronous publish.)
    natsMsgList left{};
    if (pending() > 0 && js_PublishAsyncGetPendingList(&left, s.js) == NATS_OK) {
        for (int i = 0; i < left.Count; ++i) {
            if (const auto token = s.take(left.Msgs[i]))
                s.report(*token,
                         PublishOutcome{false, false, 0, "link closed before it was acknowledged"});
        }
        // Asking for the pending list passed the messages to us, and destroying it frees them.
        natsMsgList_Destroy(&left);
    }
    // An acknowledgement the client took off its list before ours is being reported now.
    std::unique_lock lock(s.mutex);
    // Those callbacks use s, which is destroyed as soon as this destructor ends. The wait is
    // bounded by ackWait.
    s.settled.wait_for(lock, s.settings.ackWait,
                       [&] { return s.inFlight.empty() && s.reporting == 0; });
}

bool Link::connected() const {
    return natsConnection_Status(state_->connection) == NATS_CONN_STATUS_CONNECTED;
}

std::string Link::connectedUrl() const {
    // With no connection, or a URL too long for the buffer, the result is "" rather than an error.
    char url[256] = {};
    if (natsConnection_GetConnectedUrl(state_->connection, url, sizeof url) != NATS_OK) return {};
    return url;
}

// Creates the stream only when it is absent. An existing one is compared but never altered, and
// its differences are gathered so that a single Error names them all.
void Link::ensureStream(const StreamSettings& wanted) {
    if (wanted.name.empty() || wanted.subjects.empty())
        throw Error("a stream needs a name and at least one subject");
    jsStreamInfo* info = nullptr;
    jsErrCode code = jsErrCode(0);
    // Applies to each patiently() call separately: with a requestWait of 5 s, reading, creating
    // and reading again may take about 15 s each.
    const auto bound = 3 * state_->settings.requestWait;
    const auto readInfo = [&](jsErrCode& got) {
        return js_GetStreamInfo(&info, state_->js, wanted.name.c_str(), nullptr, &got);
    };
    natsStatus status = patiently(bound, code, readInfo);
    if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = wanted.name.c_str();
        std::vector<const char*> subjects;
        for (const std::string& subject : wanted.subjects) subjects.push_back(subject.c_str());
        config.Subjects = subjects.data();
        config.SubjectsLen = static_cast<int>(subjects.size());
        config.Storage = js_FileStorage;
        config.Replicas = wanted.replicas;
        // Within this window the stream recognises a repeated message id, which is what makes
        // sending a message again harmless and sets PublishOutcome::duplicate.
        config.Duplicates = wanted.duplicateWindow.count() * nanosPerSecond;
        status = patiently(bound, code, [&](jsErrCode& got) {
            return js_AddStream(&info, state_->js, &config, nullptr, &got);
        });
        if (status == NATS_OK) {
            jsStreamInfo_Destroy(info);
            return;
        }
        // Another gateway made it first, perhaps with other settings: compare with that one.
        if (code != JSStreamNameExistErr) fail("creating stream " + wanted.name, status, code);
        status = patiently(bound, code, readInfo);
    }
    if (status != NATS_OK) fail("reading stream " + wanted.name, status, code);

    const jsStreamConfig& have = *info->Config;
    std::vector<std::string> differences;
    // Compared as sets, so order and repeats do not matter: "a b" equals "b a b".
    const std::set<std::string> wantedSubjects(wanted.subjects.begin(), wanted.subjects.end());
    std::set<std::string> haveSubjects;
    for (int i = 0; i < have.SubjectsLen; ++i) haveSubjects.insert(have.Subjects[i]);
    if (haveSubjects != wantedSubjects) {
        std::string list;
        for (const std::string& subject : haveSubjects) list += (list.empty() ? "" : " ") + subject;
        differences.push_back("subjects " + (list.empty() ? std::string("(none)") : list));
    }
    if (have.Replicas != wanted.replicas)
        differences.push_back("replicas " + std::to_string(have.Replicas) + " (wanted " +
                              std::to_string(wanted.replicas) + ")");
    if (have.Duplicates != wanted.duplicateWindow.count() * nanosPerSecond)
        differences.push_back("duplicate window " +
                              std::to_string(have.Duplicates / nanosPerSecond) + " s (wanted " +
                              std::to_string(wanted.duplicateWindow.count()) + " s)");
    if (have.Storage != js_FileStorage) differences.push_back("memory storage (wanted file)");
    if (have.Retention != js_LimitsPolicy) differences.push_back("a retention other than limits");
    // The differences hold copies, so the info can go before the throw; have must not be used
    // after this.
    jsStreamInfo_Destroy(info);
    if (differences.empty()) return;
    std::string what = "stream " + wanted.name + " exists with other settings: ";
    for (std::size_t i = 0; i < differences.size(); ++i) what += (i ? ", " : "") + differences[i];
    throw Error(what + "; change the stream or the configuration");
}

// Only Taken promises a later onAck with this token; after WindowFull or Failed the message stays
// the caller's. With a window of 256 and 256 listed, the next one is turned away until an
// acknowledgement frees a place.
Link::Sent Link::publish(std::string_view subject, std::string_view id,
                         std::span<const std::uint8_t> payload, std::uint64_t token) {
    State& s = *state_;
    const std::string subjectText(subject);
    const std::string idText(id);
    if (subjectText.empty() || idText.empty()) return Sent::Failed;
    natsMsg* message = nullptr;
    if (natsMsg_Create(&message, subjectText.c_str(), nullptr,
                       reinterpret_cast<const char*>(payload.data()),
                       static_cast<int>(payload.size())) != NATS_OK)
        return Sent::Failed;
    // The address is kept separately because the asynchronous publish takes the message over and
    // may clear the pointer it is given.
    natsMsg* const key = message;
    {
        std::lock_guard lock(s.mutex);
        if (s.inFlight.size() >= s.settings.window) {
            natsMsg_Destroy(message);
            return Sent::WindowFull;
        }
        // Listed before it goes: its acknowledgement may come back before the call returns.
        s.inFlight.emplace(key, token);
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = idText.c_str();
    options.MaxWait = s.settings.ackWait.count();
    if (js_PublishMsgAsync(s.js, &message, &options) == NATS_OK) return Sent::Taken;
    {
        // Without this the entry would hold a place in the window for good, as no acknowledgement
        // will come for it. It goes before the message is freed, while the address is still
        // unique.
        std::lock_guard lock(s.mutex);
        s.inFlight.erase(key);
    }
    natsMsg_Destroy(message);
    return Sent::Failed;
}

std::size_t Link::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->inFlight.size();
}

// Returns true once nothing is listed and no callback runs, false when the time is up first. It
// does not hold off new publishes, so the caller must stop those itself. Called from within onAck
// it could only time out, as that very callback is still counted.
bool Link::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->settled.wait_for(
        lock, timeout, [&] { return state_->inFlight.empty() && state_->reporting == 0; });
}

void Link::subscribe(const std::string& subject, RequestHandler handler) {
    auto subscription = std::make_unique<State::Subscription>();
    // Set before subscribing, since a message may arrive on a client thread before the subscribe
    // call has returned.
    subscription->handler = std::move(handler);
    check(natsConnection_Subscribe(&subscription->subscription, state_->connection, subject.c_str(),
                                   &State::requested, subscription.get()),
          "subscribing to " + subject);
    state_->subscriptions.push_back(std::move(subscription));
}

bool Link::respond(const std::string& reply, std::string_view payload) {
    if (reply.empty()) return false;
    // True means that the client took the answer for sending, not that the requester received it.
    return natsConnection_Publish(state_->connection, reply.c_str(), payload.data(),
                                  static_cast<int>(payload.size())) == NATS_OK;
}

Bucket Link::bucket(const BucketSettings& wanted) {
    if (wanted.name.empty()) throw Error("a bucket needs a name");
    auto state = std::make_unique<Bucket::State>();
    state->js = state_->js;
    state->name = wanted.name;
    state->wait = state_->settings.requestWait;
    const auto bound = 3 * state_->settings.requestWait;
    jsErrCode code = jsErrCode(0);
    // js_KeyValue reports no JetStream code, so the parameter stays unused and patiently() judges
    // by status and error text.
    const auto open = [&](jsErrCode&) {
        return js_KeyValue(&state->store, state_->js, wanted.name.c_str());
    };
    natsStatus status = patiently(bound, code, open);
    if (status == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = wanted.name.c_str();
        config.Replicas = wanted.replicas;
        // Brings the history into the 1 to 64 that a bucket allows: 0 becomes 1 and 100 becomes
        // 64. The comparison further down clamps the same way, or such a setting would never match
        // the bucket it had just created.
        config.History = static_cast<std::uint8_t>(std::clamp(wanted.history, 1, 64));
        config.StorageType = js_FileStorage;
        status = patiently(bound, code, [&](jsErrCode&) {
            return js_CreateKeyValue(&state->store, state_->js, &config);
        });
        if (status != NATS_OK)  // made meanwhile by another gateway: open that one
            status = patiently(bound, code, open);
    }
    // If creating failed for a reason other than a rival gateway, the second open fails too and is
    // what gets reported here. A throw from here on frees an opened store through ~State.
    check(status, "opening bucket " + wanted.name);
    kvStatus* bucketStatus = nullptr;
    check(patiently(bound, code,
                    [&](jsErrCode&) { return kvStore_Status(&bucketStatus, state->store); }),
          "reading bucket " + wanted.name);
    const std::int64_t replicas = kvStatus_Replicas(bucketStatus);
    const std::int64_t history = kvStatus_History(bucketStatus);
    kvStatus_Destroy(bucketStatus);
    if (replicas != wanted.replicas || history != std::clamp(wanted.history, 1, 64))
        throw Error("bucket " + wanted.name + " exists with other settings: replicas " +
                    std::to_string(replicas) + " (wanted " + std::to_string(wanted.replicas) +
                    "), history " + std::to_string(history) + " (wanted " +
                    std::to_string(wanted.history) + ")");
    return Bucket(std::move(state));
}

}  // namespace varneld::nats
