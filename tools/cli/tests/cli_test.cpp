// The varnel binary against the virtual reader, as a person or a script uses it: over TCP and a
// pseudo-terminal, with its messages and exit statuses, and its live table in a real terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal: a password prompt cannot wait on the tester's
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            ::close(fd);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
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
    EXPECT_NE(table.out.find("Reader at " + tcp()), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("3 x 100 ms = 300 ms"), std::string::npos) << table.out;

    const std::string pty = reader_.openPty();
    const Outcome json = varnel({"info", "--json", "--serial", pty});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto info = nlohmann::json::parse(json.out);
    EXPECT_EQ(info["scanTimeMs"], 300);
    EXPECT_EQ(info["reader"], pty);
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
            EXPECT_EQ(rows.front(), "time,t,epc,rssi,antenna");
            rows.erase(rows.begin());
        }
        for (const std::string& row : rows) {
            if (std::string(format) == "--json") {
                const auto read = nlohmann::json::parse(row);
                seen.insert(read["epc"].get<std::string>());
                EXPECT_TRUE(read.contains("rssi") && read.contains("antenna") &&
                            read.contains("time"));
            } else {
                std::vector<std::string> fields;
                std::istringstream cells(row);
                for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
                ASSERT_EQ(fields.size(), 5u) << row;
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
    EXPECT_NE(wrong.err.find("the tag refused the read: tag error 0x0A (wrong password)"),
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
    const std::string image = ::testing::TempDir() + "varnel_cli_image.bin";
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i * 7));
    }
    const Outcome run = varnel({"firmware", image, "--tcp", tcp(), "--block-size", "128"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("8 blocks of 128"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("matches"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("firmware update done: 1000 bytes"), std::string::npos) << run.out;

    // The answer to the third block is damaged: the message says where the update stopped.
    // Answers so far, then the handshake, the switch to update mode and two good blocks.
    reader_.faults()->corruptNth = reader_.commandsHandled() + 1 + 1 + 3;
    const Outcome broken = varnel({"firmware", image, "--tcp", tcp(), "--block-size", "128"});
    EXPECT_EQ(broken.status, 3);
    EXPECT_NE(broken.err.find("update stopped at block 3 of 8 (bytes 256..383 of 1000): CRC error"),
              std::string::npos)
        << broken.err;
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
    const std::string where = "127.0.0.1:" + std::to_string(closedPort);
    const Outcome none = varnel({"info", "--tcp", where});
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("no answer from the reader at " + where), std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find("CommError 0x30"), std::string::npos) << none.err;

    // The open's handshake is the first answer; the next one is damaged. The standard receive
    // takes only an intact frame as complete, so that is a silence; the pass-through receive
    // finds the frame by its length and then reports the CRC.
    varnel::sim::Simulator reader(quietReader());
    const std::string tcp = "127.0.0.1:" + std::to_string(reader.listenTcp("127.0.0.1", 0));
    reader.faults()->corruptNth = 2;
    const Outcome damaged = varnel({"info", "--tcp", tcp});
    EXPECT_EQ(damaged.status, 3);
    EXPECT_NE(damaged.err.find("no answer from the reader at " + tcp +
                               " to the reader information request"),
              std::string::npos)
        << damaged.err;
    EXPECT_NE(damaged.err.find("answers arrive damaged"), std::string::npos) << damaged.err;
    reader.faults()->corruptNth = reader.commandsHandled() + 2;
    const Outcome crc = varnel({"raw", "01 21", "--tcp", tcp});
    EXPECT_EQ(crc.status, 3);
    EXPECT_NE(
        crc.err.find("CRC error in the reader's answer to the pass-through command (CrcError 0x31"),
        std::string::npos)
        << crc.err;

    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"info"}, "say which reader"},
        {{"info", "--tcp", "reader.example"}, "--tcp wants an IPv4 address"},
        {{"info", "--tcp", tcp, "--serial", "3"}, "choose one of --tcp, --serial and --usb"},
        {{"inventory", "--tcp", tcp, "--q", "16"}, "--q"},
        {{"read", "--tcp", tcp}, "say which tag"},
        {{"read", "--tcp", tcp, "--epc", "E2X0"}, "--epc must be hex digits"},
        {{"set", "volume", "11", "--tcp", tcp}, "no parameter \"volume\""},
        {{"kill", "--tcp", tcp, "--epc", "E200"}, "add --yes"},
        {{"frobnicate"}, "there is no command \"frobnicate\""},
    };
    for (const auto& c : bad) {
        const Outcome run = varnel(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(CliHelp, EveryCommandHasAnExampleAndTheManualListsThem) {
    const Outcome manual = varnel({"manual"});
    ASSERT_EQ(manual.status, 0);
    EXPECT_NE(manual.out.find(".SH COMMANDS"), std::string::npos);
    for (const char* command : {"info", "inventory", "read", "write", "write-epc", "lock", "kill",
                                "get", "set", "raw", "firmware", "sim", "demo"}) {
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

TEST_F(LiveView, TableUpdatesInPlaceAndEndsWithTheSummary) {
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
    tmux("new-session -d -x 150 -y 30 '" + std::string(VARNEL_CLI_PATH) + " inventory --tcp " +
         tcp() + " --duration 3; echo EXIT=$?; sleep 30'");
    std::string pane;
    for (int i = 0; i < 40 && pane.find("READS") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        pane = tmux("capture-pane -p");
    }
    std::this_thread::sleep_for(800ms);
    pane = tmux("capture-pane -p");
    // One header, one row per tag: redrawn in place, not scrolled.
    EXPECT_EQ(std::count(pane.begin(), pane.end(), 'R') > 0, true);
    std::size_t headers = 0;
    for (std::size_t at = pane.find("READS"); at != std::string::npos;
         at = pane.find("READS", at + 1))
        ++headers;
    EXPECT_EQ(headers, 1u) << pane;
    for (const std::string& epc : fieldEpcs()) EXPECT_NE(pane.find(epc), std::string::npos) << pane;
    EXPECT_NE(pane.find("varnel inventory  " + tcp()), std::string::npos) << pane;

    for (int i = 0; i < 60 && pane.find("EXIT=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        pane = tmux("capture-pane -p");
    }
    EXPECT_NE(pane.find("EXIT=0"), std::string::npos) << pane;
    EXPECT_NE(pane.find("Summary: " + std::to_string(fieldEpcs().size()) + " tags"),
              std::string::npos)
        << pane;
}

}  // namespace
