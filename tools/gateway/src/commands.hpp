// Commands from the broker: varnel/<gateway>/<reader>/cmd/<name>, JSON arguments, answered on
// the request's MQTT 5 response topic with its correlation data. They run on the reader's
// supervisor thread, between inventory rounds, so they never overlap a call on its connection.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace varneld {

struct CommandRequest {
    std::string name;
    std::string payload;
    std::string responseTopic;
    std::string correlationData;
};

// What a command may touch: the reader's connection and the supervisor's inventory settings.
struct CommandContext {
    int handle = -1;
    unsigned char* address = nullptr;
    InventoryOptions& inventory;
    bool& inventoryRunning;
};

// Runs the command; the answer: {"command", "result", "resultText", ...outputs}.
nlohmann::json runCommand(const CommandRequest& request, CommandContext& context);
// An answer without running it (unknown command, reader not connected, bad arguments, busy).
nlohmann::json refusal(std::string_view command, int result, std::string_view why);
bool isCommandName(std::string_view name);
std::vector<std::string_view> commandNames();

}  // namespace varneld
