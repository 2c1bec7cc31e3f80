"""The exceptions of the package: one class per library result, one for reader Statuses."""
from __future__ import annotations

import enum

from . import native

__all__ = [
    "VarnelError", "CommError", "CrcError", "ConnectionBusy", "InvalidHandle",
    "ResponseMismatch", "NoData", "ParameterError", "SequenceError", "UsbError",
    "ReaderStatusError", "TagError", "ReaderClosedError", "OpenError", "OpenCause", "ErrorCode",
    "result_text", "tag_error_text",
]


class ErrorCode(enum.IntEnum):
    """What ``VarnelError.code`` is for every error: the library's result or the reader's
    Status byte, by the names of varnel.h without their prefix (an int: it compares equal to
    the number, and to the members of ``varnel.native``). A Status no name is given to is a
    member too, named ``STATUS_0xNN``. 0xFB is NO_TAG as the reader's Status and NO_DATA as the
    library's "nothing waiting" (one value, two names); 0xFF is PARAMETER_ERROR for both."""

    # The library's results (enum VarnelResult).
    COMM_ERROR = 0x30
    CRC_ERROR = 0x31
    CONNECTION_BUSY = 0x33
    INVALID_HANDLE = 0x37
    RESPONSE_MISMATCH = 0xEE
    SEQUENCE_ERROR = 0xB0
    USB_WAIT_TIMEOUT = -1
    USB_WAIT_FAILED = -2
    USB_IO_ERROR = -3
    # The reader's Statuses (enum VarnelReaderStatus).
    OK = 0x00
    INVENTORY_DONE = 0x01
    SCAN_TIME_OVER = 0x02
    MORE_FRAMES = 0x03
    STATISTICS = 0x26
    ANTENNA_ERROR = 0xF8
    COMMAND_FAILED = 0xF9
    NO_TAG = 0xFB
    NO_DATA = 0xFB
    TAG_ERROR = 0xFC
    LENGTH_ERROR = 0xFD
    UNKNOWN_COMMAND = 0xFE
    PARAMETER_ERROR = 0xFF
    # The EPC and TID results (enum VarnelIdentityResult).
    IDENTITY_UNKNOWN_SCHEME = -40
    IDENTITY_BAD_LENGTH = -41
    IDENTITY_BAD_PARTITION = -42
    IDENTITY_BAD_FIELD = -43
    IDENTITY_BAD_URI = -44
    BUFFER_TOO_SMALL = -45
    ENCODE_INCOMPLETE = -46
    IDENTITY_LAYOUT_UNKNOWN = -47
    IDENTITY_BAD_CHECK_DIGIT = -48
    IDENTITY_RESERVED_INDICATOR = -49
    IDENTITY_NO_AIDC_DATA = -50
    IDENTITY_UNKNOWN_AI = -51

    @classmethod
    def _missing_(cls, value: object) -> ErrorCode | None:
        if not isinstance(value, int) or isinstance(value, bool):
            return None
        member = int.__new__(cls, value)
        member._name_ = f"STATUS_0x{value & 0xFF:02X}" if 0 <= value <= 0xFF else f"RESULT_{value}"
        member._value_ = value
        return cls._value2member_map_.setdefault(value, member)  # type: ignore[return-value]


class OpenCause(enum.IntEnum):
    """Why an open failed (enum VarnelOpenCause of varnel.h, without its prefix)."""

    NO_FAILURE = 0
    NAME_NOT_RESOLVED = 1
    REFUSED = 2
    TIMED_OUT = 3
    UNREACHABLE = 4
    LINK_FAILED = 5
    NO_ANSWER = 6
    NOT_STARTED = 7
    # The names of 1.0, kept as aliases: OpenCause.VARNEL_OPEN_REFUSED is OpenCause.REFUSED.
    VARNEL_OPEN_NO_FAILURE = 0
    VARNEL_OPEN_NAME_NOT_RESOLVED = 1
    VARNEL_OPEN_REFUSED = 2
    VARNEL_OPEN_TIMED_OUT = 3
    VARNEL_OPEN_UNREACHABLE = 4
    VARNEL_OPEN_LINK_FAILED = 5
    VARNEL_OPEN_NO_ANSWER = 6
    VARNEL_OPEN_NOT_STARTED = 7


def _text(value: bytes | None) -> str:
    return value.decode("utf-8", "replace") if value else ""


def result_text(result: int) -> str:
    """The library's own sentence for a result code or reader Status."""
    return _text(native.VarnelResultText(result))


def tag_error_text(error_code: int) -> str:
    """The library's own sentence for a tag's error code."""
    return _text(native.VarnelTagErrorText(error_code))


class VarnelError(Exception):
    """A call to the reader failed.

    ``code`` is the library's result (or the reader's Status byte) as an :class:`ErrorCode`,
    whatever the class, ``text`` the library's sentence for it and ``operation`` what was being
    done, for example ``"ReadData_G2"``.
    """

    code: ErrorCode
    text: str
    operation: str

    def __init__(self, code: int, text: str | None = None, operation: str = "") -> None:
        self.code = ErrorCode(code)
        self.text = result_text(code) if text is None else text
        self.operation = operation
        where = f"{operation}: " if operation else ""
        super().__init__(f"{where}{self.text} (0x{code & 0xFF:02X})" if code >= 0
                         else f"{where}{self.text} ({code})")


