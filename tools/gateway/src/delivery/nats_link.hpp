// The gateway's link to a JetStream cluster: one connection to a list of servers, a stream that
// is created when missing and verified when present, asynchronous publishing with a bounded
// window of unacknowledged messages (each reported once, stored or failed), and the key-value
// primitives that leases between gateways are built on (create when absent, update only at the
// expected revision).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varneld::nats {

// A failure of the connection, the cluster or a setting: what was tried and why it failed.
class Error : public std::runtime_error {
  public:
    Error(const std::string& what, int status = 0, int jetStreamCode = 0)
        : std::runtime_error(what), status_(status), jetStreamCode_(jetStreamCode) {}
    int status() const { return status_; }                // natsStatus, 0 when not from the client
    int jetStreamCode() const { return jetStreamCode_; }  // the server's JetStream error code
  private:
    int status_;
    int jetStreamCode_;
};

// True when `name` can be one token of a subject (and so a gateway's or reader's name in one):
// not empty, and none of '.', '*', '>', white space or control characters.
bool subjectToken(std::string_view name);

struct TlsSettings {
    bool enabled = false;
    std::string caFile;    // trusted authorities; empty: the system's
    std::string certFile;  // our certificate and key, when the servers ask for one
    std::string keyFile;
    std::string serverName;  // the name the servers' certificates must carry, when not the URL's
};

struct ConnectSettings {
    std::vector<std::string> servers;  // nats://host:port or tls://host:port
    std::string name;                  // how the servers list this connection
    std::string credsFile;             // a decentralised-auth credentials file (JWT and seed)
    TlsSettings tls;
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds reconnectWait{250};
    // A server that stops answering (its machine gone, the network cut: no reset comes) is
    // left for another of the cluster after this many pings without an answer, one per
    // interval: seconds, where the client's own default waits minutes.
    std::chrono::milliseconds pingInterval{2000};
    int maxPingsOut = 2;
    // Bound on a JetStream API call (stream and bucket management, key-value operations).
    std::chrono::milliseconds requestWait{5000};
    // Bound on one asynchronous publish's acknowledgement; past it the message is failed.
    std::chrono::milliseconds ackWait{5000};
    std::size_t window = 1024;  // unacknowledged messages at most
};

struct StreamSettings {
    std::string name;
    std::vector<std::string> subjects;
    int replicas = 1;
    std::chrono::seconds duplicateWindow{120};
};

// How one asynchronous publish ended.
struct PublishOutcome {
    bool stored = false;     // the stream has it (possibly from an earlier send: `duplicate`)
    bool duplicate = false;  // dropped by the stream's window: a message with its id is stored
    std::uint64_t sequence = 0;
    std::string error;  // why not stored
};

// Called once per message that publish() took, from the client's thread, never under a lock
// of ours: it may publish again.
using AckCallback = std::function<void(std::uint64_t token, const PublishOutcome& outcome)>;

struct KvEntry {
    std::string value;
    std::uint64_t revision = 0;
};

struct BucketSettings {
    std::string name;
    int replicas = 1;
    int history = 1;
};

class Link;

// A key-value bucket of the link's cluster. A write that races another writer is refused
// (nullopt), never merged: the caller reads the entry again and decides.
class Bucket {
  public:
    Bucket(Bucket&&) noexcept;
    Bucket& operator=(Bucket&&) noexcept;
    ~Bucket();

    std::optional<KvEntry> get(const std::string& key);
    // The new revision, or nullopt when the key holds a value already.
    std::optional<std::uint64_t> create(const std::string& key, std::string_view value);
    // The new revision, or nullopt when the key's revision is not `expected` (or it is gone).
    std::optional<std::uint64_t> update(const std::string& key, std::string_view value,
                                        std::uint64_t expected);
    // Gives a key up, only when it is still at revision `expected`; false when it is not.
    bool remove(const std::string& key, std::uint64_t expected);
    // Sets the key whatever it held (statuses: the last writer is right).
    std::uint64_t put(const std::string& key, std::string_view value);
    // The keys that hold a value now.
    std::vector<std::string> keys();

  private:
    friend class Link;
    struct State;
    explicit Bucket(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class Link {
  public:
    // Connects (throws Error when no server of the list answers, or they refuse us); once up,
    // the client reconnects by itself to whichever server of the cluster answers.
    Link(ConnectSettings settings, AckCallback onAck);
    ~Link();  // waits briefly for what is in flight, then fails the rest (each reported)
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected() const;
    std::string connectedUrl() const;

    // Creates the stream, or checks that the one there has these settings (throws Error
    // naming every setting that differs).
    void ensureStream(const StreamSettings& settings);

    enum class Sent { Taken, WindowFull, Failed };
    // Hands one message to the client with `id` as its de-duplication key. Taken: its outcome
    // comes to the callback with `token`. WindowFull: nothing sent, try again after an
    // acknowledgement. Failed: nothing sent (not connected long enough to buffer, bad subject).
    Sent publish(std::string_view subject, std::string_view id,
                 std::span<const std::uint8_t> payload, std::uint64_t token);
    std::size_t pending() const;
    // Waits until nothing is in flight; false when `timeout` passed first.
    bool drain(std::chrono::milliseconds timeout);

    // Requests on `subject` (wildcards allowed): the handler gets the subject, the payload and
    // the subject to answer on ("" when the asker wants no answer), on the client's thread.
    using RequestHandler = std::function<void(
        const std::string& subject, const std::string& payload, const std::string& reply)>;
    void subscribe(const std::string& subject, RequestHandler handler);
    // A plain (not JetStream) publish: a request's answer.
    bool respond(const std::string& reply, std::string_view payload);

    // Opens the bucket, creating it with these settings when it is missing (throws Error when
    // one there has other replicas or history).
    Bucket bucket(const BucketSettings& settings);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varneld::nats
