/*
 * Serves HTTP and HTTPS on one port with a single loop thread for the sockets and a thread pool
 * for the slower handlers. Each accepted socket must find room under the limits per address and in
 * total, then runs as a chain of callbacks: head, guard, body, route, answer, and back to the next
 * head if the connection is kept. A response that carries a feed leaves that cycle and streams
 * messages until it ends. The list of open connections belongs to the loop thread, while the
 * counters have a mutex because other threads read them. Routes, guard and error filler are to be
 * set before the start, since the loop reads them without a lock.
 */
#include "serve/http_server.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "serve/console.hpp"

namespace varneld {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Compares header names without regard to case. The sizes are compared first because std::equal
// reads as many characters from b as a holds.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts keep bytes above 127 from reaching std::tolower as negative values, for
               // which it is undefined.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Decodes form-style query text: "a%20b+c" becomes "a b c". Malformed input is kept rather than
// refused, so "%2G" and a trailing "%4" come out as they went in.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            const auto hex = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            // For "%2F" high is 2 and low is 15, which gives 2 * 16 + 15 = 47, the slash. The
            // index then skips the two digits and the loop steps past the percent sign itself.
            const int high = hex(text[i + 1]), low = hex(text[i + 2]);
            if (high < 0 || low < 0) {
                // Just the percent sign is copied here. The two characters after it go through the
                // loop as ordinary text, so a percent sign among them can still start an escape of
                // its own.
                out += text[i];
                continue;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The server's TLS context from a certificate chain and its key, both plain files (a FIFO
// there would hold the start).
asio::ssl::context tlsContext(const std::string& certFile, const std::string& keyFile) {
    // Returns the exception instead of throwing it, so that each place reads as a throw and the
    // message names both files whichever one is at fault.
    const auto fail = [&](std::string_view why) {
        return std::runtime_error(fmt::format(
            "http: cannot use the certificate {} with the key {} ({})", certFile, keyFile, why));
    };
    // stat follows symbolic links, so a link to a regular file passes, while a directory, a FIFO
    // or a missing file is refused before OpenSSL opens it.
    for (const std::string& file : {certFile, keyFile}) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            throw fail(fmt::format("{} is not a plain file", file));
    }
    try {
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
        context.use_certificate_chain_file(certFile);
        context.use_private_key_file(keyFile, asio::ssl::context::pem);
        // This throws a plain std::runtime_error, which the handler below does not catch because
        // it takes boost's system_error alone, so the "not a pair" reason reaches the caller
        // unchanged.
        if (SSL_CTX_check_private_key(context.native_handle()) != 1) throw fail("not a pair");
        return context;
    } catch (const boost::system::system_error&) {
        throw fail("unreadable, not PEM, or not a pair");
    }
}

}  // namespace

// Builds the whole context and throws it away, so a check applies the same rules as start() and
// fails with the same std::runtime_error.
void checkTlsPair(const std::string& certFile, const std::string& keyFile) {
    tlsContext(certFile, keyFile);
}

// Gives the value of the first header with that name. An absent header and one with an empty value
// both give ""; hasHeader() tells them apart.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return "";
}

bool HttpRequest::hasHeader(std::string_view name) const {
    return std::ranges::any_of(headers,
                               [&](const auto& field) { return sameName(field.first, name); });
}

