"""varnel: drive UHF RFID readers from Python.

    import varnel
    with varnel.connect("tcp://192.168.1.190:6000") as reader:
        print(reader.info)
        for tag in reader.inventory(duration=5):
            print(tag.epc_hex, tag.antenna, tag.rssi)

The package wraps libvarnel (found through VARNEL_LIBRARY, the copy inside the package or the
system's). ``varnel.native`` holds the prototype of every export; ``varnel.aio`` the asyncio
form of the Reader.
"""
from __future__ import annotations

import importlib

from . import epc, native
from ._library import LibraryNotFoundError
from .errors import (CommError, ConnectionBusy, CrcError, ErrorCode, InvalidHandle, NoData,
                     OpenCause, OpenError, ParameterError, ReaderClosedError, ReaderStatusError,
                     ResponseMismatch, SequenceError, TagError, UsbError, VarnelError,
                     result_text, tag_error_text)
from .location import LinkKind, ReaderLocation, parse_location
from .reader import (Bank, Inventory, LinkStatistics, LockAction, LockTarget, Mask, Reader,
                     ReaderInfo, Tag, connect, time_text)
from .tracing import Subscription, TraceRecord, log_frames
from .tracing import subscribe as trace

__all__ = [
    "connect", "Reader", "ReaderInfo", "Tag", "Mask", "Bank", "LockTarget", "LockAction",
    "Inventory", "LinkStatistics", "LinkKind", "ReaderLocation", "parse_location",
    "VarnelError", "CommError", "CrcError", "ConnectionBusy", "InvalidHandle",
    "ResponseMismatch", "NoData", "ParameterError", "SequenceError", "UsbError",
    "ReaderStatusError", "TagError", "ReaderClosedError", "OpenError", "OpenCause", "ErrorCode",
    "LibraryNotFoundError",
    "result_text", "tag_error_text", "trace", "log_frames", "TraceRecord", "Subscription",
    "library_version", "native", "epc", "time_text",
]

try:  # _version is written by the wheel build (imported by name: the source tree has none)
    __version__: str = importlib.import_module(f"{__name__}._version").version
except ImportError:  # run from the source tree: the library's version is the project's
    def __getattr__(name: str) -> str:
        if name == "__version__":
            return library_version()
        raise AttributeError(f"module 'varnel' has no attribute {name!r}")


def library_version() -> str:
    """The version text of the loaded libvarnel."""
    version: bytes = native.VarnelVersion()
    return version.decode()
