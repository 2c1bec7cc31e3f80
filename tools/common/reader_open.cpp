// The tools' one opener: a location to the library's open and close exports, and what the
// library says about an open that failed.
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

OpenFailure lastOpenFailure() {
    VarnelOpenFailure failure{};
    failure.size = sizeof failure;
    if (VarnelLastOpenFailure(&failure) != VARNEL_RESULT_OK) return {};
    failure.text[sizeof failure.text - 1] = '\0';
    return {failure.cause, failure.text};
}

}  // namespace varnel::tools
