// The commands of the varnel tool. Each add*Command registers one command (its options, help
// and example) on the application; the run* functions are what the commands do, so that the
// demo can call them too.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli.hpp"
#include "text.hpp"

namespace varnel::cli {

// Shared by all commands: one command runs per process, so they share one set of options.
struct Context {
    ConnectionOptions connection;
    bool json = false;       // --json: one JSON object per report on stdout, as `varnel manual`
    bool confirmed = false;  // --yes of the guarded commands
};

// Adds --json to a command that reports.
void addJsonOption(CLI::App& command, Context& context);
// One JSON object on one line of standard output.
void printJson(const nlohmann::json& object);
// The object --json prints for a failed command.
nlohmann::json errorJson(const std::string& command, const CliError& error);

void addInfoCommand(CLI::App& app, Context& context);
void addInventoryCommand(CLI::App& app, Context& context);
void addTagCommands(CLI::App& app, Context& context);
void addParameterCommands(CLI::App& app, Context& context);
void addRawCommand(CLI::App& app, Context& context);
void addFirmwareCommand(CLI::App& app, Context& context);
// What `varnel firmware` checks of an image and what it cannot, for its help and the manual.
std::string firmwareChecks();
void addSimulatorCommands(CLI::App& app, Context& context);
void addStatsCommand(CLI::App& app, Context& context);
void addEpcCommand(CLI::App& app, Context& context);
void addManualCommand(CLI::App& app);

// What a command does when it is the one chosen (run by main after parsing).
void onRun(CLI::App* command, std::function<void()> action);
// Runs the chosen command's action; false when none was chosen.
bool runChosen(const CLI::App& app);
// The name of the command chosen on the command line ("" before parsing).
std::string chosenCommand(const CLI::App& app);

// The example shown at the end of a command's --help (and in the manual page).
void setExample(CLI::App& command, const std::string& example);
std::string exampleOf(const CLI::App& command);

void showInfo(Reader& reader, bool json);

// Gen2 memory banks by name (reserved, epc, tid, user) or number.
unsigned char parseBank(const std::string& text);

// A Gen2 mask: BANK:BITADDRESS:HEX[:BITS].
struct TagMask {
    unsigned char bank = 1;
    std::array<unsigned char, 2> bitAddress{};  // high byte first
    unsigned char bits = 0;
    Bytes data;
};
TagMask parseMask(const std::string& text);

struct InventoryOptions {
    int q = 4;
    int session = 0;
    std::string mask;
    std::string tid;   // ADDRESS:LENGTH (words)
    int antenna = -1;  // an antenna number from 1; -1: the reader's own choice
    int target = 0;
    int scanTime = -1;
    bool once = false;
    double durationSeconds = 0;  // 0: until interrupted (or --once)
    bool json = false;           // one object per read, and the summary as one object
    bool csv = false;
    std::string live = "auto";  // auto, on, off
    double goneAfterSeconds = 2.0;
    int intervalMs = 0;             // pause between rounds
    std::string epcColumn = "hex";  // the table's EPC column: hex, uri or gtin
};

void addInventoryOptions(CLI::App& command, InventoryOptions& options);

// An EPC in hex as its pure-identity URI (the raw URI when it does not decode), and the GTIN-14
// of an SGTIN or ITIP ("" for others).
struct EpcNames {
    std::string uri;
    std::string gtin;
};
EpcNames epcNames(const std::string& epcHex);
// The EPC of a '+' scheme ("sgtin+", ...) for a GS1 Digital Link URI or element string; a usage
// error when the scheme is not one or the text does not encode.
Bytes plusEpcOf(const std::string& text, const std::string& scheme, int filter);
// Runs the inventory rounds; returns the exit status.
int runInventory(Reader& reader, const InventoryOptions& options);

// Set by SIGINT/SIGTERM: long-running commands end at the next safe point.
bool interrupted();
void installInterruptHandler();

}  // namespace varnel::cli
