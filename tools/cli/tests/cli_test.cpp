// The varnel binary against the virtual reader, as a person or a script uses it: over TCP and a
// pseudo-terminal, with its messages and exit statuses, and its live table in a real terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with the given standard input; kills it (by its own pid) past the deadline.
Outcome runProgram(std::vector<std::string> args, const std::string& input = "",
                   std::chrono::seconds deadline = 60s) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
    // Built before the fork: the child of a process with threads (the virtual reader's) may
    // only make async-signal-safe calls. An allocation there can wait for ever on an
    // allocator lock another thread held at the fork (so it does under AddressSanitizer).
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal: a password prompt cannot wait on the tester's
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            ::close(fd);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (!input.empty()) [[maybe_unused]]
        auto n = ::write(inPipe[1], input.data(), input.size());
    ::close(inPipe[1]);
    Outcome run;
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    if (open > 0) ::kill(pid, SIGKILL);
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Outcome varnel(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), VARNEL_CLI_PATH);
    return runProgram(std::move(args), input);
}

// The pure-identity URI the library gives an EPC in hex (its raw URI when it does not decode).
std::string uriOf(const std::string& epcHex) {
    std::vector<unsigned char> epc;
    for (std::size_t i = 0; i + 1 < epcHex.size(); i += 2)
        epc.push_back(static_cast<unsigned char>(std::stoi(epcHex.substr(i, 2), nullptr, 16)));
    char uri[256];
    VarnelEpcToUri(epc.data(), static_cast<int>(epc.size()), uri, sizeof uri);
    return uri;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

varnel::sim::ReaderOptions quietReader(int tags = 6) {
    varnel::sim::ReaderOptions options;
    options.field.tagCount = tags;
    options.scanTime = 3;
    options.log = [](const std::string&) {};
    return options;
}

// A virtual reader on loopback TCP for one test.
class CliTest : public ::testing::Test {
  protected:
    CliTest() : reader_(quietReader()) { port_ = reader_.listenTcp("127.0.0.1", 0); }
    std::string tcp() const { return "127.0.0.1:" + std::to_string(port_); }
    std::set<std::string> fieldEpcs() const {
        const auto epcs = reader_.epcs();
        return {epcs.begin(), epcs.end()};
    }

    varnel::sim::Simulator reader_;
    std::uint16_t port_ = 0;
};

TEST_F(CliTest, InfoOverTcpAndPtyShowsTheScanTimeDecoded) {
    const Outcome table = varnel({"info", "--tcp", tcp()});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("Reader at tcp://" + tcp()), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("3 x 100 ms = 300 ms"), std::string::npos) << table.out;

    const std::string pty = reader_.openPty();
    const Outcome json = varnel({"info", "--json", "--serial", pty});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto info = nlohmann::json::parse(json.out);
    EXPECT_EQ(info["command"], "info");
    EXPECT_EQ(info["scanTimeMs"], 300);
    EXPECT_EQ(info["reader"], "serial://" + pty);
    EXPECT_EQ(info["firmware"], "3.1");
    EXPECT_EQ(info["model"], "0x0C");
    EXPECT_EQ(info["antennas"], nlohmann::json({1, 2, 3, 4}));
    EXPECT_TRUE(info.contains("power") && info.contains("band"));
}

// Every counter the library keeps reaches `stats --json`; a bounded capture stays below its
// bound and says at the end what it left out.
TEST_F(CliTest, EveryJsonObjectNamesItsCommandAndTheReaderWhenThereIsOne) {
    const std::string where = "tcp://" + tcp();
    const std::vector<std::vector<std::string>> talking = {
        {"info"},
        {"inventory", "--once"},
        {"get", "power"},
        {"get", "region"},
        {"stats"},
        {"raw", "01 21"},
        {"read", "--mask", "epc:32:" + *fieldEpcs().begin(), "--bank", "tid", "--words", "2"},
    };
    for (auto args : talking) {
        args.insert(args.end(), {"--tcp", tcp(), "--json"});
        const Outcome run = varnel(args);
        ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
        const auto objects = lines(run.out);
        ASSERT_FALSE(objects.empty()) << args[0];
        for (const std::string& text : objects) {
            const auto object = nlohmann::json::parse(text);
            EXPECT_EQ(object.value("command", ""), args[0]) << text;
            EXPECT_EQ(object.value("reader", ""), where) << text;
        }
    }
    // Commands that talk to no reader name the command alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"epc", "3034257BF40C0E40000003E8", "--json"},
          std::vector<std::string>{"encode", "--epc", "urn:epc:tag:sgtin-96:1.0614141.012345.7",
                                   "--dry-run", "--json"}}) {
        const Outcome run = varnel(args);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string& text : lines(run.out)) {
            const auto object = nlohmann::json::parse(text);
            EXPECT_EQ(object.value("command", ""), args[0]) << text;
            EXPECT_FALSE(object.contains("reader")) << text;
        }
    }
}

