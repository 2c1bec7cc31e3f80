// commands/: the one command layer and its table, which every way of asking (MQTT, HTTP, NATS, a
// signal) goes through. It uses only base/; the folders over it hand in what a command may touch
// (a reader's supervisor its connection, the gateway its operations).
//
// The gateway's command layer, one for every way of asking. Reader commands come from the
// broker (varnel/<gateway>/<reader>/cmd/<name>, JSON arguments, answered on the request's MQTT 5
// response topic with its correlation data) and run on the reader's supervisor thread, between
// inventory rounds, so they never overlap a call on its connection. Gateway commands
// (varnel/<gateway>/cmd/<name>, POST /<name> on the HTTP port, SIGHUP for reload) act on the
// gateway as a whole.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"

namespace varneld {

struct CommandRequest {
    std::string name;
    std::string payload{};
    std::string responseTopic{};  // "" when the answer goes back another way (HTTP, a signal)
    std::string correlationData{};
    // Set when the asker waits in the process (HTTP): the answer goes here instead.
    std::function<void(const nlohmann::json&)> answered{};
};

// A reader's capture, asked for by command: at most one at a time, of its current connection
// only, into a file the gateway names (never the asker).
struct ReaderCapture {
    std::string reader;
    CaptureConfig config;
    int id = 0;  // the library's capture number; 0 when none runs
    std::string file;
};
// Stops the running capture, if any, and closes its file; its figures as the answer carries them
// (null when none ran).
nlohmann::json stopCapture(ReaderCapture& capture);

// What a command may touch: the reader's connection and the supervisor's inventory settings.
struct CommandContext {
    int handle = -1;
    unsigned char* address = nullptr;
    InventoryOptions& inventory;
    bool& inventoryRunning;
    ReaderCapture& capture;
};

// Runs the command; the answer: {"command", "result", "resultText", ...outputs}.
nlohmann::json runCommand(const CommandRequest& request, CommandContext& context);
// An answer without running it (unknown command, reader not connected, bad arguments, busy).
nlohmann::json refusal(std::string_view command, int result, std::string_view why);
bool isCommandName(std::string_view name);
std::vector<std::string_view> commandNames();

// What a reload did. With errors nothing was applied.
struct ReloadOutcome {
    std::vector<std::string> errors;                                // every error of the file
    std::vector<std::string> added, removed, restarted, unchanged;  // reader names
    std::vector<std::string> restartNeeded;  // keys whose change waits for the next start
    bool refused = false;                    // the gateway is stopping
};

// What the gateway commands act on; the gateway implements it.
class GatewayOperations {
  public:
    virtual ~GatewayOperations() = default;
    // Rereads the configuration file and applies what it can at run time.
    virtual ReloadOutcome reload() = 0;
};

bool isGatewayCommandName(std::string_view name);
std::vector<std::string_view> gatewayCommandNames();
// Runs it; the answer as for reader commands: {"command", "result", "resultText", ...}.
nlohmann::json runGatewayCommand(const CommandRequest& request, GatewayOperations& gateway);

}  // namespace varneld
