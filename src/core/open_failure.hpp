// Why the last open on this thread failed: the transports note what they saw (the resolver's
// answer, the connect's error), the open exports note the rest, VarnelLastOpenFailure hands it
// out. Per thread, so that opens on two threads cannot mix their causes.
#pragma once

#include <string_view>

#include "varnel.h"

namespace varnel {

// Called as an open export starts.
void clearOpenFailure();
// Records the cause; `detail` is the system's text (may be empty). A later note replaces an
// earlier one, except that nothing replaces a cause the transport noted with the generic one.
void noteOpenFailure(VarnelOpenCause cause, int osError, std::string_view detail = {});
// The generic note of a failed open when the transport said nothing more telling.
void noteOpenFailureUnlessNoted(VarnelOpenCause cause, int osError = 0);
// What the socket layer's error says about a failed connect.
VarnelOpenCause connectFailureCause(int osError);

}  // namespace varnel
