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

}  // namespace varnel
