/*
 * Turns gateway messages, statuses and command requests into traffic on one JetStream link, with a
 * worker thread that connects and retries. publish() records a message under a token and hands it
 * to the link; the outcome returns through onAck(), which either reports it stored or queues the
 * token for the worker to send again. Statuses wait in a map until the worker writes them. mutex_
 * guards the queues, flags and counters, and is released around calls into the link. up_ goes true
 * once the link is in place, so other threads test it before touching link_ or statuses_.
 */
#include "delivery/nats_output.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace varneld {

namespace {

constexpr std::string_view subjectPrefix = "varnel";

// A view of the caller's characters, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

NatsOutput::NatsOutput(NatsConfig config, std::string gateway, std::string topicPrefix,
                       Handlers handlers)
    : config_(std::move(config)),
      gateway_(std::move(gateway)),
      topicPrefix_(std::move(topicPrefix)),
      handlers_(std::move(handlers)) {}

NatsOutput::~NatsOutput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        requestsOpen_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Reset by hand, after the join, because the worker uses both. Destroying the link can still
    // call onAck(), which needs mutex_ and inFlight_; left to member destruction, those would be
    // gone before link_.
    statuses_.reset();
    link_.reset();  // fails what is in flight: the outbox kept it
}

// Replaces each level separator, so "a/b/tags" becomes "a.b.tags".
std::string NatsOutput::subjectOf(std::string_view topic) {
    std::string subject(topic);
    std::ranges::replace(subject, '/', '.');
    return subject;
}

// Call once: assigning over a thread that is still joinable terminates the process.
void NatsOutput::start() {
    thread_ = std::thread([this] { run(); });
}

void NatsOutput::stop(const std::string& lastWords, std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        requestsOpen_ = false;
        // Waits for handlers already running, so calling stop() from inside a request handler
        // would never return.
        requestsDone_.wait(lock, [&] { return handlingRequests_ == 0; });
    }
    if (up_.load(std::memory_order_acquire) && link_->connected()) {
        try {
            statuses_->put(gateway_, lastWords);
        } catch (const nats::Error& e) {
            logWarning("nats: the gateway's last status was not written: {}", e.what());
        }
        link_->drain(timeout);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool NatsOutput::connected() const {
    return up_.load(std::memory_order_acquire) && link_->connected();
}

// Returns the token that acknowledged() will later carry, or nullopt when the link did not take
// the message, which then stays with the caller.
std::optional<int> NatsOutput::publish(const Message& message) {
    if (!connected()) return std::nullopt;
    int token;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        if (nextToken_ == INT32_MAX) nextToken_ = 0;
        // Recorded before the link sees it: an acknowledgement arriving before publish() returns
        // must find its token, or onAck() would ignore it.
        inFlight_[token] = message;
    }
    // Not under our lock: the acknowledgement may come on the client's thread meanwhile.
    const auto sent = link_->publish(subjectOf(message.topic), message.id, bytes(message.payload),
                                     static_cast<std::uint64_t>(token));
    if (sent == nats::Link::Sent::Taken) return token;
    std::lock_guard lock(mutex_);
    inFlight_.erase(token);
    return std::nullopt;
}

void NatsOutput::onAck(std::uint64_t token, const nats::PublishOutcome& outcome) {
    const int id = static_cast<int>(token);
    {
        std::lock_guard lock(mutex_);
        if (!inFlight_.contains(id)) return;
        if (!outcome.stored) {
            if (stopping_) return;  // kept by the outbox for the next start
            resend_.push_back(id);
            wake_.notify_all();
            return;
        }
        inFlight_.erase(id);
    }
    // Called with the lock released, so the handler may call publish() or status(), which take it.
    if (handlers_.acknowledged) handlers_.acknowledged(id);
}

void NatsOutput::status(const std::string& key, const std::string& value) {
    {
        std::lock_guard lock(mutex_);
        // Overwrites a value still waiting under the same key, so a burst of changes costs one
        // write.
        statusesDue_[key] = value;
    }
    wake_.notify_all();
}

bool NatsOutput::respond(const std::string& reply, const std::string& payload) {
    return up_.load(std::memory_order_acquire) && link_->respond(reply, payload);
}

