// The tools' one opener: a location to the library's open and close exports, and what the
// library says about an open that failed.
#include <cerrno>
#include <cstring>
#include <string>

#include "reader_uri.hpp"
#include "varnel.h"

namespace varnel::tools {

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
    // The library noted the cause on this thread during the open that just failed.
    VarnelOpenFailure failure{};
    failure.size = sizeof failure;
    if (VarnelLastOpenFailure(&failure) != VARNEL_RESULT_OK)
        return {OpenFailure::Other, VarnelResultText(result)};
    failure.text[sizeof failure.text - 1] = '\0';
    const std::string said = failure.text;
    switch (failure.cause) {
        case VARNEL_OPEN_NAME_NOT_RESOLVED:
            return {OpenFailure::NameNotFound,
                    "cannot find the host " + location.host + ": " + said};
        case VARNEL_OPEN_REFUSED:
            return {OpenFailure::Refused, "connection refused"};
        case VARNEL_OPEN_TIMED_OUT:
            return {OpenFailure::NoAnswer, "no answer in time: the connection was not taken"};
        case VARNEL_OPEN_NO_ANSWER:
            return {OpenFailure::NoAnswer, location.kind == LinkKind::Tcp
                                               ? "no answer in time: the port takes connections "
                                                 "but no reader answered"
                                               : "no answer in time: no reader answered"};
        case VARNEL_OPEN_LINK_FAILED:
            if (location.kind == LinkKind::Serial) {
                if (failure.osError == ENOENT || failure.osError == ENOTDIR
#ifdef _WIN32
                    || failure.osError == 3  // ERROR_PATH_NOT_FOUND
#endif
                )
                    return {OpenFailure::DeviceMissing, "serial device missing (no such file)"};
                std::string why = said;
#ifndef _WIN32
                if (failure.osError != 0)
                    why += std::string(" (") + std::strerror(failure.osError) + ")";
#endif
                return {OpenFailure::DeviceRefused, "cannot open the device: " + why};
            }
            return {OpenFailure::Other, "cannot connect: " + said};
        case VARNEL_OPEN_UNREACHABLE:
            return {OpenFailure::Other, "cannot connect: " + said};
        default:
            return {OpenFailure::Other, VarnelResultText(result)};
    }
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
