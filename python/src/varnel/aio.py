"""asyncio form of the Reader: each reader has one worker thread that makes its calls.

    async with varnel.aio.connect("tcp://192.168.1.190:6000") as reader:
        print(await reader.info())
        async for tag in reader.inventory(duration=5):
            print(tag.epc_hex)

Cancelling an awaiting task is safe: the library call it waits for runs to its end on the
worker thread and its result is dropped; the next call starts after it, so no answer is ever
taken for another call's. An inventory that is cancelled or left starts no further round.
"""
from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import functools
import time
from collections.abc import AsyncIterator, Awaitable, Callable, Generator, Iterable
from typing import Any, TypeVar

from . import reader as _reader
from .location import ReaderLocation
from .reader import BROADCAST_ADDRESS, LinkStatistics, Mask, ReaderInfo, Tag

__all__ = ["connect", "AsyncReader", "AsyncInventory"]

T = TypeVar("T")


class AsyncReader:
    """A :class:`varnel.Reader` for asyncio; made by :func:`connect`.

    Every method is a coroutine run on the reader's own worker thread, in call order."""

    def __init__(self, reader: _reader.Reader, worker: concurrent.futures.ThreadPoolExecutor):
        self.reader = reader
        """The underlying synchronous Reader (its calls block)."""
        self._worker = worker

    async def _run(self, function: Callable[..., T], *arguments: Any, **keywords: Any) -> T:
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._worker,
                                          functools.partial(function, *arguments, **keywords))

    async def __aenter__(self) -> AsyncReader:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<varnel.aio.AsyncReader {self.reader.location.text}>"

    @property
    def closed(self) -> bool:
        """True once the reader is closed."""
        return self.reader.closed

    async def close(self) -> None:
        """Closes the connection (ending a running round early) and stops the worker."""
        loop = asyncio.get_running_loop()
        # Not on the worker: the close must be able to end a round that occupies it.
        await loop.run_in_executor(None, self.reader.close)
        self._worker.shutdown(wait=False, cancel_futures=True)

    @property
    def address(self) -> int:
        """The reader's bus address, as it last answered."""
        return self.reader.address

    def inventory(self, rounds: int | None = None, duration: float | None = None, *,
                  antennas: Iterable[int] | None = None, session: int = 0, q: int = 4,
                  target: int = 0, scan_time: int | None = None,
                  tid: bool | tuple[int, int] = False, mask: Mask | None = None,
                  interval: float = 0.0) -> AsyncInventory:
        """Inventory rounds as an async iterator of Tags (arguments as
        :meth:`varnel.Reader.inventory`); each round is one job of the worker, so other calls
        may run between rounds."""
        if rounds is not None and rounds < 1:
            raise ValueError("rounds is at least 1")
        plan = self.reader._plan(antennas, session, q, target, scan_time, tid, mask)
        return AsyncInventory(self, plan, rounds, duration, interval)

    def trace(self, handler: Callable[[Any], None]) -> Any:
        """See :meth:`varnel.Reader.trace` (subscribing makes no call to the reader)."""
        return self.reader.trace(handler)

    async def get(self, setting: str) -> Any:
        """A setting of :class:`varnel.Reader` by name: power, region, scan_time,
        antenna_power, clock."""
        return await self._run(getattr, self.reader, _setting(setting))

    async def set(self, setting: str, value: Any) -> None:
        """Sets a setting of :class:`varnel.Reader` by name (as :meth:`get`)."""
        await self._run(setattr, self.reader, _setting(setting), value)

    # The rest of the Reader's surface, each call a job of the worker: its methods by the same
    # names and parameters, its properties that ask the reader as coroutines (``await
    # reader.power()``), and those that can be set as ``set_NAME`` (``await
    # reader.set_power(25)``).
    info: Callable[[AsyncReader], Awaitable[ReaderInfo]]
    power: Callable[[AsyncReader], Awaitable[int]]
    set_power: Callable[[AsyncReader, int], Awaitable[None]]
    region: Callable[[AsyncReader], Awaitable[bytes]]
    set_region: Callable[[AsyncReader, Any], Awaitable[None]]
    scan_time: Callable[[AsyncReader], Awaitable[int]]
    set_scan_time: Callable[[AsyncReader, int], Awaitable[None]]
    antenna_power: Callable[[AsyncReader], Awaitable[list[int]]]
    set_antenna_power: Callable[[AsyncReader, Iterable[int]], Awaitable[None]]
    clock: Callable[[AsyncReader], Awaitable[Any]]
    set_clock: Callable[[AsyncReader, Any], Awaitable[None]]
    inventory_once: Callable[..., Awaitable[list[Tag]]]
    read: Callable[..., Awaitable[bytes]]
    write: Callable[..., Awaitable[None]]
    write_epc: Callable[..., Awaitable[None]]
    lock: Callable[..., Awaitable[None]]
    kill: Callable[..., Awaitable[None]]
    raw: Callable[..., Awaitable[bytes]]
    call: Callable[..., Awaitable[int]]
    statistics: Callable[[AsyncReader], Awaitable[LinkStatistics]]
    set_address: Callable[[AsyncReader, int], Awaitable[None]]
    set_antenna_count: Callable[[AsyncReader, int], Awaitable[int]]
    set_work_mode: Callable[[AsyncReader, int], Awaitable[None]]
    set_baud_rate: Callable[[AsyncReader, int], Awaitable[None]]


# Reader members that make no call to the reader, or that AsyncReader defines itself.
_OWN = frozenset({"address", "closed", "close", "inventory", "trace"})


