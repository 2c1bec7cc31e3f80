// varnel_fake_reader: the fake reader as a process of its own, for tests that cannot host it
// themselves (the Windows build under Wine). Prints where it can be reached, one line each:
//   tcp PORT
//   pty PATH
// and runs until SIGTERM, SIGINT or SIGHUP, or until its standard input ends, so that a parent
// holding the other end of a pipe takes it along when it goes. (Started with stdin from
// /dev/null it therefore ends at once.)
//   varnel_fake_reader [--link PATH]   PATH becomes a symbolic link to the pty device
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "fake_reader.hpp"

namespace {

// Points `link` at `target`, replacing an earlier symbolic link but nothing else.
bool makeLink(const std::string& target, const std::string& link) {
    struct stat existing {};
    if (::lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        std::fprintf(stderr, "varnel_fake_reader: %s exists and is not a symbolic link\n",
                     link.c_str());
        return false;
    }
    const std::string temporary = link + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "varnel_fake_reader: cannot link %s: %s\n", link.c_str(),
                     std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Removes the link only while it still names our device: a newer reader may have taken it.
void removeLink(const std::string& target, const std::string& link) {
    char named[4096];
    const ssize_t n = ::readlink(link.c_str(), named, sizeof named - 1);
    if (n > 0 && target == std::string(named, static_cast<std::size_t>(n))) ::unlink(link.c_str());
}

// Returns on a stop signal or at the end of standard input.
void waitForEnd(int signals) {
    pollfd watched[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    char drain[256];
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[0].revents != 0) return;
        if (watched[1].revents & POLLNVAL) {
            watched[1].fd = -1;  // no standard input: only a signal ends the run
        } else if (watched[1].revents != 0) {
            const ssize_t n = ::read(STDIN_FILENO, drain, sizeof drain);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string link;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
            link = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--link PATH]\n", argv[0]);
            return 2;
        }
    }

    // Blocked before the reader's thread starts, so that it inherits the mask and the signals
    // arrive only through the signal descriptor. A peer that hangs up must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("varnel_fake_reader: signalfd");
        return 1;
    }

    try {
        varnel::testing::FakeReader reader;
        const std::uint16_t port = reader.listenTcp();
        const std::string pty = reader.openPty();
        if (!link.empty() && !makeLink(pty, link)) return 1;
        std::printf("tcp %u\npty %s\n", static_cast<unsigned>(port), pty.c_str());
        std::fflush(stdout);
        waitForEnd(signals);
        if (!link.empty()) removeLink(pty, link);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnel_fake_reader: %s\n", error.what());
        return 1;
    }
    return 0;
}
