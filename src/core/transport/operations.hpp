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

// Serial and TCP: resets rxCount and clears the head of rxFrame first; serial also purges.
int sendFrame(ReaderConnection& c, std::span<const std::uint8_t> bytes);
// As sendFrame, leaving the receive side untouched.
int sendFrameNoPurge(ReaderConnection& c, std::span<const std::uint8_t> bytes);

// n > 0 bytes copied, 0 nothing read, -1 invalid handle, InvalidHandle for a non serial/TCP kind.
int receiveChunk(ReaderConnection& c, std::span<std::uint8_t> destination);
// A USB request result; on 0, `count` bytes (possibly 0) were copied.
int usbReadChunk(ReaderConnection& c, std::span<std::uint8_t> destination, std::size_t& count);
// One read of what is waiting, from the transport of the connection's kind: the count copied
// (0 when nothing came), or -1 when the read failed (no usable transport, a failed USB
// request). Never a result code taken for a count.
int readWaiting(ReaderConnection& c, std::span<std::uint8_t> destination);

int serialClose(ReaderConnection& c);
int tcpClose(ReaderConnection& c);
int usbClose(ReaderConnection& c);
// The close that fits the connection's kind, whatever its state; used by failed handshakes.
void closeTransport(ReaderConnection& c);

}  // namespace varnel
