/*
 * Runs one MQTT session on its own thread: run() takes state_ from Waiting through Connecting to
 * Up and back, polling the client's socket together with an eventfd. The library calls the static
 * callbacks from within run()'s loop calls, so state_, attempt_ and refusal_ pass between them
 * without a lock. Other threads publish through the library and call wake(), because a sleeping
 * poll() would not notice new output; what they share with run() is atomic. stop() must follow
 * start() and sends last words and DISCONNECT, while the destructor alone ends the thread without
 * either.
 */
#include "delivery/mqtt_link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"

namespace varneld {
namespace {

// Shared by all links in the process: the library wants its initialisation once, before a first
// client is made.
std::once_flag libraryStarted;

// A connection that has not answered CONNECT by then is given up and tried again.
constexpr auto connectPatience = std::chrono::seconds(10);

using ConnectFailure = MqttLink::ConnectFailure;

// Sorts socket errors into the groups that are counted. A reset or broken pipe is Closed, because
// a peer was there and hung up, while ECONNREFUSED is Refused because nothing accepted the
// connection.
ConnectFailure errnoFailure(int error) {
    switch (error) {
        case ECONNREFUSED:
            return ConnectFailure::Refused;
        case ETIMEDOUT:
            return ConnectFailure::Timeout;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EADDRNOTAVAIL:
            return ConnectFailure::Unreachable;
        case ECONNRESET:
        case EPIPE:
            return ConnectFailure::Closed;
        default:
            return ConnectFailure::Other;
    }
}

// savedErrno must be captured right after the failed library call, since later calls may overwrite
// errno; it matters only for MOSQ_ERR_ERRNO. With ECONNREFUSED that code gives strerror's text and
// Refused, with 0 it gives "cannot reach it" and Other.
std::pair<std::string, ConnectFailure> reasonText(int rc, int savedErrno) {
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            if (savedErrno) return {std::strerror(savedErrno), errnoFailure(savedErrno)};
            return {"cannot reach it", ConnectFailure::Other};
        case MOSQ_ERR_EAI:
            return {"the name does not resolve", ConnectFailure::Unresolved};
        case MOSQ_ERR_TLS:
            return {
                "TLS handshake failed (is it a TLS listener, and does its certificate name "
                "the host and come from the CA?)",
                ConnectFailure::Tls};
        case MOSQ_ERR_CONN_LOST:
            return {"the connection was closed", ConnectFailure::Closed};
        default:
            return {mosquitto_strerror(rc), ConnectFailure::Other};
    }
}

}  // namespace

MqttLink::MqttLink(const MqttConfig& config, std::string willTopic, std::string willPayload,
                   std::vector<std::string> subscriptions, Handlers handlers)
    : config_(config), subscriptions_(std::move(subscriptions)), handlers_(std::move(handlers)) {
    std::call_once(libraryStarted, [] { mosquitto_lib_init(); });
    // The true asks for a clean session: the broker keeps no subscriptions between connections, so
    // onConnect subscribes each time. Passing this is what lets the static callbacks cast self
    // back to the link.
    client_ = mosquitto_new(config_.clientId.c_str(), true, this);
    if (!client_) throw std::runtime_error("mqtt: cannot create the client");
    // Non-blocking, so neither the write in wake() nor the read in run() can stall its thread.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        mosquitto_destroy(client_);
        throw std::runtime_error(std::string("mqtt: eventfd: ") + std::strerror(errno));
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, 1024);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    // The will travels inside the CONNECT packet, so it has to be set before the first attempt. It
    // is retained at QoS 1, like the last words stop() sends.
    if (mosquitto_will_set_v5(client_, willTopic.c_str(), static_cast<int>(willPayload.size()),
                              willPayload.data(), 1, true, nullptr) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("mqtt: cannot set the last will");
    // Without a user name the password is not used at all. An empty password is passed as null, so
    // CONNECT then carries the user name alone.
    if (!config_.username.empty() &&
        mosquitto_username_pw_set(client_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str()) !=
            MOSQ_ERR_SUCCESS)
        throw std::runtime_error("mqtt: cannot set the username");
    if (config_.tls) {
        // Exactly one of CA file and CA directory is passed: with no file configured, the system's
        // certificates are used instead.
        if (config_.caFile.empty()) mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        const int rc =
            mosquitto_tls_set(client_, config_.caFile.empty() ? nullptr : config_.caFile.c_str(),
                              config_.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                              config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
                              config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("mqtt: TLS setup failed: ") +
                                     mosquitto_strerror(rc));
        // The broker's certificate must name the host we connect to.
        mosquitto_tls_insecure_set(client_, false);
    }
    mosquitto_connect_v5_callback_set(client_, onConnect);
    mosquitto_disconnect_v5_callback_set(client_, onDisconnect);
    mosquitto_publish_v5_callback_set(client_, onPublish);
    mosquitto_message_v5_callback_set(client_, onMessage);
}

