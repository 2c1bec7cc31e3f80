#include "core/transport/win32/win32_transports.hpp"

namespace varnel {

// The device namespace form reaches COM10 and above as well as COM1 to COM9.
std::string serialDeviceName(int port) {
    return "\\\\.\\COM" + std::to_string(port);
}

}  // namespace varnel
