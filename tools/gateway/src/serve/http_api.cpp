/*
 * Serves the gateway over HTTP: the console's own files, metrics and health, the JSON API, the
 * reader commands and the live event feed. start() reads the token, builds the server, registers
 * the routes, opens the port and then starts the feed; stop() ends the feed before the server. A
 * guard checks the token, the host name and the origin of requests. Figures come from host_
 * snapshots and feed_ on the server's loop, while commands run on workers through host_.command()
 * and host_.askReader(), whose JSON replies are turned into status codes here.
 */
#include "serve/http_api.hpp"

#include <fcntl.h>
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

using Request = HttpRequest;
using Response = HttpResponse;
using Runs = HttpServer::Runs;
using nlohmann::json;

// Bodies are command arguments: a write of 120 words is under 1 KiB.
constexpr std::size_t maxBody = 16 << 10;
// Higher than the 500 of a live update, since this list is sent on request and not twice a second.
constexpr std::size_t maxTagsListed = 2000;

// The parentheses make the name matches[1] in the handlers. A slash is not allowed, so a name
// cannot reach into the next part of the path. Zone names use the same pattern.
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
    // The names allowed, not those required: a missing field passes here and is left to the
    // command.
    std::vector<std::string_view> fields;
};

// Static, because the handlers made in routes() keep references to these entries for as long as
// the server runs.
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

// The error form of the API: `code` is a fixed word for programs, `text` a sentence for people. It
// replaces whatever content the response had.
void fail(Response& response, int status, std::string_view code, std::string_view text) {
    response.status = status;
    response.setContent(json{{"code", code}, {"text", text}}.dump() + "\n", "application/json");
}

void sendJson(Response& response, const json& body) {
    response.status = 200;
    response.setContent(body.dump() + "\n", "application/json");
}

// A command's answer on the routes that came before the API: 200, 422 (refused, such as a file
// with errors) or 503 (stopping, busy), with the command's answer as it is.
void answerCommand(const json& reply, Response& response) {
    // A reply without a result counts as a parameter error and so becomes 422, not a success.
    const int result = reply.value("result", VARNEL_PARAMETER_ERROR);
    response.status = result == VARNEL_RESULT_OK         ? 200
                      : result == VARNEL_CONNECTION_BUSY ? 503
                                                         : 422;
    response.setContent(reply.dump() + "\n", "application/json");
}

// The same for the API: a failure also carries {code, text}.
void answerApi(json reply, Response& response) {
    // Success passes the reply on unchanged. Any result not named below stays at 422 with
    // "reader-error"; busy and unreachable readers give 503, which tells a client that the same
    // request may work later.
    const int result = reply.value("result", VARNEL_PARAMETER_ERROR);
    if (result == VARNEL_RESULT_OK) return sendJson(response, reply);
    std::string_view code = "reader-error";  // the reader or the tag said no
    response.status = 422;
    if (result == VARNEL_CONNECTION_BUSY) {
        code = "busy";
        // 503 and not 409 or 422, as the request itself is in order and may be repeated.
        response.status = 503;
    } else if (result == VARNEL_COMM_ERROR || result == VARNEL_INVALID_HANDLE) {
        code = "unavailable";
        response.status = 503;
    } else if (result == VARNEL_PARAMETER_ERROR) {
        code = "refused";
    }
    reply["code"] = code;
    // The command's own error text is preferred, being more exact; the general text of the result
    // code stands in when there is none.
    reply["text"] = reply.contains("error") ? reply["error"] : reply["resultText"];
    response.setContent(reply.dump() + "\n", "application/json");
}

