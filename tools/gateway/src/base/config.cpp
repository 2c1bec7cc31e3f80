/*
 * Turns a TOML file into a GatewayConfig, or throws a ConfigError listing what is wrong with file,
 * line and column. loadConfig reads the text and hands it to parseConfig, which parses it and lets
 * readConfig walk the tables. A Section wraps one table; its typed reads put complaints in one
 * shared ErrorList and carry on with a default, so a half-wrong GatewayConfig exists until
 * parseConfig looks at the list and throws. The order of tables matters: the gateway's name,
 * [nats], [llrp] and the [inventory] and [report] defaults come before the readers, and the
 * readers and [epcis] before the zones.
 */
#include "base/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/state_directory.hpp"
#include "settings.hpp"
#include "varnel.h"

namespace varneld {
namespace {

// What a check found so far; sorted by place when it is done.
class ErrorList {
  public:
    // Line or column 0 belongs to a node with no place in a text, such as the empty table used
    // when one is left out. It is shown as 1, so such an error reads file:1:1.
    void add(const std::string& file, const toml::source_position& where, std::string text) {
        const auto line = where.line == 0 ? 1u : where.line;
        const auto column = where.column == 0 ? 1u : where.column;
        found_.push_back({line, column, fmt::format("{}:{}:{}: {}", file, line, column, text)});
    }
    bool empty() const { return found_.empty(); }
    // Takes those of `other` that `keep` says are so.
    void adopt(const ErrorList& other,
               const std::function<bool(std::uint32_t line, const std::string& text)>& keep) {
        // The texts are copied with the place already in them, so `other` must come from the same
        // file with its lines numbered alike.
        for (const Found& found : other.found_)
            if (keep(found.line, found.text)) found_.push_back(found);
    }
    // Moves the texts out, so the list is used up: ask once, as the last thing. The sort is
    // stable, so two errors at one place keep the order in which the checks found them.
    std::vector<std::string> sorted() {
        std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
            return std::pair(a.line, a.column) < std::pair(b.line, b.column);
        });
        std::vector<std::string> texts;
        for (Found& found : found_) texts.push_back(std::move(found.text));
        return texts;
    }

  private:
    struct Found {
        std::uint32_t line;
        std::uint32_t column;
        std::string text;
    };
    std::vector<Found> found_;
};

// The addresses a reader's host stands for: a literal as it is, a name as the resolver has it
// (itself when it does not resolve now; opening it will say why).
std::vector<std::string> addressesOf(const std::string& host) {
    std::vector<std::string> found;
    addrinfo hints{};
    // One socket type is asked for, or the resolver would give the same address again for each
    // type. The family is left open, so a name may give IPv4 and IPv6 addresses both.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
        for (const addrinfo* each = list; each; each = each->ai_next) {
            char text[NI_MAXHOST];
            // Back to numeric text, so that two spellings of one address compare equal. An address
            // already found is skipped, which readConfig needs: a reader listed twice at one
            // address would clash with itself.
            if (::getnameinfo(each->ai_addr, each->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0 &&
                std::ranges::find(found, text) == found.end())
                found.emplace_back(text);
        }
        ::freeaddrinfo(list);
    }
    if (found.empty()) found.push_back(host);
    return found;
}

// One table of the file: typed reads that remember which keys were used, so that a key nobody
// reads (a typo) is an error at its own line rather than silently ignored. A value that is
// wrong is reported and its default used, so that the check goes on to the next error.
class Section {
  public:
    // The file's name, the table and the error list are kept by reference and must outlive the
    // Section. The path is "" for the root, else the prefix of the keys in messages, such as
    // "nats.tls" or "reader[0]".
    Section(const std::string& file, const toml::table& table, std::string path, ErrorList& errors)
        : file_(file), table_(table), path_(std::move(path)), errors_(errors) {}

    void report(const toml::node& node, std::string_view key, std::string_view message) const {
        reportAt(node.source(), key, message);
    }
    void reportAt(const toml::source_region& where, std::string_view key,
                  std::string_view message) const {
        errors_.add(file_, where.begin, fmt::format("{}: {}", qualified(key), message));
    }
    // At the key's value, or at the table when the key is not there.
    void reportKey(std::string_view key, std::string_view message) const {
        // Looks the key up without marking it, unlike find(): complaining about a key does not
        // count as reading it.
        if (const toml::node* node = table_.get(key))
            report(*node, key, message);
        else
            reportAt(table_.source(), key, message);
    }

    // With the path "reader[2]" the key "uri" becomes "reader[2].uri"; at the root the key stands
    // alone.
    std::string qualified(std::string_view key) const {
        return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    }

    // Marks the key before looking, so one that is there with a wrong value is not reported by
    // finish() as unknown too. A lookup through table() leaves no mark.
    const toml::node* find(std::string_view key) {
        used_.insert(std::string(key));
        return table_.get(key);
    }