// Walks the raw query and decodes each piece after splitting, so an encoded "%26" or "%3D" inside
// a value is not taken for a separator. With "a=1&b&a=2", "a" gives "1" because the first match
// wins, and "b" gives "", as does a name that is not there.
std::string HttpRequest::param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        const auto equals = pair.find('=');
        if (percentDecoded(pair.substr(0, equals)) == name)
            return equals == std::string_view::npos ? "" : percentDecoded(pair.substr(equals + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return "";
}

// A connection as the registry sees it, whatever its stream.
struct Tracked {
    virtual ~Tracked() = default;
    virtual void shut() = 0;
    std::string address;
    bool waiting = true;  // for a request's head: it may be closed to make room
    // When the present wait began. makeRoom() closes the connection with the earliest of these
    // among those waiting.
    Clock::time_point since = Clock::now();
    // This connection's own position in the server's open list, so that forget() can erase it
    // without a search. It is reset once the connection has been taken off.
    std::list<Tracked*>::iterator place;
};

// The server's state behind the public class. Three kinds of thread meet here: the loop thread,
// which owns the connections, the pool's workers, which run handlers, and the callers of start(),
// stop() and counters().
struct HttpServer::Impl {
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
        Runs runs;
    };

    // The pool's size is read from the member, not from the moved-from argument, which works
    // because options is declared before pool and so is initialised first.
    explicit Impl(HttpServerOptions o) : options(std::move(o)), pool(options.workers) {}

    HttpServerOptions options;
    // The loop's own: every open connection, oldest first, and how many per address. Before
    // the loop, so that connections the loop still holds at its end find them.
    std::list<Tracked*> open;
    std::map<std::string, std::size_t> perAddress;
    mutable std::mutex countersMutex;
    HttpServerCounters counted;
    std::vector<Route> routes;
    Guard guardian;
    std::function<void(HttpResponse&)> fillError;

    asio::io_context loop;
    std::optional<asio::ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    asio::thread_pool pool;
    std::thread thread;
    // Commands waiting for a worker or running on one. It is atomic because the loop raises it and
    // the workers lower it.
    std::atomic<std::size_t> queuedCommands{0};
    // Written and read on the loop thread alone, which is why it needs no lock: stop() sets it
    // through a posted task and the accept callback tests it.
    bool stopped = false;

    // Takes a pointer to the member to raise, as in count(&HttpServerCounters::evicted), so that
    // the lock is written once.
    void count(std::uint64_t HttpServerCounters::*field) {
        std::lock_guard lock(countersMutex);
        ++(counted.*field);
    }

    // Room for one more from `address`: closes the connection of that address (or of any, when
    // the whole server is full) that has waited longest for a request; false when none waits.
    bool makeRoom(const std::string& address) {
        const auto evictOldest = [&](bool sameAddress) {
            Tracked* oldest = nullptr;
            for (Tracked* each : open) {
                // A connection whose request is being read past its head, handled or answered is
                // not waiting, so it is passed over, as is a feed. If all candidates are busy, the
                // newcomer is refused.
                if (!each->waiting || (sameAddress && each->address != address)) continue;
                if (!oldest || each->since < oldest->since) oldest = each;
            }
            if (!oldest) return false;
            // Taken off the books before it is shut, so its place is free at once. The object
            // itself lives on until its pending callbacks have run with their errors.
            forget(*oldest);
            oldest->shut();
            count(&HttpServerCounters::evicted);
            return true;
        };
        // The address's own limit comes first: evicting one of its connections also lowers the
        // total, so the second test may then pass without closing a stranger's.
        if (perAddress[address] >= options.maxConnectionsPerAddress && !evictOldest(true))
            return false;
        if (open.size() >= options.maxConnections && !evictOldest(false)) return false;
        return true;
    }

    // Adds the connection at the back of the list and keeps its position. It must run before the
    // connection starts, so that whatever ends it finds an entry to remove.
    void remember(Tracked& connection) {
        connection.place = open.insert(open.end(), &connection);
        ++perAddress[connection.address];
        std::lock_guard lock(countersMutex);
        counted.connections = open.size();
        ++counted.accepted;
    }

    // Takes the connection off the list and its address's count. Eviction, stop(), end() and the
    // destructor can all call this for the same connection; the reset position makes later calls
    // return without counting it twice.
    void forget(Tracked& connection) {
        if (connection.place == std::list<Tracked*>::iterator{}) return;
        open.erase(connection.place);
        connection.place = {};
        // An address with no connection left loses its entry, so the map does not keep past
        // clients.
        if (--perAddress[connection.address] == 0) perAddress.erase(connection.address);
        std::lock_guard lock(countersMutex);
        counted.connections = open.size();
    }

    // Finds the first route whose pattern matches the whole path and whose method fits. pathKnown
    // stays true when a pattern matched but no method did, which lets dispatch() choose 405 over
    // 404.
    const Route* find(HttpRequest& request, bool& pathKnown) {
        pathKnown = false;
        // HEAD is looked up as GET, so a GET route serves both; answer() leaves the body out.
        const std::string method = request.method == "HEAD" ? "GET" : request.method;
        for (const Route& route : routes) {
            std::smatch matches;
            if (!std::regex_match(request.path, matches, route.pattern)) continue;
            pathKnown = true;
            if (route.method == method) {
                // The matches hold iterators into request.path, not copies. The path must stay
                // unchanged for as long as a handler uses them.
                request.matches = std::move(matches);
                return &route;
            }
        }
        return nullptr;
    }

    void accept();
    template <class Stream>
    void admit(tcp::socket socket, std::string address);
};

