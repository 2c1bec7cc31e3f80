#!/usr/bin/env python3
"""A tag-memory round trip: writes words to the first tag's user bank and reads them back.

    python3 tag_memory.py tcp://192.168.1.190:6000 --data 12345678
"""
import argparse
import sys

import varnel
from varnel import Bank


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("uri")
    parser.add_argument("--data", default="CAFE0001", help="whole words in hex")
    parser.add_argument("--word", type=int, default=0, help="first user word (default 0)")
    options = parser.parse_args()
    data = bytes.fromhex(options.data)
    with varnel.connect(options.uri) as reader:
        tags = reader.inventory_once()
        if not tags:
            print("no tag in the field", file=sys.stderr)
            return 1
        epc = tags[0].epc
        try:
            before = reader.read(Bank.USER, options.word, len(data) // 2, epc=epc)
            reader.write(Bank.USER, options.word, data, epc=epc)
            after = reader.read(Bank.USER, options.word, len(data) // 2, epc=epc)
        except varnel.TagError as error:
            print(f"the tag refused: {error.error_name}: {error}", file=sys.stderr)
            return 1
    print(f"tag {epc.hex().upper()}: user word {options.word}: {before.hex().upper()} -> "
          f"{after.hex().upper()}")
    return 0 if after == data else 1


if __name__ == "__main__":
    sys.exit(main())
