"""Identity occurrences from Python on a SQLite file, SQLite in memory and PostgreSQL: the
trusted-local write and what it refuses, the two lists of an identity and the reverse lookup of
the identity an occurrence key speaks for, with its order of preference."""

import base64
import json

import pytest

import fenra_persist as p
import record_stores

KINDS = ["file", "memory", "postgres"]
DECODE = "identity_occurrence decode: "
MEMBERS = ["identity_key_id", "occurrence_key_id", "device_class", "hardware_attestation",
           "asserted_at", "valid_until", "encryption_pubkeys", "transport_binding",
           "persist_row_hash"]

SIGNATURES = {
    "put_identity_occurrence_json": "($self, payload_json)",
    "list_identity_occurrences_for_json": "($self, identity_key_id)",
    "lookup_identity_for_occurrence_json": "($self, occurrence_key_id)",
    "list_signed_identity_occurrences_for_json": "($self, identity_key_id)",
}


@pytest.mark.parametrize("method", SIGNATURES)
def test_text_signatures_and_argument_types(data_dir, method):
    assert getattr(p.Engine, method).__text_signature__ == SIGNATURES[method]
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(TypeError):
        getattr(e, method)()
    with pytest.raises(TypeError):
        getattr(e, method)(7)
    e.close()
    with pytest.raises(p.EngineClosed):
        getattr(e, method)("{not json")


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture(params=KINDS)
def node(request, data_dir, tmp_path):
    store = record_stores.open_store(request.param, tmp_path / "store")
    e = p.Engine(store.dsn, "node")
    for n, key in enumerate(["id-a", "id-b", "dev-1", "dev-2"]):
        e.add_peer_record_json(json.dumps({"key_id": key, "identity_type": "agent",
                                           "pubkey_ed25519_base64": b64(bytes([n + 1]) * 32)}))
    yield store, e
    e.close_blocking()


def occurrence(identity="id-a", device="dev-1", asserted_at="2026-03-01T00:00:00Z", **extra):
    return {"identity_key_id": identity, "occurrence_key_id": device, "device_class": "phone",
            "asserted_at": asserted_at, "persist_row_hash": "", **extra}


def listed(e, identity="id-a"):
    return json.loads(e.list_identity_occurrences_for_json(identity))


def test_nothing_stored_reads_empty(node):
    _, e = node
    assert e.list_identity_occurrences_for_json("id-a") == "[]"
    assert e.list_signed_identity_occurrences_for_json("id-a") == "[]"
    assert e.lookup_identity_for_occurrence_json("dev-1") is None


def test_a_trusted_local_row_is_stored_with_its_own_row_hash(node):
    _, e = node
    binding = {"aspects": ["lxmf", "delivery"], "app_name": "fenra",
               "destination_hash_base64": b64(bytes(range(16))),
               "reticulum_ed25519_pubkey_base64": b64(b"e" * 32),
               "reticulum_x25519_pubkey_base64": b64(b"x" * 32)}
    keys = {"ml_kem_768_base64": b64(b"k" * 1184), "x25519_base64": b64(b"x" * 32)}
    full = occurrence(hardware_attestation="aHc=", valid_until="2020-01-01T00:00:00+02:00",
                      encryption_pubkeys=keys, transport_binding=binding, signature="ignored")
    assert e.put_identity_occurrence_json(json.dumps(full)) is None
    text = e.list_identity_occurrences_for_json("id-a")
    [row] = json.loads(text)
    assert " " not in text.replace("Z", "")  # compact
    assert list(row) == MEMBERS
    assert list(row["encryption_pubkeys"]) == ["x25519_base64", "ml_kem_768_base64"]
    assert list(row["transport_binding"]) == [
        "reticulum_x25519_pubkey_base64", "reticulum_ed25519_pubkey_base64",
        "destination_hash_base64", "app_name", "aspects"]
    assert row["valid_until"] == "2019-12-31T22:00:00Z"  # read into UTC; the past is kept
    assert row["encryption_pubkeys"] == keys and row["transport_binding"] == binding
    assert len(row["persist_row_hash"]) == 64 and row["persist_row_hash"] != ""
    # Trusted-local: never in the signed list.
    assert e.list_signed_identity_occurrences_for_json("id-a") == "[]"
    assert json.loads(e.lookup_identity_for_occurrence_json("dev-1")) == row

    # The same pair again at the same instant replaces the row; optional members go with it.
    e.put_identity_occurrence_json(json.dumps(dict(occurrence(), device_class="embedded")))
    [again] = listed(e)
    assert list(again) == ["identity_key_id", "occurrence_key_id", "device_class",
                           "asserted_at", "persist_row_hash"]
    assert again["device_class"] == "embedded"
    assert again["persist_row_hash"] != row["persist_row_hash"]


