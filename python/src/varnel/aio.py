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
import datetime
import functools
import time
from collections.abc import AsyncIterator, Callable, Generator, Iterable
from typing import Any, TypeVar, cast

from . import reader as _reader
from .location import ReaderLocation
from .reader import (BROADCAST_ADDRESS, Bank, EpcLike, LinkStatistics, LockAction, LockTarget,
                     Mask, Password, ReaderInfo, Tag)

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
    # reader.set_power(25)``). Written out, so that a type checker knows each one's types
    # (tests/test_aio.py checks them against the Reader's).

    async def info(self) -> ReaderInfo:
        """The reader's information (see :attr:`varnel.Reader.info`)."""
        return await self._run(lambda: self.reader.info)

    async def power(self) -> int:
        """The reader's output power in dBm (see :attr:`varnel.Reader.power`)."""
        return await self._run(lambda: self.reader.power)

    async def set_power(self, value: int) -> None:
        """Sets :attr:`varnel.Reader.power`."""
        await self._run(setattr, self.reader, "power", value)

    async def region(self) -> bytes:
        """The reader's region bytes (see :attr:`varnel.Reader.region`)."""
        return await self._run(lambda: self.reader.region)

    async def set_region(self, value: bytes | Iterable[int]) -> None:
        """Sets :attr:`varnel.Reader.region`."""
        await self._run(setattr, self.reader, "region", value)

    async def scan_time(self) -> int:
        """The reader's scan time (see :attr:`varnel.Reader.scan_time`)."""
        return await self._run(lambda: self.reader.scan_time)

    async def set_scan_time(self, value: int) -> None:
        """Sets :attr:`varnel.Reader.scan_time`."""
        await self._run(setattr, self.reader, "scan_time", value)

    async def antenna_power(self) -> list[int]:
        """The power of each antenna (see :attr:`varnel.Reader.antenna_power`)."""
        return await self._run(lambda: self.reader.antenna_power)

    async def set_antenna_power(self, values: Iterable[int]) -> None:
        """Sets :attr:`varnel.Reader.antenna_power`."""
        await self._run(setattr, self.reader, "antenna_power", values)

    async def clock(self) -> datetime.datetime:
        """The reader's clock (see :attr:`varnel.Reader.clock`)."""
        return await self._run(lambda: self.reader.clock)

    async def set_clock(self, value: datetime.datetime) -> None:
        """Sets :attr:`varnel.Reader.clock`."""
        await self._run(setattr, self.reader, "clock", value)

    async def inventory_once(self, *, antennas: Iterable[int] | None = None, session: int = 0,
                             q: int = 4, target: int = 0, scan_time: int | None = None,
                             tid: bool | tuple[int, int] = False,
                             mask: Mask | None = None) -> list[Tag]:
        """See :meth:`varnel.Reader.inventory_once`."""
        return await self._run(self.reader.inventory_once, antennas=antennas, session=session,
                               q=q, target=target, scan_time=scan_time, tid=tid, mask=mask)

    async def read(self, bank: Bank | int | str, start: int, words: int,
                   epc: EpcLike | None = None, mask: Mask | None = None,
                   password: Password = b"\0" * 4) -> bytes:
        """See :meth:`varnel.Reader.read`."""
        return await self._run(self.reader.read, bank, start, words, epc, mask, password)

    async def write(self, bank: Bank | int | str, start: int, data: EpcLike,
                    epc: EpcLike | None = None, mask: Mask | None = None,
                    password: Password = b"\0" * 4) -> None:
        """See :meth:`varnel.Reader.write`."""
        await self._run(self.reader.write, bank, start, data, epc, mask, password)

    async def write_epc(self, epc: EpcLike, password: Password = b"\0" * 4) -> None:
        """See :meth:`varnel.Reader.write_epc`."""
        await self._run(self.reader.write_epc, epc, password)

    async def lock(self, select: LockTarget | int, action: LockAction | int,
                   epc: EpcLike | None = None, mask: Mask | None = None,
                   password: Password = b"\0" * 4) -> None:
        """See :meth:`varnel.Reader.lock`."""
        await self._run(self.reader.lock, select, action, epc, mask, password)

    async def kill(self, password: Password, epc: EpcLike | None = None,
                   mask: Mask | None = None, *, confirm: bool = False) -> None:
        """See :meth:`varnel.Reader.kill`."""
        await self._run(self.reader.kill, password, epc, mask, confirm=confirm)

    async def raw(self, command: int, data: bytes = b"") -> bytes:
        """See :meth:`varnel.Reader.raw`."""
        return await self._run(self.reader.raw, command, data)

    async def call(self, name: str, *arguments: Any, check: bool = True) -> int:
        """See :meth:`varnel.Reader.call`."""
        return await self._run(self.reader.call, name, *arguments, check=check)

    async def statistics(self) -> LinkStatistics:
        """See :meth:`varnel.Reader.statistics`."""
        return await self._run(self.reader.statistics)

    async def set_address(self, address: int) -> None:
        """See :meth:`varnel.Reader.set_address`."""
        await self._run(self.reader.set_address, address)

    async def set_antenna_count(self, count: int) -> int:
        """See :meth:`varnel.Reader.set_antenna_count`."""
        return await self._run(self.reader.set_antenna_count, count)

    async def set_work_mode(self, mode: int) -> None:
        """See :meth:`varnel.Reader.set_work_mode`."""
        await self._run(self.reader.set_work_mode, mode)

    async def set_baud_rate(self, rate: int) -> None:
        """See :meth:`varnel.Reader.set_baud_rate`."""
        await self._run(self.reader.set_baud_rate, rate)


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
        assert self._arrived is not None
        arrived: asyncio.Event = self._arrived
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
                return cast(Tag, item)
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
