/*
 * Serves each configured reader to LLRP clients on a listening port of its own, over plain TCP or
 * TLS, with one controlling client per reader at a time. start() opens the sockets and then one
 * thread, whose loop in run() does the work on connections and sessions. Other threads hand it
 * work through post() and tag events through observe(): both queue under the mutex and wake the
 * loop's poll. Bytes go from readFrom() into a session, and what the session puts out goes through
 * the connection's unsent buffer to writeTo(). drop() only marks a connection dead; the loop
 * erases it when its turn ends.
 */
#include "fronts/llrp/front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "fronts/llrp/session.hpp"
#include "readers/reader_counters.hpp"

namespace varneld::llrp {
namespace {

// A client that stops reading is closed once this much waits for it.
constexpr std::size_t maxUnsent = 8u << 20;
// Answers a client may have waiting for its reader before the front stops reading from it.
constexpr std::size_t maxWaitingAnswers = 16;
// Tag events kept for a session between two turns of the front's loop.
constexpr std::size_t maxQueuedEvents = 100'000;
// Connections at once, controlling or being turned away.
constexpr std::size_t maxConnections = 64;
// How long a refused client has to take its refusal.
constexpr std::int64_t refusalMicros = 5'000'000;

// Both clocks in one value: deadlines here are compared on the steady clock, while timestamps sent
// to clients come from the wall clock.
Now now() {
    return {steadyMicros(), wallMicros()};
}

std::string peerText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN]{};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        // An IPv4 client of a dual-stack socket is listed by its IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    // Still empty for an address family other than the two above.
    return text;
}

// Anything that is not IPv4 is read as IPv6, so the address has to be one of the two. The port is
// converted from network byte order.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// The same address, whatever its spelling ("::1" and "0:0::1").
bool sameAddress(const std::string& a, const std::string& b) {
    unsigned char one[16]{}, other[16]{};
    // The first address settles the family and the second must parse in the same one. peerText()
    // gives a mapped IPv4 client in dotted form, so a list entry for it has to be dotted as well.
    if (::inet_pton(AF_INET, a.c_str(), one) == 1)
        return ::inet_pton(AF_INET, b.c_str(), other) == 1 && std::memcmp(one, other, 4) == 0;
    if (::inet_pton(AF_INET6, a.c_str(), one) == 1)
        return ::inet_pton(AF_INET6, b.c_str(), other) == 1 && std::memcmp(one, other, 16) == 0;
    // inet_pton takes numeric addresses only, so a host name matches nothing.
    return false;
}

// Carries a session's commands to the host under one reader's name and brings the answers back to
// the front's thread through post, so that session code need not lock against the loop.
class CommandControl : public ReaderControl {
  public:
    CommandControl(std::string reader, LlrpHost& host,
                   std::function<void(std::function<void()>)> post)
        : reader_(std::move(reader)), host_(host), post_(std::move(post)) {}
    void ask(std::string command, nlohmann::json arguments,
             std::function<void(const nlohmann::json&)> answered) override {
        CommandRequest request{.name = std::move(command), .payload = arguments.dump()};
        // The callback below holds its own copies and not `this`: this object is destroyed with
        // its connection, and an answer may come later than that.
        auto post = post_;
        request.answered = [post, answered = std::move(answered)](const nlohmann::json& reply) {
            // The reply is copied into the posted work because the reference need not outlive this
            // call, while the work runs in a later step of the loop.
            if (answered) post([answered, reply] { answered(reply); });
        };
        host_.submitReaderCommand(reader_, std::move(request));
    }

  private:
    std::string reader_;
    LlrpHost& host_;
    std::function<void(std::function<void()>)> post_;
};

}  // namespace

// One reader as clients see it. Faces are made in the constructor and held by pointer: the atomic
// makes them immovable, and connections keep plain pointers to them.
struct LlrpFront::Face {
    ReaderConfig reader;
    int listenFd = -1;
    // Points into a Connection owned by connections_. drop() clears it before that connection is
    // erased, so it does not dangle.
    Connection* controller = nullptr;  // the front's thread's own
    // Atomic because observe() and controlled() read it without the mutex; it follows controller,
    // which other threads must not touch.
    std::atomic<bool> controlled{false};
    // Under the front's mutex.
    std::string client;
    // Copied from the session each turn, so that controllers() can report it without reaching into
    // a session that belongs to the loop.
    std::uint64_t reports = 0;
    std::uint64_t refused = 0;
    std::vector<TagEvent> events;
    std::uint64_t eventsDropped = 0;
};

