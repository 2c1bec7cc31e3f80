"""Reader locations as the command-line tools write them.

    tcp://HOST[:PORT]                     a host name, dotted IPv4 or [IPv6]; port 6000 by default
    serial:///dev/ttyUSB0[?baud=115200]   a device path; serial://COM3 or COM3 on Windows too
    COM3                                  serial port 3
    usb:                                  the reader's USB driver

The grammar is the tools' (tools/common/reader_uri.cpp): both parsers are tested against one
table of texts and what they mean, tests/data/reader_uris.json.
"""
from __future__ import annotations

import dataclasses
import enum
import re

__all__ = ["LinkKind", "ReaderLocation", "parse_location", "baud_code", "DEFAULT_TCP_PORT"]

DEFAULT_TCP_PORT = 6000
DEFAULT_BAUD_CODE = 5  # 57,600 bit/s
_BAUD_CODES = {9600: 0, 19200: 1, 38400: 2, 57600: 5, 115200: 6, 921600: 7}


class LinkKind(enum.Enum):
    """How the reader is attached."""

    TCP = "tcp"
    SERIAL = "serial"
    USB = "usb"


@dataclasses.dataclass(frozen=True)
class ReaderLocation:
    """Where a reader is: the parsed form of a location text."""

    kind: LinkKind
    host: str = ""               # TCP: as given, without IPv6 brackets
    port: int = DEFAULT_TCP_PORT  # TCP
    device: str = ""             # serial: a device path, or "" when com_port names it
    com_port: int = 0            # serial: COMn, 0 when device names it
    baud_code: int = DEFAULT_BAUD_CODE  # serial
    text: str = ""               # the canonical form, for messages

    def __str__(self) -> str:
        return self.text


def _number(text: str, low: int, high: int, what: str) -> int:
    if not re.fullmatch(r"[0-9]+", text) or not low <= int(text) <= high:
        raise ValueError(f'{what} must be a number from {low} to {high}, not "{text}"')
    return int(text)


def _com_port(text: str) -> int:
    if len(text) < 4 or text[:3] not in ("COM", "com"):
        return 0
    return _number(text[3:], 1, 255, "a COM port number")


def baud_code(text: str | int) -> int:
    """The reader's BaudCode for a bit rate (9600 ... 921600) or a BaudCode 0 to 7."""
    value = _number(str(text), 0, 921600, "the baud rate")
    if value in _BAUD_CODES:
        return _BAUD_CODES[value]
    if value <= 7:
        return value
    raise ValueError("the baud rate must be 9600, 19200, 38400, 57600, 115200, 921600 or a "
                     f"BaudCode 0 to 7, not {text}")


def _parse_tcp(rest: str, text: str) -> ReaderLocation:
    port_text = ""
    has_port = False
    if rest.startswith("["):
        close = rest.find("]")
        if close < 0:
            raise ValueError(f'"{text}": an IPv6 address needs its ]')
        host = rest[1:close]
        after = rest[close + 1:]
        if after:
            if after[0] != ":":
                raise ValueError(f'"{text}": expected :PORT after ]')
            port_text, has_port = after[1:], True
    else:
        if rest.count(":") > 1:
            raise ValueError(f'"{text}": write an IPv6 address in brackets, tcp://[::1]:6000')
        host, colon, port_text = rest.partition(":")
        has_port = bool(colon)
    port = _number(port_text, 1, 65535, "the TCP port") if has_port else DEFAULT_TCP_PORT
    if not host or any(c in host for c in "/?#@ "):
        raise ValueError(f'"{text}": expected tcp://HOST[:PORT]')
    shown = f"[{host}]" if ":" in host else host
    return ReaderLocation(LinkKind.TCP, host=host, port=port, text=f"tcp://{shown}:{port}")


def _parse_serial(rest: str, text: str) -> ReaderLocation:
    path, _, query = rest.partition("?")
    code = DEFAULT_BAUD_CODE
    while query:
        parameter, _, query = query.partition("&")
        if parameter.startswith("baud="):
            code = baud_code(parameter[5:])
        else:
            raise ValueError(f'"{text}": unknown parameter "{parameter}" (only baud=)')
    if not path:
        raise ValueError(f'"{text}": expected serial:///dev/ttyUSB0 or serial://COM3')
    com = _com_port(path)
    return ReaderLocation(LinkKind.SERIAL, device="" if com else path, com_port=com,
                          baud_code=code, text=f"serial://{path}")


def parse_location(text: str) -> ReaderLocation:
    """The ReaderLocation of a location text; ValueError saying what is expected otherwise."""
    if text.startswith("tcp://"):
        return _parse_tcp(text[6:], text)
    if text.startswith("serial://"):
        return _parse_serial(text[9:], text)
    if text in ("usb:", "usb://"):
        return ReaderLocation(LinkKind.USB, text="usb:")
    if _com_port(text):
        return _parse_serial(text, text)
    raise ValueError(f'"{text}" names no reader: expected tcp://HOST[:PORT], '
                     "serial:///dev/ttyUSB0?baud=115200, COM3 or usb:")
