// The library's own extensions beside the reader's command set. First forms: each answers as
// its declaration says with the least it can; the texts, trace and statistics fill them in.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/connection.hpp"
#include "core/export.hpp"
#include "varnel.h"
#include "varnel_version.h"

extern "C" {

VARNEL_API const char* VarnelVersion(void) {
    return VARNEL_VERSION_STRING;
}

VARNEL_API const char* VarnelResultText(int result) {
    (void)result;
    return "result without a text";
}

VARNEL_API const char* VarnelTagErrorText(int errorCode) {
    (void)errorCode;
    return "tag error without a text";
}

VARNEL_API void VarnelSetTrace(VarnelTraceHandler handler, void* userData) {
    (void)handler;
    (void)userData;
}

VARNEL_API int GetLinkStatistics(int handle, VarnelLinkStatistics* stats) {
    if (stats == nullptr || stats->size < offsetof(VarnelLinkStatistics, lastOsError)) {
        return varnel::ParameterError;
    }
    return varnel::withConnection(handle, [&](varnel::ReaderConnection&) {
        VarnelLinkStatistics filled{};
        filled.size = stats->size;
        std::memcpy(stats, &filled, std::min<std::size_t>(stats->size, sizeof filled));
        return varnel::ResultOk;
    });
}

VARNEL_API void InitRFIDCallBackEx(TagCallbackEx callback, int callbackMode, void* userData,
                                   int handle) {
    (void)callback;
    (void)callbackMode;
    (void)userData;
    (void)handle;
}

}  // extern "C"
