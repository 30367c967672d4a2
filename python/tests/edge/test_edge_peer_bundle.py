"""`Edge.register_peer_build_bundle` on a real edge: the shape refusals of the mesh transport's
peer bundle store raised as ValueError with their texts, replacement of a peer's bundle, and the
argument that must be bytes."""

import json

import pytest

HEADER = {"schema": "fenra.mrg.signed-object.v1", "kind": "build_attestation_bundle",
          "key_id": "peer-a", "created_at": "2026-01-01T00:00:00Z",
          "body": {"manifest_contribution": {"build": "b-42"}}}


def bundle(**changes):
    return json.dumps({**HEADER, **changes}).encode()


class Bytes(bytes):
    pass


def test_a_bundle_of_the_right_shape_is_stored_and_may_be_replaced(edge):
    assert edge.register_peer_build_bundle("peer-a", bundle()) is None
    assert edge.register_peer_build_bundle("peer-a", Bytes(bundle(created_at="later"))) is None
    padded = bundle() + b" " * (65536 - len(bundle()))
    assert edge.register_peer_build_bundle("peer-b", padded) is None


@pytest.mark.parametrize("data, text", [
    (b"{" * 65537, "bundle too large: 65537 > 65536 bytes"),
    (b'{"schema" 1}', "bundle is not a JSON SignedMrgObject: expected `:` at line 1 column 11"),
    (b'{"kind":"build_attestation_bundle"}',
     "bundle is not a JSON SignedMrgObject: missing field `schema` at line 1 column 35"),
    (bundle(kind="Build_attestation_bundle"),
     "not a build_attestation_bundle (kind = Build_attestation_bundle)"),
])
def test_shape_refusals_raise_value_error_with_the_stores_text(edge, data, text):
    with pytest.raises(ValueError) as raised:
        edge.register_peer_build_bundle("peer-a", data)
    assert str(raised.value) == text


def test_the_bundle_must_be_bytes(edge):
    for value in (bundle().decode(), bytearray(bundle())):
        with pytest.raises(TypeError):
            edge.register_peer_build_bundle("peer-a", value)
