// The transport operations every worker uses, acting on one connection: they keep the
// connection's fields (rxFrame, rxCount, isOpen, tagCallback, handles) in step with the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/connection.hpp"

namespace varnel {

// Opens the channel into the connection and sets its transportKind. ResultOk or CommError.
int serialOpen(ReaderConnection& c, const std::string& device, std::uint8_t baudCode);
int tcpConnect(ReaderConnection& c, std::uint32_t tcpPort, const std::string& ipAddress);
int usbOpen(ReaderConnection& c);

// The send of every frame (through the engine's one send point). Serial and TCP: resets
// rxCount first; serial also purges. CommError at once, nothing sent, on a lost link.
int sendFrame(ReaderConnection& c, std::span<const std::uint8_t> bytes);
// As sendFrame, leaving the receive side untouched.
int sendFrameNoPurge(ReaderConnection& c, std::span<const std::uint8_t> bytes);

int serialClose(ReaderConnection& c);
int tcpClose(ReaderConnection& c);
int usbClose(ReaderConnection& c);
// The close that fits the connection's kind, whatever its state; used by failed handshakes.
void closeTransport(ReaderConnection& c);

}  // namespace varnel
