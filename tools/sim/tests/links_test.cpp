// The reader over real links: loopback TCP, a pseudo-terminal, and the varnel-sim process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "fixture.hpp"

namespace {

using wire::Bytes;
using Clock = std::chrono::steady_clock;

// Drives the simulated reader with raw bytes, both inside this process and as a child program. A
// test connects, sends a framed command and collects bytes with receive(), which uses this count
// to know when to stop: frames with status 0x03 announce more to come and are left out, so a long
// inventory counts as one answer. Process and start() run the executable with its output on a
// pipe, and line() waits for its announcements. Timing matters throughout, so waits on the
// reader's links are bounded by deadlines.
std::size_t answers(const Bytes& bytes) {
    std::size_t count = 0;
    for (const auto& frame : wire::split(bytes)) count += frame.status != 0x03;
    return count;
}

// Reads until `count` answers (frames that do not announce more) arrived, the peer closed, or
// ten seconds passed (a bound for a loaded machine: an answer comes in well under one).
Bytes receive(int fd, std::size_t count, bool* closed = nullptr) {
    Bytes bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The whole buffer is split again on each turn, because one read may end in the middle of a
    // frame or bring several. At the deadline the bytes so far are returned without a failure, so
    // callers must check what they got.
    while (answers(bytes) < count && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The short timeout brings the loop back to its deadline check even when the peer stays
        // silent.
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Zero is an orderly close and a negative value an error; both end the link for the
        // caller.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives back -1 with the socket already closed, so the caller has nothing
    // to release.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ASSERT needs a function returning void, and its failure leaves only this function: the calling
// test carries on.
void send(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(Links, TcpServesSeveralHostsAndSurvivesAMisbehavingOne) {
    varnel::sim::Simulator simulator(simtest::quietOptions(200));
    const std::uint16_t port = simulator.listenTcp();
    const int bad = connectTo(port);
    const int good = connectTo(port);
    ASSERT_GE(bad, 0);
    ASSERT_GE(good, 0);
    Bytes flood(100000);
    // The step of 7 is odd, so the pattern 3, 10, 17, ... runs through all 256 byte values before
    // repeating.
    for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<std::uint8_t>(i * 7 + 3);
    send(bad, flood);
    ::close(bad);
    // The second host was connected before the flood and asks after it, so its answer shows that
    // the noise on one link did not disturb another.
    send(good, wire::command(0x01, {0x04, 0x00}));
    const auto frames = wire::split(receive(good, 1));
    EXPECT_EQ(wire::plainEpcs(frames).size(), 200u);
    EXPECT_EQ(frames.back().status, 0x01);
    EXPECT_EQ(simulator.epcs().size(), 200u);
    ::close(good);
}

// The record of host links says who drove the reader and when, and keeps only the latest: a
// host reconnecting without end does not grow the simulator without end.
TEST(Links, TheRecordOfHostLinksIsBounded) {
    varnel::sim::Simulator simulator(simtest::quietOptions(1));
    const std::uint16_t port = simulator.listenTcp();
    const int served = connectTo(port);
    ASSERT_GE(served, 0);
    // Getting one answer marks this link: its answer count is above zero, unlike those of the
    // links that follow, which send nothing.
    send(served, wire::command(0x21));
    ASSERT_EQ(wire::split(receive(served, 1)).size(), 1u);
    ::close(served);
    // With the served link this makes 4101 connections. Only 4096 records are kept, so the five
    // oldest must go, the served one among them.
    constexpr int more = 4100;
    for (int i = 0; i < more; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }
    // Every close seen: the last link is recorded closed.
    std::vector<varnel::sim::HostLink> links = simulator.hostLinks();
    // The simulator notices a close some time after the host makes it, hence the polling. The size
    // is tested first, so back() is not called on an empty list.
    for (const auto deadline = Clock::now() + std::chrono::seconds(10);
         (links.size() < 4096 || !links.back().closed) && Clock::now() < deadline;
         links = simulator.hostLinks())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(links.size(), 4096u);
    EXPECT_TRUE(links.back().closed);
    EXPECT_TRUE(std::ranges::none_of(links, [](const auto& link) { return link.answers > 0; }))
        << "the served link was the oldest, and gave way";
    EXPECT_EQ(links.back().local, "127.0.0.1:" + std::to_string(port));
}

TEST(Links, FaultsChangeAtRunTime) {
    varnel::sim::Simulator simulator(simtest::quietOptions(1));
    const int fd = connectTo(simulator.listenTcp());
    send(fd, wire::command(0x21));
    EXPECT_EQ(wire::split(receive(fd, 1)).size(), 1u);
    // Set while the link is open, so the command below is the first to meet the fault.
    simulator.faults()->closeMidAnswer = true;
    send(fd, wire::command(0x21));
    bool closed = false;
    const Bytes half = receive(fd, 1, &closed);
    EXPECT_TRUE(closed) << "the reader closed the link";
    // The nine bytes do not form a complete answer: receive() would otherwise have stopped before
    // it saw the close.
    EXPECT_EQ(half.size(), 9u);
    ::close(fd);
    // The next host is served normally: close-mid-answer acts once.
    const int next = connectTo(simulator.listenTcp());
    send(next, wire::command(0x21));
    EXPECT_EQ(wire::split(receive(next, 1)).size(), 1u);
    ::close(next);
}

TEST(Links, PseudoTerminalWithNamedLink) {
    auto options = simtest::quietOptions(10);
    varnel::sim::Simulator simulator(options);
    // The process id keeps test runs side by side from fighting over one link name.
    const auto link =
        std::filesystem::temp_directory_path() / ("varnel-sim-tty-" + std::to_string(::getpid()));
    const std::string device = simulator.openPty(link.string());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Raw mode is needed because a terminal may otherwise echo, translate or hold back bytes,
    // which would spoil binary frames.
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B9600);
    ::tcsetattr(fd, TCSANOW, &settings);
    send(fd, wire::command(0x01, {0x04, 0x00}));
    const auto start = Clock::now();
    const Bytes bytes = receive(fd, 1);
    // The bound below is 80 percent of the time on the line, in whole milliseconds. For 150 bytes,
    // 150 * 10 * 1000 / 9600 gives 156, and the answer must take at least 124.
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(wire::plainEpcs(wire::split(bytes)).size(), 10u);
    // 10 records of 14 bytes and the frame bytes, ten bits each at 9,600 bit/s.
    EXPECT_GE(elapsed, std::chrono::milliseconds(bytes.size() * 10 * 1000 / 9600 * 8 / 10));
    ::close(fd);
    // Stopped by hand, not left to the destructor, so that the removal of the link can be checked.
    simulator.stop();
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link goes with the reader";
}

// Owns a child and the read end of its output. A pid of -1 means there is nothing to stop. The
// check for a positive pid matters: kill() with -1 would signal every process the user may signal,
// and with 0 the whole process group.
struct Process {
    pid_t pid = -1;
    FILE* out = nullptr;
    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (out) std::fclose(out);
    }
};

// Starts varnel-sim with the arguments; its standard output is readable line by line.
void start(Process& process, std::vector<std::string> arguments) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(VARNEL_SIM_BINARY)};
    // The pointers refer to the strings in the by-value parameter, which stays alive until the
    // exec. execv wants them writable and ended by a null pointer.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    process.pid = ::fork();
    // The child makes the pipe its standard output. If the exec fails it leaves with 127 through
    // _exit, which skips the exit handlers and buffers copied from the parent.
    if (process.pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::execv(VARNEL_SIM_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end by now; while that stayed open, reading would block
    // at the end of the child's output instead of finishing.
    process.out = ::fdopen(pipeFds[0], "r");
}

// Blocks until a line is there. The newline is kept, so a blank line is "\n" and an empty string
// means end of output. Longer lines come in pieces of up to 511 characters.
std::string line(Process& process) {
    char text[512] = {};
    return std::fgets(text, sizeof text, process.out) ? text : "";
}

TEST(Executable, HelpDocumentsTheOptions) {
    Process process;
    start(process, {"--help"});
    std::string all;
    // Reading to the end before waiting keeps the child from blocking on a full pipe.
    for (std::string l = line(process); !l.empty(); l = line(process)) all += l;
    int status = 0;
    ::waitpid(process.pid, &status, 0);
    // The child has been reaped and its pid may be reused, so the destructor must not signal or
    // wait for it.
    process.pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* option :
         {"--tcp", "--readers", "--pty", "--tags", "--seed", "--state", "--verbose", "--chunks",
          "--corrupt-nth", "--stall", "--wrong-echo", "--close-mid-answer"})
        EXPECT_NE(all.find(option), std::string::npos) << option;
}

TEST(Executable, ServesSeveralReadersOnConsecutivePorts) {
    // A free base port, with two more after it most likely free too.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one at the bind; getsockname then
    // tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t base = ntohs(address.sin_port);
    ::close(probe);
    if (base > 65000) GTEST_SKIP() << "no room for consecutive ports";

    Process process;
    start(process,
          {"--tcp", "127.0.0.1:" + std::to_string(base), "--readers", "3", "--tags", "200"});
    for (int i = 0; i < 3; ++i) {
        // Waiting for one announcement per reader also orders the test: connections begin only
        // after all three have been announced.
        const std::string announced = line(process);
        // Another process may take one of the ports between the probe and the listen.
        if (announced.empty() || announced.find("in use") != std::string::npos)
            GTEST_SKIP() << "a port was taken meanwhile: " << announced;
        // Ports count up from the base: 40000 gives 40000, 40001 and 40002.
        EXPECT_NE(announced.find("tcp 127.0.0.1:" + std::to_string(base + i)), std::string::npos)
            << announced;
    }
    for (int i = 0; i < 3; ++i) {
        const int fd = connectTo(static_cast<std::uint16_t>(base + i));
        ASSERT_GE(fd, 0);
        send(fd, wire::command(0x01, {0x04, 0x00}));
        EXPECT_EQ(wire::plainEpcs(wire::split(receive(fd, 1))).size(), 200u) << "reader " << i;
        ::close(fd);
    }
}

}  // namespace