// One accepted socket, used on the front's thread only. It has no destructor that closes fd, so
// each path that gives one up must close the descriptor itself, as drop() does.
struct LlrpFront::Connection {
    int fd = -1;
    std::unique_ptr<SSL, void (*)(SSL*)> tls{nullptr, SSL_free};  // with TLS
    Face* face = nullptr;
    std::string peer;
    std::unique_ptr<CommandControl> control;
    // Declared after control, which it is given by reference: members are destroyed in reverse
    // order, so the session goes first.
    std::unique_ptr<Session> session;  // null for a client being turned away
    Bytes unsent;
    // Bytes at the front of unsent that are already out. The buffer is not shifted after a partial
    // send; it is cleared once all of it has gone.
    std::size_t sentUpTo = 0;
    std::size_t messageEnd = 0;  // of the message being sent
    bool closeWhenSent = false;
    std::int64_t giveUpAt = 0;  // a refused client's time to take its refusal
    bool dead = false;
};

LlrpFront::LlrpFront(LlrpConfig config, std::vector<ReaderConfig> readers, LlrpHost& host)
    : config_(std::move(config)), host_(host) {
    for (ReaderConfig& reader : readers) {
        faces_.push_back(std::make_unique<Face>());
        faces_.back()->reader = std::move(reader);
    }
}

