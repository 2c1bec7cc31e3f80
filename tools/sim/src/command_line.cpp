#include "varnel_sim/command_line.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "reader_uri.hpp"
#include "varnel.h"

namespace varnel::sim {
namespace {

std::vector<int> parseSizes(const std::string& text) {
    std::vector<int> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::size_t used = 0;
        int size = 0;
        try {
            size = std::stoi(item, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != item.size() || size < 1)
            throw CLI::ValidationError("--chunks", "sizes are whole numbers of at least 1");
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

std::string hexByte(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// The address to listen on: a literal as it is, a host name ("localhost") resolved, IPv4 first.
std::string listenAddress(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0)
        throw std::invalid_argument("cannot resolve " + host + " (" + gai_strerror(error) + ")");
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    char text[NI_MAXHOST] = {};
    const int error = ::getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, sizeof text, nullptr,
                                    0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (error != 0) throw std::invalid_argument("cannot resolve " + host);
    return text;
}

}  // namespace

void addOptions(CLI::App& app, CommandLine& line) {
    FieldOptions& field = line.options.field;
    FaultOptions& faults = line.options.faults;
    app.set_version_flag("--version", VARNEL_VERSION_STRING);
    app.add_option(
           "--tcp", line.tcp,
           std::string("listen for hosts on HOST:PORT, [IPv6]:PORT or NAME:PORT (port 0: a free "
                       "one, printed); "
                       "without --tcp and --pty: ") +
               defaultListen)
        ->group("Links");
    app.add_option("--readers", line.readers,
                   "N readers on N consecutive ports from PORT (1 to 255)")
        ->check(CLI::Range(1, 255))
        ->capture_default_str()
        ->group("Links");
    app.add_flag("--pty", line.pty, "open a pseudo-terminal per reader and print its device path")
        ->group("Links");
    app.add_option("--pty-link", line.ptyLink,
                   "also make a symbolic link of this name to the terminal (implies --pty;\n"
                   "with several readers, -N is added to the name)")
        ->group("Links");
    app.add_flag("--no-line-rate", line.noLineRate,
                 "serial link: send at once instead of at the terminal's bit rate")
        ->group("Links");

    app.add_option("--address", line.address, "the reader's bus address (it also answers 0xFF)")
        ->check(CLI::Range(0, 254))
        ->capture_default_str()
        ->group("Reader");
    app.add_option("--scan-time", line.scanTime, "inventory scan time in 100 ms units")
        ->check(CLI::Range(0, 255))
        ->capture_default_str()
        ->group("Reader");
    app.add_option("--state", line.options.stateFile,
                   "JSON file that keeps the reader's settings across restarts\n"
                   "(written owner-only: it holds the reader's passwords)")
        ->group("Reader");
    app.add_flag("-v,--verbose", line.options.verbose,
                 "log one line per command handled (passwords hidden)")
        ->group("Reader");

    const char* tagField = "Tag field";
    app.add_option("--tags", field.tagCount, "number of Gen2 tags in the field")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--epc-bytes", field.epcBytes,
                   "EPC length of the generated tags (even, 2 to 62)")
        ->check(CLI::Range(2, 62))
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--seed", field.seed, "seed of the generated field, RSSI, churn and faults")
        ->capture_default_str()
        ->group(tagField);
    app.add_flag("--churn", field.churn, "tags enter and leave the field over time")
        ->group(tagField);
    app.add_option("--churn-period", field.churnPeriodMs,
                   "ms a tag stays in or out before it may change")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--tag-file", field.tagFile,
                   "JSON file listing the tags (replaces the generated field)")
        ->check(CLI::ExistingFile)
        ->group(tagField);
    app.add_option("--antennas", field.antennaCount, "antennas the generated tags sit on (1 to 8)")
        ->check(CLI::Range(1, 8))
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--temperature-tags", field.temperatureTags,
                   "Gen2 tags that carry a temperature sensor")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--fd-tags", field.fdTags,
                   "Gen2 tags of the Fd sensor family (after the temperature tags)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--tags-6b", field.tags6b, "ISO 18000-6B tags")
        ->check(CLI::Range(0, 1000))
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--tags-gb", field.tagsGb, "GB/JB tags")
        ->check(CLI::Range(0, 1000))
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--user-words", field.userWords,
                   "user-bank size of the generated tags, in words")
        ->check(CLI::Range(0, 4096))
        ->capture_default_str()
        ->group(tagField);
    app.add_option("--read-rate", field.readRate,
                   "chance that a tag answers one inventory round (0 to 1)")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str()
        ->group(tagField);

    app.add_option("--chunks", line.chunks,
                   "split answers into chunks of these sizes, e.g. 3,7,64 (cycled)")
        ->group("Faults");
    app.add_option("--chunk-delay", faults.chunkDelayMs, "ms between two chunks")
        ->check(CLI::Range(0, 60000))
        ->group("Faults");
    app.add_option("--corrupt-nth", faults.corruptNth,
                   "corrupt the CRC of the n-th frame sent (once)")
        ->check(CLI::NonNegativeNumber)
        ->group("Faults");
    app.add_option("--corrupt-fraction", faults.corruptFraction,
                   "corrupt the CRC of this fraction of frames")
        ->check(CLI::Range(0.0, 1.0))
        ->group("Faults");
    app.add_option("--garbage", faults.garbageBytes,
                   "bytes 0xE0 to 0xEF put in front of every frame")
        ->check(CLI::Range(0, 1000))
        ->group("Faults");
    app.add_option("--noise", faults.noiseBytes,
                   "0 to N random bytes of any value before every frame")
        ->check(CLI::Range(0, 1000))
        ->group("Faults");
    app.add_option("--random-pieces", faults.randomPieceMax,
                   "send answers in random pieces of 1 to N bytes (by --seed)")
        ->check(CLI::Range(0, 65536))
        ->group("Faults");
    app.add_option("--random-pause", faults.randomPauseMs,
                   "with --random-pieces: a random pause of 0 to MS before each piece")
        ->check(CLI::Range(0, 60000))
        ->group("Faults");
    app.add_option("--stall", faults.stallMs, "ms to wait before every answer")
        ->check(CLI::Range(0, 600000))
        ->group("Faults");
    app.add_option("--wrong-address", line.wrongAddress,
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
}

