#!/usr/bin/env python3
"""Checks what dissector_test.sh had tshark write: the fields of every capture against the CLI's
trace of the same run and against what the tests made happen (a corrupted CRC, chunked answers,
several frames in one segment, a password sent)."""
from __future__ import annotations

import json
import pathlib
import re
import sys

WORK = pathlib.Path(sys.argv[1])
COLUMNS = ["frame", "event", "request", "cmd", "name", "status", "crc", "time", "request_in",
           "epc", "len", "segments", "password", "masked", "srcport", "dstport", "tag_error",
           "noise", "read_data"]
failures: list[str] = []


def check(condition: bool, what: str) -> None:
    if not condition:
        failures.append(what)


def rows(label: str) -> list[dict[str, list[str]]]:
    out = []
    for line in (WORK / f"{label}.fields").read_text().splitlines():
        cells = line.split("\t") + [""] * len(COLUMNS)
        out.append({c: [v for v in cells[i].split(",") if v] for i, c in enumerate(COLUMNS)})
    return out


def trace(label: str) -> list[tuple[str, bytes, str]]:
    """The CLI's trace: (sent | received | dropped, the bytes, the command's name)."""
    events = []
    for line in (WORK / f"{label}.trace").read_text().splitlines():
        m = re.match(r"trace\s+\S+ ms\s+#\d+\s+(sent|received|dropped)\s+(.*)$", line)
        if not m:
            continue
        rest = m.group(2).replace("(secrets shown as 2A)", "").split()
        hexes = []
        while rest and re.fullmatch(r"[0-9A-F]{2}", rest[-1]):
            hexes.insert(0, rest.pop())
        name = rest[1] if m.group(1) != "dropped" and len(rest) > 1 else ""
        events.append((m.group(1), bytes(int(h, 16) for h in hexes), name))
    return events


def frames(rs):
    """(is request, cmd, status) of each frame the dissector shows, in order, with its CRC."""
    out = []
    for r in rs:
        for i, cmd in enumerate(r["cmd"]):
            request = r["request"][i] in ("1", "True")
            status = None
            if not request:
                statuses = r["status"]
                # Answers of a packet come in order; requests carry no status.
                answers_before = sum(1 for x in r["request"][:i] if x not in ("1", "True"))
                status = int(statuses[answers_before], 16) if answers_before < len(statuses) else None
            out.append((request, int(cmd, 16), status, r["crc"][i] if i < len(r["crc"]) else ""))
    return out


def text_clean(label: str) -> None:
    text = (WORK / f"{label}.text").read_text()
    for bad in ("Malformed", "Lua Error", "Dissector bug", "Unknown command name"):
        check(bad not in text, f"{label}: the dissection shows {bad!r}")


# --- the library's captures against the trace of the same run --------------------------------
for label in ("tcp", "plain", "pty"):
    text_clean(label)
    rs = rows(label)
    traced = trace(label)
    packets = [r for r in rs if r["event"] and r["event"][0] in ("1", "2", "3")]
    check(len(packets) == len(traced),
          f"{label}: {len(packets)} frame packets, the trace reported {len(traced)}")
    for r, (kind, data, name) in zip(packets, traced):
        event = {"sent": "1", "received": "2", "dropped": "3"}[kind]
        n = r["frame"][0]
        check(r["event"] == [event], f"{label} #{n}: event {r['event']}, trace says {kind}")
        if kind == "dropped" and not r["cmd"]:
            continue
        check(r["name"] != [] and r["name"][0] == name or kind == "dropped",
              f"{label} #{n}: name {r['name']}, trace says {name}")
        check(r["len"] == [str(data[0])], f"{label} #{n}: Len {r['len']}, trace {data[0]}")
        check(int(r["cmd"][0], 16) == data[2], f"{label} #{n}: command {r['cmd']} vs {data[2]:02X}")
        if kind == "received":
            check(int(r["status"][0], 16) == data[3], f"{label} #{n}: status {r['status']}")
            check(r["crc"] == ["1"], f"{label} #{n}: CRC status {r['crc']}")
            check(r["time"] != [] and r["request_in"] != [],
                  f"{label} #{n}: an answer without its request or answer time")
        if kind == "sent":
            check(r["crc"] == ["1"], f"{label} #{n}: CRC status {r['crc']}")
    reads = [json.loads(line) for line in (WORK / f"{label}.json").read_text().splitlines()]
    epcs = {o["epc"].lower() for o in reads if o.get("type") == "read"}
    shown = {e.replace(":", "").lower() for r in rs for e in r["epc"]}
    check(epcs and epcs <= shown, f"{label}: EPCs the CLI read but the dissector does not show: "
                                  f"{sorted(epcs - shown)}")
    check(any(r["event"] == ["4"] for r in rs) and any(r["event"] == ["5"] for r in rs),
          f"{label}: the open and the close are not in the capture")

