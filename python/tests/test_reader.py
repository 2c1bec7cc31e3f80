"""Connecting, the reader information, inventories and settings."""
import datetime
import gc
import json
import subprocess
import threading

import pytest

import varnel
from conftest import CLI


def inventory_threads():
    return [t for t in threading.enumerate() if t.name.startswith("varnel inventory")]


def test_info_is_decoded_as_the_cli_shows_it(start_sim):
    sim = start_sim("--antennas", "2", "--scan-time", "7")
    with varnel.connect(sim.uri) as reader:
        info = reader.info
        # One type for the region wherever it is read.
        assert type(info.region) is type(reader.region) is bytes and len(info.region) == 2
    assert (info.address, info.scan_time, info.scan_time_ms) == (0, 7, 700)
    assert info.firmware.count(".") == 1 and len(info.information_bytes) == 12
    assert info.antennas and all(1 <= a <= 8 for a in info.antennas)
    if not CLI.exists():
        pytest.skip("no varnel CLI to compare with")
    shown = json.loads(subprocess.run([str(CLI), "info", "--json", "--reader", sim.uri],
                                      check=True, capture_output=True, text=True).stdout)
    assert info.to_dict() == shown
    assert json.loads(info.to_json()) == shown and isinstance(info.to_json(indent=2), str)


@pytest.mark.parametrize("keywords, option, words", [
    ({"session": 7}, ["--session", "7"], "the session is 0 to 3, not 7"),
    ({"q": 99}, ["--q", "99"], "Q is 0 to 15, not 99"),
    ({"target": 2}, ["--target", "2"], "the target is 0 to 1, not 2"),
    ({"antennas": [9]}, ["--antenna", "9"], "the antenna number is 1 to 8, not 9"),
    ({"antennas": [1], "scan_time": 0}, ["--antenna", "1", "--scan-time", "0"],
     "the scan time (100 ms units) is 1 to 255, not 0"),
])
def test_inventory_settings_have_the_ranges_and_words_of_the_cli(reader200, keywords, option,
                                                                 words):
    with pytest.raises(ValueError) as refused:
        reader200.inventory_once(**keywords)
    assert str(refused.value) == words
    if CLI.exists():
        shown = subprocess.run([str(CLI), "inventory", "--once", "--reader",
                                reader200.location.text, *option], capture_output=True, text=True)
        assert shown.returncode == 2 and words in shown.stderr, shown.stderr


def test_a_closed_reader_sends_nothing(field200):
    with varnel.connect(field200.uris[0]) as reader:
        assert reader.power >= 0
    assert reader.closed
    with pytest.raises(varnel.ReaderClosedError):
        reader.power
    reader.close()  # twice is harmless


def test_every_tag_of_a_200_tag_field_is_seen(reader200, field200):
    tags = reader200.inventory_once()
    assert len({t.epc for t in tags}) == 200
    tag = tags[0]
    assert tag.epc_hex == tag.epc.hex().upper() and len(tag.epc) == 12
    assert 1 <= tag.antenna <= 4 and tag.antenna_byte == 1 << (tag.antenna - 1)
    assert tag.time.tzinfo is datetime.timezone.utc and tag.tid is None
    streamed = [t.epc for t in reader200.inventory(rounds=2)]
    assert len(streamed) == 400 and set(streamed) == {t.epc for t in tags}


def test_inventory_options(reader200):
    with_tid = reader200.inventory_once(tid=True)
    assert all(len(t.tid) == 12 and t.tid[:2] == b"\xe2\x80" for t in with_tid)
    assert {t.antenna for t in reader200.inventory_once(antennas=[2])} == {2}
    rounds = {t.round for t in reader200.inventory(rounds=4, antennas=[1, 3])}
    assert rounds == {1, 2, 3, 4}
    prefix = with_tid[0].epc[:2]
    masked = reader200.inventory_once(mask=varnel.Mask(varnel.Bank.EPC, 32, prefix))
    assert masked and all(t.epc.startswith(prefix) for t in masked)
    assert sum(1 for _ in reader200.inventory(duration=0.2)) >= 200


def test_leaving_an_inventory_ends_it_cleanly(reader200):
    for _ in reader200.inventory():
        break
    gc.collect()
    with pytest.raises(KeyError):
        for tag in reader200.inventory():
            raise KeyError(tag.epc_hex)
    gc.collect()
    assert len(reader200.inventory_once()) == 200
    with reader200.inventory() as tags:
        next(tags)
    for thread in inventory_threads():
        thread.join(timeout=5)
    assert not inventory_threads()