    // An empty string in the file is returned as it is and not replaced by the fallback; readHttp
    // tells listen = "" from a missing listen by this.
    std::string text(std::string_view key, std::string fallback) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        if (!node->is_string()) {
            report(*node, key, "must be a string (in double quotes)");
            return fallback;
        }
        return node->as_string()->get();
    }

    // "" after reporting that it is missing or empty.
    std::string requiredText(std::string_view key, std::string_view why) {
        const toml::node* node = find(key);
        if (!node) {
            // The word "missing:" is more than wording: parseConfig looks for it to drop such
            // errors when a syntax error cuts the file short.
            reportAt(table_.source(), key, fmt::format("missing: {}", why));
            return "";
        }
        if (!node->is_string() || node->as_string()->get().empty()) {
            report(*node, key, "must be a non-empty string (in double quotes)");
            return "";
        }
        return node->as_string()->get();
    }

    // Both bounds are allowed values. The fallback is returned unchecked, so the caller's default
    // has to lie in its own range.
    std::int64_t integer(std::string_view key, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        return checkedInteger(*node, key, low, high).value_or(fallback);
    }

    // Takes a node and not a key, so that elements of a list can be checked too; the key then only
    // names the list in the message. Marking the key is left to the caller. A float such as 5.0 is
    // not an integer in TOML and is refused.
    std::optional<std::int64_t> checkedInteger(const toml::node& node, std::string_view key,
                                               std::int64_t low, std::int64_t high) const {
        if (!node.is_integer()) {
            report(node, key, fmt::format("must be a whole number, {} to {}", low, high));
            return std::nullopt;
        }
        const std::int64_t value = node.as_integer()->get();
        if (value < low || value > high) {
            report(node, key, fmt::format("{} is out of range: {} to {}", value, low, high));
            return std::nullopt;
        }
        return value;
    }

    // Empty both when the key is absent and when its value was refused; only the second has left
    // an error.
    std::optional<std::int64_t> optionalInteger(std::string_view key, std::int64_t low,
                                                std::int64_t high) {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        return checkedInteger(*node, key, low, high);
    }

    bool boolean(std::string_view key, bool fallback) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        if (!node->is_boolean()) {
            report(*node, key, "must be true or false");
            return fallback;
        }
        return node->as_boolean()->get();
    }

    template <typename Value>
    Value choice(std::string_view key, Value fallback,
                 std::initializer_list<std::pair<std::string_view, Value>> choices) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        // Built before the value is looked at, because both errors below quote the whole list. The
        // comparison is exact, so "Round" does not match "round".
        std::string names;
        for (const auto& [name, value] : choices)
            names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
        if (!node->is_string()) {
            report(*node, key, fmt::format("must be one of {}", names));
            return fallback;
        }
        for (const auto& [name, value] : choices) {
            if (node->as_string()->get() == name) return value;
        }
        report(*node, key, fmt::format("\"{}\" is not one of {}", node->as_string()->get(), names));
        return fallback;
    }

    // Null when the key is absent and when it is no table; only the second is reported. The caller
    // wraps the result in a Section of its own, as finish() here does not look inside it.
    const toml::table* subtable(std::string_view key) {
        const toml::node* node = find(key);
        if (!node) return nullptr;
        if (!node->is_table()) {
            report(*node, key, "must be a table");
            return nullptr;
        }
        return node->as_table();
    }

    // Every key of the table must have been read.
    void finish() const {
        // Call it after the last read: a key first read later would have been reported already.
        // The error stands at the key and not at its value.
        for (const auto& [key, node] : table_) {
            if (!used_.contains(std::string(key.str())))
                reportAt(key.source(), key.str(), "unknown key");
        }
    }

    const std::string& file() const { return file_; }
    ErrorList& errors() const { return errors_; }
    const std::string& path() const { return path_; }
    const toml::table& table() const { return table_; }

  private:
    const std::string& file_;
    const toml::table& table_;
    std::string path_;
    ErrorList& errors_;
    std::set<std::string> used_;
};

std::chrono::milliseconds millis(std::int64_t value) {
    return std::chrono::milliseconds(value);
}

// Used on [report] first and then on each [[reader]] table with a copy of the result. What
// `report` holds on entry is therefore the fallback, and a key the reader leaves out keeps the
// value from [report].
void readReport(Section& section, ReportOptions& report) {
    report.policy = section.choice<ReportPolicy>(
        "policy", report.policy,
        {{"every-read", ReportPolicy::EveryRead}, {"arrive-depart", ReportPolicy::ArriveDepart}});
    // The upper bound is a day in milliseconds, 86,400,000, which still fits the int it is
    // multiplied in.
    report.goneTimeout = millis(
        section.integer("gone_timeout_ms", report.goneTimeout.count(), 10, 24 * 3600 * 1000));
    report.batching = section.choice<Batching>(
        "batch", report.batching, {{"round", Batching::Round}, {"event", Batching::Event}});
    report.maxEventsPerMessage = static_cast<int>(
        section.integer("max_events_per_message", report.maxEventsPerMessage, 1, 100000));
}