// The thread has to be joined before the descriptors are closed, since it polls them.
LlrpFront::~LlrpFront() {
    stop();
    for (auto& face : faces_) {
        if (face->listenFd >= 0) ::close(face->listenFd);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The first error OpenSSL queued, as text.
std::string tlsError() {
    char text[256] = "unknown error";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    // SSL_get_error looks at the thread's error queue too, so an entry left here could make a
    // later, unrelated call look failed.
    ERR_clear_error();
    return text;
}

void LlrpFront::start() {
    // Without a certificate file tls_ stays null, and that is what the other methods test to
    // choose plain text.
    if (!config_.certFile.empty()) {
        tls_ = {SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
        if (!tls_ || SSL_CTX_set_min_proto_version(tls_.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(tls_.get(), config_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_.get(), config_.keyFile.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_check_private_key(tls_.get()) != 1)
            throw std::runtime_error(fmt::format("LLRP over TLS with {} and {}: {}",
                                                 config_.certFile, config_.keyFile, tlsError()));
        // writeTo() may have to repeat a write after the loop has appended to unsent, which can
        // move the buffer; without the moving-buffer mode OpenSSL rejects such a retry. Partial
        // writes let sentUpTo advance before a whole message is out.
        SSL_CTX_set_mode(tls_.get(),
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw std::runtime_error(fmt::format("LLRP: eventfd: {}", std::strerror(errno)));
    for (auto& face : faces_) {
        const int port = face->reader.llrpPort;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (const int failed = ::getaddrinfo(config_.host.c_str(), service.c_str(), &hints, &found))
            throw std::runtime_error(fmt::format("LLRP for reader {}: {}: {}", face->reader.name,
                                                 config_.host, ::gai_strerror(failed)));
        // Holds the reason of the last failed bind or listen for the exception below, and stays as
        // it is when no address got as far as a bind.
        std::string problem = "no address";
        // The first address that can be bound wins, so a reader has one listening socket even when
        // its host resolves to several.
        for (addrinfo* at = found; at && face->listenFd < 0; at = at->ai_next) {
            const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                    at->ai_protocol);
            if (fd < 0) continue;
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
                face->listenFd = fd;
            } else {
                // errno is read before close(), which may overwrite it.
                problem = std::strerror(errno);
                ::close(fd);
            }
        }
        ::freeaddrinfo(found);
        if (face->listenFd < 0)
            throw std::runtime_error(
                fmt::format("LLRP for reader {}: cannot listen on {} port {}: {}",
                            face->reader.name, config_.host, port, problem));
        logInfo("LLRP: reader {} on {} port {}{}", face->reader.name, config_.host, port,
                tls_ ? " (TLS)" : "");
    }
    // Started last: when anything above throws, no thread is running yet, and the destructor
    // closes the sockets opened so far.
    thread_ = std::thread([this] { run(); });
}

void LlrpFront::stop() {
    // Only the first call goes on, so the destructor may call this again after an explicit stop.
    if (stopping_.exchange(true)) return;
    // Without it the loop would notice the flag only when its poll times out, up to a second
    // later.
    wake();
    if (thread_.joinable()) thread_.join();
}

void LlrpFront::wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    // The result does not matter: the descriptor does not block, and if its counter is too full to
    // add to, it is already readable and poll wakes anyway.
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

// Callable from any thread. The work runs in the order it was posted, on the front's thread, once
// the loop takes the queue.
void LlrpFront::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    wake();
}

void LlrpFront::observe(const std::string& reader, std::span<const TagEvent> events) {
    for (auto& face : faces_) {
        if (face->reader.name != reader) continue;
        // Events of a reader nobody controls are discarded here, before the mutex is taken.
        if (!face->controlled.load() || events.empty()) return;
        bool first;
        {
            std::lock_guard lock(mutex_);
            // Only the event that ends an empty queue needs to wake the loop: if others are
            // waiting, a wake was already sent for them and the loop has yet to take them.
            first = face->events.empty();
            // The queue is cut at the limit and the newest events are lost. With 99,990 queued and
            // 25 arriving, room is 10, so 10 are kept and 15 are counted as dropped.
            const std::size_t room =
                maxQueuedEvents - std::min(maxQueuedEvents, face->events.size());
            const std::size_t taken = std::min(room, events.size());
            face->events.insert(face->events.end(), events.begin(),
                                events.begin() + static_cast<std::ptrdiff_t>(taken));
            face->eventsDropped += events.size() - taken;
        }
        if (first) wake();
        return;
    }
}

bool LlrpFront::controlled(std::string_view reader) const {
    for (const auto& face : faces_) {
        if (face->reader.name == reader) return face->controlled.load();
    }
    // A reader name that is not configured counts as uncontrolled.
    return false;
}

// One entry per reader, controlled or not; the client text is empty while nobody controls it. The
// lock keeps client and counts consistent with each other.
std::vector<LlrpController> LlrpFront::controllers() const {
    std::vector<LlrpController> list;
    std::lock_guard lock(mutex_);
    for (const auto& face : faces_)
        list.push_back(
            {face->reader.name, face->reader.llrpPort, face->client, face->reports, face->refused});
    return list;
}

void LlrpFront::accept(Face& face) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(face.listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The client may have gone between poll and here, or there may be no descriptor left. The loop
    // carries on, and poll reports the socket again if someone still waits.
    if (fd < 0) return;
    const std::string peer = peerText(address);
    const std::string client = fmt::format("{}:{}", peer, portOf(address));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // An empty list lets every address in.
    const bool allowed =
        config_.allowedClients.empty() ||
        std::any_of(config_.allowedClients.begin(), config_.allowedClients.end(),
                    [&](const std::string& listed) { return sameAddress(listed, peer); });
    // Clients still waiting to take their refusal are in connections_ as well and count towards
    // the limit.
    if (!allowed || connections_.size() >= maxConnections) {
        logWarning("LLRP: reader {}: connection from {} refused: {}", face.reader.name, client,
                   allowed ? "too many connections" : "not an allowed client");
        // In plain text it is told why; under TLS it gets no handshake at all.
        if (!tls_) {
            const Bytes refusal = connectionEvent(ConnectionStatus::OtherReason, wallMicros());
            // A single attempt on a socket that does not block: the connection is closed next,
            // whether or not the refusal went out.
            [[maybe_unused]] const auto sent =
                ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ++face.refused;
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->face = &face;
    connection->peer = client;
    if (tls_) {
        connection->tls.reset(SSL_new(tls_.get()));
        if (!connection->tls || SSL_set_fd(connection->tls.get(), fd) != 1) {
            logWarning("LLRP: reader {}: {}: {}", face.reader.name, client, tlsError());
            ::close(fd);
            return;
        }
        // No handshake is done here. It proceeds inside later SSL_read and SSL_write calls as the
        // client's bytes arrive, so a slow client does not hold up the loop.
        SSL_set_accept_state(connection->tls.get());
    }
    if (face.controller) {
        // One controlling client per reader: the second is told why, then closed.
        logInfo("LLRP: reader {}: {} refused, {} controls it", face.reader.name, client,
                face.controller->peer);
        connection->unsent =
            connectionEvent(ConnectionStatus::ClientConnectionExists, wallMicros());
        // With no session, this connection exists only to deliver unsent: writeTo() drops it once
        // the refusal is out, and the loop drops it when giveUpAt passes.
        connection->closeWhenSent = true;
        connection->giveUpAt = steadyMicros() + refusalMicros;
        std::lock_guard lock(mutex_);
        ++face.refused;
    } else {
        connection->control = std::make_unique<CommandControl>(
            face.reader.name, host_, [this](std::function<void()> work) { post(std::move(work)); });
        const InventoryOptions& own = face.reader.inventory;
        Session::Options options{.reader = face.reader.name,
                                 .antennas = own.antennas,
                                 .power = own.power,
                                 .session = own.session,
                                 .q = own.q,
                                 .target = own.target,
                                 .resumeInventory = own.startInventory};
        connection->session = std::make_unique<Session>(options, *connection->control, now());
        // The plain pointer stays good when the unique_ptr is moved into connections_ below, as
        // the Connection itself does not move.
        face.controller = connection.get();
        face.controlled = true;
        {
            std::lock_guard lock(mutex_);
            face.client = client;
            // An observe() that read the flag just before the previous client was dropped can
            // queue events after drop() cleared them; the new client must not receive those.
            face.events.clear();
        }
        logInfo("LLRP: reader {} controlled by {}", face.reader.name, client);
    }
    connections_.push_back(std::move(connection));
}

// May be called more than once, as only the first call acts. The Connection stays in connections_
// until the turn ends, so callers can go on using their reference and check dead.
void LlrpFront::drop(Connection& connection, const char* why) {
    if (connection.dead) return;
    connection.dead = true;
    Face& face = *connection.face;
    // A client that was turned away has the same face but is not its controller, and its end must
    // leave the controlling client in place.
    if (face.controller == &connection) {
        logInfo("LLRP: reader {}: {} gone ({})", face.reader.name, connection.peer, why);
        face.controller = nullptr;
        face.controlled = false;
        std::lock_guard lock(mutex_);
        face.client.clear();
        face.events.clear();
    }
    connection.session.reset();  // gives the reader back to its own rounds
    if (connection.tls) {
        SSL_shutdown(connection.tls.get());  // best effort: the socket closes either way
        connection.tls.reset();
        ERR_clear_error();
    }
    ::close(connection.fd);
    // The number can be given to a new socket as soon as it is closed, so it is not kept.
    connection.fd = -1;
}

// Takes at most one buffer a turn, so a client that sends a lot cannot keep the loop from the
// others. It may drop the connection, so callers check dead afterwards.
void LlrpFront::readFrom(Connection& connection) {
    std::uint8_t buffer[16384];
    if (connection.tls) {
        // A client being turned away only completes the handshake that carries its refusal.
        if (!connection.session) return writeTo(connection);
        // One read a turn, as in plain text: what TLS holds decrypted is taken in the next.
        const int got = SSL_read(connection.tls.get(), buffer, sizeof buffer);
        if (got > 0)
            return connection.session->received(ByteView(buffer, static_cast<std::size_t>(got)),
                                                now());
        const int why = SSL_get_error(connection.tls.get(), got);
        // No full TLS record yet, or the handshake needs another step: the connection stays and a
        // later turn tries again.
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return;
        if (why == SSL_ERROR_ZERO_RETURN) return drop(connection, "closed by the client");
        // A system-level failure may leave nothing in OpenSSL's queue, so it gets a fixed text.
        const std::string error = why == SSL_ERROR_SYSCALL ? "reset" : tlsError();
        return drop(connection, error.c_str());
    }
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (got == 0) return drop(connection, "closed by the client");
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return drop(connection, std::strerror(errno));
    }
    // A client being turned away has nothing to say that is read.
    if (connection.session)
        connection.session->received(ByteView(buffer, static_cast<std::size_t>(got)), now());
}

// Sends until the buffer is empty or the socket takes no more. In the second case sentUpTo and
// messageEnd stay, and a later turn resumes there.
void LlrpFront::writeTo(Connection& connection) {
    while (connection.sentUpTo < connection.unsent.size()) {
        // A message a send: clients that take one message from each read they make get each in
        // time rather than with the next one.
        if (connection.messageEnd <= connection.sentUpTo) {
            const auto header =
                readHeader(ByteView(connection.unsent).subspan(connection.sentUpTo));
            // With messages of 20 and 10 bytes, messageEnd is 20 and then 30; if a send takes only
            // 12, the next one offers the remaining 8. A length below the header size is not used,
            // because a length of 0 would never move messageEnd on. Without a usable header the
            // rest goes as one piece.
            connection.messageEnd =
                header && header->length >= headerSize
                    ? std::min(connection.unsent.size(), connection.sentUpTo + header->length)
                    : connection.unsent.size();
        }
        const std::size_t size = connection.messageEnd - connection.sentUpTo;
        if (connection.tls) {
            const int sent =
                SSL_write(connection.tls.get(), connection.unsent.data() + connection.sentUpTo,
                          static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (sent <= 0) {
                const int why = SSL_get_error(connection.tls.get(), sent);
                if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return;
                const std::string error = why == SSL_ERROR_SYSCALL ? "reset" : tlsError();
                return drop(connection, error.c_str());
            }
            connection.sentUpTo += static_cast<std::size_t>(sent);
            continue;
        }
        const ssize_t sent = ::send(connection.fd, connection.unsent.data() + connection.sentUpTo,
                                    size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            return drop(connection, std::strerror(errno));
        }
        connection.sentUpTo += static_cast<std::size_t>(sent);
    }
    connection.unsent.clear();
    connection.sentUpTo = 0;
    connection.messageEnd = 0;
    // Also reached with nothing to send, which is how a session that closes without a last message
    // gets its socket closed.
    if (connection.closeWhenSent) drop(connection, "closed");
}

// Whether TLS holds decrypted bytes for a session that takes more now: poll cannot see them.
bool LlrpFront::tlsHolds(const Connection& connection) const {
    // The limit on waiting answers is the one run() applies to POLLIN, so bytes already decrypted
    // do not get round it.
    return connection.tls && connection.session && !connection.dead &&
           connection.session->waiting() < maxWaitingAnswers &&
           SSL_pending(connection.tls.get()) > 0;
}

// The order in polled is fixed: the wake descriptor, then the faces, then the connections. The
// indexes further down rely on it, so nothing may be removed from connections_ between the poll
// and the end of the turn.
void LlrpFront::run() {
    std::vector<pollfd> polled;
    while (!stopping_.load()) {
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        for (auto& face : faces_) polled.push_back({face->listenFd, POLLIN, 0});
        // Milliseconds. This is the longest wait; deadlines can only shorten it.
        std::int64_t timeout = 1000;
        const std::int64_t at = steadyMicros();
        for (auto& connection : connections_) {
            // A client gone is seen even while nothing more is read from it.
            short events = POLLRDHUP;
            // A TLS handshake needs the client's bytes whatever waits.
            if ((connection->tls && !SSL_is_init_finished(connection->tls.get())) ||
                (!connection->closeWhenSent &&
                 (!connection->session || connection->session->waiting() < maxWaitingAnswers)))
                events |= POLLIN;
            // An idle socket is nearly always writable, so asking for POLLOUT with nothing to send
            // would make the loop spin.
            if (!connection->unsent.empty()) events |= POLLOUT;
            polled.push_back({connection->fd, events, 0});
            // Microseconds are rounded up to whole milliseconds so that poll does not return just
            // before the deadline: 1,500 µs ahead gives 2 ms. A deadline already past gives 0.
            auto until = [&](std::int64_t deadline) {
                timeout =
                    std::min(timeout, std::max<std::int64_t>(0, (deadline - at + 999) / 1000));
            };
            if (connection->session)
                if (const auto next = connection->session->nextDeadline()) until(*next);
            if (connection->giveUpAt) until(connection->giveUpAt);
            // The socket itself may stay silent while TLS holds these bytes, so poll must return
            // at once.
            if (tlsHolds(*connection)) until(at);
        }
        ::poll(polled.data(), polled.size(), static_cast<int>(timeout));

        if (polled[0].revents & POLLIN) {
            std::uint64_t count;
            // Reading resets the counter; otherwise the descriptor would stay readable and every
            // poll would return immediately.
            [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
        }
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            // Taken in one swap and run after the lock is released, so that posting threads do not
            // wait for the work and an item may post more.
            work.swap(posted_);
        }
        for (auto& item : work) item();
        for (auto& face : faces_) {
            std::vector<TagEvent> events;
            {
                std::lock_guard lock(mutex_);
                // Swapped out even when nobody controls the reader, which discards leftovers.
                events.swap(face->events);
            }
            if (face->controller && face->controller->session && !events.empty())
                face->controller->session->tags(events, now());
        }
        // Connections made in this turn are polled from the next one.
        const std::size_t known = connections_.size();
        for (std::size_t i = 0; i < faces_.size(); ++i) {
            if (polled[1 + i].revents & POLLIN) accept(*faces_[i]);
        }
        // One reading for the rest of the turn, so that the connections are measured against the
        // same time.
        const Now current = now();
        for (std::size_t i = 0; i < known; ++i) {
            Connection& connection = *connections_[i];
            const short revents = polled[1 + faces_.size() + i].revents;
            // What a client sent before it went is not answered: nobody would read it.
            if (!connection.dead && (revents & (POLLRDHUP | POLLHUP | POLLERR)))
                drop(connection, "closed by the client");
            if (!connection.dead && ((revents & POLLIN) || tlsHolds(connection)))
                readFrom(connection);
            if (connection.dead) continue;
            if (connection.giveUpAt && current.steadyMicros >= connection.giveUpAt)
                drop(connection, "it did not take its refusal");
        }
        // Runs over new connections too, so a refusal or a new session's first output is tried in
        // the turn that accepted it.
        for (auto& connection : connections_) {
            if (connection->dead) continue;
            if (Session* session = connection->session.get()) {
                session->tick(current);
                Bytes& out = session->output();
                if (!out.empty()) {
                    connection->unsent.insert(connection->unsent.end(), out.begin(), out.end());
                    // output() refers to the session's own buffer, so it must be emptied here or
                    // the same bytes would be appended again next turn.
                    out.clear();
                }
                if (session->closing()) connection->closeWhenSent = true;
                std::lock_guard lock(mutex_);
                connection->face->reports = session->reportsSent();
            }
            // Only what is still to go counts, not the sent bytes at the front. The limit is
            // 8,388,608 bytes, checked before writing, so one large burst can reach it too.
            if (connection->unsent.size() - connection->sentUpTo > maxUnsent) {
                drop(*connection, "it does not read what it is sent");
                continue;
            }
            if (!connection->unsent.empty() || connection->closeWhenSent) writeTo(*connection);
        }
        // The one place where connections are removed during the loop, after all indexes and
        // references of this turn are done with.
        std::erase_if(connections_, [](const auto& connection) { return connection->dead; });
    }
    // The gateway stops: each client is told, as far as its socket takes it at once.
    for (auto& connection : connections_) {
        if (connection->session) {
            Writer out(message::ReaderEventNotification, 0);
            out.begin(parameter::ReaderEventNotificationData);
            out.begin(parameter::UtcTimestamp);
            out.u64(static_cast<std::uint64_t>(wallMicros()));
            out.end();
            out.begin(parameter::ConnectionCloseEvent);
            out.end();
            out.end();
            const Bytes event = out.finish();
            // Appended behind anything still unsent, so a message that is half out is finished
            // first and the client's framing holds.
            connection->unsent.insert(connection->unsent.end(), event.begin(), event.end());
            connection->closeWhenSent = true;
            writeTo(*connection);
        }
        // Does nothing if writeTo() has already dropped the connection. Otherwise it closes one
        // whose socket would not take everything, as well as clients still being turned away.
        drop(*connection, "the gateway stops");
    }
    connections_.clear();
}

}  // namespace varneld::llrp
