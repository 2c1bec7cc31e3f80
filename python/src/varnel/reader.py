"""Readers: connecting, inventories, tag memory, settings and raw commands."""
from __future__ import annotations

import collections
import ctypes
import dataclasses
import datetime
import enum
import functools
import json
import logging
import threading
import time
import weakref
from collections.abc import Callable, Iterable, Iterator
from ctypes import byref, c_int, c_ubyte
from typing import Any, Union, cast

from . import epc as _epc
from . import errors, native
from .location import LinkKind, ReaderLocation, parse_location

__all__ = [
    "connect", "Reader", "ReaderInfo", "Tag", "Mask", "Bank", "LockTarget", "LockAction",
    "LinkStatistics", "Inventory", "time_text",
]

log = logging.getLogger("varnel")

BROADCAST_ADDRESS = 0xFF
_INVENTORY_BUFFER = 65536  # room for every record one inventory round can return
_DATA_BUFFER = 256  # one frame: more than any single answer carries
_ROUND_ENDS = {native.VarnelReaderStatus.VARNEL_STATUS_INVENTORY_DONE,
               native.VarnelReaderStatus.VARNEL_STATUS_SCAN_TIME_OVER}
_NO_TAG = native.VarnelReaderStatus.VARNEL_STATUS_NO_TAG
_OK = native.VarnelResult.VARNEL_RESULT_OK
_BUSY = native.VarnelResult.VARNEL_CONNECTION_BUSY
_DEFAULT_SCAN_TIME = 10  # 100 ms units, with an antenna list

# OpenNetPort answers ConnectionBusy while another OpenNetPort runs, so TCP opens take turns;
# serial and USB opens and every close run side by side.
_tcp_open_lock = threading.Lock()
# TCP Readers by address text and port: OpenNetPort replaces an open connection to the same
# pair, and may then hand out its handle again, so connect() closes that Reader first.
_tcp_owners: dict[tuple[str, int], weakref.ReferenceType[Reader]] = {}
# The TagCallbacks the library holds, by handle, until their connection is closed: a Reader
# dropped without close must not leave the library a dangling function pointer.
_registered_callbacks: dict[int, Any] = {}
# Guards the two tables; never held across a call into the library.
_tables_lock = threading.Lock()

# What a Reader does itself; through call() they would leave it with a stale handle.
_OWN_EXPORTS = frozenset({
    "OpenComPort", "OpenComPortByPath", "AutoOpenComPort", "CloseSpecComPort", "CloseComPort",
    "OpenNetPort", "CloseNetPort", "OpenUSBPort", "CloseUSBPort", "InitRFIDCallBack",
    "InitRFIDCallBackEx", "VarnelSetTrace"})

Password = Union[bytes, bytearray, str, int]
EpcLike = Union[bytes, bytearray, str]


class Bank(enum.IntEnum):
    """Gen2 memory banks."""

    RESERVED = 0
    EPC = 1
    TID = 2
    USER = 3


class LockTarget(enum.IntEnum):
    """What a Gen2 lock acts on."""

    KILL_PASSWORD = 0
    ACCESS_PASSWORD = 1
    EPC = 2
    TID = 3
    USER = 4


class LockAction(enum.IntEnum):
    """How a Gen2 lock leaves its target."""

    OPEN = 0
    PERMANENTLY_OPEN = 1
    SECURED = 2
    PERMANENTLY_LOCKED = 3


@dataclasses.dataclass(frozen=True)
class Mask:
    """A tag mask: the tags whose memory ``bank`` holds ``data`` from ``bit_address`` on.

    ``bits`` is the mask length in bits (default: all bits of ``data``, at most 255).
    """

    bank: Bank | int
    bit_address: int
    data: bytes
    bits: int | None = None

    def __post_init__(self) -> None:
        data = _bytes(self.data, "the mask data")
        object.__setattr__(self, "data", data)
        bits = len(data) * 8 if self.bits is None else self.bits
        if not 0 <= bits <= min(255, len(data) * 8):
            raise ValueError(f"a mask of {len(data)} bytes holds 0 to "
                             f"{min(255, len(data) * 8)} bits, not {bits}")
        if not 0 <= self.bit_address <= 0xFFFF:
            raise ValueError("the mask's bit address is 0 to 65535")
        object.__setattr__(self, "bits", bits)
        object.__setattr__(self, "bank", _bank(self.bank))


@dataclasses.dataclass(frozen=True)
class Tag:
    """One tag report of an inventory.

    ``antenna`` is the antenna number (1 to 8) when the reader's antenna byte names a single
    antenna bit, else 0; ``antenna_byte`` is that byte as reported. ``tid`` holds the TID words
    when the inventory asked for them and the reader returned them. ``time`` is when the report
    arrived (UTC), ``round`` the inventory round it came from (1, 2, ...).
    """

    epc: bytes
    antenna: int
    rssi: int
    tid: bytes | None
    time: datetime.datetime
    antenna_byte: int = 0
    round: int = 1

    @property
    def epc_hex(self) -> str:
        """The EPC as uppercase hex, two digits a byte."""
        return self.epc.hex().upper()

    @property
    def identity(self) -> _epc.Identity | None:
        """The EPC's GS1 identity (see varnel.epc.decode); None when the EPC is not GS1 or its
        scheme refuses it."""
        try:
            return _epc.decode(self.epc)
        except ValueError:
            return None

    def to_dict(self) -> dict[str, Any]:
        """The read as ``varnel inventory --json`` shows one, in the same forms: the EPC and TID
        in hex, the time as :func:`time_text` writes it."""
        out: dict[str, Any] = {"type": "read", "time": time_text(self.time), "epc": self.epc_hex,
                               "rssi": self.rssi, "antenna": self.antenna,
                               "antennaByte": self.antenna_byte, "round": self.round}
        if self.tid is not None:
            out["tid"] = self.tid.hex().upper()
        return out