// As with readReport, the values on entry are the fallbacks: the built-in ones for [inventory],
// then those of [inventory] for each reader.
void readInventory(Section& section, InventoryOptions& inventory) {
    // The library's ranges, which the CLI and the Python package check too.
    const auto setting = [&section](std::string_view key, int fallback, VarnelSetting which) {
        const varnel::tools::SettingRange range = varnel::tools::settingRange(which);
        return static_cast<int>(section.integer(key, fallback, range.low, range.high));
    };
    inventory.q = setting("q", inventory.q, VARNEL_SETTING_Q);
    inventory.session = setting("session", inventory.session, VARNEL_SETTING_SESSION);
    inventory.target = setting("target", inventory.target, VARNEL_SETTING_TARGET);
    inventory.scanTime = setting("scan_time", inventory.scanTime, VARNEL_SETTING_SCAN_TIME);
    inventory.interval =
        millis(section.integer("interval_ms", inventory.interval.count(), 0, 3600 * 1000));
    const varnel::tools::SettingRange power = varnel::tools::settingRange(VARNEL_SETTING_POWER);
    // No fallback is made up for the power: when the key is absent or refused, inventory.power
    // stays as it came in, so a reader keeps what [inventory] gave.
    if (auto value = section.optionalInteger("power", power.low, power.high))
        inventory.power = static_cast<int>(*value);
    inventory.startInventory = section.boolean("start_inventory", inventory.startInventory);
    if (const toml::node* node = section.find("antennas")) {
        if (!node->is_array()) {
            section.report(*node, "antennas", "must be a list such as [1, 2]");
            return;
        }
        // A reader's list replaces the inherited one and does not add to it: [1, 2] in [inventory]
        // and [3] in the reader give [3]. An empty list stays empty, which readZones takes as no
        // restriction.
        inventory.antennas.clear();
        std::set<int> seen;
        for (const toml::node& element : *node->as_array()) {
            const varnel::tools::SettingRange numbers =
                varnel::tools::settingRange(VARNEL_SETTING_ANTENNA);
            const auto antenna =
                section.checkedInteger(element, "antennas", numbers.low, numbers.high);
            if (!antenna) continue;
            // The first mention is kept and the repeated one reported at its own element, so the
            // list never holds a number twice.
            if (!seen.insert(static_cast<int>(*antenna)).second)
                section.report(element, "antennas",
                               fmt::format("antenna {} is listed twice", *antenna));
            else
                inventory.antennas.push_back(static_cast<int>(*antenna));
        }
    }
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], IPv6 in brackets; the text of what is wrong, or "".
std::string readBrokerUrl(MqttConfig& mqtt) {
    // The results go into `mqtt` only in the last lines, so a URL refused half-way leaves tls,
    // host and port as they were.
    const auto scheme = mqtt.url.find("://");
    const std::string kind = scheme == std::string::npos ? "" : mqtt.url.substr(0, scheme);
    if (kind != "mqtt" && kind != "mqtts")
        return "must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    std::string rest = mqtt.url.substr(scheme + 3);
    // One '/' at the end is dropped, so HOST:PORT/ reads as HOST:PORT. A '/' further in ends up in
    // the host or the port and is refused there.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos)
        return "put username and password in their own keys, not in the URL";
    const bool tls = kind == "mqtts";
    // The scheme picks the port when none is written: 8883 with TLS, 1883 without. The digits
    // below replace it.
    int port = tls ? 8883 : 1883;
    std::string host = rest;
    // The brackets tell the address's colons from the port's. With "[::1]:8884", `close` is 4, the
    // host becomes "::1", and `rest` goes from ":8884" to "8884".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return "an IPv6 address needs its closing ]";
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return "expected :PORT after the ]";
        if (!rest.empty()) rest = rest.substr(1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    } else {
        rest.clear();
    }
    if (!rest.empty()) {
        // The bound is tested before each multiplication, so the number never passes 655359 and
        // cannot overflow however many digits are written. What the last digit made of it is
        // tested after the loop.
        port = 0;
        for (char c : rest) {
            if (c < '0' || c > '9' || port > 65535) return "the port must be 1 to 65535";
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return "the port must be 1 to 65535";
    }
    if (host.empty()) return "names no host";
    if (host.find('/') != std::string::npos) return "a broker URL has no path";
    mqtt.tls = tls;
    mqtt.host = host;
    mqtt.port = port;
    return "";
}

void readMqtt(Section& section, MqttConfig& mqtt, const std::string& gateway) {
    mqtt.url = section.text("url", mqtt.url);
    // The default URL goes through the same check as a written one, because readBrokerUrl is what
    // fills in tls, host and port from it.
    if (const std::string wrong = readBrokerUrl(mqtt); !wrong.empty())
        section.reportKey("url", wrong);
    // Needs the gateway's name to have been read: for a gateway "dock1" the default is
    // "varneld-dock1". Deriving it from the name keeps gateways apart, as an MQTT broker drops the
    // older of two connections with one client id.
    mqtt.clientId = section.text("client_id", "varneld-" + gateway);
    if (mqtt.clientId.size() > 200) section.reportKey("client_id", "is too long");
    mqtt.username = section.text("username", "");
    mqtt.password = section.text("password", "");
    if (!mqtt.password.empty() && mqtt.username.empty())
        section.reportKey("password", "needs a username");
    // Tries the file now, so that a wrong path shows up in the check and not when connecting. An
    // empty path means the file is not used and is not tried.
    auto file = [&](std::string_view key) {
        std::string path = section.text(key, "");
        if (!path.empty() && ::access(path.c_str(), R_OK) != 0)
            section.reportKey(key, fmt::format("cannot read {}", path));
        return path;
    };
    mqtt.caFile = file("ca_file");
    mqtt.certFile = file("cert_file");
    mqtt.keyFile = file("key_file");
    if (!mqtt.tls && !mqtt.caFile.empty())
        section.reportKey("ca_file", "is used with mqtts:// only");
    // The error names the key that is not given. With cert_file alone it is about key_file, and as
    // that key is absent, reportKey puts it at the [mqtt] table.
    if (mqtt.certFile.empty() != mqtt.keyFile.empty())
        section.reportKey(mqtt.certFile.empty() ? "key_file" : "cert_file",
                          "cert_file and key_file go together");
    mqtt.keepAliveSeconds =
        static_cast<int>(section.integer("keepalive_s", mqtt.keepAliveSeconds, 5, 3600));
    mqtt.topicPrefix = section.text("topic_prefix", mqtt.topicPrefix);
    // The prefix is a single topic level, as isTopicName refuses '/'.
    if (!isTopicName(mqtt.topicPrefix))
        section.reportKey("topic_prefix", "may hold letters, digits, '-', '_' and '.' only");
}

void readNats(Section& section, NatsConfig& nats) {
    // The table itself turns NATS on: readConfig comes here only when the file has [nats].
    nats.enabled = true;
#ifndef VARNELD_WITH_NATS
    // A build without NATS refuses the table instead of passing over it, and still checks the keys
    // below.
    section.reportAt(section.table().source(), "servers",
                     "this varneld was built without NATS (libnats-dev)");
#endif
    if (const toml::node* node = section.find("servers")) {
        const toml::array* list = node->as_array();
        if (!list || list->empty()) section.report(*node, "servers", "must be a list of URLs");
        for (const toml::node& element : list ? *list : toml::array{}) {
            const auto* text = element.as_string();
            // An element that is no string is read as "", which fails the scheme test like any
            // wrong URL.
            const std::string url = text ? text->get() : "";
            if (!url.starts_with("nats://") && !url.starts_with("tls://"))
                section.report(element, "servers",
                               "each must be nats://HOST:PORT or tls://HOST:PORT");
            else
                nats.servers.push_back(url);
        }
    } else {
        section.reportKey("servers",
                          "missing: the cluster's servers, such as [\"nats://10.0.0.5:4222\"]");
    }
    nats.stream = section.text("stream", nats.stream);
    // all_of holds for an empty text, so emptiness is tested on its own. The cast matters: isalnum
    // on a negative char is undefined, and bytes above 127 may be negative.
    if (nats.stream.empty() || !std::ranges::all_of(nats.stream, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        }))
        section.reportKey("stream", "may hold letters, digits, '-' and '_' only");
    nats.replicas = static_cast<int>(section.integer("replicas", nats.replicas, 1, 5));
    nats.duplicateWindow = std::chrono::seconds(
        section.integer("duplicate_window_s", nats.duplicateWindow.count(), 1, 7 * 24 * 3600));
    nats.credsFile = section.text("creds_file", "");
    if (!nats.credsFile.empty() && ::access(nats.credsFile.c_str(), R_OK) != 0)
        section.reportKey("creds_file", fmt::format("cannot read {}", nats.credsFile));
    if (const toml::table* tls = section.subtable("tls")) {
        // The inner path is "nats.tls", so errors read "nats.tls.ca_file". It shares the error
        // list but has its own record of used keys, hence its own finish() below.
        Section inner(section.file(), *tls, section.qualified("tls"), section.errors());
        // Writing [nats.tls] is enough to turn TLS on; enabled = false keeps the table in the file
        // with TLS off.
        nats.tls = inner.boolean("enabled", true);
        nats.caFile = inner.text("ca_file", "");
        nats.certFile = inner.text("cert_file", "");
        nats.keyFile = inner.text("key_file", "");
        for (const char* key : {"ca_file", "cert_file", "key_file"}) {
            const std::string path = inner.text(key, "");
            if (!path.empty() && ::access(path.c_str(), R_OK) != 0)
                inner.reportKey(key, fmt::format("cannot read {}", path));
        }
        if (nats.certFile.empty() != nats.keyFile.empty())
            inner.reportKey(nats.certFile.empty() ? "key_file" : "cert_file",
                            "cert_file and key_file go together");
        inner.finish();
    }
    nats.ackWait = millis(section.integer("ack_wait_ms", nats.ackWait.count(), 100, 600'000));
    nats.window = static_cast<std::size_t>(
        section.integer("window", static_cast<std::int64_t>(nats.window), 1, 4096));
    nats.leases = section.boolean("leases", nats.leases);
    nats.lease = millis(section.integer("lease_ms", nats.lease.count(), 1000, 600'000));
}

bool isLoopback(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so an in6_addr has room for either. Names are
// not looked up: "localhost" gives false.
bool isIpAddress(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// HOST:PORT, [IPv6]:PORT, or "" for no HTTP.
void readHttp(Section& section, HttpConfig& http) {
    const std::string listen = section.text("listen", "127.0.0.1:9108");
    if (listen.empty()) {
        http.enabled = false;
        return;
    }
    // The last colon splits off the port, since an IPv6 address has colons of its own.
    const auto colon = listen.rfind(':');
    bool good = colon != std::string::npos && colon > 0 && colon + 1 < listen.size();
    int port = 0;
    if (good) {
        for (char c : listen.substr(colon + 1)) {
            // Once the number is above 65535 it is no longer multiplied, so a long row of digits
            // cannot overflow it. A value that passes the bound with its last digit is caught
            // after the loop.
            if (c < '0' || c > '9' || port > 65535)
                good = false;
            else
                port = port * 10 + (c - '0');
        }
    }
    if (!good || port > 65535) {
        section.reportKey("listen",
                          "must be HOST:PORT such as \"127.0.0.1:9108\" (\"\" turns HTTP off)");
        return;
    }
    http.host = listen.substr(0, colon);
    // For "[::1]:9108" the colon found is at 5, the host is first "[::1]" and here becomes "::1",
    // the form isLoopback compares with.
    if (http.host.size() > 2 && http.host.front() == '[')
        http.host = http.host.substr(1, http.host.size() - 2);
    http.port = port;
    http.tokenFile = section.text("token_file", "");
    http.certFile = section.text("cert_file", "");
    http.keyFile = section.text("key_file", "");
    http.headTimeout =
        millis(section.integer("head_timeout_ms", http.headTimeout.count(), 100, 600'000));
    http.maxConnections = static_cast<std::size_t>(section.integer(
        "max_connections", static_cast<std::int64_t>(http.maxConnections), 16, 65536));
    http.maxConnectionsPerAddress = static_cast<std::size_t>(
        section.integer("max_connections_per_address",
                        static_cast<std::int64_t>(http.maxConnectionsPerAddress), 1, 65536));
    if (http.certFile.empty() != http.keyFile.empty())
        section.reportKey(http.certFile.empty() ? "key_file" : "cert_file",
                          "cert_file and key_file go together");
    // Off loopback the console and the commands are open to the network: never without a token.
    if (!isLoopback(http.host) && http.tokenFile.empty())
        section.reportKey("token_file",
                          fmt::format("listening on {} takes a token_file (only loopback goes "
                                      "without one)",
                                      http.host));
}

// A reader's or a zone's name: a topic level (a subject token with [nats]), unique among its
// kind.
std::string readName(Section& section, std::string_view kind, bool nats,
                     std::set<std::string>& names) {
    // At most one error per name, as the tests are a chain. The insert in the last one is also
    // what records the name, so it must run once per name. A refused name is still returned, and
    // the caller goes on checking the rest of its table.
    std::string name = section.requiredText("name", fmt::format("every {} needs a name", kind));
    if (!name.empty() && !isTopicName(name))
        section.reportKey("name",
                          "may hold letters, digits, '-', '_' and '.' only (it is a topic level)");
    else if (nats && name.find('.') != std::string::npos)
        section.reportKey("name", "may not hold '.' with [nats] (it is a subject token)");
    else if (!name.empty() && !names.insert(name).second)
        section.reportKey("name", fmt::format("\"{}\" names another {} already", name, kind));
    return name;
}

// A number of dB, whole or with decimals.
double decibels(Section& section, std::string_view key, double fallback, double low, double high) {
    const toml::node* node = section.find(key);
    if (!node) return fallback;
    // value_exact<double> gives nothing for a TOML integer, so whole numbers are converted first:
    // 3 and 3.0 are the same setting.
    const std::optional<double> value = node->is_integer()
                                            ? std::optional<double>(node->as_integer()->get())
                                            : node->value_exact<double>();
    if (!value || *value < low || *value > high) {
        section.report(*node, key, fmt::format("must be a number, {} to {}", low, high));
        return fallback;
    }
    return *value;
}

void readZoneSettings(Section& section, ZoneSettings& zone) {
    zone.minRssi = static_cast<int>(section.integer("min_rssi", zone.minRssi, 0, 255));
    zone.departedAfter = millis(
        section.integer("departed_after_ms", zone.departedAfter.count(), 100, 24 * 3600 * 1000));
    zone.movedMarginDb = decibels(section, "moved_margin_db", zone.movedMarginDb, 0, 100);
    zone.movedHoldoff =
        millis(section.integer("moved_holdoff_ms", zone.movedHoldoff.count(), 0, 24 * 3600 * 1000));
    zone.movedDecayDbPerS =
        decibels(section, "moved_decay_db_per_s", zone.movedDecayDbPerS, 0, 1000);
    zone.rssiWindow = static_cast<int>(section.integer("rssi_window", zone.rssiWindow, 1, 32));
}

// A business step or disposition: a CBV word (letters, digits and '_') or a URI.
void readVocabulary(Section& section, std::string_view prefix, EpcisVocabulary& vocabulary) {
    // Each pair is the end of a key and the field it fills: the prefix "arrived" gives
    // arrived_biz_step and arrived_disposition. The value on entry is the fallback, which lets a
    // zone start from what [epcis] says.
    for (const auto& [name, value] :
         {std::pair{"biz_step", &vocabulary.bizStep}, {"disposition", &vocabulary.disposition}}) {
        const std::string key = fmt::format("{}_{}", prefix, name);
        *value = section.text(key, *value);
        // An empty text counts as a word and is accepted. "Arriving" does not, for its capital,
        // and having no scheme it fails as a URI too.
        const bool word = std::ranges::all_of(*value, [](char c) {
            return std::islower(static_cast<unsigned char>(c)) ||
                   std::isdigit(static_cast<unsigned char>(c)) || c == '_';
        });
        if (!value->empty() && !word && !identifierProblem(*value).empty())
            section.reportKey(key, "must be a CBV word (such as \"arriving\") or a URI");
    }
}

void readEpcis(Section& section, EpcisConfig& epcis) {
    epcis.enabled = true;
    // The two words the file may hold map to one flag; left out, the action is OBSERVE, and the
    // same for departed_action.
    epcis.arrivedAdd =
        section.choice<bool>("arrived_action", false, {{"OBSERVE", false}, {"ADD", true}});
    epcis.departedDelete =
        section.choice<bool>("departed_action", false, {{"OBSERVE", false}, {"DELETE", true}});
    readVocabulary(section, "arrived", epcis.arrived);
    readVocabulary(section, "moved", epcis.moved);
    readVocabulary(section, "departed", epcis.departed);
    epcis.digitalLink =
        section.choice<bool>("epc_form", false, {{"urn", false}, {"digital-link", true}});
    epcis.omitUndecodable =
        section.choice<bool>("undecodable", false, {{"raw", false}, {"omit", true}});
    epcis.extensionNamespace = section.text("extension_namespace", epcis.extensionNamespace);
    // back() on an empty string is undefined, so a blank is used there, which is none of the three
    // endings allowed.
    const char last = epcis.extensionNamespace.empty() ? ' ' : epcis.extensionNamespace.back();
    if (!identifierProblem(epcis.extensionNamespace).empty() ||
        std::string_view(":/#").find(last) == std::string_view::npos)
        section.reportKey("extension_namespace",
                          "must be a URI ending in ':', '/' or '#' (the fields' names follow it)");
}

// The [[zone]] tables, after the readers: every antenna names a reader of the file, and belongs
// to one zone only.
void readZones(Section& top, const toml::table& root, GatewayConfig& config) {
    ZoneSettings defaults;
    if (const toml::table* found = top.subtable("zones")) {
        Section section(top.file(), *found, "zones", top.errors());
        readZoneSettings(section, defaults);
        config.zonesPath = section.text("path", "");
        section.finish();
    }
    // Without zones.path the file is named after the gateway, such as dock1.zones.db for "dock1",
    // in the state directory.
    if (config.zonesPath.empty()) {
        const std::optional<std::string> state = stateDirectory();
        // The "." only fills the path: with zones and no state directory the error below keeps
        // this configuration from being returned.
        config.zonesPath = fmt::format("{}/{}.zones.db", state.value_or("."), config.name);
        // Never wherever the gateway happened to start, as for the queue.
        if (!state && root.contains("zone"))
            top.reportAt(root.source(), "zones.path",
                         "no state directory to keep the zones' tags in: set zones.path, "
                         "$STATE_DIRECTORY or $HOME");
    }
    // Looked up after [zones] is read, so mistakes in the defaults are reported even when the file
    // has no [[zone]].
    const toml::node* zones = top.find("zone");
    if (!zones) return;
    // The cluster's stream takes tag subjects only, and a zone's readers would have to move
    // between gateways together: refused rather than published where nobody stores them.
    if (config.nats.enabled) {
        top.report(*zones, "zone", "zones are not available with [nats] yet (MQTT only)");
        return;
    }
    if (!zones->is_array_of_tables()) {
        top.report(*zones, "zone", "must be [[zone]] tables");
        return;
    }
    // Points into config.readers, which must not grow or shrink while the map is in use. Of two
    // readers with one name emplace keeps the first; readName has reported the second.
    std::map<std::string, const ReaderConfig*, std::less<>> readers;
    for (const ReaderConfig& reader : config.readers) readers.emplace(reader.name, &reader);
    // Goes back to the file's own tables because the error belongs at the name's value. A reader
    // in config.readers means that "reader" was an array of tables, so the casts below cannot give
    // null.
    if (readers.contains("zone") && root.contains("reader")) {
        for (const toml::node& node : *root.get("reader")->as_array()) {
            const toml::node* name = node.as_table()->get("name");
            if (name && name->value<std::string>() == "zone")
                top.report(*name, "reader.name",
                           "\"zone\" cannot name a reader where there are zones (its topics "
                           "would meet theirs)");
        }
    }
    std::set<std::string> names;
    std::map<ZoneAntenna, std::string> owners;
    const varnel::tools::SettingRange numbers = varnel::tools::settingRange(VARNEL_SETTING_ANTENNA);
    int index = 0;
    for (const toml::node& node : *zones->as_array()) {
        Section section(top.file(), *node.as_table(), fmt::format("zone[{}]", index++),
                        top.errors());
        ZoneConfig zone;
        zone.name = readName(section, "zone", config.nats.enabled, names);
        const toml::node* list = section.find("antennas");
        if (!list || !list->is_array() || list->as_array()->empty()) {
            const std::string_view what =
                "must be a list of \"READER:ANTENNA\" such as [\"door3a:1\", \"door3a:2\"]";
            if (list)
                section.report(*list, "antennas", what);
            else
                section.reportAt(node.source(), "antennas", fmt::format("missing: {}", what));
        }
        static const toml::array none;
        // By reference: a copy of the list would lose the places of its elements.
        for (const toml::node& element : list && list->is_array() ? *list->as_array() : none) {
            // An element that is no string becomes "" and is refused below as not READER:ANTENNA.
            const std::string text = element.value<std::string>().value_or("");
            const auto colon = text.rfind(':');
            int antenna = 0;
            // One or two digits after the last colon: "door3a:12" has its colon at 6 and a size of
            // 9, and 6 + 3 >= 9 holds; "door3a:123" has a size of 10 and fails. So stoi gets two
            // digits at most and cannot throw. Whatever fails leaves antenna at 0.
            if (colon != std::string::npos && colon + 1 < text.size() && colon + 3 >= text.size() &&
                std::ranges::all_of(text.substr(colon + 1),
                                    [](char c) { return c >= '0' && c <= '9'; }))
                antenna = std::stoi(text.substr(colon + 1));
            // Antenna 0 stands for a number that could not be read and for a written 0 alike;
            // neither is accepted. A colon at 0 means that the reader's name is empty.
            if (colon == std::string::npos || colon == 0 || antenna == 0) {
                section.report(
                    element, "antennas",
                    fmt::format("\"{}\" is not READER:ANTENNA such as \"door3a:1\"", text));
                continue;
            }
            const ZoneAntenna place{text.substr(0, colon), antenna};
            const auto reader = readers.find(place.reader);
            if (reader == readers.end()) {
                section.report(
                    element, "antennas",
                    fmt::format("\"{}\": no [[reader]] is named \"{}\"", text, place.reader));
                continue;
            }
            const std::vector<int>& inventoried = reader->second->inventory.antennas;
            if (antenna < numbers.low || antenna > numbers.high) {
                section.report(
                    element, "antennas",
                    fmt::format("\"{}\": antennas are {} to {}", text, numbers.low, numbers.high));
                continue;
            }
            // A reader without a list of antennas has no restriction here, and the library's range
            // above is the only limit.
            if (!inventoried.empty() &&
                std::ranges::find(inventoried, antenna) == inventoried.end()) {
                section.report(element, "antennas",
                               fmt::format("\"{}\": reader \"{}\" inventories antennas {} only",
                                           text, place.reader, fmt::join(inventoried, ", ")));
                continue;
            }
            // Comes after the other checks, so that a refused entry does not take the antenna from
            // a later zone. try_emplace leaves an earlier owner in place and returns it, and its
            // name tells a repeat within this zone from a clash with another.
            const auto [owner, added] = owners.try_emplace(place, zone.name);
            if (!added) {
                section.report(element, "antennas",
                               owner->second == zone.name
                                   ? fmt::format("\"{}\" is listed twice", text)
                                   : fmt::format("\"{}\" is in zone \"{}\" already: an antenna "
                                                 "belongs to one zone",
                                                 text, owner->second));
                continue;
            }
            zone.antennas.push_back(place);
        }
        for (const auto& [key, identifier] :
             {std::pair{"read_point", &zone.readPoint}, {"biz_location", &zone.bizLocation}}) {
            *identifier = section.text(key, "");
            // Both keys may be left out, and "" must be passed over here, as identifierProblem
            // refuses an empty text.
            if (!identifier->empty())
                if (const std::string wrong = identifierProblem(*identifier); !wrong.empty())
                    section.reportKey(key, wrong);
        }
        // Three layers: the built-in settings, [zones], then this table. With departed_after_ms =
        // 5000 in [zones] and 2000 in one zone, that zone gets 2000 and the others 5000.
        zone.settings = defaults;
        readZoneSettings(section, zone.settings);
        // The words of [epcis] are this zone's defaults, which is why readConfig reads that table
        // first; the three reads below replace only the keys the zone gives.
        zone.arrived = config.epcis.arrived;
        zone.moved = config.epcis.moved;
        zone.departed = config.epcis.departed;
        readVocabulary(section, "arrived", zone.arrived);
        readVocabulary(section, "moved", zone.moved);
        readVocabulary(section, "departed", zone.departed);
        section.finish();
        config.zones.push_back(std::move(zone));
    }
}

// The front's address; its ports are the readers'.
void readLlrp(Section& section, LlrpConfig& llrp) {
    // The listen key turns the front on, not the table: an [llrp] without it is still read and
    // checked but leaves the front off.
    llrp.enabled = section.table().contains("listen");
    llrp.host = section.text("listen", llrp.host);
    // "localhost" is the one name let through; others are refused, as nothing is resolved here.
    if (llrp.enabled && llrp.host != "localhost" && !isIpAddress(llrp.host))
        section.reportKey("listen",
                          "must be an address such as \"127.0.0.1\" (the ports are "
                          "the readers' llrp_port)");
    llrp.allowPlaintext = section.boolean("allow_plaintext", false);
    llrp.certFile = section.text("cert_file", "");
    llrp.keyFile = section.text("key_file", "");
    if (llrp.certFile.empty() != llrp.keyFile.empty())
        section.reportKey(llrp.certFile.empty() ? "key_file" : "cert_file",
                          "cert_file and key_file go together");
    llrp.publishToBroker = section.boolean("publish_to_broker", true);
    if (const toml::node* list = section.find("allowed_clients")) {
        const toml::array* clients = list->as_array();
        if (!clients) section.report(*list, "allowed_clients", "must be a list of IP addresses");
        for (std::size_t i = 0; clients && i < clients->size(); ++i) {
            const toml::node& client = *clients->get(i);
            // is_string comes first because as_string() is null for a node of another type.
            const bool good = client.is_string() && isIpAddress(client.as_string()->get());
            if (!good)
                section.report(client, "allowed_clients", "each must be an IP address in quotes");
            else
                llrp.allowedClients.push_back(client.as_string()->get());
        }
    }
    // LLRP itself authenticates nobody: a network listener is a plain-text face for the
    // clients listed, and only when the file says it knows.
    if (llrp.enabled && !isLoopback(llrp.host)) {
        if (!llrp.allowPlaintext && llrp.certFile.empty())
            section.reportKey("allow_plaintext",
                              fmt::format("listening on {} takes TLS (cert_file and key_file) or "
                                          "allow_plaintext = true (LLRP has no authentication)",
                                          llrp.host));
        // Asked for with TLS too: having a certificate does not spare the file from naming its
        // clients.
        if (llrp.allowedClients.empty())
            section.reportKey("allowed_clients",
                              fmt::format("listening on {} takes the list of client addresses "
                                          "allowed",
                                          llrp.host));
    }
}

GatewayConfig readConfig(const toml::table& root, const std::string& file, ErrorList& errors) {
    GatewayConfig config;
    config.file = file;
    Section top(file, root, "", errors);
    static const toml::table empty;
    // A table of the file, or an empty one when it is left out.
    auto table = [&](std::string_view key) {
        const toml::table* found = top.subtable(key);
        // An absent table still gives a Section, so its defaults are filled in by the same code
        // that reads a written one. Both sides of the choice are existing tables, so the Section
        // refers to the parsed one and not to a copy without its places.
        return Section(file, found ? *found : empty, std::string(key), errors);
    };

    if (!root.contains("gateway"))
        top.reportAt(root.source(), "gateway.name",
                     "missing: every gateway needs a [gateway] name");
    {
        Section gateway = table("gateway");
        // With the whole table absent the error has been given above; asking for the name here as
        // well would report it twice.
        if (root.contains("gateway")) {
            config.name = gateway.requiredText("name", "every gateway needs a name");
            if (!config.name.empty() && !isTopicName(config.name))
                gateway.reportKey(
                    "name",
                    "may hold letters, digits, '-', '_' and '.' only (it is a topic level)");
        }
        gateway.finish();
    }
    {
        Section mqtt = table("mqtt");
        readMqtt(mqtt, config.mqtt, config.name);
        mqtt.finish();
    }
    // Tested with contains and not left to the empty table, because readNats enables NATS just by
    // being called.
    if (root.contains("nats")) {
        Section nats = table("nats");
        readNats(nats, config.nats);
        nats.finish();
        // Names are subject tokens there: a '.' would split one.
        if (config.name.find('.') != std::string::npos) {
            // A second Section on the same table, used to place one error. It has read no key, so
            // finish() on it would call every key of [gateway] unknown.
            Section gateway = table("gateway");
            gateway.reportKey("name", "may not hold '.' with [nats] (it is a subject token)");
        }
    }
    {
        Section queue = table("queue");
        const std::optional<std::string> state = stateDirectory();
        // The file needs either a state directory or a path of its own; contains asks for the key
        // without marking it, and the read below does that.
        if (!state && !queue.table().contains("path"))
            queue.reportAt(queue.table().source(), "path",
                           "no state directory to put the queue in: set queue.path, "
                           "$STATE_DIRECTORY or $HOME");
        config.queue.path =
            queue.text("path", fmt::format("{}/{}.queue.db", state.value_or("."), config.name));
        config.queue.replayRate = static_cast<double>(queue.integer(
            "replay_rate", static_cast<std::int64_t>(config.queue.replayRate), 0, 10'000'000));
        config.queue.maxMessages =
            queue.integer("max_messages", config.queue.maxMessages, 10, 100'000'000);
        config.queue.flushTimeout = millis(
            queue.integer("flush_timeout_ms", config.queue.flushTimeout.count(), 0, 600'000));
        queue.finish();
    }
    {
        Section reconnect = table("reconnect");
        config.reconnect.initial =
            millis(reconnect.integer("initial_ms", config.reconnect.initial.count(), 10, 600'000));
        config.reconnect.maximum =
            millis(reconnect.integer("max_ms", config.reconnect.maximum.count(), 10, 3'600'000));
        // Compared after both are read, so a maximum left at its default is held against a written
        // initial_ms too; the error then stands at the [reconnect] table.
        if (config.reconnect.maximum < config.reconnect.initial)
            reconnect.reportKey("max_ms", "must not be below initial_ms");
        config.reconnect.commErrors =
            static_cast<int>(reconnect.integer("comm_errors", config.reconnect.commErrors, 1, 100));
        reconnect.finish();
    }
    {
        Section http = table("http");
        readHttp(http, config.http);
        http.finish();
    }
    {
        Section llrp = table("llrp");
        readLlrp(llrp, config.llrp);
        llrp.finish();
    }
    {
        Section health = table("health");
        constexpr std::int64_t day = 24 * 3600 * 1000;
        config.health.brokerDown =
            millis(health.integer("broker_down_ms", config.health.brokerDown.count(), 0, day));
        config.health.readerDown =
            millis(health.integer("reader_down_ms", config.health.readerDown.count(), 0, day));
        health.finish();
    }
    {
        Section capture = table("capture");
        const std::optional<std::string> state = stateDirectory();
        // Unlike the queue, captures may go without a place: with no state directory and no key
        // the directory is left empty and nothing is reported.
        config.capture.directory =
            capture.text("directory", state ? *state + "/captures" : std::string());
        // Like the state directory: never wherever the gateway happened to start.
        if (capture.table().contains("directory") && !config.capture.directory.starts_with('/'))
            capture.reportKey("directory", "must be an absolute path");
        // The upper bound, 1LL << 40, is one TiB; the lower is the library's own. The LL is
        // needed, as shifting a 32-bit int by 40 is undefined.
        config.capture.maxBytes = capture.integer("max_bytes", config.capture.maxBytes,
                                                  VARNEL_CAPTURE_MIN_BOUND, 1LL << 40);
        capture.finish();
    }

    // Defaults every reader starts from.
    InventoryOptions inventoryDefaults;
    ReportOptions reportDefaults;
    if (const toml::table* found = top.subtable("inventory")) {
        Section section(file, *found, "inventory", errors);
        readInventory(section, inventoryDefaults);
        section.finish();
    }
    if (const toml::table* found = top.subtable("report")) {
        Section section(file, *found, "report", errors);
        readReport(section, reportDefaults);
        section.finish();
    }

    const toml::node* readers = top.find("reader");
    if (!readers) {
        top.reportAt(root.source(), "reader", "missing: at least one [[reader]]");
    } else if (!readers->is_array_of_tables()) {
        top.report(*readers, "reader", "must be [[reader]] tables");
        // Set to null so that the loop below runs over an empty list, while the rest of the file
        // is still checked.
        readers = nullptr;
    }
    std::set<std::string> names;
    // Who has taken each address and port so far; the first reader there is named in the error
    // about a later one.
    std::map<std::pair<std::string, int>, std::string> tcpEndpoints;
    std::map<int, std::string> llrpPorts;
    static const toml::array noReaders;
    const toml::array& readerTables = readers ? *readers->as_array() : noReaders;
    int index = 0;
    for (const toml::node& node : readerTables) {
        // The path counts from 0, so the first table is "reader[0]". After this line `index` is
        // one past this reader, which the default of llrp_port reckons with.
        Section section(file, *node.as_table(), fmt::format("reader[{}]", index++), errors);
        ReaderConfig reader;
        reader.name = readName(section, "reader", config.nats.enabled, names);
        const std::string uri =
            section.requiredText("uri", "where the reader is, such as tcp://10.0.0.21:6000");
        // Stays false for an empty or refused URI, so that a location never filled in is not
        // compared with the others.
        bool located = false;
        if (!uri.empty()) {
            try {
                reader.location = varnel::tools::parseReaderUri(uri);
                located = true;
            } catch (const varnel::tools::ReaderUriError& e) {
                section.reportKey("uri", e.what());
            }
        }
        // OpenNetPort replaces a connection to the same address and port: two readers there
        // would keep closing each other. Readers behind one address on ports of their own (a
        // terminal server, a multi-port gateway) stay apart.
        // Names are compared by what they resolve to: 127.0.0.1 and localhost are one reader.
        if (located && reader.location.kind == varnel::tools::LinkKind::Tcp) {
            for (const std::string& address : addressesOf(reader.location.host)) {
                const auto [other, added] =
                    tcpEndpoints.try_emplace(std::pair{address, reader.location.port}, reader.name);
                if (added) continue;
                const std::string as =
                    address == reader.location.host
                        ? std::string()
                        : fmt::format(" ({} is {})", reader.location.host, address);
                section.reportKey(
                    "uri", fmt::format("reader \"{}\" is at {}:{} already{}; the library keeps "
                                       "one connection per address and port, so the two would "
                                       "drive one reader",
                                       other->second, address, reader.location.port, as));
                // One shared address is enough: two names with two addresses in common would
                // otherwise be reported twice.
                break;
            }
        }
        // Each reader gets its own copy of the defaults, so keys in one [[reader]] do not reach
        // the next.
        reader.inventory = inventoryDefaults;
        reader.report = reportDefaults;
        readInventory(section, reader.inventory);
        readReport(section, reader.report);
        // `index` has already moved on, hence the - 1: the first reader defaults to 5084 + 1 - 1 =
        // 5084 and the third to 5086. The default follows the order in the file, so putting a
        // reader in between shifts those after it.
        reader.llrpPort =
            static_cast<int>(section.integer("llrp_port", 5084 + index - 1, 1, 65535));
        if (config.llrp.enabled) {
            // Ports can only clash when the front is on, which is known here because [llrp] was
            // read before. A default port is compared as well, so a written 5085 meets the second
            // reader's default.
            const auto [other, added] = llrpPorts.try_emplace(reader.llrpPort, reader.name);
            if (!added)
                section.reportKey("llrp_port", fmt::format("port {} is reader \"{}\"'s already",
                                                           reader.llrpPort, other->second));
        }
        section.finish();
        // Kept even when something in it was wrong, so that a zone with its antennas is not told
        // as well that no such reader exists.
        config.readers.push_back(std::move(reader));
    }
    if (const toml::table* found = top.subtable("epcis")) {
        Section section(file, *found, "epcis", errors);
        readEpcis(section, config.epcis);
        section.finish();
    }
    readZones(top, root, config);
    // Has to be last: [epcis], [zones] and [[zone]] are marked as read only by the lines just
    // above.
    top.finish();
    return config;
}

}  // namespace

// Returns what is wrong, or "" when nothing is. A text that begins as an SGLN must be a whole one:
// it does not fall through to the general URI rules, which would accept a mistyped one.
std::string identifierProblem(std::string_view text) {
    constexpr std::string_view sgln = "urn:epc:id:sgln:";
    const auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    // The prefix is matched without regard to case: the pattern is in lower case, and only the
    // text's characters are lowered.
    if (text.size() >= sgln.size() &&
        std::equal(sgln.begin(), sgln.end(), text.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        const std::string_view rest = text.substr(sgln.size());
        const auto first = rest.find('.');
        // Without the test, npos + 1 would wrap to 0 and the search would start over from the
        // beginning.
        const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
        const std::string_view prefix = rest.substr(0, first);
        const std::string_view location =
            second == std::string_view::npos ? "" : rest.substr(first + 1, second - first - 1);
        const std::string_view extension =
            second == std::string_view::npos ? "" : rest.substr(second + 1);
        // The reference may be empty, because a company prefix of 12 digits leaves no room for
        // one: 12 + 0 is 12. The usual case is like 4012345.00001.0, where 7 + 5 is 12 and the
        // extension is 0.
        const bool locationGood = location.empty() || digits(location);
        if (second == std::string_view::npos || !digits(prefix) || prefix.size() < 6 ||
            prefix.size() > 12 || !locationGood || prefix.size() + location.size() != 12 ||
            extension.empty() || extension.size() > 60)
            return "an SGLN is urn:epc:id:sgln:COMPANYPREFIX.LOCATIONREFERENCE.EXTENSION, prefix "
                   "and reference 12 digits together (extension 0 for none)";
        // The extension's characters: GS1's set, '%' escapes included.
        for (char c : extension)
            if (!std::isalnum(static_cast<unsigned char>(c)) &&
                std::string_view("!%'()*+,-.:;=_").find(c) == std::string_view::npos)
                return fmt::format("the SGLN's extension may not hold '{}'", c);
        return "";
    }
    // RFC 3986: a scheme, then characters a URI may hold, with '%' escapes whole.
    const auto colon = text.find(':');
    // The colon must have a scheme starting with a letter before it and at least one character
    // after it. An empty text has no colon and is refused here, before text[0] is read.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::ranges::all_of(text.substr(0, colon),
                             [](char c) {
                                 return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                        c == '-' || c == '.';
                             }) ||
        colon + 1 == text.size())
        return "must be a URI: an SGLN (urn:epc:id:sgln:...), a Digital Link "
               "(https://id.example.com/414/...) or another with its scheme";
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: a '%' with one character left fails on the
            // length before text[i + 2] is read. The step of 2, with the loop's own, then moves
            // past the escape.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return "a '%' in a URI starts an escape of two hex digits";
            i += 2;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) == std::string_view::npos)
            return fmt::format("a URI may not hold '{}' (escape it as %XX)",
                               c == ' ' ? std::string("space") : std::string(1, c));
    }
    const std::string_view scheme = text.substr(0, colon);
    if ((scheme == "http" || scheme == "https") &&
        (!text.substr(colon).starts_with("://") || text.size() <= colon + 3 ||
         text[colon + 3] == '/'))
        return "an http(s) URI names its host: https://HOST/...";
    return "";
}

// Holds 1 to 100 ASCII characters. Leaving out '/', '+' and '#' keeps a name to one MQTT level and
// free of wildcards. '.' is allowed here, so readName and readConfig refuse it on their own where
// [nats] is used.
bool isTopicName(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name) {
        const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!good) return false;
    }
    return true;
}

// The base class is built before errors_, so the join reads the whole list before it is moved
// away.
ConfigError::ConfigError(std::vector<std::string> errors)
    : std::runtime_error(fmt::format("{}", fmt::join(errors, "\n"))), errors_(std::move(errors)) {}

GatewayConfig parseConfig(std::string_view text, const std::string& file) {
    ErrorList errors;
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        // The syntax ends the reading there, but what lies before it is checked too, so that
        // its errors are listed with it. Only what is wrong where it stands: a key or table
        // found missing may be after the break, and so may the rest of the table it is in.
        const std::uint32_t broken = e.source().begin.line;
        std::size_t end = 0;
        std::uint32_t lastHeader = 0;
        for (std::uint32_t line = 1; line < broken && end < text.size(); ++line) {
            const std::size_t start = end;
            const std::size_t newline = text.find('\n', start);
            end = newline == std::string_view::npos ? text.size() : newline + 1;
            const auto first = text.find_first_not_of(" \t", start);
            // When nothing but blanks is left, `first` is npos, which is never below `end`, so
            // text[first] is not read.
            if (first < end && text[first] == '[') lastHeader = line;
        }
        try {
            ErrorList before;
            readConfig(toml::parse(text.substr(0, end), file), file, before);
            errors.adopt(before, [&](std::uint32_t line, const std::string& what) {
                return line < broken && line != lastHeader &&
                       what.find("missing:") == std::string::npos;
            });
        } catch (const toml::parse_error&) {
            // The lines before hold an error of their own only at the break: nothing to add.
        }
        errors.add(file, e.source().begin, std::string(e.description()));
        throw ConfigError(errors.sorted());
    }
    GatewayConfig config = readConfig(root, file, errors);
    // The only place that decides whether the configuration is good: what readConfig returned may
    // hold defaults in place of refused values until here.
    if (!errors.empty()) throw ConfigError(errors.sorted());
    return config;
}

GatewayConfig loadConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(fmt::format("{}: cannot read the configuration file", path));
    std::ostringstream text;
    text << in.rdbuf();
    GatewayConfig config = parseConfig(text.str(), path);
    struct stat info {};
    // Looked at only when the file holds a broker password. Either read bit is enough: mode 0640
    // sets the flag through the group, 0600 does not. If stat fails the field keeps its default
    // and loading goes on.
    if (!config.mqtt.password.empty() && ::stat(path.c_str(), &info) == 0)
        config.fileReadableByOthers = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return config;
}

}  // namespace varneld
