#include "config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "state_directory.hpp"

namespace varneld {
namespace {

// One table of the file: typed reads that remember which keys were used, so that a key nobody
// reads (a typo) is an error at its own line rather than silently ignored.
class Section {
  public:
    Section(const std::string& file, const toml::table& table, std::string path)
        : file_(file), table_(table), path_(std::move(path)) {}

    [[noreturn]] void fail(const toml::node& node, std::string_view key,
                           std::string_view message) const {
        failAt(node.source(), key, message);
    }
    [[noreturn]] void failAt(const toml::source_region& where, std::string_view key,
                             std::string_view message) const {
        const auto line = where.begin.line == 0 ? 1u : where.begin.line;
        const auto column = where.begin.column == 0 ? 1u : where.begin.column;
        throw ConfigError(
            fmt::format("{}:{}:{}: {}: {}", file_, line, column, qualified(key), message));
    }

    std::string qualified(std::string_view key) const {
        return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    }

    const toml::node* find(std::string_view key) {
        used_.insert(std::string(key));
        return table_.get(key);
    }

    std::string text(std::string_view key, std::string fallback) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        if (!node->is_string()) fail(*node, key, "must be a string (in double quotes)");
        return node->as_string()->get();
    }

    std::string requiredText(std::string_view key, std::string_view why) {
        const toml::node* node = find(key);
        if (!node) failAt(table_.source(), key, fmt::format("missing: {}", why));
        if (!node->is_string() || node->as_string()->get().empty())
            fail(*node, key, "must be a non-empty string (in double quotes)");
        return node->as_string()->get();
    }

    std::int64_t integer(std::string_view key, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        return checkedInteger(*node, key, low, high);
    }

    std::int64_t checkedInteger(const toml::node& node, std::string_view key, std::int64_t low,
                                std::int64_t high) const {
        if (!node.is_integer())
            fail(node, key, fmt::format("must be a whole number, {} to {}", low, high));
        const std::int64_t value = node.as_integer()->get();
        if (value < low || value > high)
            fail(node, key, fmt::format("{} is out of range: {} to {}", value, low, high));
        return value;
    }

    std::optional<std::int64_t> optionalInteger(std::string_view key, std::int64_t low,
                                                std::int64_t high) {
        if (!table_.contains(key)) {
            used_.insert(std::string(key));
            return std::nullopt;
        }
        return integer(key, 0, low, high);
    }

    bool boolean(std::string_view key, bool fallback) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        if (!node->is_boolean()) fail(*node, key, "must be true or false");
        return node->as_boolean()->get();
    }

    template <typename Value>
    Value choice(std::string_view key, Value fallback,
                 std::initializer_list<std::pair<std::string_view, Value>> choices) {
        const toml::node* node = find(key);
        if (!node) return fallback;
        std::string names;
        for (const auto& [name, value] : choices)
            names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
        if (!node->is_string()) fail(*node, key, fmt::format("must be one of {}", names));
        for (const auto& [name, value] : choices) {
            if (node->as_string()->get() == name) return value;
        }
        fail(*node, key, fmt::format("\"{}\" is not one of {}", node->as_string()->get(), names));
    }

    const toml::table* subtable(std::string_view key) {
        const toml::node* node = find(key);
        if (!node) return nullptr;
        if (!node->is_table()) fail(*node, key, "must be a table");
        return node->as_table();
    }

    // Every key of the table must have been read.
    void finish() const {
        for (const auto& [key, node] : table_) {
            if (!used_.contains(std::string(key.str())))
                failAt(key.source(), key.str(), "unknown key");
        }
    }

    const std::string& file() const { return file_; }
    const std::string& path() const { return path_; }

  private:
    const std::string& file_;
    const toml::table& table_;
    std::string path_;
    std::set<std::string> used_;
};

std::chrono::milliseconds millis(std::int64_t value) {
    return std::chrono::milliseconds(value);
}