def time_text(value: datetime.datetime) -> str:
    """A time in the one form of the tools (the CLI, varneld): an instant as RFC 3339 in UTC to
    the millisecond with "Z" (``2027-01-04T23:27:18.868Z``); a naive time, as the reader's clock
    is (its own local time, no zone), as an RFC 3339 date-time without offset to the second
    (``2027-01-04T23:27:19``)."""
    if value.tzinfo is None:
        return value.isoformat(timespec="seconds")
    utc = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return utc.isoformat(timespec="milliseconds") + "Z"


@dataclasses.dataclass(frozen=True)
class ReaderInfo:
    """The reader's information, decoded as ``varnel info --json`` shows it.

    ``firmware`` is the firmware version ("3.1"), ``model`` the model byte, ``protocols`` the
    bit mask of the protocols it speaks, ``band`` the frequency band (the two top bits of each
    region byte), ``region`` those two bytes, ``power`` the RF power, ``antennas`` the antenna
    numbers (1 to 8) it has enabled and ``scan_time`` the inventory scan time in 100 ms units.
    ``information_bytes`` holds the twelve bytes as the reader sent them; ``module_version`` is
    None when the reader does not know that command.
    """

    reader: str
    address: int
    information_bytes: bytes
    module_version: bytes | None

    @property
    def firmware(self) -> str:
        """The firmware version, major.minor."""
        return f"{self.information_bytes[0]}.{self.information_bytes[1]}"

    @property
    def model(self) -> int:
        """The reader's model byte."""
        return self.information_bytes[2]

    @property
    def protocols(self) -> int:
        """The protocols the reader speaks, as a bit mask."""
        return self.information_bytes[3]

    @property
    def region(self) -> bytes:
        """The two region bytes (bytes, as :attr:`Reader.region`): the band in their top bits,
        the channel limits below."""
        return self.information_bytes[4:6]

    @property
    def band(self) -> int:
        """The frequency band: the two top bits of each region byte."""
        high, low = self.region
        return ((high & 0xC0) >> 4) | ((low & 0xC0) >> 6)

    @property
    def power(self) -> int:
        """The RF output power."""
        return self.information_bytes[6]

    @property
    def scan_time(self) -> int:
        """The inventory scan time in 100 ms units."""
        return self.information_bytes[7]

    @property
    def scan_time_ms(self) -> int:
        """The inventory scan time in milliseconds."""
        return self.scan_time * 100

    @property
    def antennas(self) -> list[int]:
        """The antennas the reader has enabled, numbered 1 to 8."""
        return [n + 1 for n in range(8) if self.information_bytes[8] & (1 << n)]

    def to_json(self, **options: Any) -> str:
        """The text ``varnel info --json`` prints, key for key (``options`` go to
        :func:`json.dumps`, for example ``indent=2``)."""
        return json.dumps(self.to_dict(), **options)

    def to_dict(self) -> dict[str, Any]:
        """The object ``varnel info --json`` prints, as a dict."""
        return {
            "command": "info", "reader": self.reader, "address": self.address,
            "model": f"0x{self.model:02X}", "firmware": self.firmware,
            "protocols": self.protocols, "band": self.band, "region": self.region.hex().upper(),
            "power": self.power, "antennas": self.antennas, "scanTime": self.scan_time,
            "scanTimeMs": self.scan_time_ms,
            "informationBytes": self.information_bytes.hex().upper(),
            "moduleVersion": None if self.module_version is None
            else self.module_version.hex().upper(),
        }


@dataclasses.dataclass(frozen=True)
class LinkStatistics:
    """The counters the library keeps for a connection's link since its open."""

    frames_sent: int
    bytes_sent: int
    frames_received: int
    bytes_received: int
    frames_dropped_crc: int
    noise_bytes_skipped: int
    receives_timed_out: int
    last_os_error: int
    last_error_text: str
    link_dead: bool
    frames_refused: int = 0
    bytes_overflowed: int = 0
    #: What the latest call that sent a frame dropped, false starts in noise included.
    call_frames_dropped: int = 0
    call_noise_bytes: int = 0
    #: Every byte received is counted once: bytes_received = bytes_taken + noise_bytes_skipped
    #: + frames_dropped_crc + bytes_refused + bytes_overflowed + bytes_pending.
    bytes_taken: int = 0
    bytes_refused: int = 0
    bytes_pending: int = 0
    #: Frames of the latest call's answer that may have been lost: 0 means none was.
    call_frames_lost: int = 0


# --- argument conversion -------------------------------------------------------------------


def _bytes(value: EpcLike, what: str) -> bytes:
    if isinstance(value, str):
        digits = value.replace(" ", "").replace(":", "").replace("-", "")
        try:
            return bytes.fromhex(digits)
        except ValueError:
            raise ValueError(f"{what} must be hex digits, not {value!r}") from None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes or a hex string, not {type(value).__name__}")


def _bank(value: Bank | int | str) -> int:
    if isinstance(value, str):
        try:
            return Bank[value.upper()]
        except KeyError:
            raise ValueError(f"no memory bank {value!r}: reserved, epc, tid or user") from None
    if not 0 <= int(value) <= 3:  # two bits in the tag command, as the CLI's --bank
        raise ValueError(f"a memory bank is 0 to 3 (reserved, epc, tid, user), not {value}")
    return int(value)


