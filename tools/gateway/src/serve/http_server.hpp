// The gateway's HTTP server: one event loop that holds every connection, so no number of slow,
// idle or greedy clients can take the port from the others. A request's head (and then its
// body) must arrive whole within a deadline; heads and bodies are capped before they are
// buffered, whatever their encoding; connections are capped per client address and in all,
// and a new one closes the connection that has waited longest for a request before it is
// refused itself. Routes that only read figures run on the loop; commands, which wait for a
// reader, run on a small pool of workers, so a health check never waits behind them or behind
// the feeds, which hold no thread while they wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varneld {

struct FeedClient;

struct HttpRequest {
    std::string method;  // as sent: "GET", "PUT", ...; HEAD is served as GET
    std::string path;    // the target without its query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;     // the client's address
    std::smatch matches;  // the route's groups, in `path`

    // The first value of a header by its case-insensitive name; "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // A query parameter, percent-decoded; "" when absent.
    std::string param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string type;  // Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set: the body is this feed's messages, written as they come until it closes; `ended`
    // runs when it does.
    std::shared_ptr<FeedClient> feed;
    std::function<void()> ended;

    void setContent(std::string content, std::string contentType) {
        body = std::move(content);
        type = std::move(contentType);
    }
    void setHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;                   // 0: any free port
    std::string certFile, keyFile;  // both set: TLS
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerAddress = 64;
    std::size_t maxHeadBytes = 16 << 10;
    std::size_t maxHeaders = 100;
    std::size_t maxBody = 16 << 10;
    std::size_t workers = 8;
    std::size_t maxQueuedCommands = 64;  // waiting for a worker, beyond: 503
    std::vector<std::pair<std::string, std::string>> defaultHeaders;
};

// What the server counts, for /metrics.
struct HttpServerCounters {
    std::uint64_t connections = 0;  // open now
    std::uint64_t accepted = 0;
    std::uint64_t evicted = 0;  // closed to make room for a newer one
    std::uint64_t refused = 0;  // closed at once, no room
    std::uint64_t headTimeouts = 0;
    std::uint64_t tooLarge = 0;  // heads or bodies over their cap
};

class HttpServer {
  public:
    using Handler = std::function<void(HttpRequest&, HttpResponse&)>;
    // Runs after the head, before the body is read: true when it answered (the body is then
    // never read and the connection closes).
    using Guard = std::function<bool(const HttpRequest&, HttpResponse&)>;
    enum class Runs { onLoop, onWorker };

    explicit HttpServer(HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before start(). `pattern` matches the whole path.
    void route(std::string method, const std::string& pattern, Handler handler, Runs runs);
    void guard(Guard guard);
    // Fills an error's body (no route, too large, a bad request) in the API's form.
    void errors(std::function<void(HttpResponse&)> fill);

    // Binds and serves; the port bound. std::runtime_error, saying why, when it cannot.
    int start();
    void stop();
    HttpServerCounters counters() const;

    struct Impl;  // the loop, its connections and workers (http_server.cpp)

  private:
    std::unique_ptr<Impl> impl_;
};

// Whether a certificate chain and key make a TLS server: std::runtime_error saying why not.
void checkTlsPair(const std::string& certFile, const std::string& keyFile);

}  // namespace varneld