void readReport(Section& section, ReportOptions& report) {
    report.policy = section.choice<ReportPolicy>(
        "policy", report.policy,
        {{"every-read", ReportPolicy::EveryRead}, {"arrive-depart", ReportPolicy::ArriveDepart}});
    report.goneTimeout = millis(
        section.integer("gone_timeout_ms", report.goneTimeout.count(), 10, 24 * 3600 * 1000));
    report.batching = section.choice<Batching>(
        "batch", report.batching, {{"round", Batching::Round}, {"event", Batching::Event}});
    report.maxEventsPerMessage = static_cast<int>(
        section.integer("max_events_per_message", report.maxEventsPerMessage, 1, 100000));
}

void readInventory(Section& section, InventoryOptions& inventory) {
    inventory.q = static_cast<int>(section.integer("q", inventory.q, 0, 15));
    inventory.session = static_cast<int>(section.integer("session", inventory.session, 0, 3));
    inventory.target = static_cast<int>(section.integer("target", inventory.target, 0, 1));
    inventory.scanTime = static_cast<int>(section.integer("scan_time", inventory.scanTime, 1, 255));
    inventory.interval =
        millis(section.integer("interval_ms", inventory.interval.count(), 0, 3600 * 1000));
    if (auto power = section.optionalInteger("power", 0, 255))
        inventory.power = static_cast<int>(*power);
    inventory.startInventory = section.boolean("start_inventory", inventory.startInventory);
    if (const toml::node* node = section.find("antennas")) {
        if (!node->is_array()) section.fail(*node, "antennas", "must be a list such as [1, 2]");
        inventory.antennas.clear();
        std::set<int> seen;
        for (const toml::node& element : *node->as_array()) {
            const int antenna = static_cast<int>(section.checkedInteger(element, "antennas", 1, 8));
            if (!seen.insert(antenna).second)
                section.fail(element, "antennas",
                             fmt::format("antenna {} is listed twice", antenna));
            inventory.antennas.push_back(antenna);
        }
    }
}

void readMqtt(Section& section, MqttConfig& mqtt, const std::string& gateway) {
    mqtt.url = section.text("url", mqtt.url);
    const toml::node* urlNode = section.find("url");
    const auto scheme = mqtt.url.find("://");
    const std::string kind = scheme == std::string::npos ? "" : mqtt.url.substr(0, scheme);
    auto badUrl = [&](std::string_view why) {
        if (urlNode) section.fail(*urlNode, "url", why);
        throw ConfigError(fmt::format("{}: mqtt.url: {}", section.file(), why));
    };
    if (kind != "mqtt" && kind != "mqtts")
        badUrl("must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    mqtt.tls = kind == "mqtts";
    std::string rest = mqtt.url.substr(scheme + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos)
        badUrl("put username and password in their own keys, not in the URL");
    mqtt.port = mqtt.tls ? 8883 : 1883;
    std::string host = rest;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) badUrl("an IPv6 address needs its closing ]");
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') badUrl("expected :PORT after the ]");
        if (!rest.empty()) rest = rest.substr(1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    } else {
        rest.clear();
    }
    if (!rest.empty()) {
        int port = 0;
        for (char c : rest) {
            if (c < '0' || c > '9' || port > 65535) badUrl("the port must be 1 to 65535");
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) badUrl("the port must be 1 to 65535");
        mqtt.port = port;
    }
    if (host.empty()) badUrl("names no host");
    if (host.find('/') != std::string::npos) badUrl("a broker URL has no path");
    mqtt.host = host;
    mqtt.clientId = section.text("client_id", "varneld-" + gateway);
    if (mqtt.clientId.size() > 200)
        section.fail(*section.find("client_id"), "client_id", "is too long");
    mqtt.username = section.text("username", "");
    mqtt.password = section.text("password", "");
    if (!mqtt.password.empty() && mqtt.username.empty())
        section.fail(*section.find("password"), "password", "needs a username");
    auto file = [&](std::string_view key) {
        std::string path = section.text(key, "");
        if (!path.empty() && ::access(path.c_str(), R_OK) != 0)
            section.fail(*section.find(key), key, fmt::format("cannot read {}", path));
        return path;
    };
    mqtt.caFile = file("ca_file");
    mqtt.certFile = file("cert_file");
    mqtt.keyFile = file("key_file");
    if (!mqtt.tls && !mqtt.caFile.empty())
        section.fail(*section.find("ca_file"), "ca_file", "is used with mqtts:// only");
    if (mqtt.certFile.empty() != mqtt.keyFile.empty())
        section.fail(*section.find(mqtt.certFile.empty() ? "key_file" : "cert_file"),
                     mqtt.certFile.empty() ? "key_file" : "cert_file",
                     "cert_file and key_file go together");
    mqtt.keepAliveSeconds =
        static_cast<int>(section.integer("keepalive_s", mqtt.keepAliveSeconds, 5, 3600));
    mqtt.topicPrefix = section.text("topic_prefix", mqtt.topicPrefix);
    if (!isTopicName(mqtt.topicPrefix))
        section.fail(*section.find("topic_prefix"), "topic_prefix",
                     "may hold letters, digits, '-', '_' and '.' only");
}