// The thread is joined before anything is freed, because run() uses client_ and wakeFd_ until it
// returns. stopping_ is set before wake(), or the thread could wake, find nothing to do and sleep
// again. After stop() the thread is already joined and only the freeing is left.
MqttLink::~MqttLink() {
    stopping_ = true;
    wake();
    if (network_.joinable()) network_.join();
    mosquitto_destroy(client_);
    ::close(wakeFd_);
}

// Not to be called again while the thread runs: assigning to a joinable std::thread terminates the
// process. started_ is a plain bool, so start() and stop() must not run at the same time.
void MqttLink::start() {
    network_ = std::thread([this] { run(); });
    started_ = true;
}

void MqttLink::wake() {
    // Folds many calls into one write: of 100 publishes made before the network thread wakes, only
    // the first touches the eventfd.
    if (!wakePending_.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
}

// Does nothing before start() or when called a second time. With a timeoutMs of 0 the last words
// are still handed to the library, but their acknowledgement is not waited for.
void MqttLink::stop(const std::string& lastTopic, const std::string& lastWords, int timeoutMs) {
    if (!started_) return;
    started_ = false;
    if (connected_) {
        int id = 0;
        lastWordsAcknowledged_ = false;
        if (mosquitto_publish_v5(client_, &id, lastTopic.c_str(),
                                 static_cast<int>(lastWords.size()), lastWords.data(), 1, true,
                                 nullptr) == MOSQ_ERR_SUCCESS) {
            lastWordsId_ = id;
            wake();
            const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
            // The callbacks on the network thread set both flags. A lost connection ends the wait
            // early, as no acknowledgement can arrive over it any more.
            while (!lastWordsAcknowledged_ && connected_ && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Set only after the wait: once run() sees this flag it stops reading the socket, so an
    // acknowledgement would no longer be received.
    disconnectWanted_ = true;
    wake();
    if (network_.joinable()) network_.join();
    connected_ = false;
}

// The returned id is the one Handlers::acknowledged gets later with the broker's reason code;
// until then the message is accepted, not delivered. nullopt gives the caller no id to wait for.
std::optional<int> MqttLink::publish(const Message& message) {
    if (!connected_) return std::nullopt;
    int id = 0;
    const int rc = mosquitto_publish_v5(client_, &id, message.topic.c_str(),
                                        static_cast<int>(message.payload.size()),
                                        message.payload.data(), 1, false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::nullopt;
    // Written at once when the socket takes it; what it did not take the network thread sends.
    if (mosquitto_want_write(client_)) wake();
    return id;
}

// Unlike publish(), this does not look at connected_ and returns no id: true means only that the
// library accepted the message.
bool MqttLink::publishWith(const std::string& topic, const std::string& payload, bool retain,
                           const std::string* correlationData) {
    mosquitto_property* properties = nullptr;
    if (correlationData && !correlationData->empty()) {
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                      correlationData->data(),
                                      static_cast<std::uint16_t>(correlationData->size()));
    }
    const int rc =
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, properties);
    // The publish call does not take the property list over, so it is freed here on success and
    // failure alike.
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) wake();
    return rc == MOSQ_ERR_SUCCESS;
}

std::vector<std::pair<std::string_view, std::uint64_t>> MqttLink::connectFailuresByReason() const {
    std::vector<std::pair<std::string_view, std::uint64_t>> counts;
    // The position links a name to its counter, so connectFailureNames must stay in the order of
    // the ConnectFailure enumerators.
    for (std::size_t i = 0; i < connectFailureNames.size(); ++i)
        counts.emplace_back(connectFailureNames[i], failuresByReason_[i].load());
    return counts;
}

void MqttLink::attemptFailed(const std::string& text, ConnectFailure failure) {
    // A refused CONNECT ends in a closed connection: the refusal is the reason.
    std::string why = text;
    ConnectFailure reason = failure;
    if (!refusal_.empty()) {
        // Emptied while it is read, so that the next attempt is not blamed on this refusal.
        why = std::exchange(refusal_, {});
        reason = ConnectFailure::Rejected;
    }
    connectFailures_.fetch_add(1);
    failuresByReason_[static_cast<std::size_t>(reason)].fetch_add(1);
    // The delay doubles from 200 ms: attempts 0 to 5 give 200, 400, 800, 1600, 3200 and 6400, the
    // last cut to 5000. Capping the shift at 5 keeps it from overflowing during a long outage.
    const auto delay = std::chrono::milliseconds(std::min(200 << std::min(attempt_, 5), 5000));
    ++attempt_;
    // A repeated reason goes to the debug level, so a long outage does not fill the log.
    // lastFailure_ is cleared when a session comes up or is lost, which makes the same reason a
    // warning again.
    if (why != lastFailure_) {
        logWarning("mqtt: cannot connect to the broker {}: {}; trying again (at least every 5 s)",
                   config_.url, why);
        lastFailure_ = why;
    } else {
        logDebug("mqtt: cannot connect to the broker {}: {}", config_.url, why);
    }
    state_ = State::Waiting;
    nextAttempt_ = Clock::now() + delay;
}

void MqttLink::run() {
    nextAttempt_ = Clock::now();
    for (;;) {
        // Checked before disconnectWanted_, so the destructor's way out skips the DISCONNECT.
        if (stopping_) break;
        if (disconnectWanted_) {
            // DISCONNECT, so the broker drops the session without sending the last will.
            if (state_ != State::Waiting) {
                mosquitto_disconnect(client_);
                // The packet may still be partly queued, so it is flushed here, for 500 ms at
                // most: a peer that takes no data cannot hold up the join in stop().
                const auto end = Clock::now() + std::chrono::milliseconds(500);
                while (mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_) &&
                       Clock::now() < end) {
                    pollfd out{mosquitto_socket(client_), POLLOUT, 0};
                    ::poll(&out, 1, 50);
                    if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
                }
            }
            break;
        }
        const auto now = Clock::now();
        if (state_ == State::Waiting) {
            if (now >= nextAttempt_) {
                // Cleared because a call that succeeds need not touch errno, and an old value
                // would be taken for this attempt's.
                errno = 0;
                const int rc = everConnecting_ ? mosquitto_reconnect_async(client_)
                                               : mosquitto_connect_bind_async(
                                                     client_, config_.host.c_str(), config_.port,
                                                     config_.keepAliveSeconds, nullptr);
                const int savedErrno = errno;
                everConnecting_ = true;
                // Success without a socket counts as a failure too; otherwise Connecting would
                // have nothing to poll until the patience ran out.
                if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0) {
                    state_ = State::Connecting;
                    attemptStarted_ = now;
                    // A TLS handshake started on a refused connection takes the socket's
                    // error itself and carries on: errno is then all that tells why.
                    attemptErrno_ = savedErrno;
                } else {
                    const auto [why, reason] =
                        reasonText(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : rc, savedErrno);
                    attemptFailed(why, reason);
                }
                continue;
            }
        } else if (state_ == State::Connecting && now - attemptStarted_ > connectPatience) {
            // The ten seconds cover TCP connect, TLS handshake and CONNACK together, since state_
            // becomes Up only in onConnect.
            attemptFailed("no answer in time", ConnectFailure::Timeout);
            continue;
        }

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        const int socket = state_ == State::Waiting ? -1 : mosquitto_socket(client_);
        if (socket >= 0) {
            // POLLOUT is asked for only when output is queued. An idle socket is nearly always
            // writable, so asking each time would turn the loop into a busy one.
            fds[1] = {socket,
                      static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)),
                      0};
            count = 2;
        }
        int timeout = 1000;  // keep-alive checks at least every second
        // Sleeps until the next attempt is due, at most a second per pass: 3200 ms ahead gives
        // 1000, an overdue one gives 0.
        if (state_ == State::Waiting)
            timeout = static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - now).count(),
                0, 1000));
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
            logError("mqtt: poll: {}", std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd_, &value, sizeof value);
            // Cleared after the read but before the checks that follow. A wake() falling in
            // between writes nothing, yet what it announced is still seen, either below or at the
            // top of the loop.
            wakePending_ = false;
        }
        if (count < 2) continue;
        const short events = fds[1].revents;
        if (state_ == State::Connecting && (events & (POLLERR | POLLHUP))) {
            // Refused or unreachable before any MQTT answer: the socket says why.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
            // SO_ERROR is 0 when the library's own call has already consumed it. The errno kept
            // from the start then steps in, but only if it explains a failure: a connect still
            // under way leaves EINPROGRESS, which says nothing.
            if (error == 0 && (attemptErrno_ == ECONNREFUSED || attemptErrno_ == ECONNRESET ||
                               attemptErrno_ == ENETUNREACH || attemptErrno_ == EHOSTUNREACH ||
                               attemptErrno_ == ETIMEDOUT))
                error = attemptErrno_;
            attemptFailed(error ? std::strerror(error) : "the connection was closed",
                          error ? errnoFailure(error) : ConnectFailure::Closed);
            continue;
        }
        int rc = MOSQ_ERR_SUCCESS;
        errno = 0;
        // Errors and hang-ups are read as well, so that data sent before the close, such as a
        // CONNACK with a refusal, is still taken and the library notices the end.
        if (events & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(client_, 1);
        // Asked again rather than relying on POLLOUT: the read may have queued replies, and a
        // publish that woke this thread should go out in this pass.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0 &&
            mosquitto_want_write(client_))
            rc = mosquitto_loop_write(client_, 1);
        const int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0)
            rc = mosquitto_loop_misc(client_);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0) continue;
        // The library closed the socket (and said so through onDisconnect).
        if (state_ == State::Up || connected_) {
            state_ = State::Waiting;
            attempt_ = 0;
            lastFailure_.clear();
            nextAttempt_ = Clock::now();  // at once: the broker may be back already
        } else {
            const auto [why, reason] =
                reasonText(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, savedErrno);
            attemptFailed(why, reason);
        }
    }
    connected_ = false;
}