def _byte(value: int, what: str) -> int:
    if not isinstance(value, int) or not 0 <= value <= 255:
        raise ValueError(f"{what} is 0 to 255, not {value!r}")
    return value


_Setting = native.VarnelSetting


@functools.lru_cache(maxsize=None)
def _range(setting: int) -> tuple[int, int, str]:
    """The library's range of a setting and its name: the one table the CLI and varneld use."""
    low, high = c_int(), c_int()
    if native.VarnelSettingRange(setting, byref(low), byref(high)) != _OK:
        raise ValueError(f"no setting {setting}")
    return low.value, high.value, errors._text(native.VarnelSettingName(setting))


def _setting(value: int, setting: int) -> int:
    """`value` when it is in the library's range of `setting`; else ValueError in the words
    the CLI uses ("the session is 0 to 3, not 7")."""
    low, high, name = _range(setting)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name} is {low} to {high}, not {value!r}")
    return value


def _array(data: bytes, size: int | None = None) -> ctypes.Array[c_ubyte]:
    """A C buffer holding data, at least `size` bytes long (one byte at least: never NULL)."""
    length = max(len(data), size or 0, 1)
    buffer = (c_ubyte * length)()
    ctypes.memmove(buffer, data, len(data))
    return buffer


class _Secret:
    """A 4-byte password in a C buffer, wiped when the call is done."""

    def __init__(self, password: Password, what: str = "the password") -> None:
        if isinstance(password, int):
            if not 0 <= password <= 0xFFFFFFFF:
                raise ValueError(f"{what} is a 32-bit number")
            raw = password.to_bytes(4, "big")
        else:
            try:
                raw = _bytes(password, what)
            except ValueError:
                raise ValueError(f"{what} must be 8 hex digits") from None  # never echo it
        if len(raw) != 4:
            raise ValueError(f"{what} is 4 bytes, not {len(raw)}")
        self.buffer = _array(raw)

    def __enter__(self) -> ctypes.Array[c_ubyte]:
        return self.buffer

    def __exit__(self, *exc: object) -> None:
        ctypes.memset(self.buffer, 0, len(self.buffer))


class _Target:
    """The tag a tag command names: by EPC, by mask, or the tag in the field (neither)."""

    def __init__(self, epc: EpcLike | None, mask: Mask | None, max_words: int = 31) -> None:
        if epc is not None and mask is not None:
            raise ValueError("name the tag by epc or by mask, not both")
        self.mask = mask or Mask(0, 0, b"")
        if mask is not None:
            self.epc, self.words = _array(b""), 255
        else:
            raw = _bytes(epc, "the EPC") if epc is not None else b""
            if len(raw) % 2 or len(raw) > 2 * max_words:
                raise ValueError(f"the EPC must be whole 16-bit words, at most {max_words}")
            self.epc, self.words = _array(raw), len(raw) // 2
        self.mask_address = _array(self.mask.bit_address.to_bytes(2, "big"))
        self.mask_data = _array(self.mask.data)

    def mask_arguments(self) -> tuple[Any, ...]:
        """maskMem, maskAdr, maskLen, maskData."""
        return (self.mask.bank, self.mask_address, self.mask.bits, self.mask_data)


@dataclasses.dataclass
class _Plan:
    """The arguments of one Inventory_G2 round, checked once."""

    q: int
    session: int
    target: int
    scan_time: int
    antennas: tuple[int, ...]
    tid: tuple[int, int] | None
    mask: Mask | None


class _Delivery:
    """Where the TagCallback of a connection puts its reports: the running round's sink.

    It holds no reference to its Reader, so that a Reader can be collected while the library
    still holds the callback."""

    def __init__(self) -> None:
        self.sink: Callable[[Tag], None] | None = None
        self.tid_words = 0
        self.round = 0
        self.error: BaseException | None = None

    def report(self, report: Any, kind: int) -> None:
        try:
            sink = self.sink
            if sink is None or self.error is not None or not report:
                return
            r = report.contents
            data = bytes.fromhex(r.epcText.decode("ascii")) if r.epcText else b""
            tid = None
            if self.tid_words and len(data) > 2 * self.tid_words:
                data, tid = data[:-2 * self.tid_words], data[-2 * self.tid_words:]
            sink(Tag(epc=data, antenna=native.VarnelAntennaNumber(r.antenna), rssi=r.rssi, tid=tid,
                     time=datetime.datetime.now(datetime.timezone.utc),
                     antenna_byte=r.antenna, round=self.round))
        except BaseException as error:  # noqa: B902 - nothing may unwind into the library
            self.error = error


def _callback_for(delivery: _Delivery) -> Any:
    return native.TagCallback(delivery.report)


# --- the reader ----------------------------------------------------------------------------


