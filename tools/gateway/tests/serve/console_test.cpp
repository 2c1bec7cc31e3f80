// The management API and the console's feed against varneld and varnel-sim processes: every
// endpoint with its errors, the token rules, TLS, the size limit and the headers; and the
// feed's bound on a page that does not keep up.
#include "serve/console.hpp"

#include <sys/stat.h>

#include "feed_reader.hpp"
#include "fixture.hpp"
#include "serve/http_api.hpp"

namespace varneld::test {
namespace {

// One exchange's result. Status 0 with a null body means that no HTTP answer came at all, so a
// failed connection shows up as a plain mismatch in the status checks. The text is the body as
// received, for pages that are not JSON and for failure messages.
struct Answer {
    int status = 0;
    Json body;
    httplib::Headers headers;
    std::string text;
};

// One request to the gateway's port; `token` sent as a bearer token when not empty.
Answer call(int port, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& type = "application/json",
            httplib::Headers headers = {}, const std::string& token = "",
            const std::string& host = "127.0.0.1") {
    // A fresh client for each call, so no connection or header carries over from one request to
    // the next.
    httplib::Client http(host, port);
    http.set_read_timeout(30, 0);
    // The headers are the function's own copy, so the caller's stay as they were. They are a
    // multimap: a test that sends its own Authorization header leaves the token empty, or both
    // would go out.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // Anything but GET and PUT goes out as a POST. A GET drops the body and the type, which is why
    // the GET rows below can pass empty ones.
    const httplib::Result result = method == "GET"   ? http.Get(path, headers)
                                   : method == "PUT" ? http.Put(path, headers, body, type)
                                                     : http.Post(path, headers, body, type);
    if (!result) return {};
    // Parsing without exceptions: a body that is not JSON, such as the page or its script, gives a
    // discarded value instead of a throw. Checks of is_object() then fail on it, while the text
    // still holds the raw body.
    Answer answer{result->status, Json::parse(result->body, nullptr, false), result->headers,
                  result->body};
    return answer;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class ConsoleApiTest : public GatewayTest {};

// The steps share one gateway and build on each other: the wait for tags supplies a real EPC, the
// table sets and writes values, and the calls after it read those values back. Moving a step
// changes what the later ones find.
TEST_F(ConsoleApiTest, EveryEndpointAnswersAndRefusesInJson) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.1", 4, 11);
    // door2 has no reader behind it: a reader down, with its reason.
    const ClosedPort nobody;
    // The order of the readers matters: the checks below find door1 at index 0 and door2 at index
    // 1 of the answer.
    Gateway gateway(directory_, broker.url(),
                    {{"door1", door1.uri(), ""},
                     {"door2", "tcp://127.0.0.1:" + std::to_string(nobody.port()), ""}});
    const int port = gateway.httpPort();
    ASSERT_GT(port, 0) << gateway.log();

    // The status is tested before the body is indexed, since a failed call leaves a null body and
    // looking up a key in a const null throws. It is an assertion because tags[0] below needs a
    // tag to be there.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Answer tags = call(port, "GET", "/api/v1/readers/door1/tags");
            return tags.status == 200 && tags.body["tags"].size() == 4;
        },
        10s));
    const Json tags = call(port, "GET", "/api/v1/readers/door1/tags").body["tags"];
    // Memory commands need a tag that is really in the field; the table's "DEAD" row shows the
    // reader's error for one that is not.
    const std::string epc = tags[0]["epc"];
    for (const Json& tag : tags) {
        for (const char* key : {"epc", "antenna", "rssi", "readCount", "firstSeen", "lastSeen"})
            EXPECT_TRUE(tag.contains(key)) << key << " in " << tag;
    }
    const Answer readers = call(port, "GET", "/api/v1/readers");
    ASSERT_EQ(readers.status, 200);
    // Asserted, not expected: the lines below index both entries.
    ASSERT_EQ(readers.body["readers"].size(), 2u);
    EXPECT_EQ(readers.body["readers"][0]["state"], "running");
    EXPECT_EQ(readers.body["readers"][0]["tagsPresent"], 4);
    EXPECT_GT(readers.body["readers"][0]["rounds"].get<int>(), 0);
    EXPECT_TRUE(readers.body["readers"][0]["link"].contains("framesReceived"));
    EXPECT_EQ(readers.body["readers"][1]["state"], "reconnecting");
    EXPECT_NE(readers.body["readers"][1]["lastError"].get<std::string>().find("refused"),
              std::string::npos)
        << readers.text;

    // Two 16-bit words from word 0 of user memory, so 4 bytes or 8 hex digits: just what the write
    // row's "BEEF0042" fills. The same body serves door1, the unreachable door2 and the final read
    // back.
    const std::string read =
        Json{{"epc", epc}, {"bank", "user"}, {"wordPtr", 0}, {"wordCount", 2}}.dump();
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        const char* code;  // the error's code, or a key the answer holds
        std::string type = "application/json";
    };
    // The rows run in order against one reader. Power 20 is set before the refused values, so
    // reading 20 afterwards also shows that none of those took effect. The write precedes the read
    // of the same words, and the inventory is stopped and then started again, so that the reader
    // is left reading.
    const Case cases[] = {
        {"GET", "/api/v1/gateway", "", 200, "broker"},
        {"GET", "/api/v1/readers/door1", "", 200, "rateHistory"},
        {"GET", "/api/v1/readers/nobody", "", 404, "not-found"},
        {"GET", "/api/v1/readers/nobody/tags", "", 404, "not-found"},
        {"GET", "/api/v1/readers/door1/power", "", 200, "power"},
        {"PUT", "/api/v1/readers/door1/power", R"({"power":20})", 200, "result"},
        {"PUT", "/api/v1/readers/door1/power", R"({"power":999})", 422, "refused"},
        {"PUT", "/api/v1/readers/door1/power", R"({"power":20,"file":"/etc/passwd"})", 400,
         "unknown-field"},
        {"PUT", "/api/v1/readers/door1/power", "[20]", 400, "bad-request"},
        {"PUT", "/api/v1/readers/door1/power", "{\"power\":", 400, "bad-request"},
        {"PUT", "/api/v1/readers/door1/power", R"({"power":20})", 415, "unsupported-media-type",
         "text/plain"},
        {"GET", "/api/v1/readers/door1/scan-time", "", 200, "scanTime"},
        {"PUT", "/api/v1/readers/door1/scan-time", R"({"scanTime":3})", 200, "result"},
        {"POST", "/api/v1/readers/door1/memory/write",
         Json{{"epc", epc}, {"bank", "user"}, {"wordPtr", 0}, {"data", "BEEF0042"}}.dump(), 200,
         "result"},
        {"POST", "/api/v1/readers/door1/memory/read", read, 200, "data"},
        {"POST", "/api/v1/readers/door1/memory/read",
         Json{{"epc", epc}, {"bank", "reserved"}, {"wordPtr", 0}, {"wordCount", 4}}.dump(), 403,
         "forbidden"},
        {"POST", "/api/v1/readers/door1/memory/read",
         Json{{"epc", "DEAD"}, {"bank", "user"}, {"wordPtr", 0}, {"wordCount", 1}}.dump(), 422,
         "reader-error"},
        {"POST", "/api/v1/readers/door2/memory/read", read, 503, "unavailable"},
        {"POST", "/api/v1/readers/door1/memory/read", "", 422, "refused"},
        {"POST", "/api/v1/readers/door1/inventory/stop", "", 200, "result"},
        {"POST", "/api/v1/readers/door1/inventory/start", "", 200, "result"},
        {"POST", "/api/v1/readers/door1/capture/stop", "", 422, "refused"},
        {"POST", "/api/v1/reload", "", 200, "unchanged"},
        {"POST", "/api/v1/reload", R"({"file":"/etc/passwd"})", 400, "unknown-field"},
        {"POST", "/api/v1/reload", std::string(20000, ' '), 413, "too-large"},
        {"GET", "/api/v1/nothing", "", 404, "not-found"},
        {"GET", "/api/v1/openapi.json", "", 200, "openapi"},
        {"POST", "/reload", "", 200, "unchanged"},
    };
    for (const Case& c : cases) {
        // The body is cut to 60 characters because one row sends 20000 spaces, which would bury
        // the rest of a failure message.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
        const Answer answer = call(port, c.method, c.path, c.body, c.type);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        // Ends the test if the answer is not an object, since value() below throws on any other
        // kind of JSON.
        ASSERT_TRUE(answer.body.is_object()) << answer.text;
        if (c.status >= 400 && c.path != "/reload") {
            // The default "" turns a missing code into a failed comparison instead of an
            // exception, so the raw answer is still printed.
            EXPECT_EQ(answer.body.value("code", ""), c.code) << answer.text;
            EXPECT_FALSE(answer.body.value("text", "").empty()) << answer.text;
        } else {
            EXPECT_TRUE(answer.body.contains(c.code)) << answer.text;
        }
    }
    // The header's output is the broker's, as the metrics have it.
    EXPECT_EQ(call(port, "GET", "/api/v1/gateway").body["broker"]["output"], "mqtt");
    // What was set and written reads back.
    EXPECT_EQ(call(port, "GET", "/api/v1/readers/door1/power").body["power"], 20);
    EXPECT_EQ(call(port, "GET", "/api/v1/readers/door1/scan-time").body["scanTime"], 3);
    EXPECT_EQ(call(port, "POST", "/api/v1/readers/door1/memory/read", read).body["data"],
              "BEEF0042");
    // The access password given with a command is in no log line.
    call(port, "POST", "/api/v1/readers/door1/memory/read",
         Json{{"epc", epc},
              {"bank", "user"},
              {"wordPtr", 0},
              {"wordCount", 1},
              {"password", "5EC2E7A5"}}
             .dump());
    // The read's own answer is not looked at; what counts is that the password it carried did not
    // reach the log.
    EXPECT_EQ(gateway.log().find("5EC2E7A5"), std::string::npos);
    // `curl -X POST`: no body, no length.
    EXPECT_EQ(gateway.postWithoutLength("/api/v1/readers/door1/inventory/stop").first, 200);
    // Idle is awaited before the start below, so that the start acts on a reader that has really
    // stopped.
    ASSERT_TRUE(waitUntil(
        [&] { return call(port, "GET", "/api/v1/readers/door1").body["state"] == "idle"; }, 10s));
    EXPECT_EQ(gateway.postWithoutLength("/api/v1/readers/door1/inventory/start").first, 200);

    // Every path the description lists is served.
    const Json description = call(port, "GET", "/api/v1/openapi.json").body;
    EXPECT_EQ(description["openapi"].get<std::string>().substr(0, 2), "3.");
    // Walks the served description itself, so a path added there is called here without a change
    // to this test. For example, /api/v1/readers/{reader}/power becomes
    // /api/v1/readers/door1/power and must answer 200.
    for (const auto& [path, operations] : description["paths"].items()) {
        const std::string concrete = std::regex_replace(path, std::regex(R"(\{reader\})"), "door1");
        // Only GET operations are tried, as the others need bodies and change state. The event
        // feed is left out because it stays open, so a plain call would wait on it instead of
        // returning.
        if (!operations.contains("get") || concrete == "/api/v1/events") continue;
        if (path.find("{zone}") != std::string::npos) continue;  // no zones here: the zones' test
        EXPECT_EQ(call(port, "GET", concrete).status, 200) << path;
    }
}

