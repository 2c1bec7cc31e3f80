"""GS1 identities through the library: decode, encode, TIDs and Tag.identity."""
import datetime

import pytest

import varnel


def test_trade_item_in_every_form():
    identity = varnel.epc.decode("3074257BF7194E4000001A85")
    assert identity.scheme == "sgtin-96"
    assert identity.uri == "urn:epc:id:sgtin:0614141.812345.6789"
    assert identity.tag_uri == "urn:epc:tag:sgtin-96:3.0614141.812345.6789"
    assert identity.gtin == "80614141123458"
    assert identity.serial == "6789"
    assert (identity.filter, identity.partition, identity.bits) == (3, 5, 96)
    assert identity.element_string == "(01)80614141123458(21)6789"
    assert identity.digital_link == "https://id.gs1.org/01/80614141123458/21/6789"
    assert varnel.epc.encode(identity.tag_uri).hex().upper() == "3074257BF7194E4000001A85"


def test_other_schemes_and_what_is_not_gs1():
    sscc = varnel.epc.decode(varnel.epc.encode("urn:epc:tag:sscc-96:0.0614141.1234567890"))
    assert (sscc.uri, sscc.gs1_key, sscc.gtin) == (
        "urn:epc:id:sscc:0614141.1234567890", "106141412345678908", None)
    assert varnel.epc.decode("E2801100200012345678ABCD") is None
    assert varnel.epc.raw_uri("E2801100200012345678ABCD") == "urn:epc:raw:96.xE2801100200012345678ABCD"
    # A '+' EPC refused (the toggle set, no data after it) raises; the raw URI is given.
    with pytest.raises(ValueError, match="toggle"):
        varnel.epc.decode("F7B806141411234588566CB0AFC4")
    assert varnel.epc.raw_uri("F7B0") == "urn:epc:raw:16.xF7B0"
    with pytest.raises(ValueError, match="partition"):
        varnel.epc.decode("307C257BF7194E4000001A85")
    for bad in ("urn:epc:tag:sgtin-96:3.0614141.812345.06789", "urn:epc:id:sgtin:0614141.812345.1"):
        with pytest.raises(ValueError):
            varnel.epc.encode(bad)


def test_tid():
    tid = varnel.epc.decode_tid("E28069952000500101D589CC")
    assert (tid.maker, tid.mask_designer_id, tid.tag_model_number) == ("NXP Semiconductors", 6, 0x995)
    assert tid.xtid and tid.serial == "500101D589CC" and tid.serial_bits == 48
    with pytest.raises(ValueError):
        varnel.epc.decode_tid("3074")


def test_tag_identity():
    now = datetime.datetime.now(datetime.timezone.utc)
    tag = varnel.Tag(bytes.fromhex("3074257BF7194E4000001A85"), 1, 0x5A, None, now)
    assert tag.identity.uri == "urn:epc:id:sgtin:0614141.812345.6789"
    assert varnel.Tag(b"\xe2\x80\x11\x00", 1, 0x5A, None, now).identity is None
    assert varnel.Tag(bytes.fromhex("307C257BF7194E4000001A85"), 1, 0, None, now).identity is None


def test_plus_schemes_both_ways():
    epc = varnel.epc.encode_digital_link("(01)80614141123458(21)32a/b(10)L1", "sgtin+", 3)
    identity = varnel.epc.decode(epc)
    assert identity.scheme == "sgtin+" and identity.filter == 3 and identity.data_toggle == 1
    assert identity.ais == (("01", "80614141123458"), ("21", "32a/b"), ("10", "L1"))
    assert identity.gtin == "80614141123458"
    assert identity.uri == identity.digital_link == (
        "https://id.gs1.org/01/80614141123458/10/L1/21/32a%2Fb")
    assert identity.tag_uri == "urn:epc:raw:%d.x%s" % (len(epc) * 8, epc.hex().upper())
    assert varnel.epc.encode_digital_link(identity.digital_link, "sgtin+", 3) == epc
    assert varnel.epc.encode_digital_link("(00)106141412345678908").hex().upper().startswith("F90")
    with pytest.raises(ValueError, match="check digit"):
        varnel.epc.encode_digital_link("(01)80614141123459(21)1")
    with pytest.raises(ValueError):
        varnel.epc.encode_digital_link("(01)80614141123458(21)1", "sgtin-96")
    now = datetime.datetime.now(datetime.timezone.utc)
    assert varnel.Tag(epc, 1, 0x5A, None, now).identity.ais[2] == ("10", "L1")
