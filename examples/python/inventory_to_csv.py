#!/usr/bin/env python3
"""Inventories a reader for a while and writes one CSV row per tag read.

    python3 inventory_to_csv.py tcp://192.168.1.190:6000 --duration 10 > reads.csv
"""
import argparse
import csv
import sys

import varnel


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("uri", help="tcp://HOST[:PORT], serial:///dev/ttyUSB0, COM3 or usb:")
    parser.add_argument("--duration", type=float, default=5.0, help="seconds (default 5)")
    parser.add_argument("--tid", action="store_true", help="read each tag's TID too")
    options = parser.parse_args()
    out = csv.writer(sys.stdout)
    out.writerow(["time", "epc", "antenna", "rssi", "tid"])
    seen = set()
    try:
        with varnel.connect(options.uri) as reader:
            for tag in reader.inventory(duration=options.duration, tid=options.tid):
                seen.add(tag.epc)
                out.writerow([tag.time.isoformat(), tag.epc_hex, tag.antenna, tag.rssi,
                              tag.tid.hex().upper() if tag.tid else ""])
    except varnel.VarnelError as error:
        print(f"inventory failed: {error}", file=sys.stderr)
        return 1
    print(f"{len(seen)} tags", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
