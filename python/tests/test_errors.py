"""Every exception class from a real cause, with the library's own texts."""
import contextlib
import ctypes
import socket
import threading

import pytest

import varnel
from varnel import native


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("location, cause, words", [
    (lambda: f"tcp://127.0.0.1:{free_port()}", varnel.OpenCause.REFUSED,
     "refused the connection"),
    (lambda: "tcp://no-such-reader.invalid:6000", varnel.OpenCause.NAME_NOT_RESOLVED,
     "host name was not resolved"),
    (lambda: "serial:///no/such/serial/port", varnel.OpenCause.LINK_FAILED,
     "could not be opened"),
])
def test_a_failed_open_names_its_cause(location, cause, words):
    with pytest.raises(varnel.OpenError) as error:
        varnel.connect(location())
    assert isinstance(error.value, varnel.CommError) and error.value.code == 0x30
    assert error.value.cause is cause and words in str(error.value)
    assert "connecting to" in str(error.value) and error.value.os_error != 0


def test_a_connect_that_gets_no_answer_times_out():
    # A listener whose queue is full drops the handshake of the next connect, on loopback.
    with socket.socket() as listener, socket.socket() as filler:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        filler.connect(listener.getsockname())
        with pytest.raises(varnel.OpenError) as error:
            varnel.connect(f"tcp://127.0.0.1:{listener.getsockname()[1]}")
    assert error.value.cause is varnel.OpenCause.TIMED_OUT
    assert "timed out" in str(error.value)


def test_a_failed_open_says_what_the_cli_says(start_sim):
    # A name that does not resolve and a refused port: the CLI's message and Python's give the
    # same cause in the same words.
    from conftest import CLI
    import subprocess
    if not CLI.exists():
        pytest.skip("no varnel CLI to compare with")
    for location in ("tcp://no-such-reader.invalid:6000", f"tcp://127.0.0.1:{free_port()}"):
        with pytest.raises(varnel.OpenError) as error:
            varnel.connect(location)
        shown = subprocess.run([str(CLI), "info", "--reader", location], capture_output=True,
                               text=True)
        assert shown.returncode == 3 and error.value.text in shown.stderr, shown.stderr


def test_a_stale_answer_ahead_of_the_answer_is_skipped(start_sim):
    # The reader sends its previous answer again before each answer: the library skips it.
    with varnel.connect(start_sim("--late-answer").uri) as reader:
        assert reader.power >= 0


def test_a_connection_replaced_by_the_library_answers_invalid_handle(start_sim):
    # The library keeps one connection per address text and port: a second open closes the
    # first; a reader behind the same address on another port stays.
    sim, neighbour = start_sim(), start_sim()
    first, beside = varnel.connect(sim.uri), varnel.connect(neighbour.uri)
    with varnel.connect(sim.uri) as second, beside:
        assert first.closed and not beside.closed
        with pytest.raises(varnel.InvalidHandle, match="replaced"):
            first.power
        assert second.power >= 0 and beside.power >= 0


def test_a_call_from_inside_a_call_is_connection_busy(reader):
    refused = []

    def handler(record):
        for attempt in (lambda: reader.power, reader.inventory_once, reader.close):
            try:
                attempt()
            except varnel.ConnectionBusy as error:
                refused.append(error)

    with reader.trace(handler):
        reader.set_work_mode(0)
    assert refused and all(e.code == native.VarnelResult.VARNEL_CONNECTION_BUSY for e in refused)
    assert not reader.closed and len(reader.inventory_once()) == 20


def test_a_corrupted_answer_is_a_crc_error(start_sim):
    with varnel.connect(start_sim("--corrupt-nth", "2").uri) as reader:  # after the handshake
        with pytest.raises(varnel.CrcError):
            reader.power
        assert reader.statistics().frames_dropped_crc == 1
        assert reader.power >= 0


def test_a_killed_reader_is_a_comm_error_at_once(start_sim):
    sim = start_sim()
    with varnel.connect(sim.uri) as reader:
        assert reader.power >= 0
        sim.kill()
        for _ in range(2):
            with pytest.raises(varnel.CommError):
                reader.power
        statistics = reader.statistics()
        # Known dead at once, not found so by waiting out a receive time-out.
        assert statistics.link_dead and statistics.receives_timed_out == 0


class Replay:
    """A TCP relay to a reader that, once armed, answers each command with the answer to the
    one before: a valid frame echoing another command, and nothing after it."""

    def __init__(self, target):
        host, port = target.removeprefix("tcp://").rsplit(":", 1)
        self.upstream = socket.create_connection((host, int(port)))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.uri = f"tcp://127.0.0.1:{self.listener.getsockname()[1]}"
        self.armed = threading.Event()
        threading.Thread(target=self.relay, daemon=True).start()

    def relay(self):
        with contextlib.suppress(OSError), self.listener.accept()[0] as host:
            threading.Thread(target=self.forward, args=(host,), daemon=True).start()
            previous = None
            while length := self.upstream.recv(1):
                frame = length + self.upstream.recv(length[0], socket.MSG_WAITALL)
                host.sendall(previous if self.armed.is_set() else frame)
                previous = frame

    def forward(self, host):
        with contextlib.suppress(OSError):
            while data := host.recv(4096):
                self.upstream.sendall(data)

    def close(self):
        self.upstream.close()
        self.listener.close()


