"""varnel.aio: a worker thread per reader, and cancellation that leaves the reader sound."""
import asyncio
import threading

import pytest

import varnel
import varnel.aio


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def aio_threads():
    return [t for t in threading.enumerate() if t.name.startswith("varnel-aio")]


def test_async_inventory_of_200_tags(field200):
    async def main():
        async with varnel.aio.connect(field200.uris[0]) as reader:
            info = await reader.info()
            epcs = {tag.epc async for tag in reader.inventory(rounds=2)}
            once = await reader.inventory_once(tid=True)
            await reader.set("power", 25)
            return info, epcs, once, await reader.get("power")

    info, epcs, once, power = run(main())
    assert info.scan_time == 10 and len(epcs) == 200 and len(once) == 200 and power == 25
    assert all(t.tid for t in once)


def test_cancelled_inventory_leaves_the_reader_usable(field200):
    async def main():
        reader = await varnel.aio.connect(field200.uris[0])
        first = asyncio.get_running_loop().create_future()

        async def consume():
            async for tag in reader.inventory():
                if not first.done():
                    first.set_result(tag)

        task = asyncio.create_task(consume())
        await first
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        tags = await reader.inventory_once()
        inventory = reader.inventory(rounds=5)
        await inventory.__anext__()
        await inventory.aclose()
        with pytest.raises(StopAsyncIteration):
            await inventory.__anext__()
        await reader.close()
        return tags

    assert len(run(main())) == 200
    for thread in aio_threads():
        thread.join(timeout=5)
    assert not aio_threads()


def test_a_cancelled_call_never_hands_its_answer_to_the_next(start_sim):
    sim = start_sim("--stall", "150", "--tags", "5")

    async def main():
        async with varnel.aio.connect(sim.uri) as reader:
            await reader.set("power", 21)
            for _ in range(3):
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(reader.get("region"), 0.02)
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(reader.info(), 0.02)
            # Each answer went to its own call: the next calls get their own.
            return await reader.get("power"), await reader.info()

    power, info = run(main())
    assert power == 21 and info.scan_time == 10


def test_cancelled_connect_closes_what_it_opened(field200):
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(varnel.aio.connect(field200.uris[0]), 0.0001)
        await asyncio.sleep(0.5)
        async with varnel.aio.connect(field200.uris[0]) as reader:
            return len(await reader.inventory_once())

    assert run(main()) == 200


def test_aio_errors_are_the_same_classes(start_sim):
    async def main():
        async with varnel.aio.connect(start_sim().uri) as reader:
            with pytest.raises(varnel.ParameterError):
                await reader.set("antenna_power", [1, 2, 3])
            with pytest.raises(AttributeError):
                await reader.get("password")

    run(main())


def test_the_async_reader_has_the_threaded_readers_surface(field200):
    import inspect
    local = {"address", "closed"}  # properties that make no call to the reader
    for name, member in inspect.getmembers(varnel.Reader):
        if name.startswith("_"):
            continue
        mirror = inspect.getattr_static(varnel.aio.AsyncReader, name, None)
        assert mirror is not None, f"AsyncReader has no {name}"
        if isinstance(member, property) and name in local:
            assert isinstance(mirror, property), name
        elif isinstance(member, property):
            assert inspect.iscoroutinefunction(mirror), name
            setter = getattr(varnel.aio.AsyncReader, f"set_{name}", None)
            assert (setter is not None) == (member.fset is not None), name
            assert setter is None or inspect.iscoroutinefunction(setter), name
        else:
            parameters = inspect.signature(mirror).parameters
            assert parameters == inspect.signature(member).parameters, name
            assert inspect.iscoroutinefunction(mirror) == (name not in ("inventory", "trace"))

    async def main():
        async with varnel.aio.connect(field200.uris[0]) as reader:
            await reader.set_power(21)
            region = await reader.region()
            return await reader.power(), region, reader.address, await reader.scan_time()

    power, region, address, scan_time = run(main())
    assert power == 21 and isinstance(region, bytes) and address == 0 and scan_time == 10
