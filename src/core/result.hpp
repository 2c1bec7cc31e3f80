// The library's own result codes. Every other result an export returns is the reader's
// Status byte, passed through unchanged, so results are plain ints throughout.
#pragma once

#include "varnel.h"

namespace varnel {

inline constexpr int ResultOk = VARNEL_RESULT_OK;
inline constexpr int CommError = VARNEL_COMM_ERROR;
inline constexpr int CrcError = VARNEL_CRC_ERROR;
inline constexpr int ConnectionBusy = VARNEL_CONNECTION_BUSY;
inline constexpr int InvalidHandle = VARNEL_INVALID_HANDLE;
inline constexpr int ResponseMismatch = VARNEL_RESPONSE_MISMATCH;
inline constexpr int NoData = VARNEL_NO_DATA;
inline constexpr int ParameterError = VARNEL_PARAMETER_ERROR;
inline constexpr int SequenceError = VARNEL_SEQUENCE_ERROR;
inline constexpr int UsbWaitTimeout = VARNEL_USB_WAIT_TIMEOUT;
inline constexpr int UsbWaitFailed = VARNEL_USB_WAIT_FAILED;
inline constexpr int UsbIoError = VARNEL_USB_IO_ERROR;

}  // namespace varnel
