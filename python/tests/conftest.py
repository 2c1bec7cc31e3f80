"""Fixtures: the virtual reader (varnel-sim) as a process, on a free loopback port or a pty.

VARNEL_SIM names the simulator (default: the CMake build's), VARNEL_CLI the command-line tool
and VARNEL_SOURCE_DIR the repository (for the header and the export lists).
"""
from __future__ import annotations

import os
import pathlib
import re
import subprocess
from collections.abc import Iterator

import pytest

import varnel

SOURCE = pathlib.Path(os.environ.get("VARNEL_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("VARNEL_BUILD_DIR", SOURCE / "build"))
SIM = pathlib.Path(os.environ.get("VARNEL_SIM", BUILD / "tools" / "sim" / "varnel-sim"))
CLI = pathlib.Path(os.environ.get("VARNEL_CLI", BUILD / "tools" / "cli" / "varnel"))

_READER_LINE = re.compile(r"reader (\d+): address ([0-9A-F]{2})(?:, tcp ([^\s,]+):(\d+))?"
                          r"(?:, pty ([^\s,]+))?")


class Sim:
    """One varnel-sim process; ``uris`` holds one location per reader it serves."""

    def __init__(self, *arguments: str, host: str = "127.0.0.1", tcp: bool = True,
                 pty: bool = False, readers: int = 1) -> None:
        command = [str(SIM), *arguments]
        if tcp:
            command += ["--tcp", f"[{host}]:0" if ":" in host else f"{host}:0"]
        if pty:
            command += ["--pty"]
        if readers > 1:
            command += ["--readers", str(readers)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.uris: list[str] = []
        self.ptys: list[str] = []
        while len(self.uris) + len(self.ptys) < readers * (int(tcp) + int(pty)):
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError(f"varnel-sim ended: {' '.join(command)}")
            match = _READER_LINE.search(line)
            if not match:
                continue
            if match.group(3):
                shown = match.group(3)  # an IPv6 address comes in brackets
                self.uris.append(f"tcp://{shown}:{match.group(4)}")
            if match.group(5):
                self.ptys.append(f"serial://{match.group(5)}?baud=57600")

    @property
    def uri(self) -> str:
        return (self.uris or self.ptys)[0]

    def kill(self) -> None:
        """Ends the process at once (SIGKILL): its links are reset, as by a crashed reader."""
        self.process.kill()
        self.process.wait()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def start_sim() -> Iterator:
    """Starts simulators for one test and stops them after it."""
    started: list[Sim] = []

    def start(*arguments: str, **options) -> Sim:
        sim = Sim(*arguments, **options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture(scope="module")
def field200() -> Iterator[Sim]:
    """A reader with 200 Gen2 tags, on TCP and a pty, shared by a module's read-only tests."""
    sim = Sim("--tags", "200", pty=True)
    yield sim
    sim.stop()


@pytest.fixture(params=["tcp", "pty"])
def reader200(request, field200) -> Iterator[varnel.Reader]:
    """A Reader of the 200-tag field, over TCP and over the pseudo-terminal."""
    uri = field200.uris[0] if request.param == "tcp" else field200.ptys[0]
    with varnel.connect(uri) as reader:
        yield reader


@pytest.fixture
def reader(start_sim) -> Iterator[varnel.Reader]:
    """A Reader of a fresh reader with 20 tags, for tests that change tags or settings."""
    with varnel.connect(start_sim("--tags", "20").uri) as reader:
        yield reader