def _method(name: str) -> Callable[..., Any]:
    method = getattr(_reader.Reader, name)

    @functools.wraps(method)
    async def call(self: AsyncReader, *arguments: Any, **keywords: Any) -> Any:
        return await self._run(getattr(self.reader, name), *arguments, **keywords)
    return call


def _getter(name: str, prop: property) -> Callable[..., Any]:
    async def get(self: AsyncReader) -> Any:
        return await self._run(getattr, self.reader, name)
    get.__name__ = get.__qualname__ = name
    get.__doc__ = f"{prop.__doc__} (see :attr:`varnel.Reader.{name}`)"
    return get


def _setter(name: str) -> Callable[..., Any]:
    async def set_value(self: AsyncReader, value: Any) -> None:
        await self._run(setattr, self.reader, name, value)
    set_value.__name__ = set_value.__qualname__ = f"set_{name}"
    set_value.__doc__ = f"Sets :attr:`varnel.Reader.{name}`."
    return set_value


for _name, _member in vars(_reader.Reader).items():
    if _name.startswith("_") or _name in _OWN:
        continue
    if isinstance(_member, property):
        setattr(AsyncReader, _name, _getter(_name, _member))
        if _member.fset is not None:
            setattr(AsyncReader, f"set_{_name}", _setter(_name))
    elif callable(_member):
        setattr(AsyncReader, _name, _method(_name))
del _name, _member


def _setting(name: str) -> str:
    if name not in ("power", "region", "scan_time", "antenna_power", "clock"):
        raise AttributeError(f"no reader setting {name!r}")
    return name


class AsyncInventory(AsyncIterator[Tag]):
    """The running inventory of :meth:`AsyncReader.inventory`."""

    def __init__(self, owner: AsyncReader, plan: _reader._Plan, rounds: int | None,
                 duration: float | None, interval: float) -> None:
        self._owner = owner
        self._plan = plan
        self._rounds = rounds
        self._deadline = None if duration is None else time.monotonic() + duration
        self._interval = interval
        self._number = 0
        self._items: collections.deque[Any] = collections.deque()
        self._arrived: asyncio.Event | None = None
        self._running: concurrent.futures.Future[None] | None = None
        self._stopped = False

    def __aiter__(self) -> AsyncInventory:
        return self

    def _start_round(self) -> None:
        loop = asyncio.get_running_loop()
        arrived = self._arrived
        assert arrived is not None
        items = self._items

        def deliver(item: Any) -> None:
            items.append(item)
            arrived.set()

        def sink(tag: Tag) -> None:  # on the worker thread
            loop.call_soon_threadsafe(deliver, tag)

        def one_round(number: int) -> None:
            try:
                self._owner.reader._round(self._plan, sink, number)
                loop.call_soon_threadsafe(deliver, _ROUND_DONE)
            except BaseException as error:  # noqa: B902 - handed to the consumer
                loop.call_soon_threadsafe(deliver, _reader._Failure(error))

        self._number += 1
        self._running = self._owner._worker.submit(one_round, self._number)

    async def __anext__(self) -> Tag:
        if self._stopped:
            raise StopAsyncIteration
        if self._arrived is None:
            self._arrived = asyncio.Event()
            self._start_round()
        try:
            while True:
                while not self._items:
                    self._arrived.clear()
                    await self._arrived.wait()
                item = self._items.popleft()
                if item is _ROUND_DONE:
                    if not self._more():
                        self._stopped = True
                        raise StopAsyncIteration
                    if self._interval > 0:
                        await asyncio.sleep(self._interval)
                    self._start_round()
                    continue
                if isinstance(item, _reader._Failure):
                    self._stopped = True
                    raise item.error
                return item
        except asyncio.CancelledError:
            # No further round; the one running ends on the worker and its tags are dropped.
            self._stopped = True
            raise

    def _more(self) -> bool:
        if self._rounds is not None and self._number >= self._rounds:
            return False
        return self._deadline is None or time.monotonic() < self._deadline

    async def aclose(self) -> None:
        """Ends the inventory: no further round, and waits for the running one."""
        self._stopped = True
        running = self._running
        if running is not None and not running.done():
            await asyncio.wrap_future(running)


_ROUND_DONE = object()


def _close_opened(opening: concurrent.futures.Future[_reader.Reader]) -> None:
    if not opening.cancelled() and opening.exception() is None:
        opening.result().close()


class _Connecting:
    """What :func:`connect` returns: await it, or use it with ``async with``."""

    def __init__(self, uri: str | ReaderLocation, address: int) -> None:
        self._uri = uri
        self._address = address
        self._reader: AsyncReader | None = None

    async def _open(self) -> AsyncReader:
        worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="varnel-aio")
        opening = worker.submit(_reader.connect, self._uri, self._address)
        try:
            reader = await asyncio.wrap_future(opening)
        except asyncio.CancelledError:
            # The open runs on; a connection it makes is closed rather than left behind.
            opening.add_done_callback(_close_opened)
            worker.shutdown(wait=False)
            raise
        except BaseException:
            worker.shutdown(wait=False, cancel_futures=True)
            raise
        return AsyncReader(reader, worker)

    def __await__(self) -> Generator[Any, None, AsyncReader]:
        return self._open().__await__()

    async def __aenter__(self) -> AsyncReader:
        self._reader = await self._open()
        return self._reader

    async def __aexit__(self, *exc: object) -> None:
        if self._reader is not None:
            await self._reader.close()


def connect(uri: str | ReaderLocation, address: int = BROADCAST_ADDRESS) -> _Connecting:
    """Opens the reader at `uri` on its own worker thread: ``reader = await connect(uri)`` or
    ``async with connect(uri) as reader``."""
    return _Connecting(uri, address)