namespace {

// One client's connection, over plain TCP or TLS. Each pending callback holds a shared_ptr to it,
// so it lives as long as some operation is under way and goes when the last one lets go. Its state
// is touched by one thread at a time: the loop's, or a worker's while a pooled handler runs.
template <class Stream>
class Connection : public Tracked, public std::enable_shared_from_this<Connection<Stream>> {
  public:
    Connection(HttpServer::Impl& server, Stream stream, std::string peer)
        : server_(server), stream_(std::move(stream)) {
        address = std::move(peer);
    }

    void run() {
        // The deadline runs from the connection's first moment: a TLS handshake is within it.
        beast::get_lowest_layer(stream_).expires_after(server_.options.headTimeout);
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (error) return self->end();
                                        // The deadline set above is not renewed, so handshake and
                                        // first head share one headTimeout.
                                        self->readHead(false);
                                    });
        } else {
            readHead(false);
        }
    }

    ~Connection() override { server_.forget(*this); }

    // Closes the socket from outside the connection's own callbacks. Operations under way then
    // complete with an error, and their callbacks lead to end().
    void shut() override {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
        // The feed's callback holds a reference to this connection, so it has to be dropped here
        // for the object to be released. It comes last because that may have been the final
        // reference.
        if (feed_) feed_->onReady(nullptr);
    }

  private:
    // Starts the wait for a request. It resets what the last one left, except buffer_, which may
    // already hold the first bytes of the next.
    void readHead(bool again) {
        request_ = {};
        waiting = true;
        since = Clock::now();
        if (again) beast::get_lowest_layer(stream_).expires_after(server_.options.headTimeout);
        // A Beast parser reads a single message, so each request gets a new one with its limits
        // set again.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeadBytes));
        parser_->body_limit(server_.options.maxBody);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                self->headRead(error);
            });
    }

    void headRead(beast::error_code error) {
        if (error) return failed(error);
        waiting = false;
        const auto& head = parser_->get();
        request_ = {};
        request_.method = std::string(head.method_string());
        const std::string_view target(head.target().data(), head.target().size());
        // Splits "/a/b?x=1" into the path "/a/b" and the query "x=1". Neither is decoded here:
        // routes match the path as sent, and param() decodes the query.
        const auto question = target.find('?');
        request_.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos)
            request_.query = std::string(target.substr(question + 1));
        request_.peer = address;
        for (const auto& field : head) {
            // Exactly maxHeaders fields are accepted; one more gives 431. The connection is then
            // closed, as a body may still be unread.
            if (request_.headers.size() >= server_.options.maxHeaders) {
                server_.count(&HttpServerCounters::tooLarge);
                return answerError(431, false);
            }
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        keepAlive_ = head.keep_alive();
        response_ = {};
        // The guard sees method, path, query, peer and headers before any body is read in, so a
        // refused client cannot make the server take one. True means that it has filled the
        // response. What it leaves in the response when it returns false is still there for the
        // handler.
        if (server_.guardian && server_.guardian(request_, response_)) return answer(false);
        const auto declared = parser_->content_length();
        // Refuses by the declared length, before any 100 Continue is sent. A chunked body declares
        // none; its excess shows while it is read and reaches failed() as body_limit.
        if (declared && *declared > server_.options.maxBody) {
            server_.count(&HttpServerCounters::tooLarge);
            return answerError(413, false);
        }
        if (parser_->is_done()) return dispatch();
        // The body, whole, within a deadline of its own; asked for when the client waits.
        beast::get_lowest_layer(stream_).expires_after(server_.options.headTimeout);
        if (sameName(request_.header("Expect"), "100-continue")) {
            // Static because the write keeps just a pointer to these bytes and finishes after this
            // function has returned.
            static const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(
                stream_, asio::buffer(proceed),
                [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                    if (error) return self->end();
                    self->readBody();
                });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                             if (error) return self->failed(error);
                             self->request_.body = std::move(self->parser_->get().body());
                             self->dispatch();
                         });
    }

    // Sorts read errors into those that deserve an answer and those where the client is gone or
    // said nothing. Each answer given here closes the connection, since the position in the byte
    // stream can no longer be relied on.
    void failed(beast::error_code error) {
        // Covers a slow body as well as a slow head, and a kept connection that sent no further
        // request in time. It is closed without an answer.
        if (error == beast::error::timeout) {
            server_.count(&HttpServerCounters::headTimeouts);
            return end();
        }
        if (error == http::error::header_limit) {
            server_.count(&HttpServerCounters::tooLarge);
            return answerError(431, false);
        }
        if (error == http::error::body_limit) {
            server_.count(&HttpServerCounters::tooLarge);
            return answerError(413, false);
        }
        // The ordinary ways for a connection to finish: closed between requests, reset, cancelled
        // by shut(), or a TLS failure. What falls through is a request that began and could not be
        // parsed.
        if (error == http::error::end_of_stream || error == asio::error::eof ||
            error == asio::error::operation_aborted || error == asio::error::connection_reset ||
            error.category() == asio::error::get_ssl_category() ||
            error == asio::ssl::error::stream_truncated || !parser_ || !parser_->got_some())
            return end();
        answerError(400, false);
    }

    // Starts from an empty response, so nothing that a guard or handler had put in reaches the
    // client along with the error.
    void answerError(int status, bool keep) {
        response_ = {};
        response_.status = status;
        if (server_.fillError) server_.fillError(response_);
        answer(keep);
    }

    // The request has been read whole by now, so errors from here on can keep the connection if
    // the client wants that.
    void dispatch() {
        bool pathKnown = false;
        const HttpServer::Impl::Route* route = server_.find(request_, pathKnown);
        if (!route) return answerError(pathKnown ? 405 : 404, keepAlive_);
        if (route->runs == HttpServer::Runs::onLoop) {
            handle(*route);
            return respond();
        }
        // fetch_add returns the count before this command. With a limit of 8, the eighth sees 7
        // and goes on; the ninth sees 8, takes its own count back and is answered 503. Running
        // commands count too, as the number falls after the handler returns.
        if (server_.queuedCommands.fetch_add(1) >= server_.options.maxQueuedCommands) {
            server_.queuedCommands.fetch_sub(1);
            answerError(503, keepAlive_);
            return;
        }
        // The route pointer stays valid on the worker because the list of routes does not change
        // once the server runs.
        asio::post(server_.pool, [self = this->shared_from_this(), route]() mutable {
            self->handle(*route);
            self->server_.queuedCommands.fetch_sub(1);
            // The connection is the loop's alone again: no reference stays on this thread.
            auto& loop = self->server_.loop;
            asio::post(loop, [self = std::move(self)] { self->respond(); });
        });
    }

    // A handler that throws is the server's fault, not the client's: 500, and the port goes on.
    void handle(const HttpServer::Impl::Route& route) {
        try {
            route.handler(request_, response_);
        } catch (const std::exception&) {
            // Drops whatever the handler had filled in before it threw.
            response_ = {};
            response_.status = 500;
            if (server_.fillError) server_.fillError(response_);
        }
    }

    void respond() {
        if (response_.feed) return startFeed();
        answer(keepAlive_);
    }

    // Builds the head that answer() sends, for HTTP/1.1. set() replaces a field of the same name,
    // so the response's own headers win over the defaults, and its type over both.
    http::response<http::string_body> message(bool keep) {
        http::response<http::string_body> out{static_cast<http::status>(response_.status), 11};
        for (const auto& [name, value] : server_.options.defaultHeaders) out.set(name, value);
        for (const auto& [name, value] : response_.headers) out.set(name, value);
        if (!response_.type.empty()) out.set(http::field::content_type, response_.type);
        out.keep_alive(keep);
        return out;
    }

    void answer(bool keep) {
        auto out = std::make_shared<http::response<http::string_body>>(message(keep));
        // Taken before the body is moved out, as HEAD needs the length that GET would have had.
        const std::size_t size = response_.body.size();
        if (request_.method != "HEAD") out->body() = std::move(response_.body);
        out->prepare_payload();
        // prepare_payload() has just set the length for an empty body. For a page of 512 bytes
        // this puts 512 back, and no body follows.
        if (request_.method == "HEAD") out->content_length(size);
        beast::get_lowest_layer(stream_).expires_after(server_.options.writeTimeout);
        http::async_write(
            stream_, *out,
            [self = this->shared_from_this(), out, keep](beast::error_code error, std::size_t) {
                if (error) return self->end();
                if (!keep) return self->linger();
                self->readHead(true);
            });
    }

    // After an answer that ends the connection, what the client is still sending is read for
    // a moment and dropped: closed with it unread, the socket would reset the connection and
    // the client might lose the answer.
    void linger() {
        beast::error_code ignored;
        // Closes the sending side alone: the client sees the end of the answer while its own data
        // can still be read.
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once for the whole drain and not renewed per read, so a client that keeps sending is
        // cut off after 2 seconds.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        drain_.resize(16 << 10);
        waiting = true;  // nothing more to do for it: the first to go when room is needed
        drainNext(0);
    }

    void drainNext(std::size_t dropped) {
        // 4 << 20 is 4194304 bytes. The test comes before each read of up to 16384 bytes, so the
        // total can pass the mark by one read.
        constexpr std::size_t most = 4 << 20;
        if (dropped > most) return end();
        beast::get_lowest_layer(stream_).async_read_some(
            asio::buffer(drain_),
            [self = this->shared_from_this(), dropped](beast::error_code error, std::size_t got) {
                if (error) return self->end();
                self->drainNext(dropped + got);
            });
    }

    // A feed: the head, then each message as it comes; the response ends with the connection.
    void startFeed() {
        // From here on no further request is read from this connection; a client that has left
        // shows as a failed write.
        feed_ = response_.feed;
        ended_ = std::move(response_.ended);
        auto head = std::make_shared<http::response<http::empty_body>>(
            static_cast<http::status>(response_.status), 11);
        for (const auto& [name, value] : server_.options.defaultHeaders) head->set(name, value);
        for (const auto& [name, value] : response_.headers) head->set(name, value);
        head->set(http::field::content_type, response_.type);
        head->keep_alive(false);
        // The serializer refers to the head, and the write refers to the serializer, so the
        // callback holds both until the head is out.
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        beast::get_lowest_layer(stream_).expires_after(server_.options.writeTimeout);
        http::async_write_header(stream_, *serializer,
                                 [self = this->shared_from_this(), head, serializer](
                                     beast::error_code error, std::size_t) {
                                     if (error) return self->end();
                                     // The feed holds its connection until either ends (end() lets
                                     // go).
                                     self->feed_->onReady([self, &loop = self->server_.loop] {
                                         // Posts instead of writing directly, so the stream is
                                         // touched on the loop thread whichever thread brings the
                                         // message.
                                         asio::post(loop, [self] { self->writeFeed(); });
                                     });
                                     self->keepAliveTimer();
                                 });
    }

    // A comment line every 10 s: a page (or a proxy) between messages sees the feed alive.
    void keepAliveTimer() {
        timer_.expires_after(std::chrono::seconds(10));
        timer_.async_wait(
            [weak = std::weak_ptr<Connection>(this->shared_from_this())](beast::error_code error) {
                auto self = weak.lock();
                if (error || !self || !self->feed_) return;
                self->writeFeed(true);
                self->keepAliveTimer();
            });
    }

    // Sends everything pending as one write. Called for new messages, by the timer with alive set,
    // and again after each finished write.
    void writeFeed(bool alive = false) {
        static const auto comment = std::make_shared<const std::string>(": alive\n\n");
        // One write at a time, since two at once could mix their bytes. Messages that arrive
        // meanwhile stay pending, and the finished write calls this again to fetch them.
        if (writing_ || !feed_) return;
        std::vector<std::shared_ptr<const std::string>> batch;
        bool closed;
        {
            // The messages are taken out under the lock and written after it, so a slow client
            // does not hold up whoever adds messages.
            std::lock_guard lock(feed_->mutex);
            closed = feed_->closed;
            batch.assign(feed_->pending.begin(), feed_->pending.end());
            feed_->pending.clear();
            feed_->pendingBytes = 0;
        }
        // A closed feed ends the connection at once; messages taken in this same pass are not
        // sent.
        if (closed) return end();
        // The comment goes out just when there is nothing else, as real messages show life as
        // well.
        if (batch.empty() && alive) batch.push_back(comment);
        if (batch.empty()) return;
        std::vector<asio::const_buffer> buffers;
        for (const auto& each : batch) buffers.push_back(asio::buffer(*each));
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(server_.options.writeTimeout);
        asio::async_write(
            stream_, buffers,
            [self = this->shared_from_this(), batch](beast::error_code error, std::size_t) {
                self->writing_ = false;
                if (error) return self->end();
                // Between messages a feed may be idle for any time, so the write's deadline is
                // lifted.
                beast::get_lowest_layer(self->stream_).expires_never();
                self->writeFeed();
            });
    }

    // The one way a connection finishes from within. Several callbacks may fail one after another;
    // finished_ lets the first do the work and the rest return.
    void end() {
        if (finished_) return;
        finished_ = true;
        server_.forget(*this);
        timer_.cancel();
        if (feed_) {
            // Breaks the circle in which the connection holds the feed and the feed's callback
            // holds the connection. The caller still has its own reference, so the object survives
            // to the end of this function.
            feed_->onReady(nullptr);
            feed_.reset();
        }
        // Emptied before it is called, so the callback runs at most once and what it captured is
        // released.
        if (ended_) std::exchange(ended_, nullptr)();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    HttpServer::Impl& server_;
    Stream stream_;
    // Kept across requests: a client may send the next one before the last is answered, and a read
    // can bring in part of it.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    HttpResponse response_;
    // What the client's request asked for. Answers to a broken or refused request close the
    // connection whatever it says.
    bool keepAlive_ = true;
    bool finished_ = false;
    bool writing_ = false;
    std::shared_ptr<FeedClient> feed_;
    std::function<void()> ended_;
    std::vector<char> drain_;
    asio::steady_timer timer_{server_.loop};
};

}  // namespace