bool NatsOutput::connect() {
    nats::ConnectSettings settings;
    settings.servers = config_.servers;
    settings.name = "varneld-" + gateway_;
    settings.credsFile = config_.credsFile;
    settings.tls = {.enabled = config_.tls,
                    .caFile = config_.caFile,
                    .certFile = config_.certFile,
                    .keyFile = config_.keyFile,
                    .serverName = {}};
    // Keeps one request within a third of the lease: a lease of 9 s gives 3 s, while one of 30 s
    // stays at the default 5 s. The ready handler receives the same bound.
    settings.requestWait =
        std::min<std::chrono::milliseconds>(config_.lease / 3, settings.requestWait);
    settings.ackWait = config_.ackWait;
    // The outbox hands at most `window`; the room beyond is for copies still pending when it
    // hands a stalled window again under a new token.
    settings.window = 2 * config_.window;
    try {
        auto link = std::make_unique<nats::Link>(
            settings, [this](std::uint64_t token, const nats::PublishOutcome& outcome) {
                onAck(token, outcome);
            });
        link->ensureStream({config_.stream,
                            {std::string(subjectPrefix) + ".*.*.tags"},
                            config_.replicas,
                            config_.duplicateWindow});
        nats::Bucket statuses = link->bucket({"varnel_status", config_.replicas, 1});
        const auto onRequest = [this](const std::string& subject, const std::string& payload,
                                      const std::string& reply) {
            {
                // The check and the count share one lock, so stop() either turns a request away or
                // waits for it.
                std::lock_guard lock(mutex_);
                if (!requestsOpen_) return;
                ++handlingRequests_;
            }
            // The subject's tokens are the topic's levels: one command path for both.
            std::string rest = subject.substr(subjectPrefix.size());
            // The remainder keeps its leading dot, which becomes the slash after the prefix:
            // "varnel.g1.r2.cmd.x" leaves ".g1.r2.cmd.x", then "/g1/r2/cmd/x".
            std::ranges::replace(rest, '.', '/');
            const std::string topic = topicPrefix_ + rest;
            if (handlers_.request) handlers_.request(topic, payload, reply);
            std::lock_guard lock(mutex_);
            if (--handlingRequests_ == 0) requestsDone_.notify_all();
        };
        const std::string commands = fmt::format("{}.{}", subjectPrefix, gateway_);
        // A * matches exactly one token, so reader commands and the gateway's own, one token
        // shorter, need separate subscriptions.
        link->subscribe(commands + ".*.cmd.*", onRequest);
        link->subscribe(commands + ".cmd.*", onRequest);
        {
            std::lock_guard lock(mutex_);
            link_ = std::move(link);
            statuses_ = std::move(statuses);
        }
    } catch (const nats::Error& e) {
        // Retries repeat the same failure, so only a changed reason is logged; success clears it.
        if (lastFailure_ != e.what()) {
            logError("nats: {}; trying again (the queue keeps the messages meanwhile)", e.what());
            lastFailure_ = e.what();
        }
        return false;
    }
    logInfo("nats: connected; stream {}", config_.stream);
    lastFailure_.clear();
    connects_.fetch_add(1);
    if (handlers_.ready) handlers_.ready(settings);
    // Set last: the release pairs with the acquire in connected(), so a thread that sees true also
    // sees link_ and statuses_. It stays true afterwards; later outages show through
    // link_->connected().
    up_.store(true, std::memory_order_release);
    return true;
}

void NatsOutput::run() {
    auto backoff = std::chrono::milliseconds(250);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!link_) {
            lock.unlock();
            const bool up = connect();
            lock.lock();
            if (!up) {
                wake_.wait_for(lock, backoff, [&] { return stopping_; });
                // Failed attempts wait 250, 500, 1000, 2000, 4000, then 5000 ms each.
                backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
            }
            continue;
        }
        bool failed = false;
        // What failed goes again, with its id, oldest first.
        while (!resend_.empty() && !stopping_ && link_->connected()) {
            const int token = resend_.front();
            const auto found = inFlight_.find(token);
            if (found == inFlight_.end()) {
                resend_.pop_front();
                continue;
            }
            // A copy, because onAck() may erase the entry while the lock is released.
            const Message message = found->second;
            lock.unlock();
            const auto sent =
                link_->publish(subjectOf(message.topic), message.id, bytes(message.payload),
                               static_cast<std::uint64_t>(token));
            lock.lock();
            // The token stays at the front, so the next pass starts with the same message and the
            // order holds.
            if (sent != nats::Link::Sent::Taken) {
                failed = true;
                break;
            }
            resend_.pop_front();
        }
        std::map<std::string, std::string> due;
        due.swap(statusesDue_);
        if (!due.empty() && link_->connected()) {
            lock.unlock();
            for (auto entry = due.begin(); entry != due.end();) {
                try {
                    statuses_->put(entry->first, entry->second);
                    entry = due.erase(entry);
                } catch (const nats::Error& e) {
                    logDebug("nats: status {} not written yet: {}", entry->first, e.what());
                    failed = true;
                    break;
                }
            }
            lock.lock();
        }
        // Puts back what was not written. try_emplace leaves a newer value, queued while the lock
        // was released, in place.
        for (auto& [key, value] : due) statusesDue_.try_emplace(key, std::move(value));
        // Nothing here signals a reconnect, so the 50 ms limit makes the loop look again. After a
        // failure, waiting work does not end the pause early, which prevents a busy loop.
        wake_.wait_for(lock, std::chrono::milliseconds(50), [&] {
            return stopping_ ||
                   (!failed && link_->connected() && (!resend_.empty() || !statusesDue_.empty()));
        });
    }
}

}  // namespace varneld