TEST_F(ConsoleApiTest, ThePageAndTheApiSendTheirSecurityHeadersAndRefuseOtherSites) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.1", 2, 12);
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}});
    const int port = gateway.httpPort();

    const Answer page = call(port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    const std::string policy = page.headers.find("Content-Security-Policy")->second;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    // Searched in the whole policy, so neither scripts nor styles may allow inline code.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    // Each header is checked on both the page and an API answer, so setting it for only one of the
    // two fails.
    for (const auto& [name, value] :
         {std::pair{"X-Content-Type-Options", "nosniff"}, std::pair{"X-Frame-Options", "DENY"},
          std::pair{"Referrer-Policy", "no-referrer"}, std::pair{"Cache-Control", "no-store"}}) {
        EXPECT_EQ(page.headers.find(name)->second, value) << name;
        EXPECT_EQ(call(port, "GET", "/api/v1/readers").headers.find(name)->second, value) << name;
    }
    // No inline script or style, nothing from elsewhere.
    for (const char* path : {"/", "/console.js", "/console.css"}) {
        const std::string text = call(port, "GET", path).text;
        // Matches a script tag that has no src before its closing '>': <script src="/console.js">
        // passes, a bare <script> does not.
        EXPECT_FALSE(std::regex_search(text, std::regex(R"(<script(?![^>]*\bsrc=))"))) << path;
        // Runs over the script and the stylesheet too, so markup built in the script with a style=
        // or onclick= attribute fails like markup in the page.
        EXPECT_FALSE(std::regex_search(text, std::regex(R"(\sstyle=|\son[a-z]+=)"))) << path;
        EXPECT_FALSE(std::regex_search(
            std::regex_replace(text, std::regex(R"(http://www\.w3\.org/2000/svg)"), ""),
            std::regex(R"(https?://)")))
            << path;
    }
    // A page of another site may not act; a name that is not loopback's is not answered.
    EXPECT_EQ(call(port, "POST", "/api/v1/readers/door1/inventory/stop", "", "application/json",
                   {{"Origin", "http://elsewhere.example"}})
                  .body["code"],
              "forbidden");
    // Another site is told by either of two headers: Origin in the call above, Sec-Fetch-Site
    // here. This one also covers /reload, which lies outside /api/v1.
    EXPECT_EQ(
        call(port, "POST", "/reload", "", "application/json", {{"Sec-Fetch-Site", "cross-site"}})
            .status,
        403);
    EXPECT_EQ(call(port, "GET", "/api/v1/readers", "", "", {{"Host", "rebound.example"}}).status,
              403);
    // Reads are refused to other sites too: a feed holds one of the few slots, and the power
    // read runs a reader command. The page itself still opens from a link elsewhere.
    struct Read {
        const char* path;
        httplib::Headers headers;
        int status;
    };
    // Both cross-site and same-site are refused, so a neighbouring subdomain counts as another
    // site. The value "none" is what a browser sends when the user opens the address directly, and
    // it is answered.
    const Read reads[] = {
        {"/api/v1/readers/door1/power", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"/api/v1/readers/door1/power", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"/api/v1/readers/door1/power", {{"Origin", "http://elsewhere.example"}}, 403},
        {"/api/v1/events", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"/api/v1/readers", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"/api/v1/readers/door1/power", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"/api/v1/readers", {{"Sec-Fetch-Site", "none"}}, 200},
        {"/", {{"Sec-Fetch-Site", "cross-site"}}, 200},
    };
    for (const Read& read : reads)
        EXPECT_EQ(call(port, "GET", read.path, "", "", read.headers).status, read.status)
            << read.path << " " << read.headers.begin()->first << ": "
            << read.headers.begin()->second;
    // The refused stop above must not have acted: a gateway that stopped the reader and then
    // answered 403 would show another state here.
    EXPECT_EQ(call(port, "GET", "/api/v1/readers/door1").body["state"], "running");
}