void MqttLink::onConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(self);
    if (rc != 0) {
        // Logged and counted as the attempt's failure, once the broker has closed it.
        link->refusal_ =
            std::string("the broker refused the connection: ") + mosquitto_reason_string(rc);
        return;
    }
    // These are queued before connected_ turns true, and connected_ is set before the handler is
    // told, so the handler can already publish.
    for (const std::string& pattern : link->subscriptions_)
        mosquitto_subscribe_v5(client, nullptr, pattern.c_str(), 1, 0, nullptr);
    link->state_ = State::Up;
    link->attempt_ = 0;
    link->lastFailure_.clear();
    link->connected_ = true;
    if (link->connects_.fetch_add(1) == 0)
        logInfo("mqtt: connected to {}", link->config_.url);
    else
        logInfo("mqtt: connected to {} again", link->config_.url);
    if (link->handlers_.connection) link->handlers_.connection(true);
}

void MqttLink::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(self);
    // The exchange limits the handler to sessions that were up: an attempt that never got through
    // onConnect leaves was false, and nobody is told.
    const bool was = link->connected_.exchange(false);
    if (was && rc != 0)
        logWarning("mqtt: lost the broker {} ({}); events are queued meanwhile", link->config_.url,
                   mosquitto_strerror(rc));
    if (was && link->handlers_.connection) link->handlers_.connection(false);
}

