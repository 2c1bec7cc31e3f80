// varnel-sim: one or more virtual readers on TCP ports and pseudo-terminals.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "varnel_sim/simulator.hpp"

namespace {

std::vector<int> parseSizes(const std::string& text) {
    std::vector<int> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const int size = std::stoi(item);
        if (size < 1) throw CLI::ValidationError("--chunks", "chunk sizes are at least 1");
        sizes.push_back(size);
    }
    return sizes;
}

std::string numbered(const std::string& path, int index, int count) {
    if (path.empty() || count == 1) return path;
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    const std::string suffix = "-" + std::to_string(index);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "varnel-sim: a virtual reader for the Varnel library. It answers every command of the "
        "host\n"
        "protocol over TCP and a pseudo-terminal, with a field of simulated tags and fault "
        "injection.\n"
        "It runs until interrupted (Ctrl-C or SIGTERM)."};
    varnel::sim::ReaderOptions options;
    varnel::sim::FieldOptions& field = options.field;
    varnel::sim::FaultOptions& faults = options.faults;

    std::string tcp;
    int readers = 1;
    bool pty = false;
    std::string ptyLink;
    int address = options.address;
    int scanTime = options.scanTime;
    std::string chunks;
    int wrongAddress = -1;
    bool noLineRate = false;

    app.add_option("--tcp", tcp, "listen for hosts on HOST:PORT (port 0: a free one, printed)")
        ->group("Links");
    app.add_option("--readers", readers, "N readers on N consecutive ports from PORT (1 to 255)")
        ->check(CLI::Range(1, 255))
        ->group("Links");
    app.add_flag("--pty", pty, "open a pseudo-terminal per reader and print its device path")
        ->group("Links");
    app.add_option("--pty-link", ptyLink,
                   "also make a symbolic link of this name to the terminal (implies --pty;\n"
                   "with several readers, -N is added to the name)")
        ->group("Links");
    app.add_flag("--no-line-rate", noLineRate,
                 "serial link: send at once instead of at the terminal's bit rate")
        ->group("Links");

    app.add_option("--address", address, "the reader's bus address (it also answers 0xFF)")
        ->check(CLI::Range(0, 254))
        ->group("Reader");
    app.add_option("--scan-time", scanTime, "inventory scan time in 100 ms units")
        ->check(CLI::Range(0, 255))
        ->group("Reader");
    app.add_option("--state", options.stateFile,
                   "JSON file that keeps the reader's settings across restarts\n"
                   "(written owner-only: it holds the reader's passwords)")
        ->group("Reader");
    app.add_flag("-v,--verbose", options.verbose,
                 "log one line per command handled (passwords hidden)")
        ->group("Reader");

    app.add_option("--tags", field.tagCount, "number of Gen2 tags in the field")
        ->check(CLI::Range(0, 100000))
        ->group("Tag field");
    app.add_option("--epc-bytes", field.epcBytes,
                   "EPC length of the generated tags (even, 2 to 62)")
        ->check(CLI::Range(2, 62))
        ->group("Tag field");
    app.add_option("--seed", field.seed, "seed of the generated field, RSSI, churn and faults")
        ->group("Tag field");
    app.add_flag("--churn", field.churn, "tags enter and leave the field over time")
        ->group("Tag field");
    app.add_option("--churn-period", field.churnPeriodMs,
                   "ms a tag stays in or out before it may change")
        ->check(CLI::Range(1, 3600000))
        ->group("Tag field");
    app.add_option("--tag-file", field.tagFile,
                   "JSON file listing the tags (replaces the generated field)")
        ->check(CLI::ExistingFile)
        ->group("Tag field");
    app.add_option("--antennas", field.antennaCount, "antennas the generated tags sit on (1 to 8)")
        ->check(CLI::Range(1, 8))
        ->group("Tag field");
    app.add_option("--temperature-tags", field.temperatureTags,
                   "Gen2 tags that carry a temperature sensor")
        ->group("Tag field");
    app.add_option("--fd-tags", field.fdTags,
                   "Gen2 tags of the Fd sensor family (after the temperature tags)")
        ->group("Tag field");
    app.add_option("--tags-6b", field.tags6b, "ISO 18000-6B tags")
        ->check(CLI::Range(0, 1000))
        ->group("Tag field");
    app.add_option("--tags-gb", field.tagsGb, "GB/JB tags")
        ->check(CLI::Range(0, 1000))
        ->group("Tag field");
    app.add_option("--user-words", field.userWords,
                   "user-bank size of the generated tags, in words")
        ->check(CLI::Range(0, 4096))
        ->group("Tag field");
    app.add_option("--read-rate", field.readRate,
                   "chance that a tag answers one inventory round (0 to 1)")
        ->check(CLI::Range(0.0, 1.0))
        ->group("Tag field");

    app.add_option("--chunks", chunks,
                   "split answers into chunks of these sizes, e.g. 3,7,64 (cycled)")
        ->group("Faults");
    app.add_option("--chunk-delay", faults.chunkDelayMs, "ms between two chunks")
        ->check(CLI::Range(0, 60000))
        ->group("Faults");
    app.add_option("--corrupt-nth", faults.corruptNth,
                   "corrupt the CRC of the n-th frame sent (once)")
        ->group("Faults");
    app.add_option("--corrupt-fraction", faults.corruptFraction,
                   "corrupt the CRC of this fraction of frames")
        ->check(CLI::Range(0.0, 1.0))
        ->group("Faults");
    app.add_option("--garbage", faults.garbageBytes, "random bytes put in front of every frame")
        ->check(CLI::Range(0, 1000))
        ->group("Faults");
    app.add_option("--stall", faults.stallMs, "ms to wait before every answer")
        ->check(CLI::Range(0, 600000))
        ->group("Faults");
    app.add_option("--wrong-address", wrongAddress,
                   "answer from this address instead of the reader's")
        ->check(CLI::Range(0, 255))
        ->group("Faults");
    app.add_flag("--wrong-echo", faults.wrongEcho, "answer with the command code XOR 0x80")
        ->group("Faults");
    app.add_flag("--late-answer", faults.lateAnswer,
                 "send the previous answer again before each answer")
        ->group("Faults");
    app.add_flag("--close-mid-answer", faults.closeMidAnswer,
                 "send half of the first answer, then close the link")
        ->group("Faults");
    app.footer(
        "Example: varnel-sim --tcp 127.0.0.1:6000 --tags 200 --verbose\n"
        "The in-process API (varnel::sim::Simulator) and the tag and state file formats are "
        "described in\n"
        "tools/sim/README.md.");

    try {
        app.parse(argc, argv);
        if (!chunks.empty()) faults.chunkSizes = parseSizes(chunks);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "varnel-sim: " << e.what() << '\n';
        return 2;
    }
    if (!ptyLink.empty()) pty = true;
    if (tcp.empty() && !pty) {
        std::cerr
            << "varnel-sim: nothing to serve: give --tcp HOST:PORT and/or --pty (see --help)\n";
        return 2;
    }
    std::string host = "127.0.0.1";
    int port = 0;
    if (!tcp.empty()) {
        const auto colon = tcp.rfind(':');
        try {
            if (colon == std::string::npos) throw std::invalid_argument("no port");
            host = tcp.substr(0, colon);
            port = std::stoi(tcp.substr(colon + 1));
            if (port < 0 || port > 65535 || (port != 0 && port + readers - 1 > 65535))
                throw std::out_of_range("port");
        } catch (const std::exception&) {
            std::cerr << "varnel-sim: --tcp wants HOST:PORT, for example 127.0.0.1:6000\n";
            return 2;
        }
    }
    options.address = static_cast<std::uint8_t>(address);
    options.scanTime = static_cast<std::uint8_t>(scanTime);
    options.emulateLineRate = !noLineRate;
    if (wrongAddress >= 0) faults.wrongAddress = static_cast<std::uint8_t>(wrongAddress);

    // Signals are taken by sigwait below, not by a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::unique_ptr<varnel::sim::Simulator>> simulators;
    try {
        for (int i = 0; i < readers; ++i) {
            varnel::sim::ReaderOptions reader = options;
            reader.field.seed = options.field.seed + static_cast<std::uint32_t>(i);
            reader.stateFile = numbered(options.stateFile, i, readers);
            auto simulator = std::make_unique<varnel::sim::Simulator>(reader);
            std::printf("reader %d: address %02X", i, simulator->address());
            if (!tcp.empty()) {
                const std::uint16_t bound = simulator->listenTcp(
                    host, port == 0 ? 0 : static_cast<std::uint16_t>(port + i));
                std::printf(", tcp %s:%u", host.c_str(), bound);
            }
            if (pty)
                std::printf(", pty %s", simulator->openPty(numbered(ptyLink, i, readers)).c_str());
            if (!ptyLink.empty()) std::printf(" (link %s)", numbered(ptyLink, i, readers).c_str());
            std::printf(", %zu Gen2 tag(s)\n", simulator->epcs().size());
            std::fflush(stdout);
            simulators.push_back(std::move(simulator));
        }
    } catch (const std::exception& e) {
        std::cerr << "varnel-sim: " << e.what() << '\n';
        return 1;
    }
    int received = 0;
    sigwait(&signals, &received);
    for (auto& simulator : simulators) simulator->stop();
    return 0;
}