int serve(CommandLine& line, const std::string& program) {
    ReaderOptions& options = line.options;
    try {
        if (!line.chunks.empty()) options.faults.chunkSizes = parseSizes(line.chunks);
    } catch (const CLI::ValidationError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    if (!line.ptyLink.empty()) line.pty = true;
    std::string tcp = line.tcp;
    if (tcp.empty() && !line.pty) tcp = defaultListen;
    std::string host = "127.0.0.1";
    std::string shownHost = host;
    int port = 0;
    if (!tcp.empty()) {
        try {
            // The forms the tools' tcp:// location takes, and port 0 for a free one.
            const tools::HostPort where = tools::parseHostPort(tcp, tcp, "", 0);
            shownHost =
                where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
            host = listenAddress(where.host);
            port = where.port;
            if (port != 0 && port + line.readers - 1 > 65535)
                throw tools::ReaderUriError("--readers " + std::to_string(line.readers) +
                                            " from port " + std::to_string(port) +
                                            " run past port 65535");
        } catch (const std::exception& e) {
            std::cerr << program << ": --tcp wants HOST:PORT, for example " << defaultListen
                      << " or [::1]:6000: " << e.what() << '\n';
            return 2;
        }
    }
    options.address = static_cast<std::uint8_t>(line.address);
    options.scanTime = static_cast<std::uint8_t>(line.scanTime);
    options.emulateLineRate = !line.noLineRate;
    if (line.wrongAddress >= 0)
        options.faults.wrongAddress = static_cast<std::uint8_t>(line.wrongAddress);

    // Signals are taken by sigwait below, not by a handler; the readers' threads inherit this.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::unique_ptr<Simulator>> simulators;
    try {
        for (int i = 0; i < line.readers; ++i) {
            ReaderOptions reader = options;
            reader.field.seed = options.field.seed + static_cast<std::uint32_t>(i);
            reader.stateFile = numbered(options.stateFile, i, line.readers);
            auto simulator = std::make_unique<Simulator>(reader);
            // The links first: a failure is reported on a line of its own, not after a banner.
            std::string banner =
                "reader " + std::to_string(i) + ": address " + hexByte(simulator->address());
            if (!tcp.empty()) {
                const std::uint16_t bound = simulator->listenTcp(
                    host, port == 0 ? 0 : static_cast<std::uint16_t>(port + i));
                banner += ", tcp " + shownHost + ":" + std::to_string(bound);
            }
            if (line.pty)
                banner += ", pty " + simulator->openPty(numbered(line.ptyLink, i, line.readers));
            if (!line.ptyLink.empty())
                banner += " (link " + numbered(line.ptyLink, i, line.readers) + ")";
            std::printf("%s, %zu Gen2 tag(s)\n", banner.c_str(), simulator->epcs().size());
            std::fflush(stdout);
            simulators.push_back(std::move(simulator));
        }
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return 1;
    }
    int received = 0;
    sigwait(&signals, &received);
    for (auto& simulator : simulators) simulator->stop();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return 0;
}

}  // namespace varnel::sim
