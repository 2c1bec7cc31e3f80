// varnel sim and varnel demo: the virtual reader from the same binary.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "commands.hpp"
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
    static FieldChoice field;
    static std::string listen = "127.0.0.1:6000";
    static std::string pty;
    static bool usePty = false;
    static int address = 0;
    static bool verbose = false;

    auto* simCommand = app.add_subcommand(
        "sim", "Run a virtual reader (TCP and/or a pseudo-terminal) until Ctrl-C");
    simCommand->add_option("--listen", listen, "TCP HOST:PORT to listen on (port 0: a free one)")
        ->capture_default_str();
    auto* ptyOption = simCommand->add_option(
        "--pty", pty, "also open a pseudo-terminal, with a symbolic link of this name");
    simCommand->add_flag("--pty-only", usePty, "a pseudo-terminal instead of TCP")
        ->needs(ptyOption);
    simCommand->add_option("--reader-address", address, "the virtual reader's bus address")
        ->check(CLI::Range(0, 254))
        ->capture_default_str();
    simCommand->add_flag("--churn", field.churn, "tags enter and leave the field");
    simCommand->add_flag("-v,--verbose", verbose, "log one line per command");
    addFieldOptions(*simCommand, field);
    simCommand->footer("The same reader runs as its own program too: varnel-sim --help.");
    setExample(
        *simCommand,
        "varnel sim --listen 127.0.0.1:6000 --churn &\nvarnel inventory --tcp 127.0.0.1:6000");
    onRun(simCommand, [ptyOption] {
        sim::ReaderOptions options = readerOptions(field);
        options.address = static_cast<std::uint8_t>(address);
        options.verbose = verbose;
        sim::Simulator simulator(options);
        if (!usePty) {
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos)
                usageError("--listen is HOST:PORT, for example 127.0.0.1:6000");
            const auto port = static_cast<std::uint16_t>(
                parseNumber(listen.substr(colon + 1), 0, 65535, "the port"));
            const std::uint16_t bound = simulator.listenTcp(listen.substr(0, colon), port);
            fmt::print("virtual reader listening on {}:{}\n", listen.substr(0, colon), bound);
        }
        if (ptyOption->count() > 0) fmt::print("virtual reader on {}\n", simulator.openPty(pty));
        fmt::print("{} tags; Ctrl-C ends it\n", field.tags);
        std::fflush(stdout);
        installInterruptHandler();
        while (!interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        simulator.stop();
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