def test_callbacks_survive_the_garbage_collector(field200):
    for _ in range(3):
        reader = varnel.connect(field200.uris[0])
        del reader  # dropped unclosed: its callback must not be left dangling
        gc.collect()
    with varnel.connect(field200.uris[0]) as reader:
        for _ in range(20):
            gc.collect()
            assert len(reader.inventory_once()) == 200
        seen = set()
        for count, tag in enumerate(reader.inventory(rounds=3)):
            if count % 25 == 0:
                gc.collect()  # while the library is inside the round, calling back
            seen.add(tag.epc)
        assert len(seen) == 200


def test_calls_from_the_loop_body_take_their_turn(reader200):
    powers = []
    for count, _ in enumerate(reader200.inventory(rounds=3)):
        if count % 150 == 0:
            powers.append(reader200.power)
    assert len(powers) == 4


def test_close_ends_a_running_inventory(reader200):
    tags = reader200.inventory()
    next(tags)
    reader200.close()
    assert sum(1 for _ in tags) < 400  # at most what the round had delivered
    with pytest.raises(varnel.ReaderClosedError):
        reader200.inventory_once()


def test_settings_round_trip(reader):
    reader.power = 27
    assert reader.power == 27
    reader.region = b"\x31\x80"
    assert reader.region[:2] == b"\x31\x80"
    reader.antenna_power = [20, 21, 22, 23]
    assert reader.antenna_power == [20, 21, 22, 23]
    reader.scan_time = 5
    assert reader.scan_time == 5 and reader.info.scan_time_ms == 500
    when = datetime.datetime(2031, 5, 6, 7, 8, 9)
    reader.clock = when
    assert when <= reader.clock <= when + datetime.timedelta(seconds=5)
    reader.set_work_mode(0)
    assert reader.set_antenna_count(4) == 4
    reader.set_address(7)
    assert reader.address == 7 and reader.info.address == 7
    assert len(reader.inventory_once()) == 20  # the inventory follows the new address
    assert reader.raw(0x01, b"\x21\x22\x23") == b"\x21\x22\x23"
    for bad in (lambda: setattr(reader, "power", 300), lambda: setattr(reader, "region", b"\1"),
                lambda: reader.set_address(255), lambda: reader.raw(1, bytes(251))):
        with pytest.raises(ValueError):
            bad()


def test_call_reaches_every_export(reader):
    import ctypes
    q1, q2 = ctypes.c_ubyte(), ctypes.c_ubyte()
    reader.call("SetQS", 3, 1)
    assert reader.call("GetQS", q1, q2) == 0 and (q1.value, q2.value) == (3, 1)
    with pytest.raises(AttributeError):
        reader.call("NoSuchExport")
    with pytest.raises(ValueError, match="close"):
        reader.call("CloseNetPort")


def test_one_form_per_value_as_the_cli_shows_it(start_sim):
    # The region as hex, times as RFC 3339 (an instant in UTC to the millisecond with "Z"; the
    # reader's clock, which has no zone, to the second without offset), the same as the CLI.
    import re
    sim = start_sim()
    with varnel.connect(sim.uri) as reader:
        info, region, clock = reader.info, reader.region, reader.clock
        tags = reader.inventory_once()
    shown_region = info.to_dict()["region"]
    assert shown_region == info.region.hex().upper() and len(shown_region) == 4
    instant = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
    read = tags[0].to_dict()
    assert instant.match(read["time"]), read["time"]
    assert read["epc"] == tags[0].epc_hex and read["type"] == "read"
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$", varnel.time_text(clock))
    when = datetime.datetime(2027, 1, 4, 23, 27, 18, 868000, tzinfo=datetime.timezone.utc)
    assert varnel.time_text(when) == "2027-01-04T23:27:18.868Z"
    assert varnel.time_text(when.astimezone(datetime.timezone(datetime.timedelta(hours=9)))) == \
        "2027-01-04T23:27:18.868Z"
    if not CLI.exists():
        pytest.skip("no varnel CLI to compare with")

    def cli(*args):
        return json.loads(subprocess.run([str(CLI), *args, "--json", "--reader", sim.uri],
                                         check=True, capture_output=True, text=True).stdout
                          .splitlines()[0])
    assert cli("get", "region")["value"] == region.hex().upper()
    shown_clock = cli("get", "clock")
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$", shown_clock["value"])
    assert re.match(r"^[0-9A-F]{12}$", shown_clock["raw"])
    line = cli("inventory", "--once")
    assert instant.match(line["time"]), line["time"]
    assert set(read) <= set(line), set(read) - set(line)
