#include "serve/http_api.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/log.hpp"
#include "serve/console_assets.hpp"
#include "serve/metrics.hpp"
#include "varnel.h"

namespace varneld {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Bodies are command arguments: a write of 120 words is under 1 KiB.
constexpr std::size_t maxBody = 16 << 10;
constexpr std::size_t maxTagsListed = 2000;

constexpr std::string_view readerName = "([A-Za-z0-9._-]+)";

// POST /readers/NAME/capture/start and .../stop: the reader commands start-capture and
// stop-capture, as from the broker.
constexpr std::string_view readerCaptureRoute =
    R"(/readers/([A-Za-z0-9._-]+)/capture/(start|stop))";

// The API's reader commands: each a route onto one command of the command layer, with the
// fields its body may hold (anything else is refused before the command runs).
struct CommandRoute {
    std::string_view method;
    std::string_view leaf;  // after /api/v1/readers/NAME/
    std::string_view command;
    std::vector<std::string_view> fields;
};

const std::vector<CommandRoute>& commandRoutes() {
    static const std::vector<CommandRoute> routes = {
        {"POST", "inventory/start", "start-inventory", {}},
        {"POST", "inventory/stop", "stop-inventory", {}},
        {"GET", "power", "get-power", {}},
        {"PUT", "power", "set-power", {"power"}},
        {"GET", "scan-time", "get-scan-time", {}},
        {"PUT", "scan-time", "set-scan-time", {"scanTime"}},
        {"POST", "memory/read", "read-memory", {"epc", "bank", "wordPtr", "wordCount", "password"}},
        {"POST", "memory/write", "write-memory", {"epc", "bank", "wordPtr", "data", "password"}},
        {"POST", "capture/start", "start-capture", {"maxBytes"}},
        {"POST", "capture/stop", "stop-capture", {}},
    };
    return routes;
}

void fail(Response& response, int status, std::string_view code, std::string_view text) {
    response.status = status;
    response.set_content(json{{"code", code}, {"text", text}}.dump() + "\n", "application/json");
}

void sendJson(Response& response, const json& body) {
    response.status = 200;
    response.set_content(body.dump() + "\n", "application/json");
}

// A command's answer on the routes that came before the API: 200, 422 (refused, such as a file
// with errors) or 503 (stopping, busy), with the command's answer as it is.
void answerCommand(const json& reply, Response& response) {
    const int result = reply.value("result", VARNEL_PARAMETER_ERROR);
    response.status = result == VARNEL_RESULT_OK         ? 200
                      : result == VARNEL_CONNECTION_BUSY ? 503
                                                         : 422;
    response.set_content(reply.dump() + "\n", "application/json");
}

// The same for the API: a failure also carries {code, text}.
void answerApi(json reply, Response& response) {
    const int result = reply.value("result", VARNEL_PARAMETER_ERROR);
    if (result == VARNEL_RESULT_OK) return sendJson(response, reply);
    std::string_view code = "reader-error";  // the reader or the tag said no
    response.status = 422;
    if (result == VARNEL_CONNECTION_BUSY) {
        code = "busy";
        response.status = 503;
    } else if (result == VARNEL_COMM_ERROR || result == VARNEL_INVALID_HANDLE) {
        code = "unavailable";
        response.status = 503;
    } else if (result == VARNEL_PARAMETER_ERROR) {
        code = "refused";
    }
    reply["code"] = code;
    reply["text"] = reply.contains("error") ? reply["error"] : reply["resultText"];
    response.set_content(reply.dump() + "\n", "application/json");
}

// The body as command arguments: nothing, or a JSON object of the route's fields only.
std::optional<std::string> arguments(const Request& request, Response& response,
                                     const std::vector<std::string_view>& fields) {
    if (request.body.empty()) return std::string();
    const std::string type = request.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
        fail(response, 415, "unsupported-media-type", "the body must be application/json");
        return std::nullopt;
    }
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        fail(response, 400, "bad-request", "the body must be a JSON object");
        return std::nullopt;
    }
    for (const auto& [key, value] : body.items()) {
        if (std::ranges::find(fields, key) == fields.end()) {
            fail(response, 400, "unknown-field",
                 fmt::format("\"{}\" is not a field of this request", key));
            return std::nullopt;
        }
    }
    return body.dump();
}

