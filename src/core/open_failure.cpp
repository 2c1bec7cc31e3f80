#include "core/open_failure.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/os_error.hpp"
#include "core/result.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace varnel {
namespace {

struct OpenFailureRecord {
    VarnelOpenCause cause = VARNEL_OPEN_NO_FAILURE;
    int osError = 0;
    std::string detail;
};

thread_local OpenFailureRecord lastOpenFailure;

const char* causeText(VarnelOpenCause cause) {
    switch (cause) {
        case VARNEL_OPEN_NO_FAILURE:
            return "";
        case VARNEL_OPEN_NAME_NOT_RESOLVED:
            return "the host name was not resolved";
        case VARNEL_OPEN_REFUSED:
            return "the host refused the connection: nothing listens on that port";
        case VARNEL_OPEN_TIMED_OUT:
            return "the connection timed out";
        case VARNEL_OPEN_UNREACHABLE:
            return "the host is unreachable";
        case VARNEL_OPEN_LINK_FAILED:
            return "the port or device could not be opened";
        case VARNEL_OPEN_NO_ANSWER:
            return "the link opened, but no reader answered";
        case VARNEL_OPEN_NOT_STARTED:
            return "the open was refused before anything was opened";
    }
    return "";
}

constexpr std::size_t smallestSize =
    offsetof(VarnelOpenFailure, osError) + sizeof(VarnelOpenFailure::osError);

}  // namespace

void clearOpenFailure() {
    lastOpenFailure = {};
}

void noteOpenFailure(VarnelOpenCause cause, int osError, std::string_view detail) {
    lastOpenFailure.cause = cause;
    lastOpenFailure.osError = osError;
    lastOpenFailure.detail.assign(detail);
}

void noteOpenFailureUnlessNoted(VarnelOpenCause cause, int osError) {
    if (lastOpenFailure.cause == VARNEL_OPEN_NO_FAILURE) noteOpenFailure(cause, osError);
}

VarnelOpenCause connectFailureCause(int osError) {
#ifdef _WIN32
    switch (osError) {
        case WSAECONNREFUSED:
            return VARNEL_OPEN_REFUSED;
        case WSAETIMEDOUT:
            return VARNEL_OPEN_TIMED_OUT;
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAENETDOWN:
            return VARNEL_OPEN_UNREACHABLE;
        default:
            return VARNEL_OPEN_LINK_FAILED;
    }
#else
    switch (osError) {
        case ECONNREFUSED:
            return VARNEL_OPEN_REFUSED;
        case ETIMEDOUT:
            return VARNEL_OPEN_TIMED_OUT;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
            return VARNEL_OPEN_UNREACHABLE;
        default:
            return VARNEL_OPEN_LINK_FAILED;
    }
#endif
}

}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API int VarnelLastOpenFailure(VarnelOpenFailure* failure) {
    if (failure == nullptr || failure->size < smallestSize) return ParameterError;
    VarnelOpenFailure out{};
    out.cause = lastOpenFailure.cause;
    out.osError = lastOpenFailure.osError;
    std::string text = causeText(lastOpenFailure.cause);
    std::string detail = lastOpenFailure.detail;
    if (detail.empty() && lastOpenFailure.osError != 0 &&
        lastOpenFailure.cause != VARNEL_OPEN_NAME_NOT_RESOLVED) {
        char system[128];
        describeOsError(lastOpenFailure.osError, system);
        detail = system;
    }
    if (!detail.empty()) text += " (" + detail + ")";
    const std::size_t room = sizeof out.text - 1;
    std::memcpy(out.text, text.data(), std::min(room, text.size()));
    const std::size_t size = std::min<std::size_t>(failure->size, sizeof out);
    out.size = static_cast<unsigned int>(size);
    std::memcpy(failure, &out, size);
    // A text cut short by the caller's size still ends within it.
    if (size < sizeof out && size > offsetof(VarnelOpenFailure, text))
        reinterpret_cast<char*>(failure)[size - 1] = '\0';
    return ResultOk;
}
