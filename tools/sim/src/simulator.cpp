// The links of a simulated reader: TCP hosts and a pseudo-terminal, served by asio on one
// I/O thread. Each link has its own Engine (its own byte stream) on the shared reader.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <future>
#include <stdexcept>

#include "core.hpp"

namespace varnel::sim {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tupled = asio::experimental::as_tuple(use_awaitable);

// The bit rate the host set on the terminal (ten bits a byte on the line), 0 when unknown.
std::uint32_t lineRate(int fd) {
    termios settings{};
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) return 0;
    switch (::cfgetospeed(&settings)) {
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

class Link {
  public:
    virtual ~Link() = default;
    virtual void close() = 0;
};

// What the reader's TCP links did, kept after they closed; written on the I/O thread, read by
// the API's. The latest `kept` only: a host that reconnects without end must not grow a
// long-running simulator without end.
struct LinkLog {
    static constexpr std::size_t kept = 4096;
    std::mutex mutex;
    std::deque<HostLink> links;
    std::size_t first = 0;  // the number of links.front(), counted from the first link

    // Notes a new link; its number for change().
    std::size_t add(HostLink link) {
        std::lock_guard lock(mutex);
        links.push_back(std::move(link));
        if (links.size() > kept) {
            links.pop_front();
            ++first;
        }
        return first + links.size() - 1;
    }
    template <typename Change>
    void change(std::size_t number, Change change) {
        std::lock_guard lock(mutex);
        if (number >= first) change(links[number - first]);
    }
};

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

template <typename Stream>
class Session : public Link, public std::enable_shared_from_this<Session<Stream>> {
  public:
    // terminalFd: the device side of a pseudo-terminal, whose speed paces the line; else -1.
    // log: where a TCP link notes what it served, at `index`.
    Session(Stream stream, std::shared_ptr<ReaderCore> core, int terminalFd,
            std::shared_ptr<LinkLog> log = nullptr, std::size_t index = 0)
        : stream_(std::move(stream)),
          engine_(std::move(core)),
          wake_(stream_.get_executor()),
          terminalFd_(terminalFd),
          log_(std::move(log)),
          index_(index) {
        wake_.expires_at(asio::steady_timer::time_point::max());
    }

    void start() {
        auto self = this->shared_from_this();
        asio::co_spawn(
            stream_.get_executor(), [self] { return self->readLoop(); }, asio::detached);
        asio::co_spawn(
            stream_.get_executor(), [self] { return self->writeLoop(); }, asio::detached);
        asio::co_spawn(
            stream_.get_executor(), [self] { return self->streamLoop(); }, asio::detached);
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        asio::error_code ignored;
        stream_.close(ignored);
        wake_.cancel();
        if (log_)
            log_->change(index_,
                         [](HostLink& link) { link.closed = std::chrono::steady_clock::now(); });
    }

  private:
    void enqueue(std::vector<Delivery> deliveries) {
        for (Delivery& delivery : deliveries) queue_.push_back(std::move(delivery));
        if (!queue_.empty()) wake_.cancel();
    }

    awaitable<void> readLoop() {
        using namespace asio::experimental::awaitable_operators;
        std::array<std::uint8_t, 4096> buffer{};
        asio::steady_timer idle(stream_.get_executor());
        while (!closed_) {
            std::error_code error;
            std::size_t count = 0;
            if (engine_.pendingBytes() > 0) {
                // An unfinished frame: the reader's inter-byte time-out runs.
                idle.expires_after(100ms);
                auto result = co_await (stream_.async_read_some(asio::buffer(buffer), tupled) ||
                                        idle.async_wait(tupled));
                if (result.index() == 1) {
                    enqueue(engine_.idle());
                    continue;
                }
                std::tie(error, count) = std::get<0>(result);
            } else {
                std::tie(error, count) =
                    co_await stream_.async_read_some(asio::buffer(buffer), tupled);
            }
            if (error) {
                if (terminalFd_ >= 0 && error == asio::error::eof) {
                    // No host on the terminal for the moment.
                    idle.expires_after(50ms);
                    co_await idle.async_wait(tupled);
                    continue;
                }
                break;
            }
            std::vector<Delivery> answers = engine_.feedPlanned(std::span(buffer.data(), count));
            if (log_ && !answers.empty())
                log_->change(index_, [&](HostLink& link) {
                    const auto now = std::chrono::steady_clock::now();
                    if (link.answers == 0) link.firstAnswer = now;
                    link.lastAnswer = now;
                    link.answers += answers.size();
                });
            enqueue(std::move(answers));
        }
        close();
    }

    awaitable<void> write(const Bytes& bytes) {
        const std::uint32_t rate =
            engine_.core().options.emulateLineRate ? lineRate(terminalFd_) : 0;
        if (rate == 0) {
            auto [error, written] =
                co_await asio::async_write(stream_, asio::buffer(bytes), tupled);
            if (error) close();
            co_return;
        }
        // The bytes of the line take their time: ten bits each at the terminal's speed.
        asio::steady_timer pace(stream_.get_executor());
        const auto start = std::chrono::steady_clock::now();
        constexpr std::size_t slice = 16;
        for (std::size_t at = 0; at < bytes.size() && !closed_; at += slice) {
            const std::size_t size = std::min(slice, bytes.size() - at);
            auto [error, written] =
                co_await asio::async_write(stream_, asio::buffer(bytes.data() + at, size), tupled);
            if (error) {
                close();
                co_return;
            }
            pace.expires_at(start + std::chrono::microseconds((at + size) * 10'000'000ull / rate));
            co_await pace.async_wait(tupled);
        }
    }

    awaitable<void> writeLoop() {
        asio::steady_timer delay(stream_.get_executor());
        while (!closed_) {
            if (queue_.empty()) {
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(tupled);
                continue;
            }
            Delivery delivery = std::move(queue_.front());
            queue_.pop_front();
            for (const Piece& piece : delivery.pieces) {
                if (piece.delayMs > 0) {
                    delay.expires_after(std::chrono::milliseconds(piece.delayMs));
                    co_await delay.async_wait(tupled);
                }
                if (closed_) co_return;
                if (!piece.bytes.empty()) co_await write(piece.bytes);
            }
            if (delivery.closeAfter) close();
        }
    }

    awaitable<void> streamLoop() {
        asio::steady_timer tick(stream_.get_executor());
        while (!closed_) {
            tick.expires_after(50ms);
            co_await tick.async_wait(tupled);
            if (!closed_) enqueue(engine_.stream());
        }
    }

    Stream stream_;
    Engine engine_;
    asio::steady_timer wake_;
    std::deque<Delivery> queue_;
    int terminalFd_;
    bool closed_ = false;
    std::shared_ptr<LinkLog> log_;
    std::size_t index_;
};

}  // namespace

struct Simulator::Io {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    std::mutex mutex;  // guards the lists below against the API's threads
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::vector<std::weak_ptr<Link>> links;  // touched on the I/O thread only
    std::shared_ptr<LinkLog> log = std::make_shared<LinkLog>();
    int terminalDevice = -1;  // held open so the terminal never hangs up between hosts
    std::string linkPath;
    std::string devicePath;
    bool stopped = false;

