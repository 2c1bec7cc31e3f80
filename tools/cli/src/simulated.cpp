// varnel sim and varnel demo: the virtual reader from the same binary.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "commands.hpp"
#include "varnel_sim/command_line.hpp"
#include "varnel_sim/simulator.hpp"

namespace varnel::cli {
namespace {

struct FieldChoice {
    int tags = 12;
    int epcBytes = 12;
    unsigned seed = 1;
    bool churn = false;
    std::string tagFile;
};

void addFieldOptions(CLI::App& command, FieldChoice& field) {
    const char* group = "Tag field";
    command.add_option("--tags", field.tags, "number of Gen2 tags")
        ->check(CLI::Range(0, 1000))
        ->capture_default_str()
        ->group(group);
    command.add_option("--epc-bytes", field.epcBytes, "EPC length in bytes (even, 2..62)")
        ->check(CLI::Range(2, 62))
        ->capture_default_str()
        ->group(group);
    command.add_option("--seed", field.seed, "seed of everything random")
        ->capture_default_str()
        ->group(group);
    command.add_option("--tag-file", field.tagFile, "a JSON file listing the tags")
        ->check(CLI::ExistingFile)
        ->group(group);
}

sim::ReaderOptions readerOptions(const FieldChoice& field) {
    sim::ReaderOptions options;
    options.field.tagCount = field.tags;
    options.field.epcBytes = field.epcBytes;
    options.field.seed = field.seed;
    options.field.churn = field.churn;
    options.field.tagFile = field.tagFile;
    return options;
}

}  // namespace

void addSimulatorCommands(CLI::App& app, Context& /*context*/) {
    static sim::CommandLine line;
    auto* simCommand = app.add_subcommand(
        "sim", "Run a virtual reader (TCP and/or a pseudo-terminal) until Ctrl-C");
    sim::addOptions(*simCommand, line);
    simCommand->footer(
        "The same reader, with the same options, runs as its own program: varnel-sim.");
    setExample(*simCommand,
               "varnel sim --tcp 127.0.0.1:6000 --churn &\nvarnel inventory tcp://127.0.0.1:6000");
    onRun(simCommand, [] {
        const int status = sim::serve(line, "varnel sim");
        if (status != 0)
            throw CliError(status == 2 ? ExitUsage : ExitRefused,
                           "the virtual reader did not start");
    });

    static double seconds = 8;
    static FieldChoice demoField;
    auto* demo = app.add_subcommand(
        "demo", "See it work without a reader: a virtual reader, its info, a live inventory");
    demo->add_option("--duration", seconds, "seconds of live inventory")
        ->check(CLI::Range(0.5, 3600.0))
        ->capture_default_str();
    addFieldOptions(*demo, demoField);
    setExample(*demo, "varnel demo");
    onRun(demo, [] {
        demoField.churn = true;
        sim::ReaderOptions options = readerOptions(demoField);
        options.field.churnPeriodMs = 2000;
        options.scanTime = 3;
        options.log = [](const std::string&) {};
        sim::Simulator simulator(options);
        const std::uint16_t port = simulator.listenTcp("127.0.0.1", 0);
        fmt::print(
            "A virtual reader with {} tags is listening on 127.0.0.1:{}; tags enter and leave its "
            "field.\n\n",
            demoField.tags, port);
        ConnectionOptions connection;
        connection.tcp = fmt::format("127.0.0.1:{}", port);
        {
            Reader reader(connection);
            fmt::print("$ varnel info --tcp {}\n", connection.tcp);
            showInfo(reader, false);
            fmt::print("\n$ varnel inventory --tcp {} --duration {}\n", connection.tcp, seconds);
            InventoryOptions inventory;
            inventory.durationSeconds = seconds;
            inventory.intervalMs = 100;  // a real reader's pace, not the loopback's
            inventory.goneAfterSeconds = 1.0;
            runInventory(reader, inventory);
        }
        simulator.stop();
        fmt::print(
            "\nWith a reader of your own: varnel info --tcp HOST[:PORT] or --serial "
            "/dev/ttyUSB0\n");
    });
}

}  // namespace varnel::cli