// Waits for one connection, admits or refuses it, then waits for the next. It runs on the loop
// thread, so the limits are checked without a lock.
void HttpServer::Impl::accept() {
    acceptor->async_accept(loop, [this](beast::error_code error, tcp::socket socket) {
        // Closing the acceptor completes this wait with an error; returning here ends the chain so
        // that the loop can finish.
        if (stopped) return;
        if (!error) {
            beast::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            // A client that left before it was looked at has no address any more. Such connections
            // share the name "?" and so one limit.
            std::string address = ignored ? std::string("?") : peer.address().to_string();
            if (!makeRoom(address)) {
                count(&HttpServerCounters::refused);
                socket.close(ignored);
            } else if (tls) {
                admit<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), std::move(address));
            } else {
                admit<beast::tcp_stream>(std::move(socket), std::move(address));
            }
        }
        accept();
    });
}

// Builds the connection for the chosen stream. The local shared_ptr must exist before run(), which
// calls shared_from_this(); afterwards the callbacks keep the connection alive.
template <class Stream>
void HttpServer::Impl::admit(tcp::socket socket, std::string address) {
    std::shared_ptr<Connection<Stream>> connection;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        connection = std::make_shared<Connection<Stream>>(*this, Stream(std::move(socket)),
                                                          std::move(address));
    else
        connection = std::make_shared<Connection<Stream>>(
            *this, Stream(beast::tcp_stream(std::move(socket)), *tls), std::move(address));
    remember(*connection);
    connection->run();
}