    ~Io() {
        if (terminalDevice >= 0) ::close(terminalDevice);
    }
};

Simulator::Simulator(ReaderOptions options)
    : core_(std::make_shared<ReaderCore>(std::move(options))), io_(std::make_unique<Io>()) {
    io_->thread = std::thread([io = io_.get()] { io->context.run(); });
}

Simulator::~Simulator() {
    stop();
}

std::uint16_t Simulator::listenTcp(const std::string& host, std::uint16_t port) {
    std::lock_guard hold(io_->mutex);
    if (io_->stopped) throw std::runtime_error("the simulator has stopped");
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_->context);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    const std::uint16_t bound = acceptor->local_endpoint().port();
    asio::co_spawn(
        io_->context,
        [io = io_.get(), core = core_, acceptor = acceptor.get()]() -> awaitable<void> {
            for (;;) {
                auto [error, socket] = co_await acceptor->async_accept(tupled);
                if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                if (error) continue;  // a host that went away during the accept
                socket.set_option(asio::ip::tcp::no_delay(true), error);
                HostLink noted{.opened = std::chrono::steady_clock::now()};
                asio::error_code unknown;
                noted.local = endpointText(socket.local_endpoint(unknown));
                noted.peer = endpointText(socket.remote_endpoint(unknown));
                const std::size_t index = io->log->add(std::move(noted));
                auto session = std::make_shared<Session<asio::ip::tcp::socket>>(
                    std::move(socket), core, -1, io->log, index);
                std::erase_if(io->links,
                              [](const std::weak_ptr<Link>& link) { return link.expired(); });
                io->links.push_back(session);
                session->start();
            }
        },
        asio::detached);
    io_->acceptors.push_back(std::move(acceptor));
    return bound;
}