TEST_F(CliTest, OneFormPerValueTheRegionInHexAndTimesInRfc3339) {
    const auto json = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--tcp", tcp(), "--json"});
        const Outcome run = varnel(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return nlohmann::json::parse(lines(run.out).at(0));
    };
    const std::regex hexBytes("^([0-9A-F]{2})+$");
    const auto info = json({"info"});
    ASSERT_TRUE(info["region"].is_string()) << info.dump();
    EXPECT_TRUE(std::regex_match(info["region"].get<std::string>(), hexBytes)) << info.dump();
    EXPECT_EQ(info["region"].get<std::string>(),
              info["informationBytes"].get<std::string>().substr(8, 4));
    const auto region = json({"get", "region"});
    EXPECT_TRUE(std::regex_match(region["value"].get<std::string>(), hexBytes)) << region.dump();
    EXPECT_EQ(region["value"].get<std::string>().substr(0, 4), info["region"].get<std::string>());
    const auto clock = json({"get", "clock"});
    EXPECT_TRUE(std::regex_match(clock["value"].get<std::string>(),
                                 std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$)")))
        << clock.dump();
    EXPECT_TRUE(std::regex_match(clock["raw"].get<std::string>(), std::regex("^[0-9A-F]{12}$")))
        << clock.dump();
    const auto read = json({"inventory", "--once"});
    EXPECT_TRUE(std::regex_match(read["time"].get<std::string>(),
                                 std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")))
        << read.dump();
    const Outcome text = varnel({"get", "clock", "--tcp", tcp()});
    EXPECT_EQ(text.out, clock["value"].get<std::string>().substr(0, 10) + text.out.substr(10))
        << "the same form in the text output";
    EXPECT_NE(text.out.find('T'), std::string::npos) << text.out;
}

TEST_F(CliTest, StatsShowsEveryCounterAndABoundedCaptureSaysWhatItLeftOut) {
    const std::string pcap =
        ::testing::TempDir() + "stats_" + std::to_string(::getpid()) + ".pcapng";
    const Outcome run = varnel({"stats", "--json", "--exchanges", "40", "--tcp", tcp(), "--pcap",
                                pcap, "--pcap-max", "2K"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto stats = nlohmann::json::parse(run.out);
    for (const char* counter :
         {"framesSent", "framesReceived", "framesDroppedCrc", "noiseBytesSkipped", "framesRefused",
          "bytesOverflowed", "bytesTaken", "bytesRefused", "bytesPending", "receivesTimedOut"})
        EXPECT_TRUE(stats.contains(counter)) << counter;
    // Every byte received is counted once, by its fate.
    EXPECT_EQ(stats["bytesReceived"].get<std::uint64_t>(),
              stats["bytesTaken"].get<std::uint64_t>() +
                  stats["noiseBytesSkipped"].get<std::uint64_t>() +
                  stats["framesDroppedCrc"].get<std::uint64_t>() +
                  stats["bytesRefused"].get<std::uint64_t>() +
                  stats["bytesOverflowed"].get<std::uint64_t>() +
                  stats["bytesPending"].get<std::uint64_t>());
    EXPECT_EQ(stats["framesReceived"], stats["framesSent"]);
    EXPECT_GE(stats["framesSent"], 40);
    std::ifstream file(pcap, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(file.good());
    EXPECT_LE(static_cast<long>(file.tellg()), 2048);
    EXPECT_NE(run.err.find("lost"), std::string::npos) << "40 exchanges do not fit in 2 KiB";
    EXPECT_NE(run.err.find("size bound"), std::string::npos) << run.err;
    std::remove(pcap.c_str());
    EXPECT_NE(varnel({"stats", "--tcp", tcp(), "--pcap", pcap, "--pcap-max", "lots"}).status, 0);
}

TEST_F(CliTest, InventoryLinesDecodeToTheFieldsTags) {
    for (const char* format : {"--json", "--csv"}) {
        SCOPED_TRACE(format);
        const Outcome run = varnel({"inventory", "--tcp", tcp(), "--duration", "1", format});
        ASSERT_EQ(run.status, 0) << run.err;
        std::set<std::string> seen;
        auto rows = lines(run.out);
        ASSERT_FALSE(rows.empty());
        if (std::string(format) == "--csv") {
            EXPECT_EQ(rows.front(), "time,t,epc,tid,rssi,antenna,uri,antennaByte");
            rows.erase(rows.begin());
        } else {
            // The summary comes last, as one object.
            const auto summary = nlohmann::json::parse(rows.back());
            rows.pop_back();
            EXPECT_EQ(summary["type"], "summary");
            EXPECT_EQ(summary["tagCount"], fieldEpcs().size());
            EXPECT_EQ(summary["tags"].size(), fieldEpcs().size());
        }
        for (const std::string& row : rows) {
            if (std::string(format) == "--json") {
                const auto read = nlohmann::json::parse(row);
                EXPECT_EQ(read["type"], "read");
                seen.insert(read["epc"].get<std::string>());
                EXPECT_EQ(read["uri"], uriOf(read["epc"].get<std::string>()));
                EXPECT_TRUE(read.contains("rssi") && read.contains("time"));
                // Antennas are numbered from 1; the reader's byte has one bit per antenna.
                const int antenna = read["antenna"];
                EXPECT_TRUE(antenna >= 1 && antenna <= 4) << row;
                EXPECT_EQ(read["antennaByte"], 1 << (antenna - 1)) << row;
            } else {
                std::vector<std::string> fields;
                std::istringstream cells(row);
                for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
                ASSERT_EQ(fields.size(), 8u) << row;
                EXPECT_EQ(fields[3], "") << "no TID without --tid";
                EXPECT_EQ(fields[6], uriOf(fields[2]));
                const int antenna = std::stoi(fields[5]);
                EXPECT_TRUE(antenna >= 1 && antenna <= 4) << row;
                EXPECT_EQ(std::stoi(fields[7]), 1 << (antenna - 1)) << row;
                seen.insert(fields[2]);
            }
        }
        EXPECT_EQ(seen, fieldEpcs());
        // The summary goes to stderr, so stdout stays machine-readable.
        EXPECT_NE(run.err.find("Summary: " + std::to_string(fieldEpcs().size()) + " tags"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(CliTest, InventoryTakesAntennaNumbersAndTheRangesTheOtherToolsTake) {
    const Outcome one = varnel({"inventory", "--tcp", tcp(), "--once", "--json", "--antenna", "2"});
    ASSERT_EQ(one.status, 0) << one.err;
    auto rows = lines(one.out);
    ASSERT_GE(rows.size(), 2u) << "reads of antenna 2, then the summary";
    rows.pop_back();
    for (const std::string& row : rows) {
        const auto read = nlohmann::json::parse(row);
        EXPECT_EQ(read["antenna"], 2) << row;
        EXPECT_EQ(read["antennaByte"], 0x02) << row;
    }
    const struct {
        const char* option;
        const char* value;
        const char* message;
    } refused[] = {
        {"--session", "7", "the session is 0 to 3, not 7"},
        {"--q", "99", "Q is 0 to 15, not 99"},
        {"--antenna", "9", "the antenna number is 1 to 8, not 9"},
        {"--antenna", "0", "the antenna number is 1 to 8, not 0"},
        {"--target", "2", "the target is 0 to 1, not 2"},
        {"--scan-time", "0", "the scan time (100 ms units) is 1 to 255, not 0"},
    };
    for (const auto& c : refused) {
        const Outcome run = varnel({"inventory", "--tcp", tcp(), "--once", c.option, c.value});
        EXPECT_EQ(run.status, 2) << c.option;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    const Outcome power = varnel({"set", "power", "256", "--tcp", tcp()});
    EXPECT_EQ(power.status, 2);
    EXPECT_NE(power.err.find("the power is 0 to 255, not 256"), std::string::npos) << power.err;
}

TEST_F(CliTest, InventoryJsonReportsAFailedOpenAndAReaderLostMidRun) {
    std::uint16_t closedPort = 0;
    {
        varnel::sim::Simulator gone(quietReader());
        closedPort = gone.listenTcp("127.0.0.1", 0);
        gone.stop();
    }
    const Outcome unopened = varnel(
        {"inventory", "--json", "--once", "--tcp", "127.0.0.1:" + std::to_string(closedPort)});
    EXPECT_EQ(unopened.status, 3);
    ASSERT_EQ(lines(unopened.out).size(), 1u) << unopened.out;
    const auto error = nlohmann::json::parse(unopened.out);
    EXPECT_EQ(error["command"], "inventory");
    EXPECT_EQ(error["error"]["exitStatus"], 3);
    EXPECT_NE(error["error"]["message"].get<std::string>().find("refused"), std::string::npos);

    // The reader goes away while the rounds run: the summary, the last object, says why.
    std::thread stopper([this] {
        std::this_thread::sleep_for(1500ms);
        reader_.stop();
    });
    const Outcome lost = varnel({"inventory", "--json", "--duration", "20", "--tcp", tcp()});
    stopper.join();
    EXPECT_EQ(lost.status, 3) << lost.err;
    const auto rows = lines(lost.out);
    ASSERT_FALSE(rows.empty());
    const auto summary = nlohmann::json::parse(rows.back());
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_GT(summary["rounds"].get<int>(), 0);
    EXPECT_EQ(summary["error"]["exitStatus"], 3);
    EXPECT_FALSE(summary["error"]["message"].get<std::string>().empty());
    for (const std::string& row : rows)
        EXPECT_NE(nlohmann::json::parse(row)["type"], nullptr) << "no second error object";
}

TEST_F(CliTest, WriteThenReadBackAndAWrongPassword) {
    const std::string epc = *fieldEpcs().begin();
    const Outcome write = varnel({"write", "--tcp", tcp(), "--epc", epc, "--bank", "user",
                                  "--word-ptr", "2", "--data", "CAFE F00D"});
    ASSERT_EQ(write.status, 0) << write.err;
    const Outcome read = varnel({"read", "--tcp", tcp(), "--epc", epc, "--bank", "user",
                                 "--word-ptr", "2", "--words", "2"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "CAFEF00D\n");

    // Give the tag an access password, then try another one: the tag refuses, and neither
    // password appears anywhere.
    ASSERT_EQ(varnel({"write", "--tcp", tcp(), "--epc", epc, "--bank", "reserved", "--word-ptr",
                      "2", "--data", "13572468"})
                  .status,
              0);
    const Outcome wrong = varnel(
        {"read", "--tcp", tcp(), "--epc", epc, "--bank", "user", "--password-stdin"}, "DEADBEEF\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("the tag refused the read: tag error code 0x0A, which the air "
                             "protocol does not define (the reader's own) (tag error 0x0A, "
                             "Status 0xFC)"),
              std::string::npos)
        << wrong.err;
    for (const char* secret : {"DEADBEEF", "13572468"}) {
        EXPECT_EQ((wrong.out + wrong.err).find(secret), std::string::npos);
    }
    // A malformed password is refused without quoting any of it.
    const Outcome malformed =
        varnel({"read", "--tcp", tcp(), "--epc", epc, "--password-stdin"}, "SECRETXY\n");
    EXPECT_EQ(malformed.status, 2);
    EXPECT_NE(malformed.err.find("the access password is 8 hex digits"), std::string::npos)
        << malformed.err;
    EXPECT_EQ(malformed.err.find('S'), std::string::npos) << malformed.err;
    const Outcome right = varnel({"read", "--tcp", tcp(), "--epc", epc, "--bank", "user",
                                  "--word-ptr", "2", "--words", "2", "--password-stdin"},
                                 "1357 2468\n");
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(right.out, "CAFEF00D\n");
}

TEST_F(CliTest, FirmwareUpdateOfASmallImage) {
    const std::string image =
        ::testing::TempDir() + "varnel_cli_image_" + std::to_string(::getpid()) + ".bin";
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i * 7));
    }
    // Without a terminal to ask on, it goes ahead only with --yes, and sends nothing before.
    const auto before = reader_.commandsHandled();
    const Outcome unasked = varnel({"firmware", image, "--tcp", tcp()});
    EXPECT_EQ(unasked.status, 2);
    EXPECT_NE(unasked.err.find("add --yes"), std::string::npos) << unasked.err;
    EXPECT_EQ(reader_.commandsHandled(), before + 1) << "only the open's handshake";

    const Outcome run = varnel({"firmware", image, "--tcp", tcp(), "--block-size", "128", "--yes"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("cannot tell whether the file is firmware for this reader"),
              std::string::npos)
        << "what cannot be checked is said plainly: " << run.err;
    EXPECT_NE(run.err.find("8 blocks of 128"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("matches"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("firmware update done: 1000 bytes"), std::string::npos) << run.out;

    // The answer to the third block is damaged: the message says where the update stopped.
    // Answers so far, then the handshake, the switch to update mode and two good blocks.
    reader_.faults()->corruptNth = reader_.commandsHandled() + 1 + 1 + 3;
    const Outcome broken =
        varnel({"firmware", image, "--tcp", tcp(), "--block-size", "128", "--yes"});
    EXPECT_EQ(broken.status, 3);
    EXPECT_NE(broken.err.find("update stopped at block 3 of 8 (bytes 256..383 of 1000): CRC error"),
              std::string::npos)
        << broken.err;
    std::remove(image.c_str());

    // Files that are plainly no raw image are refused before anything is opened or sent.
    const struct {
        std::string content;
        const char* why;
    } notImages[] = {
        {"", "it is empty"},
        {":10010000214601360121470136007EFE09D2190140\n:00000001FF\n", "Intel HEX text"},
        {"S00F000068656C6C6F202020202000003C\r\nS9030000FC\r\n", "S-record text"},
        {std::string("PK\x03\x04", 4) + std::string(100, 'x'), "a ZIP archive"},
        {std::string("\x1F\x8B\x08\x00", 4) + std::string(100, '\0'), "gzip data"},
        {std::string("\x7F"
                     "ELF\x02\x01",
                     6) +
             std::string(100, '\0'),
         "an ELF program"},
    };
    const auto handled = reader_.commandsHandled();
    for (const auto& c : notImages) {
        std::ofstream(image, std::ios::binary) << c.content;
        const Outcome refused = varnel({"firmware", image, "--tcp", tcp(), "--yes"});
        EXPECT_EQ(refused.status, 2) << c.why;
        EXPECT_NE(refused.err.find("is no firmware image to send: "), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find(c.why), std::string::npos) << refused.err;
    }
    EXPECT_EQ(reader_.commandsHandled(), handled) << "not even opened";
    std::remove(image.c_str());
}

TEST(CliErrors, NoReaderBadCrcAndBadArguments) {
    // A port with nobody listening.
    std::uint16_t closedPort = 0;
    {
        varnel::sim::Simulator gone(quietReader());
        closedPort = gone.listenTcp("127.0.0.1", 0);
        gone.stop();
    }
    const std::string where = "tcp://127.0.0.1:" + std::to_string(closedPort);
    // Nobody listening, a name that does not resolve, a device that is not there: each says
    // what failed.
    const std::string missing = "/tmp/varnel-cli-no-such-port-" + std::to_string(::getpid());
    const struct {
        std::string reader;
        std::string message;
    } unreachable[] = {
        {where, "cannot reach the reader at " + where +
                    ": the host refused the connection: nothing listens on that port"},
        {"tcp://no-such-host.invalid",
         "cannot reach the reader at tcp://no-such-host.invalid:" + std::to_string(6000) +
             ": the host name was not resolved"},
        {"serial://" + missing, "cannot reach the reader at serial://" + missing +
                                    ": the port or device could not be "
                                    "opened (No such file or directory)"},
    };
    for (const auto& c : unreachable) {
        const Outcome none = varnel({"info", "--reader", c.reader});
        EXPECT_EQ(none.status, 3);
        EXPECT_NE(none.err.find(c.message), std::string::npos) << none.err;
    }
    // A listener that never answers: the link opens, no reader answers on it.
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const std::string silent = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        const Outcome mute = varnel({"info", "--reader", silent});
        ::close(listener);
        EXPECT_EQ(mute.status, 3);
        EXPECT_NE(mute.err.find("no answer from the reader at " + silent +
                                " (0x30: the link opened, but no reader answered at address "
                                "0xFF"),
                  std::string::npos)
            << mute.err;
    }

    // The open's handshake is the first answer; the next one is damaged. The standard receive
    // takes only an intact frame as complete, so that is a silence; the pass-through receive
    // finds the frame by its length and then reports the CRC.
    varnel::sim::Simulator reader(quietReader());
    const std::string tcp = "127.0.0.1:" + std::to_string(reader.listenTcp("127.0.0.1", 0));
    reader.faults()->corruptNth = 2;
    const Outcome damaged = varnel({"info", "--tcp", tcp});
    EXPECT_EQ(damaged.status, 3);
    EXPECT_NE(damaged.err.find("no answer from the reader at tcp://" + tcp +
                               " to the reader information request"),
              std::string::npos)
        << damaged.err;
    EXPECT_NE(damaged.err.find("--trace shows the frames"), std::string::npos) << damaged.err;
    reader.faults()->corruptNth = reader.commandsHandled() + 2;
    const Outcome crc = varnel({"raw", "01 21", "--tcp", tcp});
    EXPECT_EQ(crc.status, 3);
    EXPECT_NE(
        crc.err.find("CRC error in the reader's answer to the pass-through command (0x31: the "
                     "answer failed its CRC-16 check"),
        std::string::npos)
        << crc.err;

    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"info"}, "say which reader"},
        {{"info", "--reader", "reader.example"}, "names no reader: expected tcp://HOST[:PORT]"},
        {{"info", "--reader", "tcp://[::1"}, "an IPv6 address needs its ]"},
        {{"info", "--tcp", tcp, "--serial", "3"},
         "choose one of --reader, --tcp, --serial and --usb"},
        {{"write-epc", "--tcp", tcp, "300833"}, "the EPC must be whole 16-bit words"},
        {{"inventory", "--tcp", tcp, "--q", "16"}, "--q"},
        {{"read", "--tcp", tcp}, "say which tag"},
        {{"read", "--tcp", tcp, "--epc", "E2X0"}, "--epc must be hex digits"},
        {{"set", "volume", "11", "--tcp", tcp}, "no parameter \"volume\""},
        {{"kill", "--tcp", tcp, "--epc", "E200"}, "add --yes"},
        // The banks are 0..3, as the help says; 9 is refused rather than sent.
        {{"read", "--tcp", tcp, "--epc", "E200", "--bank", "9"}, "the memory bank"},
        {{"inventory", "--tcp", tcp, "--once", "--mask", "9:32:E200"}, "the memory bank"},
        {{"frobnicate"}, "there is no command \"frobnicate\""},
    };
    for (const auto& c : bad) {
        const Outcome run = varnel(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(CliHelp, EveryCommandHasAnExampleAndTheManualListsThem) {
    const Outcome manual = varnel({"manual", "--roff"});
    ASSERT_EQ(manual.status, 0);
    // Not on a terminal: plain text, no roff requests or escapes.
    const Outcome plain = varnel({"manual"});
    ASSERT_EQ(plain.status, 0);
    for (const char* section :
         {"NAME\n", "COMMANDS\n", "  varnel inventory\n", "JSON OUTPUT\n", "EXIT STATUS\n"})
        EXPECT_NE(plain.out.find(section), std::string::npos) << section;
    for (const char* roff : {".SH", ".TP", "\\-", "\\f"})
        EXPECT_EQ(plain.out.find(roff), std::string::npos) << roff;
    EXPECT_NE(manual.out.find(".SH COMMANDS"), std::string::npos);
    for (const char* section : {".SH READER", ".SH TRACE", ".SH JSON OUTPUT", "VARNEL_READER"})
        EXPECT_NE(manual.out.find(section), std::string::npos) << section;
    for (const char* command : {"info", "inventory", "read", "write", "write-epc", "lock", "kill",
                                "get", "set", "raw", "firmware", "stats", "sim", "demo"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(manual.out.find(std::string(".SS \"varnel ") + command + "\""),
                  std::string::npos);
        const Outcome help = varnel({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Example:\n  varnel " + std::string(command)), std::string::npos)
            << help.out;
    }
}

TEST(CliDemo, RunsAVirtualReaderAndEndsWithASummary) {
    const Outcome demo = varnel({"demo", "--duration", "1.5"});
    EXPECT_EQ(demo.status, 0) << demo.err;
    EXPECT_NE(demo.out.find("inventory scan time"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("Summary: "), std::string::npos) << demo.out;
}

TEST_F(CliTest, ConnectionStringsTheEnvironmentAndTheOldFlagsNameTheSameReader) {
    const std::string location = "tcp://localhost:" + std::to_string(port_);
    ::setenv("VARNEL_READER", location.c_str(), 1);
    const Outcome fromEnvironment = varnel({"get", "power", "--json"});
    ::unsetenv("VARNEL_READER");
    ASSERT_EQ(fromEnvironment.status, 0) << fromEnvironment.err;
    const auto got = nlohmann::json::parse(fromEnvironment.out);
    EXPECT_EQ(got["reader"], location);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--reader", location},
                                                 {"-r", "tcp://127.0.0.1:" + std::to_string(port_)},
                                                 {"--tcp", tcp()}}) {
        std::vector<std::string> command = {"get", "power", "--json"};
        command.insert(command.end(), args.begin(), args.end());
        const Outcome run = varnel(command);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(nlohmann::json::parse(run.out)["value"], got["value"]);
    }
    const Outcome unknownHost = varnel({"info", "--reader", "tcp://no-such-reader.invalid"});
    EXPECT_EQ(unknownHost.status, 3);
    EXPECT_NE(unknownHost.err.find("cannot reach the reader at tcp://no-such-reader.invalid:6000: "
                                   "the host name was not resolved"),
              std::string::npos)
        << unknownHost.err;
}

TEST_F(CliTest, JsonReportsOfReadRawAndFailures) {
    const std::string epc = *fieldEpcs().begin();
    const Outcome read =
        varnel({"read", "--tcp", tcp(), "--epc", epc, "--bank", "tid", "--words", "6", "--json"});
    ASSERT_EQ(read.status, 0) << read.err;
    const auto words = nlohmann::json::parse(read.out);
    EXPECT_EQ(words["command"], "read");
    EXPECT_EQ(words["data"].get<std::string>().size(), 24u);
    EXPECT_EQ(words["tid"], words["data"]);

    const Outcome raw = varnel({"raw", "01 21", "--tcp", tcp(), "--json"});
    if (raw.status == 0) {
        const auto answer = nlohmann::json::parse(raw.out);
        EXPECT_EQ(answer["command"], "raw");
        EXPECT_TRUE(answer.contains("sent") && answer.contains("data"));
    }

    const Outcome refused = varnel({"read", "--tcp", tcp(), "--epc", "DEAD", "--json"});
    EXPECT_EQ(refused.status, 1);
    const auto error = nlohmann::json::parse(refused.out);
    EXPECT_EQ(error["command"], "read");
    EXPECT_EQ(error["error"]["exitStatus"], 1);
    EXPECT_NE(error["error"]["message"].get<std::string>().find("no tag answered"),
              std::string::npos);
}

TEST(CliEpc, DecodesEncodesAndSaysWhatDoesNotDecode) {
    const Outcome table = varnel({"epc", "3074257BF7194E4000001A85"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("urn:epc:id:sgtin:0614141.812345.6789"), std::string::npos);
    EXPECT_NE(table.out.find("(01)80614141123458(21)6789"), std::string::npos);
    EXPECT_NE(table.out.find("https://id.gs1.org/01/80614141123458/21/6789"), std::string::npos);

    const Outcome json = varnel({"epc", "--json", "3074257BF7194E4000001A85", "E2801100", "F7B0"});
    EXPECT_EQ(json.status, 1) << "one of them is not GS1";
    const auto rows = lines(json.out);
    ASSERT_GE(rows.size(), 3u);
    const auto first = nlohmann::json::parse(rows[0]);
    EXPECT_EQ(first["scheme"], "sgtin-96");
    EXPECT_EQ(first["gs1Key"], "80614141123458");
    EXPECT_EQ(first["tagUri"], "urn:epc:tag:sgtin-96:3.0614141.812345.6789");
    const auto second = nlohmann::json::parse(rows[1]);
    EXPECT_EQ(second["decoded"], false);
    EXPECT_EQ(second["uri"], "urn:epc:raw:32.xE2801100");
    EXPECT_FALSE(second.contains("scheme"));
    // A '+' EPC cut short: named, with its filter, but shown raw.
    const auto third = nlohmann::json::parse(rows[2]);
    EXPECT_EQ(third["decoded"], false);
    EXPECT_EQ(third["scheme"], "sgtin+");
    EXPECT_EQ(third["filter"], 3);
    EXPECT_EQ(third["uri"], "urn:epc:raw:16.xF7B0");

    const Outcome encoded = varnel({"epc", "--from", "urn:epc:tag:sgtin-96:3.0614141.812345.6789"});
    EXPECT_EQ(encoded.status, 0);
    EXPECT_EQ(encoded.out, "3074257BF7194E4000001A85\n");
    const Outcome refused =
        varnel({"epc", "--from", "urn:epc:tag:sgtin-96:3.0614141.812345.06789"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("does not encode"), std::string::npos) << refused.err;
}

TEST(CliEpc, PlusSchemesBothWays) {
    const std::string link = "https://id.gs1.org/01/80614141123458/10/L1/21/32a%2Fb";
    const Outcome encoded =
        varnel({"epc", "--json", "--from", link, "--scheme", "sgtin+", "--filter", "3"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const auto made = nlohmann::json::parse(encoded.out);
    const std::string hex = made["epc"];
    EXPECT_EQ(hex.substr(0, 3), "F7B");  // the toggle set: (10) is appended
    EXPECT_EQ(made["pcLengthWords"], hex.size() / 4);

    const Outcome table = varnel({"epc", hex});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("sgtin+ (filter 3)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(link), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("(01)80614141123458(21)32a/b(10)L1"), std::string::npos);
    const auto json = nlohmann::json::parse(varnel({"epc", "--json", hex}).out);
    EXPECT_EQ(json["scheme"], "sgtin+");
    EXPECT_EQ(json["filter"], 3);
    EXPECT_EQ(json["digitalLink"], link);
    EXPECT_EQ(json["elementString"], "(01)80614141123458(21)32a/b(10)L1");
    EXPECT_EQ(json["ais"], nlohmann::json::parse(R"([{"ai":"01","value":"80614141123458"},
        {"ai":"21","value":"32a/b"},{"ai":"10","value":"L1"}])"));

    const Outcome refused =
        varnel({"epc", "--from", "(01)80614141123459(21)1", "--scheme", "sgtin+"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("check digit"), std::string::npos) << refused.err;
    EXPECT_EQ(varnel({"epc", "--from", link, "--scheme", "sgtin-96"}).status, 2);
    const Outcome dry =
        varnel({"encode", "--gtin", "80614141123458", "--scheme", "sgtin+", "--filter", "3",
                "--serial-from", "7", "--count", "2", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "F7380614141123458017  https://id.gs1.org/01/80614141123458/21/7\n"
              "F7380614141123458018  https://id.gs1.org/01/80614141123458/21/8\n");
}

TEST_F(CliTest, InventoryTableShowsTheChosenEpcForm) {
    const Outcome run =
        varnel({"inventory", "--tcp", tcp(), "--once", "--live", "on", "--epc", "uri"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("URI"), std::string::npos) << run.out;
    for (const std::string& epc : fieldEpcs()) {
        const std::string uri = uriOf(epc);
        EXPECT_NE(run.out.find(uri.substr(0, 20)), std::string::npos) << uri;
    }
}

TEST(CliEncode, ASeriesOneTagAtATimeLoggedAndRefusedWhileSeveralAreInTheField) {
    const Outcome dry = varnel({"encode", "--gtin", "00614141123452", "--serial-from", "1000",
                                "--count", "2", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "3034257BF40C0E40000003E8  urn:epc:tag:sgtin-96:1.0614141.012345.1000\n"
              "3034257BF40C0E40000003E9  urn:epc:tag:sgtin-96:1.0614141.012345.1001\n");
    EXPECT_EQ(varnel({"encode", "--gtin", "00614141123453", "--dry-run"}).status, 2)
        << "wrong check digit";

    varnel::sim::Simulator one(quietReader(1));
    const std::string where = "127.0.0.1:" + std::to_string(one.listenTcp("127.0.0.1", 0));
    const std::string log =
        ::testing::TempDir() + "encode_log_" + std::to_string(::getpid()) + ".csv";
    std::remove(log.c_str());
    const Outcome run = varnel({"encode", "--tcp", where, "--gtin", "00614141123452",
                                "--serial-from", "1000", "--log", log, "--password", "00000000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(one.epcs(), std::vector<std::string>{"3034257BF40C0E40000003E8"});
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const auto rows = lines(text.str());
    ASSERT_EQ(rows.size(), 2u) << text.str();
    EXPECT_EQ(rows[0], "time,tid,old_epc,new_epc,result,detail");
    EXPECT_NE(rows[1].find(",3034257BF40C0E40000003E8,verified,"), std::string::npos) << rows[1];
    // The tag just written is still there: the next serial waits for another tag.
    const Outcome again =
        varnel({"encode", "--tcp", where, "--gtin", "00614141123452", "--serial-from", "1001",
                "--count", "2", "--log", log, "--wait", "0.3"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no tag was presented after encoding 1 of 2"), std::string::npos)
        << again.err;
    EXPECT_EQ(one.epcs(), std::vector<std::string>{"3034257BF40C0E40000003E9"})
        << "the tag written first in this run is not written again";
    std::remove(log.c_str());

    varnel::sim::Simulator several(quietReader(3));
    const std::string crowd = "127.0.0.1:" + std::to_string(several.listenTcp("127.0.0.1", 0));
    const auto before = several.epcs();
    const Outcome refused =
        varnel({"encode", "--tcp", crowd, "--epc", "urn:epc:tag:sgtin-96:1.0614141.012345.7",
                "--log", log, "--wait", "0.3"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("3 tags are in the field: present one at a time"), std::string::npos)
        << refused.err;
    EXPECT_EQ(several.epcs(), before);
    std::remove(log.c_str());
}

TEST(CliErrors, AnInventoryOnALinkThatIsGoneGivesTheCauseFirst) {
    for (const bool json : {false, true}) {
        // The reader goes away while the inventory runs: its end of the link closes.
        varnel::sim::Simulator reader(quietReader());
        const std::string tcp = "127.0.0.1:" + std::to_string(reader.listenTcp("127.0.0.1", 0));
        std::vector<std::string> args = {"inventory", "--tcp", tcp, "--duration", "10"};
        if (json) args.push_back("--json");
        Outcome run;
        std::thread cli([&] { run = varnel(args); });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        reader.stop();
        cli.join();
        EXPECT_EQ(run.status, 3) << run.err;
        // Closed (an end of stream) or reset, as the system reports it: the cause comes first.
        const std::string& text = json ? run.out : run.err;
        const std::string call = "no answer from the reader at tcp://" + tcp + " to the inventory";
        const auto at = text.find(call);
        ASSERT_NE(at, std::string::npos) << run.out << run.err;
        const std::string before = text.substr(0, at);
        EXPECT_TRUE(before.ends_with("the link was closed at the reader's end: ") ||
                    before.find("the link is gone: ") != std::string::npos)
            << text;
    }
}

TEST(CliEncode, AWriteThatFailsOrReadsBackWrongSaysWhatFailedAtOnce) {
    const std::string tags =
        ::testing::TempDir() + "encode_faults_" + std::to_string(::getpid()) + ".json";
    const std::string log =
        ::testing::TempDir() + "encode_faults_log_" + std::to_string(::getpid()) + ".csv";
    const struct {
        const char* fault;
        const char* outcome;
    } cases[] = {{"fails", "not-written"}, {"readBackDiffers", "read-back-differs"}};
    for (const auto& c : cases) {
        {
            std::ofstream file(tags);
            file
                << R"({"tags": [{"epc": "300833B2DDD9014000000001", "tid": "E2801105200074CF0B1C0001", )"
                << R"("writeFault": ")" << c.fault << R"("}]})";
        }
        varnel::sim::ReaderOptions options = quietReader();
        options.field.tagFile = tags;
        varnel::sim::Simulator reader(options);
        const std::string where = "127.0.0.1:" + std::to_string(reader.listenTcp("127.0.0.1", 0));
        std::remove(log.c_str());
        const auto start = std::chrono::steady_clock::now();
        const Outcome run =
            varnel({"encode", "--tcp", where, "--epc", "urn:epc:tag:sgtin-96:1.0614141.012345.7",
                    "--log", log, "--wait", "5"});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.status, 1) << c.fault;
        EXPECT_NE(run.err.find("tag E2801105200074CF0B1C0001 was not encoded with "
                               "3034257BF40C0E4000000007: " +
                               std::string(c.outcome)),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("(encoded 0 of 1)"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("no tag was presented"), std::string::npos) << run.err;
        EXPECT_LT(seconds, 4.0) << "it said so at once, not after --wait";
    }
    std::remove(tags.c_str());
    std::remove(log.c_str());
}

TEST_F(CliTest, InventoryWithATidWindowReportsTheTidApart) {
    const Outcome run = varnel({"inventory", "--tcp", tcp(), "--once", "--csv", "--tid", "0:6"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto rows = lines(run.out);
    ASSERT_GT(rows.size(), 1u);
    std::set<std::string> seen;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> fields;
        std::istringstream cells(rows[i]);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        ASSERT_EQ(fields.size(), 8u) << rows[i];
        seen.insert(fields[2]);
        EXPECT_EQ(fields[3].size(), 24u) << "six TID words";
        EXPECT_EQ(fields[3].substr(0, 4), "E280") << rows[i];
    }
    EXPECT_EQ(seen, fieldEpcs());
}

TEST_F(CliTest, WriteEpcRefusesASharedFieldUnlessAMaskOrYesNamesTheTarget) {
    const std::string newEpc = "300833B2DDD9014000000001";
    const auto before = fieldEpcs();
    const Outcome crowded = varnel({"write-epc", "--tcp", tcp(), newEpc});
    EXPECT_EQ(crowded.status, 2);
    EXPECT_NE(crowded.err.find(std::to_string(before.size()) + " tags are in the field"),
              std::string::npos)
        << crowded.err;
    EXPECT_EQ(fieldEpcs(), before) << "nothing written";

    // A mask on the whole EPC names one tag: it gets the new EPC (and its length), the rest keep
    // theirs.
    const std::string target = *before.begin();
    const Outcome named =
        varnel({"write-epc", "--tcp", tcp(), "--mask", "epc:32:" + target, "3008", "--json"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(nlohmann::json::parse(named.out)["epc"], "3008");
    auto after = fieldEpcs();
    EXPECT_EQ(after.count(target), 0u);
    EXPECT_EQ(after.count("3008"), 1u);
    EXPECT_EQ(after.size(), before.size());

    const Outcome none = varnel({"write-epc", "--tcp", tcp(), "--mask", "epc:32:FFFFFFFF", newEpc});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no tag in the field matches the mask"), std::string::npos) << none.err;
}

TEST(CliSimulator, VarnelSimAndTheSimCommandTakeTheSameOptionsAndTellTheirVersion) {
    const auto optionsOf = [](const std::string& help) {
        std::set<std::string> names;
        for (const std::string& line : lines(help)) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string::npos || line[start] != '-') continue;
            names.insert(line.substr(start, line.find(' ', start) - start));
        }
        return names;
    };
    const Outcome program = runProgram({VARNEL_SIM_PATH, "--help"});
    const Outcome command = varnel({"sim", "--help"});
    ASSERT_EQ(program.status, 0);
    ASSERT_EQ(command.status, 0);
    EXPECT_EQ(optionsOf(program.out), optionsOf(command.out));
    EXPECT_GT(optionsOf(program.out).size(), 25u);
    EXPECT_EQ(runProgram({VARNEL_SIM_PATH, "--version"}).out,
              std::string(VARNEL_VERSION_STRING) + "\n");
    EXPECT_EQ(varnel({"sim", "--version"}).out, std::string(VARNEL_VERSION_STRING) + "\n");
    EXPECT_EQ(varnel({"--version"}).out, std::string(VARNEL_VERSION_STRING) + "\n");

    // A tag file with a typing error: both refuse it the same way, naming file, tag and key.
    const std::string file = "/tmp/varnel-cli-tags-" + std::to_string(::getpid()) + ".json";
    std::ofstream(file) << R"({"tags": [{"epc": "3008"}, {"epc": "3009", "rssi": 999}]})";
    const std::string expected = "tag file " + file + ", tag 1, \"rssi\": must be a whole number";
    const Outcome refusedProgram =
        runProgram({VARNEL_SIM_PATH, "--tcp", "127.0.0.1:0", "--tag-file", file});
    const Outcome refusedCommand = varnel({"sim", "--tcp", "127.0.0.1:0", "--tag-file", file});
    std::remove(file.c_str());
    EXPECT_EQ(refusedProgram.status, 1);
    EXPECT_NE(refusedProgram.err.find(expected), std::string::npos) << refusedProgram.err;
    EXPECT_NE(refusedCommand.status, 0);
    EXPECT_NE(refusedCommand.err.find(expected), std::string::npos) << refusedCommand.err;
}

// A varnel-sim process until the end of the test: its first line (the banner), then SIGTERM to
// its own pid.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args) {
        args.insert(args.begin(), VARNEL_SIM_PATH);
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        pollfd fd{out[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + 20s;
        char c = 0;
        while (banner_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end &&
               ::poll(&fd, 1, 100) >= 0) {
            if ((fd.revents & (POLLIN | POLLHUP)) && ::read(out[0], &c, 1) == 1)
                banner_ += c;
            else if (fd.revents & POLLHUP)
                break;
        }
        ::close(out[0]);
    }
    ~SimProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& banner() const { return banner_; }
    // The port of "tcp HOST:PORT" in the banner.
    std::string port() const {
        const auto tcp = banner_.find(", tcp ");
        const auto end = banner_.find(',', tcp + 6);
        const std::string where = banner_.substr(tcp + 6, end - tcp - 6);
        return where.substr(where.rfind(':') + 1);
    }

  private:
    pid_t pid_ = -1;
    std::string banner_;
};

TEST(CliSimulator, VarnelSimListensOnTheAddressFormsTheToolsTake) {
    const struct {
        const char* listen;
        const char* shown;
        const char* reader;  // how the CLI names it
    } forms[] = {
        {"127.0.0.1:0", "tcp 127.0.0.1:", "tcp://127.0.0.1:"},
        {"localhost:0", "tcp localhost:", "tcp://localhost:"},
        {"[::1]:0", "tcp [::1]:", "tcp://[::1]:"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.listen);
        SimProcess sim({"--tcp", form.listen});
        if (std::string(form.listen).starts_with("[::1]") && sim.banner().empty())
            continue;  // no IPv6 loopback here
        ASSERT_NE(sim.banner().find(form.shown), std::string::npos) << sim.banner();
        const Outcome info = varnel({"info", "--reader", form.reader + sim.port()});
        EXPECT_EQ(info.status, 0) << info.err;
    }
    // An unbracketed IPv6 address is refused as the CLI refuses it; a port that is taken is
    // reported on a line of its own, with no banner before it.
    const Outcome bare = runProgram({VARNEL_SIM_PATH, "--tcp", "::1:6000"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.err.find("IPv6 address in brackets"), std::string::npos) << bare.err;
    SimProcess holder({"--tcp", "127.0.0.1:0"});
    const Outcome taken = runProgram({VARNEL_SIM_PATH, "--tcp", "127.0.0.1:" + holder.port()});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.out, "") << "no banner of a reader that does not listen";
    EXPECT_TRUE(taken.err.starts_with("varnel-sim: ")) << taken.err;
}

// The live table in a real terminal: tmux runs the tool, the pane is read back.
class LiveView : public CliTest {
  protected:
    std::string tmux(const std::string& arguments) {
        const std::string command = "tmux -L " + socket_ + " " + arguments;
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
                output.append(buffer, n);
            ::pclose(pipe);
        }
        return output;
    }
    ~LiveView() override { tmux("kill-server 2>/dev/null"); }
    std::string socket_ = "varnel-cli-test-" + std::to_string(::getpid());
};

// Runs a three-second live inventory in a terminal of the given size; the pane while it runs
// (wrapped lines joined, so that a wrap shows as a long line) and once it has ended.
struct LivePanes {
    std::string running;
    std::string ended;
};

class LiveTable : public LiveView {
  protected:
    LivePanes run(int width, int height, const std::string& extra) {
        tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " '" +
             std::string(VARNEL_CLI_PATH) + " inventory --tcp " + tcp() + " " + extra +
             " --duration 3; echo EXIT=$?; sleep 30'");
        LivePanes panes;
        for (int i = 0; i < 40 && panes.running.find("READS") == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            panes.running = tmux("capture-pane -p -J");
        }
        std::this_thread::sleep_for(800ms);
        panes.running = tmux("capture-pane -p -J");
        for (int i = 0; i < 60 && panes.ended.find("EXIT=") == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            panes.ended = tmux("capture-pane -p -J");
        }
        return panes;
    }

    void expectFitsAndUpdatesInPlace(const LivePanes& panes, std::size_t width) {
        for (const std::string& line : lines(panes.running + panes.ended))
            EXPECT_LE(line.size(), width) << "wrapped: " << line;
        // One header, one row per tag: redrawn in place, not scrolled.
        std::size_t headers = 0;
        for (std::size_t at = panes.running.find("READS"); at != std::string::npos;
             at = panes.running.find("READS", at + 1))
            ++headers;
        EXPECT_EQ(headers, 1u) << panes.running;
        EXPECT_NE(panes.running.find("varnel inventory  tcp://" + tcp()), std::string::npos)
            << panes.running;
        EXPECT_NE(panes.ended.find("EXIT=0"), std::string::npos) << panes.ended;
        EXPECT_NE(panes.ended.find("Summary: " + std::to_string(fieldEpcs().size()) + " tags"),
                  std::string::npos)
            << panes.ended;
    }
};

TEST_F(LiveView, TheManualOnATerminalIsRenderedByMan) {
    if (std::system("command -v tmux >/dev/null && command -v man >/dev/null") != 0)
        GTEST_SKIP() << "tmux or man is not installed";
    tmux("new-session -d -x 100 -y 40 'MANPAGER=cat PAGER=cat " + std::string(VARNEL_CLI_PATH) +
         " manual; echo EXIT=$?; sleep 30'");
    std::string pane;
    for (int i = 0; i < 100 && pane.find("EXIT=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        pane = tmux("capture-pane -p -J -S -");
    }
    EXPECT_NE(pane.find("EXIT=0"), std::string::npos) << pane;
    EXPECT_NE(pane.find("User Commands"), std::string::npos) << "man's header line: " << pane;
    EXPECT_EQ(pane.find(".SH"), std::string::npos) << pane;
}

TEST_F(LiveTable, At80ColumnsTheWidestRowsAreCutNeverWrapped) {
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
    const LivePanes panes = run(80, 24, "--tid 0:6");
    expectFitsAndUpdatesInPlace(panes, 80);
    EXPECT_NE(panes.running.find("TID"), std::string::npos) << panes.running;
    EXPECT_EQ(panes.running.find("FIRST"), std::string::npos) << "dropped first at 80 columns";
    for (const std::string& epc : fieldEpcs())
        EXPECT_NE(panes.running.find(epc.substr(0, 8)), std::string::npos) << panes.running;
}

TEST_F(LiveTable, At200ColumnsEveryColumnIsWhole) {
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
    const LivePanes panes = run(200, 50, "--tid 0:6");
    expectFitsAndUpdatesInPlace(panes, 200);
    for (const char* title :
         {"EPC", "TID", "READS", "RSSI", "PEAK", "ANT", "FIRST", "LAST", "READ/S", "STATE"})
        EXPECT_NE(panes.running.find(title), std::string::npos) << title;
    for (const std::string& epc : fieldEpcs())
        EXPECT_NE(panes.running.find(epc), std::string::npos) << panes.running;
    EXPECT_EQ(panes.running.find('~'), std::string::npos) << "nothing cut" << panes.running;
}

}  // namespace