// Writes a token file with this mode; its path.
fs::path tokenFile(const fs::path& directory, const std::string& token, mode_t mode) {
    // One fixed name per directory, so a second call overwrites the first file.
    const fs::path path = directory / "token";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the mode is set. The newline is not part of the token: the test below sends the token
    // without it and is let in.
    std::ofstream(path) << token << "\n";
    ::chmod(path.c_str(), mode);
    return path;
}

TEST_F(ConsoleApiTest, OffLoopbackEveryCallButThePageNeedsTheToken) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.1", 2, 13);
    // 24 characters, within the 16 to 4096 that the gateway's own message asks for.
    const std::string token = "c0nsole-token-4f9a2e71b3";
    const fs::path file = tokenFile(directory_, token, 0600);
    // 127.0.0.2 stands for any address but 127.0.0.1: a token is required there.
    Gateway gateway(directory_, broker.url(), {{"door1", door1.uri(), ""}},
                    "[http]\nlisten = \"127.0.0.2:0\"\ntoken_file = \"" + file.string() + "\"\n");
    const int port = gateway.httpPort();
    ASSERT_GT(port, 0) << gateway.log();
    EXPECT_EQ(gateway.log().find(token), std::string::npos);
    const std::string host = "127.0.0.2";
    struct Case {
        const char* method;
        const char* path;
        std::string token;
        int status;
    };
    // The wrong tokens are one character too long, one too short, and the word "Bearer" itself.
    // The feed with an unknown reader gives 401 without the token and 404 with it: the token is
    // checked before the reader is looked up, and the 404 keeps the row from opening a stream that
    // stays open.
    const Case cases[] = {
        {"GET", "/", "", 200},
        {"GET", "/console.js", "", 200},
        {"GET", "/api/v1/readers", "", 401},
        {"GET", "/api/v1/readers", token + "x", 401},
        {"GET", "/api/v1/readers", token.substr(0, token.size() - 1), 401},
        {"GET", "/api/v1/readers", "Bearer", 401},
        {"GET", "/api/v1/readers", token, 200},
        {"GET", "/api/v1/events?reader=nobody", "", 401},
        {"GET", "/api/v1/events?reader=nobody", token, 404},
        {"GET", "/api/v1/openapi.json", "", 401},
        {"GET", "/metrics", "", 401},
        {"GET", "/metrics", token, 200},
        {"GET", "/healthz", "", 401},
        {"POST", "/reload", "", 401},
        {"POST", "/reload", token, 200},
        {"POST", "/readers/door1/capture/stop", "", 401},
        {"POST", "/api/v1/readers/door1/inventory/stop", "", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " with " +
                     (c.token.empty() ? "no token" : c.token));
        const Answer answer =
            call(port, c.method, c.path, "", "application/json", {}, c.token, host);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.status == 401) {
            EXPECT_EQ(answer.body["code"], "unauthorized");
            EXPECT_EQ(answer.headers.find("WWW-Authenticate")->second, "Bearer");
        }
    }
    // The scheme is a word in any case.
    for (const char* scheme : {"bearer ", "BEARER ", "Bearer  "})
        EXPECT_EQ(call(port, "GET", "/api/v1/readers", "", "", {{"Authorization", scheme + token}},
                       "", host)
                      .status,
                  200)
            << scheme;
    // The stop sent without a token in the table must not have reached the reader.
    EXPECT_EQ(call(port, "GET", "/api/v1/readers/door1", "", "", {}, token, host).body["state"],
              "running");
}