def test_an_answer_to_another_command_is_a_response_mismatch(start_sim):
    replay = Replay(start_sim().uri)
    try:
        with varnel.connect(replay.uri) as reader:
            assert reader.power >= 0 and reader.region
            replay.armed.set()
            with pytest.raises(varnel.ResponseMismatch):
                reader.power  # answered with the region
    finally:
        replay.close()


def test_parameters_the_library_refuses(reader):
    with pytest.raises(varnel.ParameterError) as error:
        reader.antenna_power = [30, 30, 30]  # 3 is no antenna count
    assert error.value.operation == "SetAntennaPower"


def test_nothing_waiting_is_no_data(reader):
    buffer, count = (ctypes.c_ubyte * 4096)(), ctypes.c_int()
    with pytest.raises(varnel.NoData):
        reader.call("GetRfidTagData", buffer, count)


def test_a_reader_status_is_a_reader_status_error(reader):
    with pytest.raises(varnel.ReaderStatusError) as error:
        reader.call("WriteBinData", 0, 4, (ctypes.c_ubyte * 4)())  # not in update mode
    assert error.value.status == native.VarnelReaderStatus.VARNEL_STATUS_COMMAND_FAILED
    assert not isinstance(error.value, varnel.TagError)


def test_a_tag_error_carries_the_tags_code(reader):
    tag = reader.inventory_once()[0].epc
    with pytest.raises(varnel.TagError) as error:
        reader.write(varnel.Bank.TID, 0, b"\0\0", epc=tag)
    assert isinstance(error.value, varnel.ReaderStatusError)
    assert error.value.text.startswith(varnel.tag_error_text(error.value.error_code))
    assert error.value.error_name in str(error.value)


def test_the_hierarchy():
    for kind in (varnel.CommError, varnel.CrcError, varnel.ConnectionBusy, varnel.InvalidHandle,
                 varnel.ResponseMismatch, varnel.NoData, varnel.ParameterError,
                 varnel.SequenceError, varnel.UsbError, varnel.ReaderStatusError):
        assert issubclass(kind, varnel.VarnelError)
    assert issubclass(varnel.TagError, varnel.ReaderStatusError)
    assert issubclass(varnel.ReaderClosedError, varnel.InvalidHandle)


def test_every_error_code_is_one_enum_with_python_names():
    # The library's results, the reader's Statuses and the identity results, by the header's
    # names without their prefix; a Status the header does not name is a member too.
    for source, prefix in ((native.VarnelResult, "VARNEL_"),
                           (native.VarnelReaderStatus, "VARNEL_STATUS_"),
                           (native.VarnelIdentityResult, "VARNEL_")):
        for member in source:
            name = member.name.removeprefix(prefix)
            if name == "RESULT_OK":
                name = "OK"
            assert varnel.ErrorCode[name] == member, member
    error_for = varnel.errors.error_for
    errors = [error_for(0x30, "GetTime"), error_for(0x05, "Inventory_G2"),
              varnel.ReaderClosedError("GetTime"), varnel.TagError(4, "ReadData_G2"),
              error_for(0xFB, "GetTime", no_data=True), error_for(-2)]
    for error in errors:
        assert type(error.code) is varnel.ErrorCode, error
    assert errors[0].code is varnel.ErrorCode.COMM_ERROR and errors[0].code == 0x30
    assert errors[1].code.name == "STATUS_0x05" and errors[1].code == 5
    assert errors[3].code is varnel.ErrorCode.TAG_ERROR
    assert errors[5].code is varnel.ErrorCode.USB_WAIT_FAILED


def test_open_causes_have_python_names():
    for member in native.VarnelOpenCause:
        name = member.name.removeprefix("VARNEL_OPEN_")
        assert varnel.OpenCause[name] == member
        assert varnel.OpenCause(member) is varnel.OpenCause[name]
    assert repr(varnel.OpenCause.REFUSED) == "<OpenCause.REFUSED: 2>"
    assert varnel.OpenCause.VARNEL_OPEN_REFUSED is varnel.OpenCause.REFUSED  # 1.0's names
    assert [c.name for c in varnel.OpenCause][:2] == ["NO_FAILURE", "NAME_NOT_RESOLVED"]


def test_a_comm_error_keeps_the_system_reason(start_sim):
    sim = start_sim()
    reader = varnel.connect(sim.uri)
    try:
        sim.kill()  # the reader's end of the link closes, as a crashed reader's does
        with pytest.raises(varnel.CommError) as error:
            reader.power
        assert error.value.code is varnel.ErrorCode.COMM_ERROR
        # An end of stream (the peer closed it), or a reset with its system error.
        assert error.value.reason == "the link was closed at the reader's end" or \
            (error.value.os_error != 0 and error.value.reason), str(error.value)
        assert str(error.value).startswith(f"ReadRfPower: {error.value.reason}: "), str(error.value)
        # The system's error, when there is one, is the reason: ECONNRESET, say.
        reset = varnel.errors.error_for(0x30, "GetTime", os_error=104,
                                        reason="Connection reset by peer")
        assert isinstance(reset, varnel.CommError) and reset.os_error == 104
        assert str(reset).startswith("GetTime: Connection reset by peer: ")
    finally:
        reader.close()
