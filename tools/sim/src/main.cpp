// varnel-sim: one or more virtual readers on TCP ports and pseudo-terminals.
#include <CLI/CLI.hpp>

#include "varnel_sim/command_line.hpp"

int main(int argc, char** argv) {
    CLI::App app{
        "varnel-sim: a virtual reader for the Varnel library. It answers every command of the "
        "host\n"
        "protocol over TCP and a pseudo-terminal, with a field of simulated tags and fault "
        "injection.\n"
        "It runs until interrupted (Ctrl-C or SIGTERM). `varnel sim` is the same reader."};
    varnel::sim::CommandLine line;
    varnel::sim::addOptions(app, line);
    app.footer(
        "Example: varnel-sim --tcp 127.0.0.1:6000 --tags 200 --verbose\n"
        "The in-process API (varnel::sim::Simulator) and the tag and state file formats are "
        "described in\n"
        "tools/sim/README.md.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return varnel::sim::serve(line, "varnel-sim");
}