def connect(uri: str | ReaderLocation, address: int = BROADCAST_ADDRESS) -> Reader:
    """Opens the reader at `uri` (``tcp://host:port``, ``serial:///dev/ttyUSB0?baud=57600``,
    ``COM3`` or ``usb:``) and returns its Reader; ``address`` 0xFF reaches whichever reader
    answers. Raises a VarnelError (CommError when nothing answers) or ValueError for a bad uri.
    """
    location = parse_location(uri) if isinstance(uri, str) else uri
    _byte(address, "the reader address")
    address_byte = c_ubyte(address)
    handle = c_int(-1)
    if location.kind is LinkKind.TCP:
        key = (location.host, location.port)
        with _tcp_open_lock:
            with _tables_lock:
                previous = _tcp_owners.get(key)
            owner = previous() if previous else None
            if owner is not None and not owner.closed:
                # The library would close it inside the open; close it here, in order.
                owner._close(f"replaced by a new connection to {location.text}")
            result = native.OpenNetPort(location.port, location.host.encode(), byref(address_byte),
                                        byref(handle))
            reader = _opened(result, location, handle, address_byte)
            with _tables_lock:
                _tcp_owners[key] = weakref.ref(reader)
    elif location.kind is LinkKind.SERIAL:
        if location.com_port:
            result = native.OpenComPort(location.com_port, byref(address_byte),
                                        location.baud_code, byref(handle))
        else:
            result = native.OpenComPortByPath(location.device.encode(), byref(address_byte),
                                              location.baud_code, byref(handle))
        reader = _opened(result, location, handle, address_byte)
    else:
        reader = _opened(native.OpenUSBPort(byref(address_byte), byref(handle)), location, handle,
                         address_byte)
    log.info("connected to %s (handle %d, address 0x%02X)", location.text, handle.value,
             address_byte.value)
    return reader


def _opened(result: int, location: ReaderLocation, handle: c_int, address: c_ubyte) -> Reader:
    if result != _OK:
        # On this thread, right after the open: the library's account of why it failed.
        failure = native.VarnelOpenFailure()
        failure.size = ctypes.sizeof(failure)
        cause = native.VarnelLastOpenFailure(byref(failure)) == _OK and failure.cause
        if result == native.VarnelResult.VARNEL_COMM_ERROR and cause:
            raise errors.OpenError(result, cause, failure.osError,
                                   failure.text.decode("utf-8", "replace"),
                                   f"connecting to {location.text}")
        raise errors.error_for(result, f"connecting to {location.text}")
    return Reader(location, handle.value, address)


