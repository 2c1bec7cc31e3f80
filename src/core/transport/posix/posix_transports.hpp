#pragma once

#include <memory>
#include <string>

#include "core/transport/transport.hpp"

namespace varnel {

std::unique_ptr<Transport> openPosixSerial(const std::string& device, std::uint8_t baudCode);
std::unique_ptr<Transport> connectPosixTcp(std::uint16_t port, const std::string& ipAddress);

}  // namespace varnel