std::string Simulator::openPty(const std::string& linkPath) {
    std::lock_guard hold(io_->mutex);
    if (io_->stopped) throw std::runtime_error("the simulator has stopped");
    if (io_->terminalDevice >= 0)
        throw std::runtime_error("this reader has a pseudo-terminal already");
    int master = -1;
    int device = -1;
    char name[256] = {};
    if (::openpty(&master, &device, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(device, F_SETFD, FD_CLOEXEC);
    termios settings{};
    ::tcgetattr(device, &settings);
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B57600);
    ::tcsetattr(device, TCSANOW, &settings);
    if (!linkPath.empty()) {
        struct stat existing {};
        if (::lstat(linkPath.c_str(), &existing) == 0) {
            if (!S_ISLNK(existing.st_mode)) {
                ::close(master);
                ::close(device);
                throw std::runtime_error(linkPath + " exists and is not a symbolic link");
            }
            ::unlink(linkPath.c_str());
        }
        if (::symlink(name, linkPath.c_str()) != 0) {
            ::close(master);
            ::close(device);
            throw std::runtime_error("cannot make the link " + linkPath);
        }
        io_->linkPath = linkPath;
    }
    io_->terminalDevice = device;
    io_->devicePath = name;
    asio::post(io_->context, [io = io_.get(), core = core_, master, device] {
        auto session = std::make_shared<Session<asio::posix::stream_descriptor>>(
            asio::posix::stream_descriptor(io->context, master), core, device);
        io->links.push_back(session);
        session->start();
    });
    return name;
}

void Simulator::stop() {
    {
        std::lock_guard hold(io_->mutex);
        if (io_->stopped) return;
        io_->stopped = true;
    }
    std::promise<void> closed;
    asio::post(io_->context, [this, &closed] {
        for (auto& acceptor : io_->acceptors) {
            asio::error_code ignored;
            acceptor->close(ignored);
        }
        for (auto& weak : io_->links)
            if (auto link = weak.lock()) link->close();
        closed.set_value();
    });
    closed.get_future().wait();
    io_->work.reset();
    io_->context.stop();
    if (io_->thread.joinable()) io_->thread.join();
    if (!io_->linkPath.empty()) {
        char target[256] = {};
        const ssize_t n = ::readlink(io_->linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && io_->devicePath == std::string(target, static_cast<std::size_t>(n)))
            ::unlink(io_->linkPath.c_str());
    }
}

FaultsAccess Simulator::faults() {
    return FaultsAccess(std::unique_lock(core_->mutex), core_->options.faults);
}

void Simulator::setFaults(const FaultOptions& faults) {
    *this->faults() = faults;
}

std::vector<std::string> Simulator::epcs() const {
    std::lock_guard lock(core_->mutex);
    return core_->field.epcs(core_->now());
}

std::uint8_t Simulator::address() const {
    std::lock_guard lock(core_->mutex);
    return core_->address();
}

std::uint32_t Simulator::lineRate() const {
    std::lock_guard hold(io_->mutex);
    return sim::lineRate(io_->terminalDevice);
}

std::vector<HostLink> Simulator::hostLinks() const {
    std::lock_guard lock(io_->log->mutex);
    return {io_->log->links.begin(), io_->log->links.end()};
}

int Simulator::commandsHandled() const {
    std::lock_guard lock(core_->mutex);
    return core_->commandsHandled;
}

}  // namespace varnel::sim
