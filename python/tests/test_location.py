"""Reader location texts: the same grammar as the command-line tools."""
import pytest

from varnel import LinkKind, parse_location


@pytest.mark.parametrize("text, kind, fields, canonical", [
    ("tcp://192.168.1.190", LinkKind.TCP, {"host": "192.168.1.190", "port": 6000},
     "tcp://192.168.1.190:6000"),
    ("tcp://reader.local:7000", LinkKind.TCP, {"host": "reader.local", "port": 7000},
     "tcp://reader.local:7000"),
    ("tcp://[fe80::1]:6001", LinkKind.TCP, {"host": "fe80::1", "port": 6001},
     "tcp://[fe80::1]:6001"),
    ("tcp://[::1]", LinkKind.TCP, {"host": "::1", "port": 6000}, "tcp://[::1]:6000"),
    ("serial:///dev/ttyUSB0", LinkKind.SERIAL, {"device": "/dev/ttyUSB0", "baud_code": 5},
     "serial:///dev/ttyUSB0"),
    ("serial:///dev/ttyUSB0?baud=115200", LinkKind.SERIAL, {"baud_code": 6},
     "serial:///dev/ttyUSB0"),
    ("serial://COM3?baud=9600", LinkKind.SERIAL, {"com_port": 3, "device": "", "baud_code": 0},
     "serial://COM3"),
    ("COM12", LinkKind.SERIAL, {"com_port": 12}, "serial://COM12"),
    ("usb:", LinkKind.USB, {}, "usb:"),
])
def test_locations(text, kind, fields, canonical):
    location = parse_location(text)
    assert location.kind is kind
    for name, value in fields.items():
        assert getattr(location, name) == value
    assert str(location) == canonical


@pytest.mark.parametrize("text, message", [
    ("192.168.1.190", "names no reader"),
    ("tcp://", "expected tcp://HOST"),
    ("tcp://host:", "TCP port"),
    ("tcp://host:70000", "TCP port"),
    ("tcp://fe80::1", "brackets"),
    ("tcp://[::1", "needs its ]"),
    ("tcp://a b:1", "expected tcp://HOST"),
    ("serial://", "expected serial://"),
    ("serial:///dev/ttyS0?baud=12345", "baud rate"),
    ("serial:///dev/ttyS0?parity=n", "unknown parameter"),
    ("COM0", "COM port number"),
])
def test_bad_locations_say_what_is_expected(text, message):
    with pytest.raises(ValueError, match=message):
        parse_location(text)