HttpServer::HttpServer(HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
    // Needed before the members go: destroying a std::thread that is still joinable ends the
    // program.
    stop();
}

// Adds a route; those added earlier are tried first. Call it before start(), as the loop reads the
// list without a lock and running commands point into it. A malformed pattern throws
// std::regex_error.
void HttpServer::route(std::string method, const std::string& pattern, Handler handler, Runs runs) {
    impl_->routes.push_back({std::move(method), std::regex(pattern), std::move(handler), runs});
}

void HttpServer::guard(Guard guard) {
    impl_->guardian = std::move(guard);
}

void HttpServer::errors(std::function<void(HttpResponse&)> fill) {
    impl_->fillError = std::move(fill);
}

// Binds, starts the loop thread and returns the port in use. It throws std::runtime_error with the
// reason when the certificate or the address will not do, and no thread has been started then.
int HttpServer::start() {
    Impl& impl = *impl_;
    const HttpServerOptions& options = impl.options;
    // Done before the port is opened, so a bad certificate is reported without the port having
    // been taken.
    if (!options.certFile.empty()) impl.tls.emplace(tlsContext(options.certFile, options.keyFile));
    try {
        tcp::resolver resolver(impl.loop);
        const auto found =
            resolver.resolve(options.host, std::to_string(options.port),
                             tcp::resolver::passive | tcp::resolver::numeric_service);
        std::optional<tcp::endpoint> endpoint;
        for (const auto& entry : found) {
            // IPv4 first, as the rest of the gateway takes a name.
            if (!endpoint || (entry.endpoint().address().is_v4() && !endpoint->address().is_v4()))
                endpoint = entry.endpoint();
        }
        // Caught by the second handler below, which puts the host and port in front.
        if (!endpoint) throw std::runtime_error("no address");
        impl.acceptor.emplace(impl.loop);
        impl.acceptor->open(endpoint->protocol());
        // Lets a restarted gateway bind again while connections of the last run are still in
        // TIME_WAIT.
        impl.acceptor->set_option(asio::socket_base::reuse_address(true));
        impl.acceptor->bind(*endpoint);
        impl.acceptor->listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& error) {
        // The system's reason (a port in use, an address not of this host, no permission).
        impl.acceptor.reset();
        throw std::runtime_error(fmt::format("http: cannot listen on {}:{}: {}", options.host,
                                             options.port, error.code().message()));
    } catch (const std::exception& error) {
        impl.acceptor.reset();
        throw std::runtime_error(fmt::format("http: cannot listen on {}:{}: {}", options.host,
                                             options.port, error.what()));
    }
    // Asked of the socket rather than the options, because with port 0 the system chooses one.
    const int port = impl.acceptor->local_endpoint().port();
    // Must come before the thread starts: a loop without pending work would return from run() at
    // once.
    impl.accept();
    impl.thread = std::thread([&impl] { impl.loop.run(); });
    return port;
}

// Returns at once if the server was not started or has already been stopped. It must not be called
// from a handler, because it waits for the loop and for the pool, and so would wait for itself.
void HttpServer::stop() {
    Impl& impl = *impl_;
    if (!impl.thread.joinable()) return;
    std::promise<void> shut;
    // Posted because the acceptor and the open list belong to the loop thread. The references to
    // locals hold because this function waits for the promise below.
    asio::post(impl.loop, [&impl, &shut] {
        impl.stopped = true;
        beast::error_code ignored;
        if (impl.acceptor) impl.acceptor->close(ignored);
        // Goes through a copy, as forget() erases from the list itself.
        for (Tracked* each : std::vector<Tracked*>(impl.open.begin(), impl.open.end())) {
            impl.forget(*each);
            each->shut();
        }
        shut.set_value();
    });
    shut.get_future().wait();
    // Commands under way finish (they answer from a reader's thread), then the loop ends.
    impl.pool.join();
    impl.loop.stop();
    impl.thread.join();
}

// Returns a copy taken under the lock, so the figures belong together and any thread may ask.
HttpServerCounters HttpServer::counters() const {
    std::lock_guard lock(impl_->countersMutex);
    return impl_->counted;
}

}  // namespace varneld
