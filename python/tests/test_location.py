"""Reader location texts: the grammar of the command-line tools, from the table every parser of
them shares (tests/data/reader_uris.json; the C++ tools read the same file)."""
import json

import pytest

from conftest import SOURCE
from varnel import LinkKind, parse_location

TABLE = json.loads((SOURCE / "tests" / "data" / "reader_uris.json").read_text(encoding="utf-8"))
KINDS = {"tcp": LinkKind.TCP, "serial": LinkKind.SERIAL, "usb": LinkKind.USB}
FIELDS = {"host": "host", "port": "port", "device": "device", "comPort": "com_port",
          "baudCode": "baud_code"}


@pytest.mark.parametrize("case", TABLE["valid"], ids=lambda case: case["text"])
def test_locations(case):
    location = parse_location(case["text"])
    assert location.kind is KINDS[case["kind"]]
    for name, attribute in FIELDS.items():
        if name in case:
            assert getattr(location, attribute) == case[name], name
    assert str(location) == case["canonical"]


@pytest.mark.parametrize("case", TABLE["invalid"], ids=lambda case: case["text"] or "(empty)")
def test_bad_locations_say_what_is_expected(case):
    with pytest.raises(ValueError) as error:
        parse_location(case["text"])
    assert case["message"] in str(error.value)


def test_the_table_covers_every_kind():
    assert {case["kind"] for case in TABLE["valid"]} == set(KINDS)
    assert len(TABLE["invalid"]) >= 20
