#!/usr/bin/python3
"""Validates zone messages (one JSON document a line) against schema/zone-events.schema.json,
which takes its names, times, EPCs and identity fields from tag-events.schema.json.
  validate_zone_events.py SCHEMA_DIRECTORY MESSAGES
"""
import json
import sys

import jsonschema


def main():
    with open(f"{sys.argv[1]}/zone-events.schema.json", encoding="utf-8") as f:
        zones = json.load(f)
    with open(f"{sys.argv[1]}/tag-events.schema.json", encoding="utf-8") as f:
        tags = json.load(f)
    resolver = jsonschema.RefResolver.from_schema(zones, store={tags["$id"]: tags})
    validator = jsonschema.Draft202012Validator(zones, resolver=resolver)
    count = problems = 0
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            count += 1
            for error in validator.iter_errors(json.loads(line)):
                problems += 1
                print(f"message {count}: {'/'.join(map(str, error.path))}: {error.message}")
    # The schema must catch what matters: a move without its origin.
    broken = json.loads(line)
    broken["data"]["events"][0]["event"] = "moved"
    broken["data"]["events"][0].pop("from", None)
    if validator.is_valid(broken):
        problems += 1
        print("a move without from passed")
    print(f"{count} messages, {problems} problem(s)")
    return 1 if problems or not count else 0


if __name__ == "__main__":
    sys.exit(main())