class Reader:
    """One open connection to a reader; made by :func:`connect`.

    A context manager: ``with varnel.connect(uri) as reader: ...`` closes it on exit. Its
    methods may be called from several threads; they take turns on the connection. A failed
    call raises a :class:`varnel.VarnelError`.
    """

    def __init__(self, location: ReaderLocation, handle: int, address: c_ubyte) -> None:
        self.location = location
        self.handle = handle
        self._address = address
        self._lock = threading.RLock()
        self._turns = threading.Condition()
        self._waiting = 0
        self._closed_why: str | None = None
        self._inventory_running = threading.Event()
        self._runs: set[_InventoryRun] = set()
        self._closing = False
        self._calling: int | None = None  # the thread inside a library call on the connection
        self._delivery = _Delivery()
        self._callback = _callback_for(self._delivery)
        self._subscriptions: weakref.WeakSet[Any] = weakref.WeakSet()
        with _tables_lock:
            _registered_callbacks[handle] = self._callback
        # Mode 0: reports reach the callback and the output buffers alike, so that the raw
        # inventory exports (through call) still fill their buffers.
        native.InitRFIDCallBack(self._callback, 0, handle)

    # -- life cycle --

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle {self.handle}"
        return f"<varnel.Reader {self.location.text} {state}>"

    def __del__(self) -> None:
        try:
            if not self.closed:
                self.close()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass

    @property
    def closed(self) -> bool:
        """True once the reader is closed (or its connection was replaced)."""
        return self._closed_why is not None

    def close(self) -> None:
        """Ends running inventories and closes the connection; calling it again does nothing."""
        self._close("the reader is closed")

    def _close(self, why: str) -> None:
        if self.closed:
            return
        self._refuse_reentry("close")
        self._closing = True
        for run in list(self._runs):
            run.stop.set()
        # Wait for our turn on the connection; while a round runs, the close export ends it
        # early (it only sets the stop mark and answers ConnectionBusy then).
        close = {LinkKind.TCP: native.CloseNetPort, LinkKind.SERIAL: native.CloseSpecComPort,
                 LinkKind.USB: native.CloseUSBPort}[self.location.kind]
        with self._turns:
            self._waiting += 1
        try:
            while not self._lock.acquire(timeout=0.05):
                if self._inventory_running.is_set():
                    close(self.handle)
        finally:
            with self._turns:
                self._waiting -= 1
                self._turns.notify_all()
        try:
            if self.closed:
                return  # another thread closed it while this one waited
            self._closed_why = why
            deadline = time.monotonic() + 10
            result = close(self.handle)
            while result == _BUSY and time.monotonic() < deadline:
                time.sleep(0.01)
                result = close(self.handle)
            # Once closed, the handle may already belong to a connection opened on another
            # thread: take out only what is this Reader's.
            with _tables_lock:
                if _registered_callbacks.get(self.handle) is self._callback:
                    del _registered_callbacks[self.handle]
                key = (self.location.host, self.location.port)
                owner = _tcp_owners.get(key) if self.location.kind is LinkKind.TCP else None
                if owner is not None and owner() is self:
                    del _tcp_owners[key]
            log.info("closed %s (%s)", self.location.text, why)
        finally:
            self._lock.release()
        # Outside the lock: ending a subscription waits for trace handlers on other threads,
        # which may be waiting for this reader.
        for subscription in list(self._subscriptions):
            subscription.close()

    # -- calling the library --

    def _refuse_reentry(self, operation: str) -> None:
        """A trace handler runs inside a call on the connection: the library answers any call
        there with ConnectionBusy; what would also change this Reader's state is refused here."""
        if self._calling == threading.get_ident():
            raise errors.ConnectionBusy(_BUSY, operation=operation)

    def _acquire(self) -> None:
        with self._turns:
            self._waiting += 1
        try:
            self._lock.acquire()
        finally:
            with self._turns:
                self._waiting -= 1
                self._turns.notify_all()

    def _invoke(self, name: str, *arguments: Any, error_code: c_int | None = None,
                accept: Iterable[int] = (_OK,), no_data: bool = False) -> int:
        """Calls export `name` with `arguments` on this connection; raises on a failed result."""
        function = getattr(native, name)
        self._acquire()
        try:
            if self._closed_why is not None:
                raise errors.ReaderClosedError(name, self._closed_why)
            outer, self._calling = self._calling, threading.get_ident()
            try:
                result = function(*arguments)
            finally:
                self._calling = outer
        finally:
            self._lock.release()
        if result not in accept:
            code = error_code.value if error_code is not None else None
            raise errors.error_for(result, name, no_data=no_data, error_code=code,
                                   **self._link_failure(result))
        return int(result)

    def _link_failure(self, result: int) -> dict[str, Any]:
        """For a CommError on a link that is gone: the system's error and its text (the link
        statistics keep them), or that the peer closed it, so that the error says why; nothing
        for another result or while the link stands (a reader that kept silent has no system
        reason)."""
        if result != native.VarnelResult.VARNEL_COMM_ERROR or self._closed_why is not None:
            return {}
        stats = native.VarnelLinkStatistics()
        stats.size = ctypes.sizeof(stats)
        if native.GetLinkStatistics(self.handle, byref(stats)) != _OK or not stats.linkDead:
            return {}
        if not stats.lastOsError:  # an end of stream: the peer closed it (a TCP reader's FIN)
            return {"reason": "the link was closed at the reader's end"}
        return {"os_error": stats.lastOsError,
                "reason": stats.lastErrorText.decode("utf-8", "replace")
                or f"system error {stats.lastOsError}"}

    def _command(self, name: str, *arguments: Any, **options: Any) -> int:
        """An export of the usual form: address first, the handle last."""
        return self._invoke(name, byref(self._address), *arguments, self.handle, **options)

    def call(self, name: str, *arguments: Any, check: bool = True) -> int:
        """Calls any export of the library on this connection and returns its result.

        The reader address and the handle are added where the export takes them (first and
        last); pass the others as ctypes values, for example
        ``reader.call("GetQS", q1, q2)`` with ``q1 = ctypes.c_ubyte()``. With ``check`` a
        failed result raises its VarnelError (a TagError reads the errorCode argument).
        """
        if name not in native.PROTOTYPES:
            raise AttributeError(f"the library has no export {name!r}")
        if name in _OWN_EXPORTS:
            raise ValueError(f"{name} would open, close or rewire connections behind the "
                             "Reader's back: use varnel.connect() and Reader.close()")
        parameters = [p for p, _ in native.PROTOTYPES[name][1]]
        full = list(arguments)
        if parameters[:1] == ["address"]:
            full.insert(0, byref(self._address))
        if parameters[-1:] == ["handle"]:
            full.append(self.handle)
        error_code = None
        if "errorCode" in parameters and len(full) == len(parameters):
            candidate = full[parameters.index("errorCode")]
            error_code = candidate if isinstance(candidate, c_int) else None
        no_data = name in ("GetRfidTagData", "ReadActiveModeData")
        if not check:
            return self._invoke(name, *full, accept=range(-256, 256))
        return self._invoke(name, *full, error_code=error_code, no_data=no_data)

    # -- identity --

    @property
    def address(self) -> int:
        """The reader's bus address, as it last answered."""
        return self._address.value

    @property
    def info(self) -> ReaderInfo:
        """The reader's information, read from the reader on each access."""
        word, fields = (c_ubyte * 2)(), [c_ubyte() for _ in range(10)]
        self._command("GetReaderInformation", word, *(byref(field) for field in fields))
        version = (c_ubyte * 2)()
        try:
            self._command("GetModuleVersion", version)
            module_version: bytes | None = bytes(version)
        except (errors.CommError, errors.CrcError):
            raise
        except errors.VarnelError:
            module_version = None  # older readers do not know the command
        return ReaderInfo(reader=self.location.text, address=self.address,
                          information_bytes=bytes(word) + bytes(f.value for f in fields),
                          module_version=module_version)

    # -- inventories --

    def _plan(self, antennas: Iterable[int] | None, session: int, q: int, target: int,
              scan_time: int | None, tid: bool | tuple[int, int], mask: Mask | None) -> _Plan:
        _setting(q, _Setting.VARNEL_SETTING_Q)
        _setting(session, _Setting.VARNEL_SETTING_SESSION)
        _setting(target, _Setting.VARNEL_SETTING_TARGET)
        chosen = tuple(antennas) if antennas is not None else ()
        for antenna in chosen:
            _setting(antenna, _Setting.VARNEL_SETTING_ANTENNA)
        if antennas is not None and not chosen:
            raise ValueError("antennas must name at least one antenna")
        if scan_time is not None:
            _setting(scan_time, _Setting.VARNEL_SETTING_SCAN_TIME)
        window = (0, 6) if tid is True else (tuple(tid) if tid else None)
        if window is not None:
            if len(window) != 2:
                raise ValueError("tid is True or (word address, word count)")
            _byte(window[0], "the TID word address")
            _byte(window[1], "the TID word count")
        return _Plan(q=q, session=session, target=target,
                     scan_time=_DEFAULT_SCAN_TIME if scan_time is None else scan_time,
                     antennas=chosen, tid=window, mask=mask)  # type: ignore[arg-type]

    def _round(self, plan: _Plan, sink: Callable[[Tag], None], number: int = 1,
               polite: bool = False, stop: threading.Event | None = None) -> None:
        """One Inventory_G2 round; every report goes to sink as it arrives."""
        self._refuse_reentry("Inventory_G2")
        target = _Target(None, plan.mask)
        antenna = plan.antennas[(number - 1) % len(plan.antennas)] if plan.antennas else 0
        tid_address, tid_words = plan.tid or (0, 0)
        buffer = (c_ubyte * _INVENTORY_BUFFER)()
        antenna_out, total, count = c_ubyte(), c_int(), c_int()
        if polite:
            # An inventory runs round after round: let waiting callers have their turn first.
            with self._turns:
                while self._waiting and not (stop and stop.is_set()):
                    self._turns.wait(0.1)
            self._lock.acquire()
        else:
            self._acquire()
        delivery = self._delivery
        try:
            if self._closed_why is not None:
                raise errors.ReaderClosedError("Inventory_G2", self._closed_why)
            if stop is not None and stop.is_set():
                return
            delivery.sink, delivery.tid_words, delivery.round = sink, tid_words, number
            delivery.error = None
            self._inventory_running.set()
            self._calling = threading.get_ident()
            result = native.Inventory_G2(
                byref(self._address), plan.q, plan.session, *target.mask_arguments(),
                1 if plan.mask is not None else 0, tid_address, tid_words,
                1 if plan.tid else 0, plan.target,
                native.VarnelAntennaSelector(antenna) if antenna else 0,
                plan.scan_time, 1 if antenna else 0, buffer, byref(antenna_out), byref(total),
                byref(count), self.handle)
        finally:
            self._calling = None
            self._inventory_running.clear()
            delivery.sink = None
            failure, delivery.error = delivery.error, None
            self._lock.release()
        if failure is not None:
            raise failure
        if result not in _ROUND_ENDS and result != _NO_TAG:
            if self._closing:
                return  # the close ended the round early
            raise errors.error_for(result, "Inventory_G2", **self._link_failure(result))

    def inventory(self, rounds: int | None = None, duration: float | None = None, *,
                  antennas: Iterable[int] | None = None, session: int = 0, q: int = 4,
                  target: int = 0, scan_time: int | None = None,
                  tid: bool | tuple[int, int] = False, mask: Mask | None = None,
                  interval: float = 0.0) -> Inventory:
        """Gen2 inventory rounds, yielding each :class:`Tag` as the reader reports it.

        Runs ``rounds`` rounds, or for ``duration`` seconds, or (both None) until the loop is
        left. ``antennas`` (numbers 1 to 8) are taken one per round in turn, with ``target``
        and ``scan_time`` (100 ms units); None uses the reader's own antenna setting. ``tid``
        (True, or (word address, word count)) reads a TID window with each EPC; ``mask`` keeps
        only matching tags; ``interval`` pauses between rounds (seconds).

        The rounds run on a worker thread; breaking out of the loop, an exception in the loop
        body or ``close()`` ends them after the current round. Usable as a context manager.
        """
        if rounds is not None and rounds < 1:
            raise ValueError("rounds is at least 1")
        if duration is not None and duration < 0:
            raise ValueError("duration is not negative")
        plan = self._plan(antennas, session, q, target, scan_time, tid, mask)
        if self.closed:
            raise errors.ReaderClosedError("inventory", self._closed_why or "")
        run = _InventoryRun(self, plan, rounds, duration, interval)
        self._runs.add(run)
        run.worker.start()
        return Inventory(run)

    def inventory_once(self, *, antennas: Iterable[int] | None = None, session: int = 0,
                       q: int = 4, target: int = 0, scan_time: int | None = None,
                       tid: bool | tuple[int, int] = False,
                       mask: Mask | None = None) -> list[Tag]:
        """One inventory round on the calling thread; the tags it reported, in order."""
        plan = self._plan(antennas, session, q, target, scan_time, tid, mask)
        tags: list[Tag] = []
        self._round(plan, tags.append)
        return tags

    # -- tag memory and security --

    def read(self, bank: Bank | int | str, start: int, words: int, epc: EpcLike | None = None,
             mask: Mask | None = None, password: Password = b"\0" * 4) -> bytes:
        """Reads ``words`` 16-bit words of ``bank`` from word ``start`` of the tag named by
        ``epc`` or ``mask`` (neither: the tag in the field)."""
        if not 1 <= words <= 120:
            raise ValueError(f"words is 1 to 120, not {words}")
        target, data, error = _Target(epc, mask), (c_ubyte * _DATA_BUFFER)(), c_int(-1)
        with _Secret(password) as secret:
            self._command("ReadData_G2", target.epc, target.words, _bank(bank),
                          _byte(start, "the start word"), words, secret,
                          *target.mask_arguments(), data, byref(error), error_code=error)
        return bytes(data[:2 * words])

    def write(self, bank: Bank | int | str, start: int, data: EpcLike, epc: EpcLike | None = None,
              mask: Mask | None = None, password: Password = b"\0" * 4) -> None:
        """Writes ``data`` (whole 16-bit words) to ``bank`` from word ``start``."""
        raw = _bytes(data, "the data")
        if not raw or len(raw) % 2 or len(raw) > 240:
            raise ValueError("the data is whole 16-bit words, 1 to 120 of them")
        target, error = _Target(epc, mask), c_int(-1)
        with _Secret(password) as secret:
            self._command("WriteData_G2", target.epc, len(raw) // 2, target.words, _bank(bank),
                          _byte(start, "the start word"), _array(raw), secret,
                          *target.mask_arguments(), byref(error), error_code=error)

    def write_epc(self, epc: EpcLike, password: Password = b"\0" * 4) -> None:
        """Gives the tag in the field the new EPC ``epc`` (keep only that tag in the field)."""
        raw = _bytes(epc, "the EPC")
        if not raw or len(raw) % 2 or len(raw) > 62:
            raise ValueError("the EPC is whole 16-bit words, 1 to 31 of them")
        error = c_int(-1)
        with _Secret(password) as secret:
            self._command("WriteEPC_G2", secret, _array(raw), len(raw) // 2, byref(error),
                          error_code=error)

    def lock(self, select: LockTarget | int, action: LockAction | int,
             epc: EpcLike | None = None, mask: Mask | None = None,
             password: Password = b"\0" * 4) -> None:
        """Locks or unlocks ``select`` (a LockTarget) of the tag with ``action`` (a LockAction),
        given the tag's access password."""
        target, error = _Target(epc, mask), c_int(-1)
        with _Secret(password, "the access password") as secret:
            self._command("Lock_G2", target.epc, target.words, _byte(int(select), "select"),
                          _byte(int(action), "action"), secret, *target.mask_arguments(),
                          byref(error), error_code=error)

    def kill(self, password: Password, epc: EpcLike | None = None, mask: Mask | None = None, *,
             confirm: bool = False) -> None:
        """Kills the tag for good with its kill password; it never answers again.

        There is no way back, so ``confirm=True`` must be passed."""
        if confirm is not True:
            raise ValueError("killing a tag cannot be undone: pass confirm=True")
        target, error = _Target(epc, mask), c_int(-1)
        with _Secret(password, "the kill password") as secret:
            self._command("KillTag_G2", target.epc, target.words, secret,
                          *target.mask_arguments(), byref(error), error_code=error)

    # -- settings --

    @property
    def power(self) -> int:
        """The RF output power the reader keeps (the reader's unit, usually dBm)."""
        power = c_ubyte()
        self._command("ReadRfPower", byref(power))
        return power.value

    @power.setter
    def power(self, value: int) -> None:
        self._command("WriteRfPower", _setting(value, _Setting.VARNEL_SETTING_POWER))

    @property
    def region(self) -> bytes:
        """The frequency region: three bytes read; two (SetRegion) or four (ExtSetRegion) set."""
        region = [c_ubyte() for _ in range(3)]
        self._command("ExtGetRegion", *(byref(r) for r in region))
        return bytes(r.value for r in region)

    @region.setter
    def region(self, value: bytes | Iterable[int]) -> None:
        raw = bytes(value)
        if len(raw) == 2:
            self._command("SetRegion", *raw)
        elif len(raw) == 4:
            self._command("ExtSetRegion", *raw)
        else:
            raise ValueError("the region is two or four bytes")

    def set_address(self, address: int) -> None:
        """Gives the reader a new bus address (0 to 254); later calls use it."""
        self._command("SetAddress", _setting(address, _Setting.VARNEL_SETTING_ADDRESS))

    @property
    def scan_time(self) -> int:
        """The inventory scan time in 100 ms units."""
        return self.info.scan_time

    @scan_time.setter
    def scan_time(self, value: int) -> None:
        self._command("SetInventoryScanTime", _setting(value, _Setting.VARNEL_SETTING_SCAN_TIME))

    @property
    def antenna_power(self) -> list[int]:
        """The power of each antenna (set 1, 2, 4, 8, 9, 12, 16 or 64 values)."""
        powers, count = (c_ubyte * _DATA_BUFFER)(), c_int()
        self._command("GetAntennaPower", powers, byref(count))
        return list(powers[:max(0, min(count.value, 250))])

    @antenna_power.setter
    def antenna_power(self, values: Iterable[int]) -> None:
        raw = bytes(values)
        self._command("SetAntennaPower", _array(raw), len(raw))

    def set_antenna_count(self, count: int) -> int:
        """Tells the reader how many antennas it has; returns the count it took."""
        value = c_ubyte(_byte(count, "the antenna count"))
        self._command("ConfigAntNum", byref(value))
        return value.value

    def set_work_mode(self, mode: int) -> None:
        """Sets the reader's work mode byte (answer mode, active mode, ...: the reader's)."""
        self._command("SetWorkMode", _byte(mode, "the work mode"))

    def set_baud_rate(self, rate: int) -> None:
        """Sets the reader's serial speed in bit/s; a serial connection follows it."""
        from .location import baud_code
        self._command("SetBaudRate", baud_code(rate))

    @property
    def clock(self) -> datetime.datetime:
        """The reader's clock (naive, the reader's local time; years 2000 to 2255)."""
        clock = (c_ubyte * 6)()
        self._command("GetTime", clock)
        year, month, day, hour, minute, second = clock
        try:
            return datetime.datetime(2000 + year, month, day, hour, minute, second)
        except ValueError:
            raise errors.ResponseMismatch(
                native.VarnelResult.VARNEL_RESPONSE_MISMATCH,
                f"the reader's clock is no date: {bytes(clock).hex(' ')}", "GetTime") from None

    @clock.setter
    def clock(self, value: datetime.datetime) -> None:
        if not 2000 <= value.year <= 2255:
            raise ValueError("the reader's clock runs from 2000 to 2255")
        self._command("SetReal_timeClock", _array(bytes([
            value.year - 2000, value.month, value.day, value.hour, value.minute, value.second])))

    def raw(self, command: int, data: bytes = b"") -> bytes:
        """Passes ``data`` (at most 250 bytes) through the reader under parameter byte
        ``command`` (TransparentCMD) and returns the reply bytes."""
        raw = _bytes(data, "the data")
        if len(raw) > 250:
            raise ValueError("a pass-through command carries at most 250 bytes")
        length, reply = c_ubyte(), (c_ubyte * _DATA_BUFFER)()
        self._command("TransparentCMD", _byte(command, "the command"), len(raw), _array(raw),
                      byref(length), reply)
        return bytes(reply[:length.value])

    # -- trace and statistics --

    def statistics(self) -> LinkStatistics:
        """The link counters of this connection since its open."""
        stats = native.VarnelLinkStatistics()
        stats.size = ctypes.sizeof(stats)
        self._invoke("GetLinkStatistics", self.handle, byref(stats))
        return LinkStatistics(
            frames_sent=stats.framesSent, bytes_sent=stats.bytesSent,
            frames_received=stats.framesReceived, bytes_received=stats.bytesReceived,
            frames_dropped_crc=stats.framesDroppedCrc, noise_bytes_skipped=stats.noiseBytesSkipped,
            receives_timed_out=stats.receivesTimedOut, last_os_error=stats.lastOsError,
            last_error_text=stats.lastErrorText.decode("utf-8", "replace"),
            link_dead=bool(stats.linkDead), frames_refused=stats.framesRefused,
            bytes_overflowed=stats.bytesOverflowed, call_frames_dropped=stats.callFramesDropped,
            call_noise_bytes=stats.callNoiseBytes, bytes_taken=stats.bytesTaken,
            bytes_refused=stats.bytesRefused, bytes_pending=stats.bytesPending,
            call_frames_lost=stats.callFramesLost)

    def trace(self, handler: Callable[[Any], None]) -> Any:
        """Calls ``handler`` with every :class:`varnel.TraceRecord` of this connection until
        the returned subscription is closed (a context manager) or the reader is closed.

        The handler runs on the thread of the call being traced, inside that call: a call on
        this reader from the handler raises ConnectionBusy."""
        from . import tracing
        with self._lock:  # the close ends this reader's subscriptions under the same lock
            if self.closed:
                raise errors.ReaderClosedError("trace", self._closed_why or "")
            subscription = tracing.subscribe(handler, handle=self.handle)
            self._subscriptions.add(subscription)
        return subscription


