"""The exceptions of the package: one class per library result, one for reader Statuses."""
from __future__ import annotations

from . import native

__all__ = [
    "VarnelError", "CommError", "CrcError", "ConnectionBusy", "InvalidHandle",
    "ResponseMismatch", "NoData", "ParameterError", "SequenceError", "UsbError",
    "ReaderStatusError", "TagError", "ReaderClosedError", "OpenError", "OpenCause",
    "result_text", "tag_error_text",
]

OpenCause = native.VarnelOpenCause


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

    ``code`` is the library's result (or the reader's Status byte), ``text`` the library's
    sentence for it and ``operation`` what was being done, for example ``"ReadData_G2"``.
    """

    code: int
    text: str
    operation: str

    def __init__(self, code: int, text: str | None = None, operation: str = "") -> None:
        self.code = code
        self.text = result_text(code) if text is None else text
        self.operation = operation
        where = f"{operation}: " if operation else ""
        super().__init__(f"{where}{self.text} (0x{code & 0xFF:02X})" if code >= 0
                         else f"{where}{self.text} ({code})")


class CommError(VarnelError):
    """No (complete) answer in time, or the link to the reader failed."""


class OpenError(CommError):
    """An open failed before a reader answered, or no reader answered it: ``cause`` says which
    (an :class:`OpenCause`: the name was not resolved, the host refused, the connect timed out,
    the port or device did not open, no reader answered), ``os_error`` the system's error
    number (0 for none) and the message the library's sentence, as the CLI prints it."""

    cause: OpenCause
    os_error: int

    def __init__(self, code: int, cause: OpenCause, os_error: int, text: str,
                 operation: str = "") -> None:
        self.cause = cause
        self.os_error = os_error
        super().__init__(code, text, operation)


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
            return names(error_code).name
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
              error_code: int | None = None) -> VarnelError:
    """The exception for a failed call's result.

    0xFB is NoData only for the exports that report "nothing waiting" (``no_data``); elsewhere
    it is the reader's "no tag" Status. 0xFC with the tag's ``error_code`` is a TagError.
    """
    if result == native.VarnelResult.VARNEL_NO_DATA and no_data:
        return NoData(result, operation=operation)
    if result == native.VarnelReaderStatus.VARNEL_STATUS_TAG_ERROR and error_code is not None \
            and error_code >= 0:
        return TagError(error_code, operation)
    kind = _LIBRARY_CODES.get(result)
    if kind is not None:
        return kind(result, operation=operation)
    return ReaderStatusError(result, operation=operation)
