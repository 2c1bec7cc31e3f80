// The readiness wait of the POSIX transports.
#pragma once

#include <poll.h>

#include <cerrno>

namespace varnel {

// Waits up to `timeoutMs` for `events` on `fd`. Also true when the descriptor hung up or failed:
// the read, write or connect check that follows then reports it.
inline bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// The same, ending early once `wakeFd` is readable (a shutdown from another thread).
inline bool waitFor(int fd, short events, int timeoutMs, int wakeFd) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(p, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && ((p[0].revents & (events | POLLHUP | POLLERR)) != 0 || p[1].revents != 0);
    }
}

}  // namespace varnel