void MqttLink::onPublish(mosquitto*, void* self, int id, int reasonCode,
                         const mosquitto_property*) {
    auto* link = static_cast<MqttLink*>(self);
    // lastWordsId_ is -1 until stop() sets it, which matches no message id. The handler below also
    // gets the ids of the last words and of publishWith(), so it must tolerate ids it does not
    // know.
    if (id == link->lastWordsId_.load()) link->lastWordsAcknowledged_ = true;
    if (link->handlers_.acknowledged) link->handlers_.acknowledged(id, reasonCode);
}

void MqttLink::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                         const mosquitto_property* properties) {
    auto* link = static_cast<MqttLink*>(self);
    if (!link->handlers_.message || !message || !message->topic) return;
    // Everything is copied, because the message and its properties belong to the library and are
    // valid only during the callback.
    IncomingMessage incoming;
    incoming.topic = message->topic;
    if (message->payload && message->payloadlen > 0)
        incoming.payload.assign(static_cast<const char*>(message->payload),
                                static_cast<std::size_t>(message->payloadlen));
    char* responseTopic = nullptr;
    // The property readers return a malloc'ed copy, which is why each successful read is followed
    // by free().
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                       false)) {
        incoming.responseTopic = responseTopic;
        std::free(responseTopic);
    }
    void* correlation = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &length, false)) {
        incoming.correlationData.assign(static_cast<const char*>(correlation), length);
        std::free(correlation);
    }
    link->handlers_.message(incoming);
}

}  // namespace varneld