TEST_F(ConsoleApiTest, AGatewayWithoutAProperTokenFileRefusesToStart) {
    // Each row has one thing wrong with its token file. The tokens "(none)" and "(fifo)" are
    // markers for the loop: the first names a file that does not exist, the second has the file
    // replaced by a FIFO.
    struct Case {
        const char* what;
        std::string listen;
        std::string token;  // "" for no token_file key
        mode_t mode;
        const char* says;
    };
    const Case cases[] = {
        {"off loopback, no token", "127.0.0.2:0", "", 0600, "takes a token_file"},
        {"others may read it", "127.0.0.2:0", "c0nsole-token-4f9a2e71b3", 0640, "chmod 600"},
        {"too short", "127.0.0.2:0", "short", 0600, "16 to 4096"},
        {"missing", "127.0.0.2:0", "(none)", 0600, "cannot open"},
        {"a FIFO", "127.0.0.2:0", "(fifo)", 0600, "is not a plain file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string http = "[http]\nlisten = \"" + c.listen + "\"\n";
        if (!c.token.empty()) {
            fs::path file = c.token == "(none)" ? directory_ / "absent"
                                                : tokenFile(directory_, c.token, c.mode);
            if (c.token == "(fifo)") {
                // tokenFile has just made a plain file at this path, and mkfifo fails when the
                // path exists. The FIFO gets mode 0600 so that its kind, not its permissions, is
                // what gets refused.
                fs::remove(file);
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            }
            http += "token_file = \"" + file.string() + "\"\n";
        }
        // Apart from the [http] section the configuration is the same for each row, so the refusal
        // comes from there. The temporary stream closes before varneld is started, so the file is
        // complete when it is read.
        std::ofstream(directory_ / "bad.toml")
            << "[gateway]\nname = \"dock1\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:1\"\n"
            << http << "[queue]\npath = \"" << (directory_ / "q.db").string() << "\"\n"
            << "[[reader]]\nname = \"door1\"\nuri = \"tcp://127.0.0.1:1\"\n";
        // The wait below also covers the FIFO: a plain open for reading blocks until a writer
        // comes, and a process stuck there would still be running after 20 s.
        Process varneld({VARNELD_PATH, "--config", (directory_ / "bad.toml").string()},
                        directory_ / "bad.log");
        // It ends at once, saying why.
        ASSERT_TRUE(waitUntil([&] { return !varneld.running(); }, 20s));
        const std::string log = varneld.output();
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        // Only the 24-character token is looked for. The empty token would be found in any log,
        // and "short" or a marker is not a secret.
        if (c.token.size() >= 16) {
            EXPECT_EQ(log.find(c.token), std::string::npos) << log;
        }
        fs::remove(directory_ / "bad.log");
        // --check (systemd's ExecStartPre) says the same, so the unit does not start at all.
        Process check({VARNELD_PATH, "--config", (directory_ / "bad.toml").string(), "--check"},
                      directory_ / "check.log");
        // systemd does not start a unit whose ExecStartPre fails, so the code matters here as well
        // as the message.
        EXPECT_EQ(check.stop(0), 2);
        EXPECT_NE(check.output().find(c.says), std::string::npos) << check.output();
        fs::remove(directory_ / "check.log");
        // Clears the way for the next row: a FIFO left at this path would block the next opening
        // for writing. Removing a file that is not there is no error, which the rows without one
        // rely on.
        fs::remove(directory_ / "token");
    }
}

TEST_F(ConsoleApiTest, HttpsWithTheCertificateAndKeyGiven) {
    Broker broker(directory_);
    SimProcess door1(directory_, "127.0.0.1", 2, 14);
    const fs::path cert = directory_ / "cert.pem", key = directory_ / "key.pem";
    // Makes a self-signed certificate and its key in one step. With -nodes the key has no
    // passphrase, so the gateway can load it unattended.
    Process openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                     "/CN=127.0.0.1", "-days", "1", "-keyout", key.string(), "-out", cert.string()},
                    directory_ / "openssl.log");
    ASSERT_TRUE(waitUntil([&] { return !openssl.running(); }, 60s));
    // The file's presence stands for success here; if it is missing, the tool's own output is
    // shown.
    ASSERT_TRUE(fs::exists(cert)) << readFile(directory_ / "openssl.log");
    Gateway gateway(
        directory_, broker.url(), {{"door1", door1.uri(), ""}},
        "[http]\ncert_file = \"" + cert.string() + "\"\nkey_file = \"" + key.string() + "\"\n");
    ASSERT_NE(gateway.log().find("https://127.0.0.1:"), std::string::npos) << gateway.log();
    httplib::SSLClient https("127.0.0.1", gateway.httpPort());
    // The certificate is self-signed, so no authority the client knows vouches for it. The test is
    // about the gateway serving TLS with the given files, not about trust in them.
    https.enable_server_certificate_verification(false);
    const auto answer = https.Get("/api/v1/readers/door1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->has_header("Strict-Transport-Security"));
    // Plain HTTP gets no answer there.
    httplib::Client plain("127.0.0.1", gateway.httpPort());
    // A TLS port may just wait for a handshake that plain HTTP does not send, so the client gives
    // up after 5 s.
    plain.set_read_timeout(5, 0);
    const auto refused = plain.Get("/api/v1/readers");
    // A dropped connection, a timeout and an error status all pass; only a normal 200 does not.
    EXPECT_TRUE(!refused || refused->status != 200);
}

