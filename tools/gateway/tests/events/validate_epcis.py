#!/usr/bin/python3
"""Validates EPCIS documents as a repository would take them: GS1's EPCIS 2.0 JSON schema, and
expansion by a JSON-LD processor with GS1's context (served from the reference directory, so
nothing is fetched), no field of an event lost for want of an IRI.
  validate_epcis.py REFERENCE_DIR DOCUMENT...
"""
import json
import sys

import jsonschema
from pyld import jsonld

CONTEXT_URL = "https://ref.gs1.org/standards/epcis/2.0.0/epcis-context.jsonld"


def main():
    reference = sys.argv[1]
    with open(f"{reference}/EPCIS-JSON-Schema.json", encoding="utf-8") as f:
        schema = json.load(f)
    with open(f"{reference}/epcis-context.jsonld", encoding="utf-8") as f:
        context = json.load(f)

    def loader(url, options=None):
        if url != CONTEXT_URL:
            raise jsonld.JsonLdError(f"not offline: {url}", "loading document failed")
        return {"contextUrl": None, "documentUrl": url, "document": context}

    jsonld.set_document_loader(loader)
    validator = jsonschema.Draft7Validator(schema)
    problems = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        for error in validator.iter_errors(document):
            problems += 1
            print(f"{path}: schema: {'/'.join(map(str, error.path))}: {error.message}")
        expanded = jsonld.expand(document)
        events = expanded[0]["https://ref.gs1.org/epcis/epcisBody"][0][
            "https://ref.gs1.org/epcis/eventList"]
        if events and "@list" in events[0]:
            events = events[0]["@list"]
        # A term the context does not define is dropped by expansion: every field must stay.
        for original, event in zip(document["epcisBody"]["eventList"], events):
            if len(event) < len(original):
                problems += 1
                print(f"{path}: JSON-LD: {len(original) - len(event)} field(s) of an event "
                      f"expand to no IRI: {sorted(original)} became {sorted(event)}")
        if len(events) != len(document["epcisBody"]["eventList"]):
            problems += 1
            print(f"{path}: JSON-LD: {len(events)} event(s) after expansion")
    print(f"{len(sys.argv) - 2} document(s), {problems} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