def test_the_lookup_prefers_another_identity_then_the_latest_then_the_smaller_id(node):
    _, e = node
    put = lambda **o: e.put_identity_occurrence_json(json.dumps(occurrence(**o)))
    put(identity="dev-1", device="dev-1", asserted_at="2026-09-01T00:00:00Z")
    assert json.loads(e.lookup_identity_for_occurrence_json("dev-1"))["identity_key_id"] == "dev-1"
    put(identity="id-b", device="dev-1", asserted_at="2026-03-01T00:00:00Z")
    put(identity="id-a", device="dev-1", asserted_at="2026-03-01T00:00:00Z")
    assert json.loads(e.lookup_identity_for_occurrence_json("dev-1"))["identity_key_id"] == "id-a"
    put(identity="id-b", device="dev-1", asserted_at="2026-04-01T00:00:00Z")
    assert json.loads(e.lookup_identity_for_occurrence_json("dev-1"))["identity_key_id"] == "id-b"
    put(identity="id-a", device="dev-2")
    assert [r["occurrence_key_id"] for r in listed(e)] == ["dev-1", "dev-2"]


# (how the payload is made wrong, the payload, the exception, its text or its opening)
REFUSED = [
    ("not JSON", "{", ValueError, DECODE),
    ("no row hash", json.dumps({k: v for k, v in occurrence().items()
                                if k != "persist_row_hash"}),
     ValueError, DECODE + "missing field `persist_row_hash`"),
    ("a trailing second value", json.dumps(occurrence()) + " {}", ValueError, DECODE),
    ("a member twice", json.dumps(occurrence())[:-1] + ', "device_class": "phone"}', ValueError,
     DECODE + "duplicate field `device_class`"),
    ("a bad instant", json.dumps(occurrence(asserted_at="yesterday")), ValueError, DECODE),
    ("a key pair lacking a member",
     json.dumps(occurrence(encryption_pubkeys={"x25519_base64": b64(b"x" * 32)})), ValueError,
     DECODE + "missing field `ml_kem_768_base64`"),
    ("a capitalised class", json.dumps(dict(occurrence(), device_class="Phone")), ValueError,
     "federation_device_class_rejected"),
    ("a class outside the set", json.dumps(dict(occurrence(), device_class="desktop")),
     ValueError, "federation_device_class_rejected"),
    ("a short X25519 key", json.dumps(occurrence(encryption_pubkeys={
        "x25519_base64": b64(b"x" * 31), "ml_kem_768_base64": b64(b"k" * 1184)})),
     ValueError, "federation_invalid_argument"),
    ("an unregistered identity", json.dumps(occurrence(identity="nobody")), RuntimeError,
     "federation_backend"),
]


def test_refused_payloads_store_nothing(node, capfd):
    _, e = node
    for name, payload, cls, text in REFUSED:
        capfd.readouterr()
        with pytest.raises(cls) as info:
            e.put_identity_occurrence_json(payload)
        assert type(info.value) is cls, name
        assert str(info.value).startswith(text), (name, str(info.value))
        if name == "a short X25519 key":
            assert ("encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31"
                    in capfd.readouterr().err)
    assert listed(e) == [] and e.list_identity_occurrences_for_json("nobody") == "[]"
    assert e.lookup_identity_for_occurrence_json("dev-1") is None
