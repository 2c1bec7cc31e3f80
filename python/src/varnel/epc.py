"""GS1 identities of EPCs and TIDs, decoded and encoded by the library.

    >>> varnel.epc.decode("3074257BF7194E4000001A85").uri
    'urn:epc:id:sgtin:0614141.812345.6789'
    >>> varnel.epc.encode("urn:epc:tag:sgtin-96:3.0614141.812345.6789").hex().upper()
    '3074257BF7194E4000001A85'
    >>> varnel.epc.decode("F73806141411234588566CB0AFC4").digital_link
    'https://id.gs1.org/01/80614141123458/21/32a%2Fb'
    >>> varnel.epc.encode_digital_link("(01)80614141123458(21)32a/b", "sgtin+", 3).hex().upper()
    'F73806141411234588566CB0AFC4'
"""
from __future__ import annotations

import ctypes
import dataclasses
from typing import Union

from . import errors, native

__all__ = ["Identity", "TidInfo", "decode", "encode", "encode_digital_link", "decode_tid",
           "raw_uri"]

BytesLike = Union[bytes, bytearray, str]
# Headers of no scheme decoded here, and '+' EPCs whose appended data has a layout not defined yet.
_NOT_GS1 = (native.VarnelIdentityResult.VARNEL_IDENTITY_UNKNOWN_SCHEME,
            native.VarnelIdentityResult.VARNEL_IDENTITY_LAYOUT_UNKNOWN)
_OK = native.VarnelResult.VARNEL_RESULT_OK
_EPC_BUFFER = 64


def _bytes(value: BytesLike) -> bytes:
    if isinstance(value, str):
        return bytes.fromhex(value.replace(" ", ""))
    return bytes(value)


def _text(raw: bytes) -> str:
    return raw.decode("latin-1")


def _failure(result: int, what: str) -> ValueError:
    return ValueError(f"{what}: {errors.result_text(result)}")


@dataclasses.dataclass(frozen=True)
class Identity:
    """One EPC decoded under its GS1 scheme.

    ``scheme`` is the tag URI's scheme name ("sgtin-96"), ``uri`` the pure identity, ``tag_uri``
    the tag URI, ``gs1_key`` the key with its check digit (``gtin`` for the trade item schemes),
    ``element_string`` and ``digital_link`` the GS1 forms ("" where the scheme has none).
    A '+' scheme ("sgtin+", ...) has no pure-identity URI: ``uri`` is its Digital Link and
    ``tag_uri`` its raw URI; ``ais`` holds its AIs as (AI, value) pairs, the scheme's own first,
    and ``data_toggle`` says whether AIs are appended after the EPC.
    """

    scheme: str
    uri: str
    tag_uri: str
    bits: int
    filter: int | None
    partition: int | None
    company_prefix: str
    reference: str
    serial: str
    gs1_key: str
    element_string: str
    digital_link: str
    piece: int | None = None
    total: int | None = None
    data_toggle: int | None = None
    ais: tuple[tuple[str, str], ...] = ()

    @property
    def gtin(self) -> str | None:
        """The GTIN-14 of an SGTIN, DSGTIN+ or ITIP, else None."""
        if self.scheme.startswith(("sgtin", "dsgtin", "itip")):
            return self.gs1_key[:14]
        return None


@dataclasses.dataclass(frozen=True)
class TidInfo:
    """A TID's allocation class, mask designer (``maker`` from the published list, "" when not
    in it), model, extended-TID flags and serial (hex, "" for none)."""

    allocation_class: int
    mask_designer_id: int
    maker: str
    tag_model_number: int | None
    xtid: bool
    security: bool
    file: bool
    serial: str
    serial_bits: int | None


def _optional(value: int) -> int | None:
    return None if value < 0 else value


