// A small fake reader for the integration tests: answers the reader-information, baud-rate and
// comm-type commands over loopback TCP and a pseudo-terminal. The full virtual reader lives in
// tools/sim; this one only has to be obviously right.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

class FakeReader {
public:
    struct Options {
        std::uint8_t address = 0x00;
        std::uint8_t scanTime = 0x0A;
        std::uint8_t informationStatus = 0x00;  // non-zero: refuse the handshake
    };

    explicit FakeReader(Options options);
    FakeReader() : FakeReader(Options{}) {}
    ~FakeReader();
    FakeReader(const FakeReader&) = delete;
    FakeReader& operator=(const FakeReader&) = delete;

    // Listens on 127.0.0.1 on a free port and returns it.
    std::uint16_t listenTcp();
    // Opens a pseudo-terminal and returns the path of its device side.
    std::string openPty();

    int framesHandled() const { return framesHandled_.load(); }
    int lastBaudCode() const { return lastBaudCode_.load(); }
    // Speed of the pseudo-terminal as the host port set it (bit/s), 0 when unknown.
    std::uint32_t ptySpeed() const;

    // Answers as a bare reader would: the bytes of one reader-information answer.
    static std::vector<std::uint8_t> informationAnswer(std::uint8_t address, std::uint8_t scanTime,
                                                       std::uint8_t status = 0);

private:
    struct Peer {
        int fd;
        std::vector<std::uint8_t> pending;
    };
    void run();
    void serve(Peer& peer);
    std::vector<std::uint8_t> answer(const std::uint8_t* frame, std::size_t length);

    Options options_;
    int listenFd_ = -1;
    int ptyMaster_ = -1;
    int ptyDevice_ = -1;  // held open so the terminal never hangs up between host opens
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<Peer> peers_;
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> framesHandled_{0};
    std::atomic<int> lastBaudCode_{-1};
};

}  // namespace varnel::testing
