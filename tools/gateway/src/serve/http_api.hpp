// serve/: what people and programs look at and ask through: the HTTP API, the console's state,
// feed and assets, /metrics and /healthz. It asks through commands/ and reads the parts' own
// plain figures (serve/snapshot.hpp) and the tag events, never the parts' classes; nothing under
// it knows it. A front beside the HTTP API (LLRP) sits here on the same terms.
//
// The gateway's HTTP port: /metrics, /healthz and the gateway and capture commands as before,
// the management API under /api/v1 (described by /api/v1/openapi.json), its live feed
// /api/v1/events and the operator's console at /. Every command goes through the one command
// layer the broker uses. Off loopback every request but the page's own files needs the bearer
// token; HTTPS with a certificate and key. The routes are served by serve/http_server.*.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "serve/console.hpp"
#include "serve/http_server.hpp"

namespace varneld {

class HttpApi {
  public:
    HttpApi(HttpConfig config, HttpHost& host);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // Reads the token, binds and serves: std::runtime_error, saying why, when it cannot.
    void start();
    void stop();

    // A round's events, on the reader's thread: what the console shows of its tags.
    void observe(const std::string& reader, std::span<const TagEvent> events,
                 const ReportOptions& report) {
        feed_.observe(reader, events, report);
    }

  private:
    void routes();

    const HttpConfig config_;
    HttpHost& host_;
    std::string token_;  // "" when none is needed; never logged
    ConsoleFeed feed_;
    std::unique_ptr<HttpServer> server_;
};

// The token in `path`: the file must be the gateway user's own, a plain file, readable by
// nobody else, and hold at least 16 characters. std::runtime_error saying which rule failed.
std::string readTokenFile(const std::string& path);
// The token of an Authorization header ("Bearer TOKEN", the scheme in any case); "" when the
// header holds none.
std::string_view bearerToken(std::string_view header);
// What would keep the HTTP port from starting, found without binding (varneld --check): the
// token file's rules and the certificate and key.
std::vector<std::string> httpProblems(const HttpConfig& config);
// Compares in time that depends on the expected token's length only.
bool sameToken(std::string_view given, std::string_view expected);

}  // namespace varneld