TEST_F(ConsoleApiTest, TheFeedTellsStatesRatesAndTagsAndBoundsItsPages) {
    Broker broker(directory_);
    auto door1 = std::make_unique<SimProcess>(directory_, "127.0.0.1", 3, 15);
    Gateway gateway(directory_, broker.url(), {{"door1", door1->uri(), ""}});
    const int port = gateway.httpPort();
    EXPECT_EQ(call(port, "GET", "/api/v1/events?reader=nobody").status, 404);
    {
        // The reader lives in this block so that its connection is closed before the pages are
        // counted below.
        FeedReader feed(port, "?reader=door1");
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string text = feed.text();
                // The text gathers all that has arrived, so the events may come in any order. In
                // the tags pattern '.' does not match a newline, so the EPC must be in the data
                // line directly after that event's name.
                return text.find("event: snapshot") != std::string::npos &&
                       text.find("event: readers") != std::string::npos &&
                       text.find("event: gateway") != std::string::npos &&
                       text.find("event: rates") != std::string::npos &&
                       std::regex_search(text, std::regex("event: tags\ndata: .*\"epc\""));
            },
            15s))
            << feed.text().substr(0, 2000);
        // The reader lost: its state changes in the feed, with the reason: its process gone,
        // the link is closed (not an answer late).
        door1->kill();
        ASSERT_TRUE(waitUntil(
            [&] {
                // Excluding newlines keeps the reason and the state within one data line, and the
                // pattern needs lastError to come before state in it. Two reasons are accepted
                // because a failed attempt to reopen may already have replaced the loss itself.
                return std::regex_search(
                    feed.text(),
                    std::regex("data: [^\n]*\"lastError\":\"(link lost|cannot open)[^\n]*"
                               "\"state\":\"reconnecting\""));
            },
            10s))
            << feed.text().substr(feed.text().size() > 3000 ? feed.text().size() - 3000 : 0);
        ASSERT_TRUE(waitUntil(
            [&] { return gateway.log().find("door1: link lost") != std::string::npos; }, 10s))
            << gateway.log();
        EXPECT_EQ(gateway.log().find("no complete answer in time"), std::string::npos)
            << gateway.log();
    }
    // At most so many pages watch at once; the next is told so. (The page above leaves once
    // the gateway's next write finds it gone.)
    std::vector<std::unique_ptr<FeedReader>> pages;
    // Opens one more page and keeps it only if the feed took it. The inner wait ends at a refusal
    // or at the first snapshot, and its own result is ignored because the status decides. A
    // refused page is destroyed on return, while a kept one goes on holding its slot in the
    // vector.
    auto watch = [&] {
        auto page = std::make_unique<FeedReader>(port, "");
        waitUntil(
            [&] {
                return page->status() > 200 ||
                       page->text().find("event: snapshot") != std::string::npos;
            },
            10s);
        if (page->status() != 200) return false;
        pages.push_back(std::move(page));
        return true;
    };
    // Each page is retried for up to 20 s, since the slot of the page above may not be free yet.
    // Afterwards exactly maxClients pages are held.
    for (std::size_t i = 0; i < ConsoleFeed::maxClients; ++i) ASSERT_TRUE(waitUntil(watch, 20s));
    // A plain call will do here: a refusal is a short JSON answer that ends, unlike the feed
    // itself.
    const Answer refused = call(port, "GET", "/api/v1/events");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body["code"], "busy");
    EXPECT_EQ(refused.headers.find("Retry-After")->second, "5");
    // The API still answers while they watch.
    EXPECT_EQ(call(port, "GET", "/api/v1/readers").status, 200);
    // Dropping the pages closes their connections; the slots must then come free, so that a new
    // page gets in within 20 s.
    pages.clear();
    EXPECT_TRUE(waitUntil(watch, 20s));
}

