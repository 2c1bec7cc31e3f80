// Help examples and the manual page, generated from the same command definitions as --help.
#include <fmt/format.h>

#include <iterator>
#include <map>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "commands.hpp"

namespace varnel::cli {
namespace {

std::map<const CLI::App*, std::string>& examples() {
    static std::map<const CLI::App*, std::string> table;
    return table;
}

std::map<CLI::App*, std::function<void()>>& actions() {
    static std::map<CLI::App*, std::function<void()>> table;
    return table;
}

std::string indented(const std::string& text, const std::string& indent) {
    std::string out = indent;
    for (const char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

std::string roff(std::string text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string optionLine(const CLI::Option* option) {
    std::string name = option->get_name(true, true);
    if (option->get_type_size() != 0 && !option->get_positional() &&
        !option->get_type_name().empty())
        name += " " + option->get_type_name();
    return name;
}

// Words in lines of at most `width` characters.
std::string wrapped(const std::string& text, std::size_t width) {
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::string word = text.substr(start, space - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return out + line;
}

// The sections beside the commands: how a reader is named, the trace, and the JSON schema.
std::vector<std::pair<std::string, std::string>> manualSections() {
    return {
        {"READER",
         "Every command that talks to a reader takes --reader LOCATION, or finds it in the\n"
         "environment variable VARNEL_READER:\n"
         "  tcp://HOST[:PORT]        a host name, IPv4 address or [IPv6] address in brackets;\n"
         "                           port 6000 when left out\n"
         "  serial:///dev/ttyUSB0?baud=115200\n"
         "                           a serial device (baud 9600, 19200, 38400, 57600, 115200,\n"
         "                           921600 or a BaudCode 0..7; default 57600)\n"
         "  COM3                     serial port 3 (on Linux /dev/ttyS2)\n"
         "  usb:                     the reader's USB driver (Windows)\n"
         "The older flags --tcp HOST[:PORT], --serial N|PATH with --baud, and --usb still work."},
        {"TRACE",
         "--trace prints every frame to standard error as it goes and comes: the time in ms since\n"
         "the first, the connection handle, sent/received with the command's code and name (and\n"
         "the reader's Status), or bytes dropped with the reason (CRC, noise, wrong echo,\n"
         "overflow), and the connection opened, closed or lost. Passwords and keys show as 2A\n"
         "bytes; the CRC stays as sent. `varnel stats` shows the link's counters.\n"
         "--pcap FILE writes the same frames to a pcapng file for Wireshark and tshark, on any\n"
         "link (serial too). Wireshark reads it with the dissector varnel.lua, which the\n"
         "varnel-tools package installs in Wireshark's Lua plugins folder\n"
         "(/usr/lib/<triplet>/wireshark/plugins/varnel.lua); from the source tree it is\n"
         "tools/wireshark/varnel.lua. --pcap-max SIZE (100M, 2G) keeps the file below SIZE:\n"
         "frames past it are left out and counted."},
        {"FIRMWARE", wrapped(firmwareChecks() + ".", 88)},
        {"JSON OUTPUT",
         "With --json a command prints one JSON object per line on standard output. Every object\n"
         "has \"command\" (the command's name); every object of a command that talks to a reader\n"
         "(all but epc and encode --dry-run) has \"reader\" too (its location, as above). A\n"
         "failed command prints {\"command\", \"error\": {\"message\", \"exitStatus\"}} and its\n"
         "message on standard error too. Hex values are uppercase digits without separators.\n"
         "  info       address, model (\"0x0C\"), firmware (\"3.1\"), protocols (bit mask), band,\n"
         "             region (the two region bytes, hex), power, antennas [1, 2, ...], scanTime\n"
         "             (100 ms units),\n"
         "             scanTimeMs, informationBytes (hex), moduleVersion (hex or null)\n"
         "  inventory  one {\"type\": \"read\"} per tag read: time (RFC 3339, UTC, ms), t (s since "
         "the\n"
         "             start), epc, uri (the EPC's pure-identity URI, or its raw URI), tid (with\n"
         "             --tid: the TID words apart from the EPC), rssi, antenna (numbered from 1;\n"
         "             0 when the reader names no single antenna), antennaByte (the reader's\n"
         "             byte, one bit per antenna), round; then one {\"type\": \"summary\"}:\n"
         "             seconds, rounds, reads, readsPerSecond, tagCount, tags [{epc, uri, tid,\n"
         "             reads, rssi, peakRssi, antenna, antennaByte, firstSeen, lastSeen,\n"
         "             readsPerSecond, inField}], and error {message, exitStatus} when the run\n"
         "             ended in a failure (no separate error object follows)\n"
         "  epc        per EPC: epc, decoded, uri; when decoded scheme, tagUri, bits, filter,\n"
         "             partition, companyPrefix, reference, serial, piece, total, gs1Key,\n"
         "             elementString, digitalLink (those the scheme has); else reason.\n"
         "             With --from: tagUri, epc\n"
         "  encode     per tag tried: tid, oldEpc, epc, result (verified, read-back-differs,\n"
         "             not-written, lock-failed), attempts, detail; with --dry-run: dryRun, epc,\n"
         "             tagUri\n"
         "  read       target, bank, wordPtr, words, data (hex); tid too when the bank is the TID\n"
         "  write, write-epc, lock, kill\n"
         "             target and what was done (bank, wordPtr, words; epc; select, action;\n"
         "             killed)\n"
         "  get, set   name, value (as text; bytes in hex; the clock an RFC 3339 date-time\n"
         "             without zone, the reader's own time), and raw (the reader's bytes) when\n"
         "             the value is decoded from them (the clock)\n"
         "  raw        sent (the whole frame), status, data (hex), and frame {len, adr, cmd,\n"
         "             status, data} when the reply is itself a frame\n"
         "  stats      exchanges, failedExchanges, framesSent, bytesSent, framesReceived,\n"
         "             bytesReceived, framesDroppedCrc, noiseBytesSkipped, framesRefused,\n"
         "             bytesOverflowed, bytesTaken, bytesRefused, bytesPending,\n"
         "             receivesTimedOut, lastOsError, lastErrorText, linkDead (every byte\n"
         "             received is counted once: bytesReceived = bytesTaken +\n"
         "             noiseBytesSkipped + framesDroppedCrc + bytesRefused + bytesOverflowed +\n"
         "             bytesPending)\n"
         "CSV (inventory --csv): a header line, then time,t,epc,tid,rssi,antenna,uri,antennaByte\n"
         "per read; tid is empty without --tid; a uri holding a comma is quoted."},
    };
}

enum class ManualFormat { Roff, Markdown, Text };

// The page in one of its forms; Text is what a terminal shows without man.
std::string manualText(const CLI::App& app, ManualFormat format) {
    const auto commands =
        app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
    const bool markdown = format == ManualFormat::Markdown;
    const bool text = format == ManualFormat::Text;
    std::string out;
    auto put = [&out]<typename... Args>(fmt::format_string<Args...> form, Args&&... args) {
        fmt::format_to(std::back_inserter(out), form, std::forward<Args>(args)...);
    };
    if (markdown) {
        put("# varnel(1)\n\n{}\n\n`varnel COMMAND [OPTIONS]`\n\n", app.get_description());
    } else if (text) {
        put("VARNEL(1)\n\nNAME\n    varnel - {}\n\nSYNOPSIS\n    varnel COMMAND [OPTIONS]\n\n"
            "COMMANDS\n",
            app.get_description());
    } else {
        put(".TH VARNEL 1 \"\" \"varnel {}\" \"User Commands\"\n.SH NAME\nvarnel \\- {}\n",
            VARNEL_VERSION_STRING, roff(app.get_description()));
        put(".SH SYNOPSIS\n.B varnel\n.I COMMAND\n[\\fIOPTIONS\\fR]\n.SH COMMANDS\n");
    }
    for (const CLI::App* command : commands) {
        if (command->get_name() == "manual") continue;
        if (markdown) {
            put("## varnel {}\n\n{}\n\n", command->get_name(), command->get_description());
        } else if (text) {
            put("\n  varnel {}\n    {}\n", command->get_name(), command->get_description());
        } else {
            put(".SS \"varnel {}\"\n{}\n", command->get_name(), roff(command->get_description()));
        }
        for (const CLI::Option* option : command->get_options()) {
            if (option->get_name() == "--help" || option->get_name() == "-h,--help") continue;
            if (markdown) {
                put("- `{}`: {}\n", optionLine(option), option->get_description());
            } else if (text) {
                put("      {}\n          {}\n", optionLine(option), option->get_description());
            } else {
                put(".TP\n.B {}\n{}\n", roff(optionLine(option)), roff(option->get_description()));
            }
        }
        const std::string example = exampleOf(*command);
        if (markdown) {
            put("\nExample:\n\n```\n{}\n```\n\n", example);
        } else if (text && !example.empty()) {
            put("    Example:\n{}\n", indented(example, "      "));
        } else if (!example.empty()) {
            put(".PP\nExample:\n.nf\n{}\n.fi\n", roff(example));
        }
    }
    for (const auto& [title, body] : manualSections()) {
        if (markdown) {
            put("## {}\n\n{}\n\n", title, body);
        } else if (text) {
            put("\n{}\n{}\n", title, indented(body, "    "));
        } else {
            put(".SH {}\n.nf\n{}\n.fi\n", title, roff(body));
        }
    }
    const char* exitStatus =
        "0 done; 1 the reader or the tag refused; 2 bad arguments; 3 no usable answer from the "
        "reader "
        "(not there, time-out, CRC error, wrong echo); 4 interrupted part-way";
    if (markdown) {
        put("## Exit status\n\n{}\n", exitStatus);
    } else if (text) {
        put("\nEXIT STATUS\n    {}\n", exitStatus);
    } else {
        put(".SH EXIT STATUS\n{}\n", roff(exitStatus));
    }
    return out;
}

// Shows the roff page with man (its formatting and pager) when man is there; false when not.
bool showWithMan(const std::string& page) {
#ifdef _WIN32
    (void)page;
    return false;
#else
    char path[] = "/tmp/varnel-manual-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return false;
    const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    int status = -1;
    if (written) {
        char man[] = "man", local[] = "-l";
        char* argv[] = {man, local, path, nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "man", nullptr, nullptr, argv, environ) == 0)
            ::waitpid(pid, &status, 0);
    }
    ::unlink(path);
    // 127: the shell's "not found", should a wrapper stand in for man.
    return status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
#endif
}

}  // namespace

void setExample(CLI::App& command, const std::string& example) {
    examples()[&command] = example;
    const std::string footer = command.get_footer();
    command.footer((footer.empty() ? "" : footer + "\n") + "Example:\n" + indented(example, "  "));
}

std::string exampleOf(const CLI::App& command) {
    const auto found = examples().find(&command);
    return found == examples().end() ? "" : found->second;
}

void onRun(CLI::App* command, std::function<void()> action) {
    actions()[command] = std::move(action);
}

std::string chosenCommand(const CLI::App& app) {
    for (const CLI::App* command : app.get_subcommands()) return command->get_name();
    return "";
}

void addJsonOption(CLI::App& command, Context& context) {
    command.add_flag("--json", context.json,
                     "one JSON object on standard output instead of the text (see `varnel "
                     "manual`, JSON OUTPUT)");
}

void printJson(const nlohmann::json& object) {
    fmt::print("{}\n", object.dump());
    std::fflush(stdout);
}

nlohmann::json errorJson(const std::string& command, const CliError& error) {
    return {{"command", command},
            {"error", {{"message", error.what()}, {"exitStatus", error.exitCode()}}}};
}

bool runChosen(const CLI::App& app) {
    for (auto& [command, action] : actions()) {
        if (command->parsed() && command->get_parent() == &app) {
            action();
            return true;
        }
    }
    return false;
}

void addManualCommand(CLI::App& app) {
    static bool markdown = false;
    static bool roffSource = false;
    auto* manual = app.add_subcommand(
        "manual", "Show the manual page: with man on a terminal, else as plain text");
    auto* markdownFlag = manual->add_flag("--markdown", markdown, "Markdown instead");
    manual->add_flag("--roff", roffSource, "the page's roff source, as man(1) reads it")
        ->excludes(markdownFlag);
    setExample(*manual, "varnel manual\nvarnel manual --roff > varnel.1");
    onRun(manual, [&app] {
        if (markdown || roffSource) {
            fmt::print("{}",
                       manualText(app, markdown ? ManualFormat::Markdown : ManualFormat::Roff));
            return;
        }
        std::fflush(stdout);
        if (isTerminal(stdout) && showWithMan(manualText(app, ManualFormat::Roff))) return;
        fmt::print("{}", manualText(app, ManualFormat::Text));
    });
}

}  // namespace varnel::cli
