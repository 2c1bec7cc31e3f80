"""Tag memory, passwords, locks and kill against the virtual reader's tag semantics."""
import pytest

import varnel
from varnel import Bank, LockAction, LockTarget


@pytest.fixture
def tag(reader):
    return reader.inventory_once()[0].epc


def test_tag_memory_round_trip(reader, tag):
    reader.write(Bank.USER, 4, b"\x12\x34\xab\xcd", epc=tag)
    assert reader.read("user", 4, 2, epc=tag) == b"\x12\x34\xab\xcd"
    assert reader.read(Bank.EPC, 2, 6, epc=tag) == tag
    mask = varnel.Mask(Bank.EPC, 32, tag[:4])
    assert reader.read(Bank.USER, 4, 2, mask=mask) == b"\x12\x34\xab\xcd"
    reader.write(Bank.USER, 0, "0001 0002", mask=mask)
    assert reader.read(Bank.USER, 0, 2, epc=tag.hex()) == b"\x00\x01\x00\x02"
    tid = reader.read(Bank.TID, 0, 6, epc=tag)
    assert len(tid) == 12
    with pytest.raises(varnel.TagError) as error:
        reader.write(Bank.TID, 0, b"\0\0", epc=tag)  # TIDs are permalocked
    assert error.value.status == 0xFC and error.value.error_code >= 0
    with pytest.raises(varnel.TagError):
        reader.read(Bank.USER, 250, 4, epc=tag)  # past the bank
    for bad in (dict(epc=tag, mask=mask), dict(epc=b"\1\2\3")):
        with pytest.raises(ValueError):
            reader.read(Bank.USER, 0, 1, **bad)


def test_write_epc_names_the_only_tag_in_the_field(start_sim):
    with varnel.connect(start_sim("--tags", "1").uri) as reader:
        reader.write_epc("300833B2DDD9014000000001")
        assert [t.epc_hex for t in reader.inventory_once()] == ["300833B2DDD9014000000001"]


def test_passwords_and_locks(reader, tag):
    password = bytes.fromhex("1234ABCD")
    reader.write(Bank.RESERVED, 2, password, epc=tag)  # the access password
    reader.lock(LockTarget.USER, LockAction.SECURED, epc=tag, password=password)
    with pytest.raises(varnel.TagError) as refused:
        reader.write(Bank.USER, 0, b"\xbe\xef", epc=tag)
    assert refused.value.error_name and str(refused.value.error_code) != ""
    with pytest.raises(varnel.TagError):
        reader.write(Bank.USER, 0, b"\xbe\xef", epc=tag, password=0x11111111)
    reader.write(Bank.USER, 0, b"\xbe\xef", epc=tag, password="1234abcd")
    assert reader.read(Bank.USER, 0, 1, epc=tag) == b"\xbe\xef"
    reader.lock(LockTarget.ACCESS_PASSWORD, LockAction.PERMANENTLY_LOCKED, epc=tag,
                password=password)
    with pytest.raises(varnel.TagError):
        reader.lock(LockTarget.ACCESS_PASSWORD, LockAction.OPEN, epc=tag, password=password)
    for bad in (b"\1\2\3", "not hex!", 1 << 32):
        with pytest.raises(ValueError) as error:
            reader.lock(LockTarget.USER, LockAction.OPEN, epc=tag, password=bad)
        assert "not hex" not in str(error.value)  # a password is never echoed


def test_kill_needs_confirmation_and_its_password(reader, tag):
    with pytest.raises(ValueError, match="confirm"):
        reader.kill(b"\0\0\0\0", epc=tag)
    with pytest.raises(varnel.TagError):
        reader.kill(b"\0\0\0\0", epc=tag, confirm=True)  # no kill password set: not killable
    reader.write(Bank.RESERVED, 0, b"\xca\xfe\xba\xbe", epc=tag)
    reader.kill(b"\xca\xfe\xba\xbe", epc=tag, confirm=True)
    assert tag not in {t.epc for t in reader.inventory_once()}
