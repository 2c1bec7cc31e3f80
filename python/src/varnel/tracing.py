"""The library's frame trace, to Python handlers and to the logging module.

The library has one process-wide trace handler; this module installs it once and hands each
record to the subscribers that asked for its connection (or for every connection).
"""
from __future__ import annotations

import dataclasses
import logging
import threading
from collections.abc import Callable
from typing import Any

from . import native

__all__ = ["TraceRecord", "subscribe", "Subscription", "log_frames"]

# _lock guards the subscriber list, and the dispatcher takes it for each record. Installing and
# removing the library's handler happens under _install_lock instead: VarnelSetTrace waits for
# the handlers running on other threads, which may be waiting for _lock.
_lock = threading.Lock()
_install_lock = threading.Lock()
_subscribers: list[Subscription] = []
_installed: Any = None
_in_handler = threading.local()


@dataclasses.dataclass(frozen=True)
class TraceRecord:
    """One trace event: ``kind`` (a native.VarnelTraceKind), the connection ``handle`` (0
    before an open has one), the library's monotonic ``time_us``, the frame or dropped
    ``data`` as on the wire, ``drop_reason`` and ``masked`` (secret bytes shown as 0x2A)."""

    handle: int
    time_us: int
    kind: int
    drop_reason: int
    masked: bool
    data: bytes

    @property
    def kind_name(self) -> str:
        """The kind as a short word: sent, received, dropped, opened, closed, lost."""
        names = {1: "sent", 2: "received", 3: "dropped", 4: "opened", 5: "closed", 6: "lost"}
        return names.get(self.kind, f"kind {self.kind}")


class Subscription:
    """A registered trace handler; ``close()`` (or leaving ``with``) removes it."""

    def __init__(self, handler: Callable[[TraceRecord], None], handle: int | None) -> None:
        self.handler = handler
        self.handle = handle

    def close(self) -> None:
        """Stops delivering records to the handler."""
        with _lock:
            if self in _subscribers:
                _subscribers.remove(self)
        if not _inside_handler():
            # From inside a handler the library's handler stays until a later close.
            _uninstall_if_unused()

    def __enter__(self) -> Subscription:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _uninstall_if_unused() -> None:
    global _installed
    with _install_lock:
        with _lock:
            unused = not _subscribers
        if unused and _installed is not None:
            native.VarnelSetTrace(native.VarnelTraceHandler(0), None)  # a null handler: off
            _installed = None  # no thread is in it any more: it may go
            with _lock:
                subscribed = bool(_subscribers)  # from a handler while this one waited
            if subscribed:
                _install()


def _install() -> None:
    global _installed
    if _installed is None:
        _installed = native.VarnelTraceHandler(_dispatch)
        native.VarnelSetTrace(_installed, None)


def _dispatch(record: Any, _user_data: Any) -> None:
    _in_handler.depth = getattr(_in_handler, "depth", 0) + 1
    try:
        r = record.contents
        data = ctypes_bytes(r.bytes, r.length)
        event = TraceRecord(handle=r.handle, time_us=r.timeMicroseconds, kind=r.kind,
                            drop_reason=r.dropReason, masked=bool(r.masked), data=data)
        with _lock:
            targets = [s for s in _subscribers if s.handle is None or s.handle == event.handle]
        for subscription in targets:
            try:
                subscription.handler(event)
            except Exception:  # noqa: BLE001 - a handler's fault must not reach the library
                logging.getLogger("varnel").exception("trace handler failed")
    except BaseException:  # noqa: B902
        pass
    finally:
        _in_handler.depth -= 1


def _inside_handler() -> bool:
    return getattr(_in_handler, "depth", 0) > 0


def ctypes_bytes(pointer: Any, length: int) -> bytes:
    """The `length` bytes behind a ctypes pointer (b"" for NULL)."""
    import ctypes
    if not pointer or length == 0:
        return b""
    return ctypes.string_at(pointer, length)


def subscribe(handler: Callable[[TraceRecord], None], handle: int | None = None) -> Subscription:
    """Calls ``handler`` with each TraceRecord (of connection ``handle``, or of all)."""
    subscription = Subscription(handler, handle)
    with _lock:
        _subscribers.append(subscription)
    if _inside_handler():
        # The library's handler is in place; taking _install_lock here could wait for a
        # thread that waits for this handler.
        return subscription
    with _install_lock:
        _install()
    return subscription


def log_frames(logger: logging.Logger | str = "varnel.trace", level: int = logging.DEBUG,
               handle: int | None = None) -> Subscription:
    """Sends every trace record to the logging module: one line per frame, bytes in hex."""
    target = logging.getLogger(logger) if isinstance(logger, str) else logger

    def write(record: TraceRecord) -> None:
        if target.isEnabledFor(level):
            masked = " (secrets masked)" if record.masked else ""
            target.log(level, "handle %d %s %s%s", record.handle, record.kind_name,
                       record.data.hex(" ").upper(), masked)

    return subscribe(write, handle)