# The corrupted frame: the library dropped it, the dissector shows it with a bad CRC.
bad = [r for r in rows("tcp") if r["event"] == ["3"] and r["crc"] == ["0"]]
check(len(bad) == 1, f"tcp: {len(bad)} dropped frames shown with a bad CRC, expected 1")

# The password: masked in the library's capture, shown masked by the dissector.
read = rows("read")
text_clean("read")
requests = [r for r in read if r["name"] == ["ReadData_G2"] and r["request"] == ["1"]]
check(len(requests) == 1 and requests[0]["password"] == ["********"]
      and requests[0]["masked"] == ["1"] and requests[0]["crc"] == ["2"],
      f"read: the request's password, masking and CRC: {requests}")
check("12345678" not in (WORK / "read.text").read_text(), "read: the password is shown")
refusals = [r for r in read if r["name"] == ["ReadData_G2"] and r["request"] == ["0"]]
check(len(refusals) == 1 and refusals[0]["status"] == ["0xfc"] and refusals[0]["tag_error"] == ["0x0a"],
      f"read: the TagError answer and its code: {refusals}")

# The reserved bank: the words read are passwords, masked by the library and by the dissector.
reserved = rows("reserved")
text_clean("reserved")
words = [r for r in reserved if r["name"] == ["ReadData_G2"] and r["request"] == ["0"]]
check(len(words) == 1 and words[0]["status"] == ["0x00"] and words[0]["password"] == ["********"]
      and words[0]["masked"] == ["1"] and not words[0]["read_data"],
      f"reserved: the answer's words: {words}")

# --- the real TCP capture -----------------------------------------------------------------------
chunked_port, plain_port, other_port = (WORK / "ports").read_text().split()
reference = [(kind == "sent", data[2], None if kind == "sent" else data[3])
             for kind, data, _ in trace("tcp") + trace("plain") + trace("read") + trace("reserved")
             if kind != "dropped"]
by_way = {}
for label in ("lo-ports", "lo-heuristic", "lo-decode-as"):
    text_clean(label)
    rs = rows(label)
    shown = frames(rs)
    good = [(req, cmd, st) for req, cmd, st, crc in shown if crc == "1"]
    by_way[label] = shown
    check(good == reference, f"{label}: the frames differ from the trace:\n  {good}\n  {reference}")
    check(sum(1 for *_, crc in shown if crc == "0") == 1,
          f"{label}: expected the one corrupted frame with a bad CRC")
    chunked = [r for r in rs if r["cmd"] and chunked_port in r["srcport"]]
    check(any(len(r["segments"]) >= 2 for r in chunked),
          f"{label}: no frame reassembled from several segments")
    plain = [r for r in rs if r["cmd"] and plain_port in r["srcport"]]
    check(any(len(r["len"]) >= 2 and not r["segments"] for r in plain),
          f"{label}: no segment with several frames")
    answers = [r for r in rs if r["cmd"] and (chunked_port in r["srcport"] or plain_port in r["srcport"])]
    check(all(r["time"] for r in answers if r["crc"] != ["0"]),
          f"{label}: an answer without its answer time")
    # The user-bank read's password, then the reserved-bank read's password and its answer.
    passwords = [r["password"] for r in rs if r["password"]]
    check(passwords == [["********"]] * 3, f"{label}: passwords shown {passwords}")
    check(not any(r["read_data"] for r in rs), f"{label}: reserved words shown")
    check("12345678" not in (WORK / f"{label}.text").read_text(), f"{label}: the password is shown")
other = [r for r in rows("lo-heuristic") if other_port in r["srcport"] + r["dstport"]]
check(len(other) >= 6 and not any(r["cmd"] or r["noise"] for r in other),
      f"the heuristic took traffic of another protocol: {[r for r in other if r['cmd']]}")
check(by_way["lo-ports"] == by_way["lo-heuristic"] == by_way["lo-decode-as"],
      "the port preference, the heuristic and Decode As dissect differently")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