class _InventoryRun:
    """The rounds of one inventory on its worker thread, and the reports not yet taken."""

    def __init__(self, reader: Reader, plan: _Plan, rounds: int | None, duration: float | None,
                 interval: float) -> None:
        self.items: collections.deque[Any] = collections.deque()
        self.ready = threading.Condition()
        self.stop = threading.Event()
        self.worker = threading.Thread(
            target=self.run, args=(reader, plan, rounds, duration, interval), daemon=True,
            name=f"varnel inventory {reader.location.text}")

    def put(self, item: Any) -> None:
        with self.ready:
            self.items.append(item)
            self.ready.notify_all()

    def run(self, reader: Reader, plan: _Plan, rounds: int | None, duration: float | None,
            interval: float) -> None:
        deadline = None if duration is None else time.monotonic() + duration
        number = 0
        try:
            while not self.stop.is_set():
                if rounds is not None and number >= rounds:
                    break
                number += 1
                reader._round(plan, self.put, number, polite=True, stop=self.stop)
                # The next round starts once the reports of this one are taken.
                with self.ready:
                    while self.items and not self.stop.is_set():
                        self.ready.wait(0.1)
                if deadline is not None and time.monotonic() >= deadline:
                    break
                if interval > 0 and self.stop.wait(interval):
                    break
        except BaseException as error:  # noqa: B902 - handed to the consumer
            self.put(_Failure(error))
        finally:
            reader._runs.discard(self)
            self.put(_END)


