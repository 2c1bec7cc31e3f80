#pragma once

#include "core/connection.hpp"

namespace varnel {

// Asks the freshly opened reader for its information. Only an intact answer with Status 0
// opens the connection; every failure closes the transport again and gives CommError.
int openHandshake(ReaderConnection& c, unsigned char* address);

}  // namespace varnel
