"""The frame trace and the link statistics, as the library keeps them."""
import logging
import threading
import time

import varnel
from varnel import Bank, native

SENT = native.VarnelTraceKind.VARNEL_TRACE_FRAME_SENT
RECEIVED = native.VarnelTraceKind.VARNEL_TRACE_FRAME_RECEIVED


def test_a_trace_shows_the_frames_with_passwords_masked(start_sim, caplog):
    password = bytes.fromhex("5EC2E7A1")
    with varnel.connect(start_sim("--tags", "1").uri) as reader:
        tag = reader.inventory_once()[0].epc
        records = []
        caplog.set_level(logging.DEBUG, logger="varnel.trace")
        with reader.trace(records.append), varnel.log_frames():
            reader.write(Bank.RESERVED, 2, password, epc=tag)  # the access password
            reader.write(Bank.USER, 0, b"\xbe\xef", epc=tag, password=password)
            assert reader.read(Bank.RESERVED, 2, 2, epc=tag) == password
        closed = reader.trace(records.append)
    kinds = [r.kind for r in records]
    assert kinds.count(SENT) == 3 and kinds.count(RECEIVED) == 3
    assert all(r.handle == reader.handle and r.data for r in records[:6])
    assert all(password not in r.data for r in records)
    assert records[0].masked and b"\x2a" * 4 in records[0].data  # written as data
    assert records[2].masked and b"\x2a" * 4 in records[2].data  # as the access password
    assert records[5].masked  # read back from the reserved bank
    lines = [m for m in caplog.messages if m.startswith(f"handle {reader.handle} sent")]
    assert len(lines) == 3 and "(secrets masked)" in lines[0]
    # The reader's subscriptions end with it: its handle may be given out again.
    assert records[-1].kind_name == "closed" and closed not in varnel.tracing._subscribers


def test_statistics_count_frames_and_noise(start_sim):
    with varnel.connect(start_sim("--garbage", "9").uri) as reader:
        records = []
        before = reader.statistics()
        with reader.trace(records.append):
            for _ in range(5):
                reader.power
        after = reader.statistics()
    sent = [r.data for r in records if r.kind == SENT]
    received = [r.data for r in records if r.kind == RECEIVED]
    assert len(sent) == len(received) == 5
    assert after.frames_sent - before.frames_sent == 5
    assert after.frames_received - before.frames_received == 5
    assert after.bytes_sent - before.bytes_sent == sum(map(len, sent))
    assert after.bytes_taken - before.bytes_taken == sum(map(len, received))
    assert after.noise_bytes_skipped - before.noise_bytes_skipped >= 5 * 9
    # Every byte received is counted once, by its fate.
    fates = ("bytes_taken", "noise_bytes_skipped", "frames_dropped_crc", "bytes_refused",
             "bytes_overflowed", "bytes_pending")
    assert after.bytes_received == sum(getattr(after, fate) for fate in fates)
    assert after.call_frames_lost == 0
    assert not after.link_dead and after.frames_dropped_crc == 0


def test_a_subscription_from_a_handler_while_another_thread_ends_the_last(start_sim):
    # Ending the last subscription turns the library's trace off, which waits for handlers on
    # other threads; such a handler subscribing meanwhile must neither hang nor be lost.
    with varnel.connect(start_sim().uri) as reader:
        closing, later = threading.Event(), []

        def handler(record):
            if later:
                return
            closing.wait(5)
            time.sleep(0.1)  # let the closer get inside the library's wait for this handler
            later.append(varnel.trace(later.append, handle=reader.handle))

        first = varnel.trace(handler, handle=reader.handle)
        caller = threading.Thread(target=lambda: reader.power)
        caller.start()
        closer = threading.Thread(target=lambda: (closing.set(), first.close()))
        closer.start()
        closer.join(10)
        caller.join(10)
        assert not closer.is_alive() and not caller.is_alive()
        reader.power
        subscription = later[0]
        subscription.close()
        assert any(isinstance(r, varnel.TraceRecord) and r.kind == SENT for r in later[1:])