bool isLoopback(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// The host named in a Host header or an origin, without its port.
std::string_view hostPart(std::string_view authority) {
    if (authority.starts_with('[')) {
        const auto end = authority.find(']');
        return end == std::string_view::npos ? authority : authority.substr(1, end - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string readTokenFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw std::runtime_error(
            fmt::format("http.token_file {}: cannot open it: {}", path, std::strerror(errno)));
    struct stat info {};
    std::string token;
    std::string problem;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "is not a plain file";
    } else if (info.st_uid != ::geteuid()) {
        problem = "belongs to another user: it must be the gateway user's own";
    } else if ((info.st_mode & 077) != 0) {
        problem =
            fmt::format("others may read it (mode {:04o}): chmod 600 it", info.st_mode & 07777);
    } else {
        char buffer[1024];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && token.size() <= 4096)
            token.append(buffer, static_cast<std::size_t>(got));
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r' ||
                                  token.back() == ' ' || token.back() == '\t'))
            token.pop_back();
        const bool printable =
            std::ranges::all_of(token, [](char c) { return c > ' ' && c < 127; });
        if (token.size() < 16 || token.size() > 4096 || !printable)
            problem =
                "must hold one token of 16 to 4096 visible characters (such as the output of "
                "`openssl rand -hex 32`)";
    }
    ::close(fd);
    if (!problem.empty())
        throw std::runtime_error(fmt::format("http.token_file {}: {}", path, problem));
    return token;
}

bool sameToken(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is looked at, whatever the given one holds.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ other);
    }
    volatile unsigned char result = difference;
    return result == 0 && !expected.empty();
}

HttpApi::HttpApi(HttpConfig config, HttpHost& host)
    : config_(std::move(config)), host_(host), feed_(host) {}

HttpApi::~HttpApi() {
    stop();
}

