// The tools' one opener: a location to the library's open and close exports, and what the
// library says about an open that failed.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "reader_uri.hpp"
#include "varnel.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnel::tools {
namespace {

// The library's limit for a TCP connect, for all the addresses of a name together.
constexpr int connectLimitMs = 1000;

enum class ProbeResult { Accepted, Refused, TimedOut, Failed };

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket noSocket = INVALID_SOCKET;
void closeSocket(Socket s) {
    ::closesocket(s);
}
int socketError() {
    return WSAGetLastError();
}
bool inProgress(int error) {
    return error == WSAEWOULDBLOCK;
}
bool refused(int error) {
    return error == WSAECONNREFUSED;
}
std::string errorText(int error) {
    return "Windows socket error " + std::to_string(error);
}
bool setNonBlocking(Socket s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
// Winsock's select takes any socket (no descriptor number limit there).
bool waitWritable(Socket s, int milliseconds) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::select(0, nullptr, &writable, &failed, &wait) > 0;
}
#else
using Socket = int;
constexpr Socket noSocket = -1;
void closeSocket(Socket s) {
    ::close(s);
}
int socketError() {
    return errno;
}
bool inProgress(int error) {
    return error == EINPROGRESS;
}
bool refused(int error) {
    return error == ECONNREFUSED;
}
std::string errorText(int error) {
    return std::strerror(error);
}
bool setNonBlocking(Socket s) {
    return ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) == 0;
}
bool waitWritable(Socket s, int milliseconds) {
    pollfd watched{.fd = s, .events = POLLOUT, .revents = 0};
    return ::poll(&watched, 1, milliseconds) > 0;
}
#endif

// One connect to the first address that takes it, closed at once.
ProbeResult probeConnect(const ReaderLocation& location, std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(location.host.c_str(), std::to_string(location.port).c_str(), &hints,
                      &found) != 0 ||
        found == nullptr) {
        failure = "the name does not resolve";
        return ProbeResult::Failed;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(connectLimitMs);
    ProbeResult outcome = ProbeResult::Failed;
    bool anyRefused = false;
    for (const addrinfo* peer = found; peer != nullptr; peer = peer->ai_next) {
        const Socket s = ::socket(peer->ai_family, SOCK_STREAM, 0);
        if (s == noSocket || !setNonBlocking(s)) {
            if (s != noSocket) closeSocket(s);
            failure = errorText(socketError());
            continue;
        }
        int error = 0;
        if (::connect(s, peer->ai_addr, static_cast<socklen_t>(peer->ai_addrlen)) != 0) {
            error = socketError();
            if (inProgress(error)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0 || !waitWritable(s, static_cast<int>(left.count()))) {
                    closeSocket(s);
                    outcome = ProbeResult::TimedOut;
                    break;
                }
                socklen_t length = sizeof error;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                 &length) != 0)
                    error = socketError();
            }
        }
        closeSocket(s);
        if (error == 0) {
            outcome = ProbeResult::Accepted;
            break;
        }
        if (refused(error))
            anyRefused = true;
        else
            failure = errorText(error);
    }
    ::freeaddrinfo(found);
    if (outcome == ProbeResult::Failed && anyRefused && failure.empty())
        outcome = ProbeResult::Refused;
    return outcome;
}

OpenProblem tcpProblem(const ReaderLocation& location) {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return {OpenFailure::Other, "no sockets"};
#endif
    OpenProblem problem;
    if (std::string unresolved = hostProblem(location.host); !unresolved.empty()) {
        problem = {OpenFailure::NameNotFound, std::move(unresolved)};
    } else {
        std::string failure;
        switch (probeConnect(location, failure)) {
            case ProbeResult::Accepted:
                problem = {OpenFailure::NoAnswer,
                           "no answer in time: the port takes connections but no reader answered"};
                break;
            case ProbeResult::Refused:
                problem = {OpenFailure::Refused, "connection refused"};
                break;
            case ProbeResult::TimedOut:
                problem = {OpenFailure::NoAnswer,
                           "no answer in time: the connection was not taken within " +
                               std::to_string(connectLimitMs / 1000) + " s"};
                break;
            case ProbeResult::Failed:
                problem = {OpenFailure::Other, "cannot connect: " + failure};
                break;
        }
    }
#ifdef _WIN32
    WSACleanup();
#endif
    return problem;
}

OpenProblem serialProblem(const ReaderLocation& location) {
#ifndef _WIN32
    if (location.comPort == 0) {
        struct stat info {};
        if (::stat(location.device.c_str(), &info) != 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR)
                return {OpenFailure::DeviceMissing, "serial device missing (no such file)"};
            return {OpenFailure::DeviceRefused,
                    std::string("cannot look at the device: ") + std::strerror(error)};
        }
        const int fd = ::open(location.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return {OpenFailure::DeviceRefused,
                    std::string("cannot open the device: ") + std::strerror(errno)};
        }
        ::close(fd);
    }
#endif
    return {OpenFailure::NoAnswer, "no answer in time: no reader answered on the line"};
}

}  // namespace

std::string hostProblem(const std::string& host) {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::string problem;
    if (error != 0 || found == nullptr) {
        problem = "cannot find the host " + host + " (" + gai_strerror(error) + ")";
    }
    if (found) ::freeaddrinfo(found);
#ifdef _WIN32
    WSACleanup();
#endif
    return problem;
}

int openReader(const ReaderLocation& location, unsigned char& address, int& handle) {
    handle = -1;
    switch (location.kind) {
        case LinkKind::Tcp:
            return OpenNetPort(location.port, location.host.c_str(), &address, &handle);
        case LinkKind::Serial:
            if (location.comPort != 0) {
                return OpenComPort(location.comPort, &address, location.baudCode, &handle);
            }
            return OpenComPortByPath(location.device.c_str(), &address, location.baudCode, &handle);
        case LinkKind::Usb:
            return OpenUSBPort(&address, &handle);
    }
    return VARNEL_PARAMETER_ERROR;
}

OpenProblem openProblem(const ReaderLocation& location, int result) {
    if (result != VARNEL_COMM_ERROR) return {OpenFailure::Other, VarnelResultText(result)};
    switch (location.kind) {
        case LinkKind::Tcp:
            return tcpProblem(location);
        case LinkKind::Serial:
            return serialProblem(location);
        case LinkKind::Usb:
            break;
    }
    return {OpenFailure::NoAnswer, "no answer in time: no USB reader answered"};
}

int closeReader(LinkKind kind, int handle) {
    switch (kind) {
        case LinkKind::Tcp:
            return CloseNetPort(handle);
        case LinkKind::Serial:
            return CloseSpecComPort(handle);
        case LinkKind::Usb:
            return CloseUSBPort(handle);
    }
    return VARNEL_INVALID_HANDLE;
}

OpenCause lastOpenFailure() {
    VarnelOpenFailure failure{};
    failure.size = sizeof failure;
    if (VarnelLastOpenFailure(&failure) != VARNEL_RESULT_OK) return {};
    failure.text[sizeof failure.text - 1] = '\0';
    return {failure.cause, failure.text};
}

}  // namespace varnel::tools
