// The virtual reader's command line, one definition for `varnel-sim` and `varnel sim`: the same
// flags with the same defaults, and the same serving loop.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "varnel_sim/simulator.hpp"

namespace varnel::sim {

inline constexpr const char* defaultListen = "127.0.0.1:6000";

struct CommandLine {
    ReaderOptions options;
    std::string tcp;  // HOST:PORT; without --tcp and --pty the reader listens on defaultListen
    int readers = 1;
    bool pty = false;
    std::string ptyLink;
    int address = 0;
    int scanTime = 10;
    std::string chunks;
    int wrongAddress = -1;
    bool noLineRate = false;
};

// Adds every option of the virtual reader, and --version, to `app`.
void addOptions(CLI::App& app, CommandLine& line);

// After parsing: starts the readers, prints one line per reader and serves until SIGINT or
// SIGTERM. The exit status: 0 after a signal, 2 for a bad option value, 1 when a reader could
// not start. Messages go to standard error, prefixed with `program`.
int serve(CommandLine& line, const std::string& program);

}  // namespace varnel::sim
