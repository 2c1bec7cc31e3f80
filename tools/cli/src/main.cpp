// varnel: the command-line tool of the Varnel reader library.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands.hpp"

using namespace varnel::cli;

namespace {

// --timeout: the library's own waits are per exchange; this bounds the whole command.
void startWatchdog(double seconds) {
    if (seconds <= 0) return;
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::fflush(stdout);
        fmt::print(stderr, "\nvarnel: error: gave up after {} s (--timeout)\n", seconds);
        std::_Exit(ExitNoReader);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("drive a UHF RFID reader: information, inventories, tag memory, settings",
                 "varnel");
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", VARNEL_VERSION_STRING);
    app.footer(
        "Run `varnel COMMAND --help` for the options and an example of each command.\n"
        "Name the reader with --reader tcp://HOST[:PORT], serial:///dev/ttyUSB0?baud=115200, COM3\n"
        "or usb:, or once for all commands in VARNEL_READER.\n"
        "No reader at hand? `varnel demo` runs against a virtual one.");
    Context context;
    addInfoCommand(app, context);
    addInventoryCommand(app, context);
    addTagCommands(app, context);
    addParameterCommands(app, context);
    addRawCommand(app, context);
    addFirmwareCommand(app, context);
    addStatsCommand(app, context);
    addEpcCommand(app, context);
#ifdef VARNEL_CLI_WITH_SIMULATOR
    addSimulatorCommands(app, context);
#endif
    addManualCommand(app);
    try {
        // CLI11 would only say that a command is required; name the one it did not know.
        if (argc > 1 && argv[1][0] != '-' &&
            app.get_subcommands([&](const CLI::App* c) { return c->get_name() == argv[1]; })
                .empty()) {
            std::string known;
            for (const CLI::App* c : app.get_subcommands({}))
                known += (known.empty() ? "" : ", ") + c->get_name();
            usageError(
                fmt::format("there is no command \"{}\"; the commands are {}", argv[1], known));
        }
        app.parse(argc, argv);
        startWatchdog(context.connection.timeoutSeconds);
        runChosen(app);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);
        fmt::print(stderr, "varnel: error: {}\n", error.what());
        fmt::print(stderr, "Run `varnel --help` or `varnel COMMAND --help` for the options.\n");
        return ExitUsage;
    } catch (const CliError& error) {
        std::fflush(stdout);
        if (context.json && !error.inJsonOutput()) printJson(errorJson(chosenCommand(app), error));
        fmt::print(stderr, "varnel: error: {}\n", error.what());
        return error.exitCode();
    } catch (const std::exception& error) {
        std::fflush(stdout);
        fmt::print(stderr, "varnel: error: {}\n", error.what());
        return ExitRefused;
    }
    return ExitOk;
}