class Inventory(Iterator[Tag]):
    """The running inventory of :meth:`Reader.inventory`: an iterator of Tags.

    ``close()``, leaving a ``with`` block, breaking out of the loop or an exception in its body
    end it after the current round."""

    def __init__(self, run: _InventoryRun) -> None:
        self._run = run
        self._finished = False

    def __iter__(self) -> Inventory:
        return self

    def __next__(self) -> Tag:
        if self._finished:
            raise StopIteration
        run = self._run
        with run.ready:
            while not run.items:
                run.ready.wait()
            item = run.items.popleft()
            run.ready.notify_all()
        if item is _END:
            self.close()
            raise StopIteration
        if isinstance(item, _Failure):
            self.close()
            raise item.error
        return cast(Tag, item)

    def close(self) -> None:
        """Ends the inventory after its current round and waits for that round."""
        if self._finished:
            return
        self._finished = True
        run = self._run
        run.stop.set()
        with run.ready:
            run.ready.notify_all()
        if threading.current_thread() is not run.worker:
            run.worker.join()

    def __enter__(self) -> Inventory:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Left without close (an exception in the loop body, a dropped iterator): stop the
        # rounds; the worker holds no reference to this object.
        self._run.stop.set()


class _Failure:
    def __init__(self, error: BaseException) -> None:
        self.error = error


_END = object()