// Rounds of 300 ms with 150 reads each (500 reads/s) seen at the feed's 500 ms ticks: the rate
// shown holds near 500 instead of swinging between 300 and 600 with the rounds that happened
// to end within each tick.
TEST(ConsoleFeedTest, AReadRateHoldsStillAcrossTicks) {
    RateWindow rate;
    std::uint64_t reads = 0;
    for (std::int64_t tick = 0; tick < 60; ++tick) {
        const std::int64_t now = tick * 500'000;
        // Whole rounds only, by integer division: at 0.5, 1, 1.5 and 2 s the count is 150, 450,
        // 750 and 900. The steps of 300, 300 and 150 per half second would read as 600, 600 and
        // 300 per second if taken tick by tick.
        reads = static_cast<std::uint64_t>(now / 300'000) * 150;
        rate.add(now, reads);
        // Nothing is checked until a whole span has passed, as a shorter window would still swing
        // with single rounds.
        if (now >= RateWindow::spanMicros) {
            // The bound in numbers: 150 reads over 5 s are 30 per second, and 31 leaves a little
            // for rounding.
            EXPECT_NEAR(rate.perSecond(), 500, 31) << now;  // one round's reads in 5 s
        }
    }
    // A reader restarted: its count starts again, and so does the rate, never negative.
    rate.add(60 * 500'000, 10);
    // The count had reached 14700 at the last tick, 98 rounds of 150, so 10 can only be a new
    // start. With unsigned counts, a plain subtraction would wrap to a huge rate.
    EXPECT_EQ(rate.perSecond(), 0);
    rate.add(61 * 500'000, 260);
    // 250 reads in the half second since the restart make 500 per second, which holds only if the
    // samples from before it no longer count.
    EXPECT_NEAR(rate.perSecond(), 500, 1);
}

// A page that stops reading is closed once its queue holds too much; it never blocks the
// feed nor grows without bound.
TEST(ConsoleFeedTest, ASlowPageIsClosedRatherThanWaitedFor) {
    FeedClient page;
    // One string is shared by all the queue's entries. At 1000 characters it is small enough that
    // the number of messages, not their bytes, reaches its limit first.
    const auto message = std::make_shared<const std::string>(1000, 'x');
    for (std::size_t i = 0; i < FeedClient::maxPending; ++i) page.push(message);
    EXPECT_FALSE(page.closed);
    EXPECT_EQ(page.pending.size(), FeedClient::maxPending);
    page.push(message);
    EXPECT_TRUE(page.closed);
    // Closing also drops what was queued, so a page that has stalled holds no more messages while
    // it is being removed.
    EXPECT_TRUE(page.pending.empty());
    // A push to a closed page is ignored, so the feed may go on sending to it without filling the
    // queue again.
    page.push(message);
    EXPECT_TRUE(page.pending.empty());

    FeedClient large;
    // Just over half the byte limit: one message fits, and two exceed it by a byte or two. The
    // second push therefore closes the page by size, with only two messages sent.
    const auto big = std::make_shared<const std::string>(FeedClient::maxPendingBytes / 2 + 1, 'x');
    large.push(big);
    EXPECT_FALSE(large.closed);
    large.push(big);
    EXPECT_TRUE(large.closed);
}

TEST(ConsoleTokenTest, SameTokenComparesWholeTokensOnly) {
    const std::string token = "0123456789abcdef0123";
    EXPECT_TRUE(sameToken(token, token));
    // Nothing at all, one character short, one too many, and a difference in the first and in the
    // last character: a comparison that stops early or looks at a prefix only would accept one of
    // these.
    for (const std::string& other : std::vector<std::string>{
             "", token.substr(0, 19), token + "4", "1123456789abcdef0123", "0123456789abcdef0124"})
        EXPECT_FALSE(sameToken(other, token)) << other;
    // Two empty tokens are equal as strings and still do not match, so a request without a token
    // cannot pass where the token to compare with is empty.
    EXPECT_FALSE(sameToken("", ""));
}

}  // namespace
}  // namespace varneld::test