def decode(epc: BytesLike) -> Identity | None:
    """The GS1 identity of an EPC; None when its header names no scheme decoded here. An EPC
    that its scheme refuses (a partition, length, field, character or check digit it does not
    allow) raises ValueError."""
    data = _bytes(epc)
    identity = native.VarnelEpcIdentity()
    identity.size = ctypes.sizeof(identity)
    buffer = (ctypes.c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0")
    result = native.VarnelDecodeEpc(buffer, len(data), ctypes.byref(identity))
    if result in _NOT_GS1:
        return None
    if result != _OK:
        raise _failure(result, f"EPC {data.hex().upper()} does not decode")
    return Identity(
        scheme=_text(identity.schemeName), uri=_text(identity.uri), tag_uri=_text(identity.tagUri),
        bits=identity.bits, filter=_optional(identity.filter),
        partition=_optional(identity.partition),
        company_prefix=_text(identity.companyPrefix), reference=_text(identity.reference),
        serial=_text(identity.serial), gs1_key=_text(identity.gs1Key),
        element_string=_text(identity.elementString), digital_link=_text(identity.digitalLink),
        piece=_optional(identity.piece), total=_optional(identity.total),
        data_toggle=_optional(identity.dataToggle),
        ais=tuple((_text(a.ai), _text(a.value)) for a in identity.ais[:identity.aiCount]))


def raw_uri(epc: BytesLike) -> str:
    """The pure-identity URI of any EPC: the raw URI when it does not decode."""
    data = _bytes(epc)
    out = ctypes.create_string_buffer(512)
    buffer = (ctypes.c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0")
    native.VarnelEpcToUri(buffer, len(data), out, len(out))
    return _text(out.value)


def encode(tag_uri: str) -> bytes:
    """The EPC bytes (whole words) of a tag URI or raw URI; ValueError when it does not
    encode."""
    out = (ctypes.c_ubyte * _EPC_BUFFER)()
    count = ctypes.c_int()
    result = native.VarnelEpcFromTagUri(tag_uri.encode(), out, _EPC_BUFFER, ctypes.byref(count))
    if result != _OK:
        raise _failure(result, f"{tag_uri!r} does not encode")
    return bytes(out[:count.value])


_PLUS_SCHEMES = ("cpi+", "grai+", "sgln+", "itip+", "gsrn+", "gsrnp+", "gdti+", "sgtin+", "sgcn+",
                 "sscc+", "giai+", "dsgtin+")


def encode_digital_link(text: str, scheme: str | None = None, filter: int = 0) -> bytes:
    """The EPC bytes (whole words) of a '+' scheme ("sgtin+", ...; None: the scheme of the
    text's first AI) for a GS1 Digital Link URI or element string, with the filter value;
    ValueError when it does not encode."""
    number = 0
    if scheme is not None:
        if scheme not in _PLUS_SCHEMES:
            raise ValueError(f"{scheme!r} is not a '+' scheme ({', '.join(_PLUS_SCHEMES)})")
        number = native.VarnelEpcScheme.VARNEL_EPC_CPI_PLUS + _PLUS_SCHEMES.index(scheme)
    out = (ctypes.c_ubyte * _EPC_BUFFER)()
    count = ctypes.c_int()
    result = native.VarnelEpcFromDigitalLink(text.encode(), number, filter, out, _EPC_BUFFER,
                                             ctypes.byref(count))
    if result != _OK:
        raise _failure(result, f"{text!r} does not encode")
    return bytes(out[:count.value])


def decode_tid(tid: BytesLike) -> TidInfo:
    """A TID bank's first words decoded; ValueError for another allocation class or too few
    bytes."""
    data = _bytes(tid)
    info = native.VarnelTidInfo()
    info.size = ctypes.sizeof(info)
    buffer = (ctypes.c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0")
    result = native.VarnelDecodeTid(buffer, len(data), ctypes.byref(info))
    if result != _OK:
        raise _failure(result, f"TID {data.hex().upper()} does not decode")
    return TidInfo(
        allocation_class=info.allocationClass, mask_designer_id=info.maskDesignerId,
        maker=_text(info.maker), tag_model_number=_optional(info.tagModelNumber),
        xtid=bool(info.xtid), security=bool(info.securityIndicator), file=bool(info.fileIndicator),
        serial=_text(info.serial), serial_bits=_optional(info.serialBits))