GatewayConfig readConfig(const toml::table& root, const std::string& file) {
    GatewayConfig config;
    config.file = file;
    Section top(file, root, "");

    const toml::table* gatewayTable = top.subtable("gateway");
    if (!gatewayTable)
        top.failAt(root.source(), "gateway.name", "missing: every gateway needs a [gateway] name");
    Section gateway(file, *gatewayTable, "gateway");
    config.name = gateway.requiredText("name", "every gateway needs a name");
    if (!isTopicName(config.name))
        gateway.fail(*gateway.find("name"), "name",
                     "may hold letters, digits, '-', '_' and '.' only (it is a topic level)");
    gateway.finish();

    static const toml::table empty;
    const toml::table* mqttTable = top.subtable("mqtt");
    Section mqtt(file, mqttTable ? *mqttTable : empty, "mqtt");
    readMqtt(mqtt, config.mqtt, config.name);
    mqtt.finish();

    const toml::table* queueTable = top.subtable("queue");
    Section queue(file, queueTable ? *queueTable : empty, "queue");
    const std::optional<std::string> state = stateDirectory();
    if (!state && !queue.find("path"))
        throw ConfigError(
            fmt::format("{}: queue.path: no state directory to put the queue in: "
                        "set queue.path, $STATE_DIRECTORY or $HOME",
                        file));
    config.queue.path =
        queue.text("path", fmt::format("{}/{}.queue.db", state.value_or("."), config.name));
    config.queue.replayRate = static_cast<double>(queue.integer(
        "replay_rate", static_cast<std::int64_t>(config.queue.replayRate), 0, 10'000'000));
    config.queue.maxMessages =
        queue.integer("max_messages", config.queue.maxMessages, 10, 100'000'000);
    config.queue.flushTimeout =
        millis(queue.integer("flush_timeout_ms", config.queue.flushTimeout.count(), 0, 600'000));
    queue.finish();

    const toml::table* reconnectTable = top.subtable("reconnect");
    Section reconnect(file, reconnectTable ? *reconnectTable : empty, "reconnect");
    config.reconnect.initial =
        millis(reconnect.integer("initial_ms", config.reconnect.initial.count(), 10, 600'000));
    config.reconnect.maximum =
        millis(reconnect.integer("max_ms", config.reconnect.maximum.count(), 10, 3'600'000));
    if (config.reconnect.maximum < config.reconnect.initial)
        reconnect.fail(*reconnect.find("max_ms"), "max_ms", "must not be below initial_ms");
    config.reconnect.commErrors =
        static_cast<int>(reconnect.integer("comm_errors", config.reconnect.commErrors, 1, 100));
    reconnect.finish();

    const toml::table* httpTable = top.subtable("http");
    Section http(file, httpTable ? *httpTable : empty, "http");
    const std::string listen = http.text("listen", "127.0.0.1:9108");
    if (listen.empty()) {
        config.http.enabled = false;
    } else {
        const auto colon = listen.rfind(':');
        bool good = colon != std::string::npos && colon > 0 && colon + 1 < listen.size();
        int port = 0;
        if (good) {
            for (char c : listen.substr(colon + 1)) {
                if (c < '0' || c > '9' || port > 65535)
                    good = false;
                else
                    port = port * 10 + (c - '0');
            }
        }
        if (!good || port > 65535)
            http.fail(*http.find("listen"), "listen",
                      "must be HOST:PORT such as \"127.0.0.1:9108\" (\"\" turns HTTP off)");
        config.http.host = listen.substr(0, colon);
        if (config.http.host.size() > 2 && config.http.host.front() == '[')
            config.http.host = config.http.host.substr(1, config.http.host.size() - 2);
        config.http.port = port;
    }
    http.finish();

    // Defaults every reader starts from.
    InventoryOptions inventoryDefaults;
    ReportOptions reportDefaults;
    if (const toml::table* table = top.subtable("inventory")) {
        Section section(file, *table, "inventory");
        readInventory(section, inventoryDefaults);
        section.finish();
    }
    if (const toml::table* table = top.subtable("report")) {
        Section section(file, *table, "report");
        readReport(section, reportDefaults);
        section.finish();
    }

    const toml::node* readers = top.find("reader");
    if (!readers) top.failAt(root.source(), "reader", "missing: at least one [[reader]]");
    if (!readers->is_array_of_tables()) top.fail(*readers, "reader", "must be [[reader]] tables");
    std::set<std::string> names;
    std::map<std::pair<std::string, int>, std::string> tcpEndpoints;
    int index = 0;
    for (const toml::node& node : *readers->as_array()) {
        Section section(file, *node.as_table(), fmt::format("reader[{}]", index++));
        ReaderConfig reader;
        reader.name = section.requiredText("name", "every reader needs a name");
        if (!isTopicName(reader.name))
            section.fail(*section.find("name"), "name",
                         "may hold letters, digits, '-', '_' and '.' only (it is a topic level)");
        if (!names.insert(reader.name).second)
            section.fail(*section.find("name"), "name",
                         fmt::format("\"{}\" names another reader already", reader.name));
        const std::string uri =
            section.requiredText("uri", "where the reader is, such as tcp://10.0.0.21:6000");
        try {
            reader.location = varnel::tools::parseReaderUri(uri);
        } catch (const varnel::tools::ReaderUriError& e) {
            section.fail(*section.find("uri"), "uri", e.what());
        }
        // OpenNetPort replaces a connection to the same address and port: two readers there
        // would keep closing each other. Readers behind one address on ports of their own (a
        // terminal server, a multi-port gateway) stay apart.
        if (reader.location.kind == varnel::tools::LinkKind::Tcp) {
            const auto [other, added] = tcpEndpoints.try_emplace(
                std::pair{reader.location.host, reader.location.port}, reader.name);
            if (!added)
                section.fail(
                    *section.find("uri"), "uri",
                    fmt::format("reader \"{}\" is at {}:{} already; the library keeps "
                                "one connection per address and port",
                                other->second, reader.location.host, reader.location.port));
        }
        reader.inventory = inventoryDefaults;
        reader.report = reportDefaults;
        readInventory(section, reader.inventory);
        readReport(section, reader.report);
        section.finish();
        config.readers.push_back(std::move(reader));
    }
    top.finish();
    return config;
}

}  // namespace

bool isTopicName(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name) {
        const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!good) return false;
    }
    return true;
}

GatewayConfig parseConfig(std::string_view text, const std::string& file) {
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        throw ConfigError(fmt::format("{}:{}:{}: {}", file, e.source().begin.line,
                                      e.source().begin.column, e.description()));
    }
    return readConfig(root, file);
}

GatewayConfig loadConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(fmt::format("{}: cannot read the configuration file", path));
    std::ostringstream text;
    text << in.rdbuf();
    GatewayConfig config = parseConfig(text.str(), path);
    struct stat info {};
    if (!config.mqtt.password.empty() && ::stat(path.c_str(), &info) == 0)
        config.fileReadableByOthers = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return config;
}

}  // namespace varneld
