// The Win32 transports: COM ports, Winsock 2 and the reader's USB driver. Winsock 2 has to come
// before <windows.h>, which would otherwise pull in the old Winsock.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <memory>
#include <string>

#include "core/transport/transport.hpp"

namespace varnel {

class UsbDevice;
// The driver's requests over a handle opened for overlapped I/O; the device owns the handle.
std::unique_ptr<UsbDevice> makeWin32UsbDevice(HANDLE device);

}  // namespace varnel