class CommError(VarnelError):
    """No (complete) answer in time, or the link to the reader failed: ``os_error`` is the
    system's error number when the link failed (0 for none, as when the reader kept silent) and
    ``reason`` its text, which the message gives first ("ReadData_G2: Connection reset by peer:
    ...")."""

    os_error: int
    reason: str

    def __init__(self, code: int, text: str | None = None, operation: str = "", *,
                 os_error: int = 0, reason: str = "") -> None:
        self.os_error = os_error
        self.reason = reason
        sentence = result_text(code) if text is None else text
        super().__init__(code, f"{reason}: {sentence}" if reason else sentence, operation)


class OpenError(CommError):
    """An open failed before a reader answered, or no reader answered it: ``cause`` says which
    (an :class:`OpenCause`: the name was not resolved, the host refused, the connect timed out,
    the port or device did not open, no reader answered), ``os_error`` the system's error
    number (0 for none) and the message the library's sentence, as the CLI prints it."""

    cause: OpenCause
    os_error: int

    def __init__(self, code: int, cause: OpenCause | int, os_error: int, text: str,
                 operation: str = "") -> None:
        self.cause = OpenCause(cause)
        super().__init__(code, text, operation, os_error=os_error)


class CrcError(VarnelError):
    """The reader's answer failed its CRC-16 check."""


class ConnectionBusy(VarnelError):
    """An inventory or an open is running; the library refused the call."""


class InvalidHandle(VarnelError):
    """The connection is not open (closed, replaced or never opened)."""


class ResponseMismatch(VarnelError):
    """The answer belonged to another command, or lacked the fields its command's answer has."""


class NoData(VarnelError):
    """Nothing was waiting from the reader."""


class ParameterError(VarnelError):
    """An argument was out of range: refused by the library before sending, or by the reader."""


class SequenceError(VarnelError):
    """The chunks of a multi-frame read arrived out of order."""


class UsbError(VarnelError):
    """The USB driver did not complete a write (time-out, wait failure or I/O error)."""


class ReaderStatusError(VarnelError):
    """The reader answered with a Status other than success; ``status`` is that byte."""

    @property
    def status(self) -> int:
        """The reader's Status byte."""
        return self.code


class TagError(ReaderStatusError):
    """The tag answered with an error: ``error_code`` and its ``error_name``."""

    error_code: int
    error_name: str

    def __init__(self, error_code: int, operation: str = "") -> None:
        self.error_code = error_code
        self.error_name = _tag_error_name(error_code)
        super().__init__(native.VarnelReaderStatus.VARNEL_STATUS_TAG_ERROR,
                         f"{tag_error_text(error_code)} [tag error 0x{error_code:02X}"
                         f" {self.error_name}]", operation)


class ReaderClosedError(InvalidHandle):
    """The Reader object was closed (or its connection replaced); it sends nothing more."""

    def __init__(self, operation: str = "", why: str = "the reader is closed") -> None:
        super().__init__(native.VarnelResult.VARNEL_INVALID_HANDLE, why, operation)


def _tag_error_name(error_code: int) -> str:
    names = getattr(native, "VarnelTagError", None)
    if names is not None:
        try:
            return str(names(error_code).name)
        except ValueError:
            pass
    return f"TAG_ERROR_0x{error_code:02X}"


_LIBRARY_CODES: dict[int, type[VarnelError]] = {
    native.VarnelResult.VARNEL_COMM_ERROR: CommError,
    native.VarnelResult.VARNEL_CRC_ERROR: CrcError,
    native.VarnelResult.VARNEL_CONNECTION_BUSY: ConnectionBusy,
    native.VarnelResult.VARNEL_INVALID_HANDLE: InvalidHandle,
    native.VarnelResult.VARNEL_RESPONSE_MISMATCH: ResponseMismatch,
    native.VarnelResult.VARNEL_PARAMETER_ERROR: ParameterError,
    native.VarnelResult.VARNEL_SEQUENCE_ERROR: SequenceError,
    native.VarnelResult.VARNEL_USB_WAIT_TIMEOUT: UsbError,
    native.VarnelResult.VARNEL_USB_WAIT_FAILED: UsbError,
    native.VarnelResult.VARNEL_USB_IO_ERROR: UsbError,
}


def error_for(result: int, operation: str = "", *, no_data: bool = False,
              error_code: int | None = None, os_error: int = 0,
              reason: str = "") -> VarnelError:
    """The exception for a failed call's result.

    0xFB is NoData only for the exports that report "nothing waiting" (``no_data``); elsewhere
    it is the reader's "no tag" Status. 0xFC with the tag's ``error_code`` is a TagError.
    """
    if result == native.VarnelResult.VARNEL_NO_DATA and no_data:
        return NoData(result, operation=operation)
    if result == native.VarnelReaderStatus.VARNEL_STATUS_TAG_ERROR and error_code is not None \
            and error_code >= 0:
        return TagError(error_code, operation)
    if result == native.VarnelResult.VARNEL_COMM_ERROR:
        return CommError(result, operation=operation, os_error=os_error, reason=reason)
    kind = _LIBRARY_CODES.get(result)
    if kind is not None:
        return kind(result, operation=operation)
    return ReaderStatusError(result, operation=operation)