void HttpApi::start() {
    if (!config_.tokenFile.empty()) token_ = readTokenFile(config_.tokenFile);
    if (token_.empty() && !isLoopback(config_.host))
        throw std::runtime_error(
            fmt::format("http: listening on {} takes a token_file", config_.host));
    const bool tls = !config_.certFile.empty();
    if (tls) {
        auto server =
            std::make_unique<httplib::SSLServer>(config_.certFile.c_str(), config_.keyFile.c_str());
        if (!server->is_valid())
            throw std::runtime_error(fmt::format(
                "http: cannot use the certificate {} with the key {} (unreadable, not PEM, or "
                "not a pair)",
                config_.certFile, config_.keyFile));
        server_ = std::move(server);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // A thread per connection: the pages' feeds each hold one.
    server_->new_task_queue = [] { return new httplib::ThreadPool(ConsoleFeed::maxClients + 16); };
    server_->set_payload_max_length(maxBody);
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(5, 0);
    httplib::Headers headers = {
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}};
    if (tls) headers.emplace("Strict-Transport-Security", "max-age=31536000");
    server_->set_default_headers(std::move(headers));
    routes();

    int port = config_.port;
    errno = 0;
    if (port == 0)
        port = server_->bind_to_any_port(config_.host);
    else if (!server_->bind_to_port(config_.host, port))
        port = -1;
    if (port < 0) {
        // The system's reason (a port in use, an address not of this host, no permission).
        const int error = errno;
        server_.reset();
        throw std::runtime_error(
            fmt::format("http: cannot listen on {}:{}{}", config_.host, config_.port,
                        error != 0 ? ": " + std::string(std::strerror(error)) : std::string()));
    }
    feed_.start();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    for (int i = 0; i < 400 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool v6 = config_.host.find(':') != std::string::npos;
    logInfo(
        "http: the console, /api/v1, /healthz, /metrics, POST /reload and "
        "/readers/NAME/capture/start|stop on {}://{}{}{}:{}{}",
        tls ? "https" : "http", v6 ? "[" : "", config_.host, v6 ? "]" : "", port,
        token_.empty() ? "" : " (bearer token required)");
}

void HttpApi::stop() {
    // The feeds end first: their threads wait on the feed, not on the socket.
    feed_.stop();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void HttpApi::routes() {
    httplib::Server& http = *server_;
    // Every POST route is also kept here: a POST with neither a length nor chunks (`curl -X
    // POST`) has no body, and the HTTP library refuses it before routing, so the pre-routing
    // handler runs these itself with an empty body.
    auto post = [&](const std::string& pattern, httplib::Server::Handler handler) {
        http.Post(pattern, handler);
        posts_.emplace_back(std::regex(pattern), std::move(handler));
    };

    // The page's own files, and the API's description.
    for (const EmbeddedAsset& asset : embeddedAssets()) {
        std::string type(asset.type);
        if (type.starts_with("text/")) type += "; charset=utf-8";
        http.Get(std::string(asset.path), [&asset, type](const Request&, Response& response) {
            response.set_content(asset.body.data(), asset.body.size(), type.c_str());
        });
    }

    http.Get("/metrics", [this](const Request&, Response& response) {
        response.set_content(prometheusText(host_.snapshot()), "text/plain; version=0.0.4");
    });
    http.Get("/healthz", [this](const Request&, Response& response) {
        const auto [healthy, body] = healthReport(host_.snapshot());
        response.status = healthy ? 200 : 503;
        response.set_content(body, "application/json");
    });
    for (std::string_view name : gatewayCommandNames()) {
        post(fmt::format("/{}", name), [this, name](const Request& request, Response& response) {
            answerCommand(host_.command({.name = std::string(name), .payload = request.body}),
                          response);
        });
        post(fmt::format("/api/v1/{}", name), [this, name](const Request& request,
                                                           Response& response) {
            if (const auto args = arguments(request, response, {}))
                answerApi(host_.command({.name = std::string(name), .payload = *args}), response);
        });
    }
    post(std::string(readerCaptureRoute), [this](const Request& request, Response& response) {
        answerCommand(host_.askReader(request.matches[1].str(),
                                      {.name = fmt::format("{}-capture", request.matches[2].str()),
                                       .payload = request.body}),
                      response);
    });

    http.Get("/api/v1/gateway", [this](const Request&, Response& response) {
        sendJson(response, feed_.gatewayJson(host_.snapshot()));
    });
    http.Get("/api/v1/readers", [this](const Request&, Response& response) {
        sendJson(response, feed_.readersJson(host_.snapshot()));
    });
    http.Get(fmt::format("/api/v1/readers/{}", readerName),
             [this](const Request& request, Response& response) {
                 const auto row = feed_.readerJson(host_.snapshot(), request.matches[1].str());
                 if (!row) return fail(response, 404, "not-found", "no such reader");
                 sendJson(response, *row);
             });
    http.Get(fmt::format("/api/v1/readers/{}/tags", readerName),
             [this](const Request& request, Response& response) {
                 const std::string name = request.matches[1].str();
                 if (!host_.hasReader(name))
                     return fail(response, 404, "not-found", "no such reader");
                 sendJson(response, feed_.tagsJson(name, maxTagsListed));
             });
    // Zones: each with its figures, and the tags in one.
    http.Get("/api/v1/zones", [this](const Request&, Response& response) {
        json zones = json::array();
        for (const ZoneStatistics& zone : host_.snapshot().zones)
            zones.push_back({{"zone", zone.zone},
                             {"present", zone.present},
                             {"arrived", zone.arrived},
                             {"moved", zone.moved},
                             {"departed", zone.departed}});
        sendJson(response, {{"zones", std::move(zones)}});
    });
    http.Get(fmt::format("/api/v1/zones/{}/tags", readerName),
             [this](const Request& request, Response& response) {
                 auto tags = host_.zoneTags(request.matches[1].str(), maxTagsListed);
                 if (!tags) return fail(response, 404, "not-found", "no such zone");
                 sendJson(response, *tags);
             });
    for (const CommandRoute& route : commandRoutes()) {
        auto handler = [this, &route](const Request& request, Response& response) {
            const std::string name = request.matches[1].str();
            if (!host_.hasReader(name)) return fail(response, 404, "not-found", "no such reader");
            const auto args = arguments(request, response, route.fields);
            if (!args) return;
            // The reserved bank holds the tag's kill and access passwords: never sent to a page.
            if (route.command == "read-memory" && !args->empty()) {
                const json bank = json::parse(*args).value("bank", json());
                if (bank == "reserved" || bank == 0)
                    return fail(response, 403, "forbidden",
                                "the reserved bank holds the tag's passwords: it is not read "
                                "over HTTP");
            }
            answerApi(host_.askReader(name, {.name = std::string(route.command), .payload = *args}),
                      response);
        };
        const std::string path = fmt::format("/api/v1/readers/{}/{}", readerName, route.leaf);
        if (route.method == "GET")
            http.Get(path, handler);
        else if (route.method == "PUT")
            http.Put(path, handler);
        else
            post(path, handler);
    }

    http.Get("/api/v1/events", [this](const Request& request, Response& response) {
        const std::string reader = request.get_param_value("reader");
        if (!reader.empty() && !host_.hasReader(reader))
            return fail(response, 404, "not-found", "no such reader");
        const std::shared_ptr<FeedClient> client = feed_.subscribe(reader);
        if (!client)
            return fail(response, 503, "busy",
                        fmt::format("{} pages watch already", ConsoleFeed::maxClients));
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream",
            [client](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(client->mutex);
                client->wake.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return client->closed || !client->pending.empty(); });
                if (client->closed) return false;
                if (client->pending.empty()) {
                    lock.unlock();
                    static constexpr std::string_view alive = ": alive\n\n";
                    return sink.write(alive.data(), alive.size());
                }
                auto batch = std::move(client->pending);
                client->pending.clear();
                client->pendingBytes = 0;
                lock.unlock();
                for (const auto& message : batch) {
                    if (!sink.write(message->data(), message->size())) return false;
                }
                return true;
            },
            [this, client](bool) { feed_.unsubscribe(client); });
    });

    // Errors of the HTTP library itself (no route, a body too large) in the API's form.
    http.set_error_handler([](const Request&, Response& response) {
        if (!response.body.empty()) return;
        const int status = response.status;
        if (status == 404)
            fail(response, 404, "not-found", "no such resource");
        else if (status == 413)
            fail(response, 413, "too-large", fmt::format("bodies are at most {} bytes", maxBody));
        else
            fail(response, status, "bad-request", "the request cannot be served");
    });

    http.set_pre_routing_handler([this](const Request& request, Response& response) {
        using Outcome = httplib::Server::HandlerResponse;
        const bool open = std::ranges::any_of(embeddedAssets(), [&](const EmbeddedAsset& asset) {
            return asset.open && asset.path == request.path;
        });
        if (!token_.empty() && !open) {
            const std::string header = request.get_header_value("Authorization");
            constexpr std::string_view scheme = "Bearer ";
            if (!header.starts_with(scheme) ||
                !sameToken(std::string_view(header).substr(scheme.size()), token_)) {
                response.set_header("WWW-Authenticate", "Bearer");
                fail(response, 401, "unauthorized",
                     "this gateway needs its token: Authorization: Bearer <token>");
                return Outcome::Handled;
            }
        }
        // Without a token only loopback reaches the port, but a page in the operator's browser
        // may still try: a name that resolves to 127.0.0.1 (rebinding) is refused, and so is a
        // change asked for by a page of another origin.
        const std::string host = request.get_header_value("Host");
        if (token_.empty() && !host.empty() && !isLoopback(hostPart(host))) {
            fail(response, 403, "forbidden", "this gateway answers to loopback names only");
            return Outcome::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            const std::string origin = request.get_header_value("Origin");
            const auto scheme = origin.find("://");
            if ((!origin.empty() && (scheme == std::string::npos ||
                                     std::string_view(origin).substr(scheme + 3) != host)) ||
                request.get_header_value("Sec-Fetch-Site") == "cross-site") {
                fail(response, 403, "forbidden", "requests from another site are refused");
                return Outcome::Handled;
            }
        }
        if (request.method != "POST" || request.has_header("Content-Length") ||
            request.has_header("Transfer-Encoding"))
            return Outcome::Unhandled;
        Request bodyless = request;
        for (const auto& [pattern, handler] : posts_) {
            if (std::regex_match(bodyless.path, bodyless.matches, pattern)) {
                handler(bodyless, response);
                return Outcome::Handled;
            }
        }
        return Outcome::Unhandled;
    });
}

}  // namespace varneld