// The body as command arguments: nothing, or a JSON object of the route's fields only.
std::optional<std::string> arguments(const Request& request, Response& response,
                                     const std::vector<std::string_view>& fields) {
    if (request.body.empty()) return std::string();
    const std::string type = request.header("Content-Type");
    // Only the start is compared, so "application/json; charset=utf-8" is accepted.
    if (type.rfind("application/json", 0) != 0) {
        fail(response, 415, "unsupported-media-type", "the body must be application/json");
        return std::nullopt;
    }
    // Parsing without exceptions gives a discarded value for broken text, so bad input ends as a
    // 400 here and not as an exception.
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        fail(response, 400, "bad-request", "the body must be a JSON object");
        return std::nullopt;
    }
    for (const auto& [key, value] : body.items()) {
        // A route with no fields still accepts "{}", but any key is refused, so a misspelt name
        // gives an error instead of being ignored.
        if (std::ranges::find(fields, key) == fields.end()) {
            fail(response, 400, "unknown-field",
                 fmt::format("\"{}\" is not a field of this request", key));
            return std::nullopt;
        }
    }
    // The parsed object is written out again rather than passing the raw body. Where a key was
    // given twice the parser keeps one value, so the command sees the same one that was checked.
    return body.dump();
}

bool isLoopback(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// The host named in a Host header or an origin, without its port.
std::string_view hostPart(std::string_view authority) {
    // IPv6 addresses contain colons themselves and stand in brackets: "[::1]:8080" gives "::1",
    // while "localhost:8080" is cut at its colon to "localhost". With no closing bracket the whole
    // text is returned, which matches no loopback name.
    if (authority.starts_with('[')) {
        const auto end = authority.find(']');
        return end == std::string_view::npos ? authority : authority.substr(1, end - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

// Returns the token or throws with the path and the reason, so a caller gets no empty token for a
// bad file. The checks collect one problem instead of throwing at once, so that the descriptor is
// closed in a single place.
std::string readTokenFile(const std::string& path) {
    // Not blocking: a FIFO there would hold the start until someone wrote to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(
            fmt::format("http.token_file {}: cannot open it: {}", path, std::strerror(errno)));
    struct stat info {};
    std::string token;
    std::string problem;
    // Asks about the open descriptor and not the path, so the file checked is the one read, even
    // if the name is pointed elsewhere in between. O_NOFOLLOW makes the open itself fail on a
    // symbolic link.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "is not a plain file";
    } else if (info.st_uid != ::geteuid()) {
        // Root's own file is refused too when the gateway runs as another user.
        problem = "belongs to another user: it must be the gateway user's own";
    } else if ((info.st_mode & 077) != 0) {
        // Any permission bit for group or others is enough: 0640 is refused, 0600 and 0400 pass.
        problem =
            fmt::format("others may read it (mode {:04o}): chmod 600 it", info.st_mode & 07777);
    } else {
        char buffer[1024];
        ssize_t got;
        // The size is tested before each piece is added, so at most 4096 + 1024 = 5120 bytes are
        // kept of a huge file, enough for the length check below to refuse it.
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && token.size() <= 4096)
            token.append(buffer, static_cast<std::size_t>(got));
        // Editors and shell commands tend to leave a line break at the end, which is not part of
        // the token. White space inside it stays and fails the check below.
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

// Takes the token out of an Authorization header, or gives an empty view when the scheme is
// another. The scheme's case does not matter and extra spaces are skipped: "bearer   abc" gives
// "abc". The result points into the header's text and is valid just as long as that is.
std::string_view bearerToken(std::string_view header) {
    constexpr std::string_view scheme = "bearer";
    if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return {};
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
    header.remove_prefix(scheme.size());
    while (header.starts_with(' ')) header.remove_prefix(1);
    return header;
}

// Differences are gathered with OR and judged at the end, so the time taken does not tell how many
// leading characters were right. An early return in the loop would undo that.
bool sameToken(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is looked at, whatever the given one holds.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ other);
    }
    // Volatile keeps the compiler from using the final test to cut the loop short.
    volatile unsigned char result = difference;
    // An empty expected token matches nothing, not even an empty given one.
    return result == 0 && !expected.empty();
}

// Checks the files the configuration names without opening a port, and returns the problems as
// text instead of throwing. Token and certificate are tried separately, so a mistake in one does
// not hide a mistake in the other.
std::vector<std::string> httpProblems(const HttpConfig& config) {
    std::vector<std::string> problems;
    if (!config.enabled) return problems;
    try {
        if (!config.tokenFile.empty()) readTokenFile(config.tokenFile);
    } catch (const std::exception& e) {
        problems.emplace_back(e.what());
    }
    try {
        if (!config.certFile.empty()) checkTlsPair(config.certFile, config.keyFile);
    } catch (const std::exception& e) {
        problems.emplace_back(e.what());
    }
    return problems;
}

HttpApi::HttpApi(HttpConfig config, HttpHost& host)
    : config_(std::move(config)), host_(host), feed_(host) {}

HttpApi::~HttpApi() {
    stop();
}

// Throws if the token file is bad, if a host other than loopback has no token, or if the server
// cannot start; the feed's thread is not running in any of these cases.
void HttpApi::start() {
    if (!config_.tokenFile.empty()) token_ = readTokenFile(config_.tokenFile);
    // token_ is empty only when no file is configured, since readTokenFile() refuses short tokens.
    // Without one, loopback is the sole place the port may listen.
    if (token_.empty() && !isLoopback(config_.host))
        throw std::runtime_error(
            fmt::format("http: listening on {} takes a token_file", config_.host));
    const bool tls = !config_.certFile.empty();
    HttpServerOptions options{
        .host = config_.host,
        .port = config_.port,
        .certFile = config_.certFile,
        .keyFile = config_.keyFile,
        .headTimeout = config_.headTimeout,
        .maxConnections = config_.maxConnections,
        .maxConnectionsPerAddress = config_.maxConnectionsPerAddress,
        .maxBody = maxBody,
        .defaultHeaders = {
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Frame-Options", "DENY"},
            {"Cross-Origin-Opener-Policy", "same-origin"},
            {"Cross-Origin-Resource-Policy", "same-origin"},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
             "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}}};
    // Sent with TLS only, as browsers ignore it over plain HTTP. 31536000 s are 365 days, during
    // which a browser that saw it insists on HTTPS for this host.
    if (tls) options.defaultHeaders.emplace_back("Strict-Transport-Security", "max-age=31536000");
    server_ = std::make_unique<HttpServer>(std::move(options));
    // Before start(), so that the first request already finds the routes, the error forms and the
    // guard in place.
    routes();
    int port = 0;
    try {
        port = server_->start();
    } catch (...) {
        // Dropped so that a later stop(), from the destructor too, does not act on a server that
        // did not start.
        server_.reset();
        throw;
    }
    feed_.start();
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's. The port
    // logged is the one start() returned.
    const bool v6 = config_.host.find(':') != std::string::npos;
    logInfo(
        "http: the console, /api/v1, /healthz, /metrics, POST /reload and "
        "/readers/NAME/capture/start|stop on {}://{}{}{}:{}{}",
        tls ? "https" : "http", v6 ? "[" : "", config_.host, v6 ? "]" : "", port,
        token_.empty() ? "" : " (bearer token required)");
}

// Can be called again, or after a start() that failed, when server_ is null.
void HttpApi::stop() {
    // The feeds end first, so their connections close with them.
    feed_.stop();
    if (server_) server_->stop();
}

void HttpApi::routes() {
    HttpServer& http = *server_;
    // Figures are read on the server's loop; commands, which wait for a reader or a reload, on
    // its workers.
    auto get = [&](const std::string& pattern, HttpServer::Handler handler) {
        http.route("GET", pattern, std::move(handler), Runs::onLoop);
    };

    // The page's own files, and the API's description.
    for (const EmbeddedAsset& asset : embeddedAssets()) {
        std::string type(asset.type);
        if (type.starts_with("text/")) type += "; charset=utf-8";
        get(std::string(asset.path), [&asset, type](Request&, Response& response) {
            response.setContent(std::string(asset.body.data(), asset.body.size()), type);
        });
    }

    get("/metrics", [this](Request&, Response& response) {
        response.setContent(prometheusText(host_.snapshot()) + httpMetricsText(server_->counters()),
                            "text/plain; version=0.0.4");
    });
    get("/healthz", [this](Request&, Response& response) {
        const auto [healthy, body] = healthReport(host_.snapshot());
        response.status = healthy ? 200 : 503;
        response.setContent(body, "application/json");
    });
    // Two routes per command: the older one passes the raw body on and answers with the command's
    // reply as it is, while the one under /api/v1 accepts no fields and adds code and text to
    // failures. Both wait for the command, hence the worker.
    for (std::string_view name : gatewayCommandNames()) {
        http.route(
            "POST", fmt::format("/{}", name),
            [this, name](Request& request, Response& response) {
                answerCommand(host_.command({.name = std::string(name), .payload = request.body}),
                              response);
            },
            Runs::onWorker);
        http.route(
            "POST", fmt::format("/api/v1/{}", name),
            [this, name](Request& request, Response& response) {
                if (const auto args = arguments(request, response, {}))
                    answerApi(host_.command({.name = std::string(name), .payload = *args}),
                              response);
            },
            Runs::onWorker);
    }
    // The second group of the pattern makes the command's name: ".../capture/start" asks the
    // reader for "start-capture".
    http.route(
        "POST", std::string(readerCaptureRoute),
        [this](Request& request, Response& response) {
            answerCommand(
                host_.askReader(request.matches[1].str(),
                                {.name = fmt::format("{}-capture", request.matches[2].str()),
                                 .payload = request.body}),
                response);
        },
        Runs::onWorker);

    get("/api/v1/gateway", [this](Request&, Response& response) {
        sendJson(response, feed_.gatewayJson(host_.snapshot()));
    });
    get("/api/v1/readers", [this](Request&, Response& response) {
        sendJson(response, feed_.readersJson(host_.snapshot()));
    });
    get(fmt::format("/api/v1/readers/{}", readerName),
        [this](Request& request, Response& response) {
            const auto row = feed_.readerJson(host_.snapshot(), request.matches[1].str());
            if (!row) return fail(response, 404, "not-found", "no such reader");
            sendJson(response, *row);
        });
    get(fmt::format("/api/v1/readers/{}/tags", readerName),
        [this](Request& request, Response& response) {
            // The host is asked first because tagsJson() gives an empty list for an unknown name,
            // which would look like a reader with no tags.
            const std::string name = request.matches[1].str();
            if (!host_.hasReader(name)) return fail(response, 404, "not-found", "no such reader");
            sendJson(response, feed_.tagsJson(name, maxTagsListed));
        });
    // Zones: each with its figures, and the tags in one.
    get("/api/v1/zones", [this](Request&, Response& response) {
        json zones = json::array();
        // One snapshot serves the whole list, so the zones' figures belong to the same moment of
        // asking.
        for (const ZoneStatistics& zone : host_.snapshot().zones)
            zones.push_back({{"zone", zone.zone},
                             {"present", zone.present},
                             {"arrived", zone.arrived},
                             {"moved", zone.moved},
                             {"departed", zone.departed}});
        sendJson(response, {{"zones", std::move(zones)}});
    });
    get(fmt::format("/api/v1/zones/{}/tags", readerName),
        [this](Request& request, Response& response) {
            // No value means the zone is unknown; a zone without tags still answers 200.
            auto tags = host_.zoneTags(request.matches[1].str(), maxTagsListed);
            if (!tags) return fail(response, 404, "not-found", "no such zone");
            sendJson(response, *tags);
        });
    for (const CommandRoute& route : commandRoutes()) {
        // `route` refers to an entry of the static table, not to a loop copy, so capturing it by
        // reference outlasts this function.
        auto handler = [this, &route](Request& request, Response& response) {
            const std::string name = request.matches[1].str();
            if (!host_.hasReader(name)) return fail(response, 404, "not-found", "no such reader");
            const auto args = arguments(request, response, route.fields);
            // arguments() has already written the error into the response.
            if (!args) return;
            // The reserved bank holds the tag's kill and access passwords: never sent to a page.
            if (route.command == "read-memory" && !args->empty()) {
                // The text comes from dump(), so this parse cannot fail. The bank may be given by
                // name or by number, and both forms are compared; if it is missing the value is
                // null, matches neither, and the command deals with it.
                const json bank = json::parse(*args).value("bank", json());
                if (bank == "reserved" || bank == 0)
                    return fail(response, 403, "forbidden",
                                "the reserved bank holds the tag's passwords: it is not read "
                                "over HTTP");
            }
            answerApi(host_.askReader(name, {.name = std::string(route.command), .payload = *args}),
                      response);
        };
        http.route(std::string(route.method),
                   fmt::format("/api/v1/readers/{}/{}", readerName, route.leaf), handler,
                   Runs::onWorker);
    }

    get("/api/v1/events", [this](Request& request, Response& response) {
        // Without the parameter the page gets the readers' and gateway's messages but no tags.
        const std::string reader = request.param("reader");
        if (!reader.empty() && !host_.hasReader(reader))
            return fail(response, 404, "not-found", "no such reader");
        const std::shared_ptr<FeedClient> client = feed_.subscribe(reader);
        if (!client) {
            // At once, and with when to come back: a page never waits for a slot.
            response.setHeader("Retry-After", "5");
            return fail(response, 429, "busy",
                        fmt::format("{} pages watch already", ConsoleFeed::maxClients));
        }
        // Asks a proxy such as nginx to pass events on as they come instead of buffering them.
        response.setHeader("X-Accel-Buffering", "no");
        response.type = "text/event-stream";
        // The feed takes the place of a body: the server sends what is queued in the client.
        response.feed = client;
        // Gives the place back when the connection ends. Without it, sixteen pages opened and
        // closed would use up maxClients and later ones would get 429. The captured pointer keeps
        // the client alive until then.
        response.ended = [this, client] { feed_.unsubscribe(client); };
    });

    // Errors of the server itself (no route, a body or head too large) in the API's form.
    http.errors([](Response& response) {
        // Read first, because fail() writes the status again. A status not listed keeps its number
        // and gets the general text.
        const int status = response.status;
        if (status == 404)
            fail(response, 404, "not-found", "no such resource");
        else if (status == 405)
            fail(response, 405, "method-not-allowed", "this resource does not take that method");
        else if (status == 413)
            fail(response, 413, "too-large", fmt::format("bodies are at most {} bytes", maxBody));
        else if (status == 431)
            fail(response, 431, "too-large", "the request's head is too large");
        else if (status == 503)
            fail(response, 503, "busy", "too many commands wait: try again");
        else if (status == 500)
            fail(response, 500, "internal", "the gateway could not answer this request");
        else
            fail(response, status, "bad-request", "the request cannot be served");
    });

    // Returning true means the response is already filled with a refusal; false lets the request
    // go on to its route. The order matters: the token comes first, then the host name, which
    // applies to open files too, and last the origin, from which open files are exempt.
    http.guard([this](const Request& request, Response& response) {
        // The path must equal the asset's exactly; anything else needs the token.
        const bool open = std::ranges::any_of(embeddedAssets(), [&](const EmbeddedAsset& asset) {
            return asset.open && asset.path == request.path;
        });
        if (!token_.empty() && !open) {
            if (!sameToken(bearerToken(request.header("Authorization")), token_)) {
                // A 401 has to name the scheme it expects, which this header does.
                response.setHeader("WWW-Authenticate", "Bearer");
                fail(response, 401, "unauthorized",
                     "this gateway needs its token: Authorization: Bearer <token>");
                return true;
            }
        }
        // Without a token only loopback reaches the port, but a page in the operator's browser
        // may still try: a name that resolves to 127.0.0.1 (rebinding) is refused.
        const std::string host = request.header("Host");
        // The port is ignored here, so "localhost:8080" passes. A request without a Host header
        // passes too. With a token set the check is skipped, as the token has been shown by then,
        // except for open files.
        if (token_.empty() && !host.empty() && !isLoopback(hostPart(host))) {
            fail(response, 403, "forbidden", "this gateway answers to loopback names only");
            return true;
        }
        // A page of another origin may open the console, but neither read what the gateway
        // serves nor ask for anything: a feed or a reader's command is as much as a change.
        if (open) return false;
        const std::string origin = request.header("Origin");
        const auto scheme = origin.find("://");
        const std::string site = request.header("Sec-Fetch-Site");
        if ((!origin.empty() && (scheme == std::string::npos ||
                                 std::string_view(origin).substr(scheme + 3) != host)) ||
            site == "cross-site" || site == "same-site") {
            fail(response, 403, "forbidden", "requests from another site are refused");
            return true;
        }
        return false;
    });
}

}  // namespace varneld
