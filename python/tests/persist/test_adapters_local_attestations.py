"""Local-tier self-attestations written from the host, one at a time or as a JSON array in one
call: upsert replaces the earlier row of the same occurrence and dimension, insert appends, and a
batch writes in order until its first refusal, keeping what it wrote before it."""

import json
import uuid

import pytest

import fenra_persist as p
from record_stores import engine_keys, hybrid_engine, open_store

METHODS = ["attestation_upsert_local", "attestation_insert_local",
           "attestation_upsert_local_many", "attestation_insert_local_many"]


def local(attester, dimension, attestation_id=None, **extra):
    row = {"attesting_key_id": attester, "attestation_type": "self_report",
           "attestation_envelope": {"dimension": dimension, **extra}}
    if attestation_id:
        row["attestation_id"] = attestation_id
    return row


def stored(e, attester):
    """The local rows the attesting occurrence itself may see."""
    page = json.loads(e.list_attestations("{}", None, 1000, attester))
    return sorted(row["attestation_id"] for row in page["items"]
                  if row["attesting_key_id"] == attester)


@pytest.mark.parametrize("method", METHODS)
def test_text_signatures(method):
    param = "inputs_json" if method.endswith("_many") else "input_json"
    assert getattr(p.Engine, method).__text_signature__ == f"($self, {param})"


@pytest.mark.parametrize("method", METHODS)
def test_the_engine_is_checked_before_the_input(data_dir, method):
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(TypeError) as wrong:
        getattr(e, method)(b"[]")
    param = "inputs_json" if method.endswith("_many") else "input_json"
    assert str(wrong.value) == f"{method}() argument '{param}' must be str, not bytes"
    e.close()
    with pytest.raises(p.EngineClosed):
        getattr(e, method)("not json")


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_writes_end_to_end(data_dir, tmp_path, kind):
    store = open_store(kind, tmp_path / "store")
    e = hybrid_engine(store.dsn, engine_keys(tmp_path))
    me = e.register_self_federation_key("node", "ref:a")

    # Refusals of the input store nothing, and the engine goes on.
    refusals = [
        ("attestation_upsert_local", "{", "LocalAttestationInput JSON decode: "),
        ("attestation_insert_local", json.dumps({"attesting_key_id": me}),
         "LocalAttestationInput JSON decode: "),
        ("attestation_upsert_local_many", json.dumps(local(me, "d")),
         "Vec<LocalAttestationInput> JSON decode: "),
        ("attestation_insert_local_many", json.dumps([local(me, "d"), {}]),
         "Vec<LocalAttestationInput> JSON decode: "),
        ("attestation_upsert_local_many", "[] x", "Vec<LocalAttestationInput> JSON decode: "),
        # A whole object followed by a second value is trailing characters, not two inputs.
        ("attestation_insert_local", json.dumps(local(me, "d")) + " {}",
         "LocalAttestationInput JSON decode: trailing characters at line 1 column "),
    ]
    for method, text, prefix in refusals:
        with pytest.raises(ValueError) as refused:
            getattr(e, method)(text)
        assert str(refused.value).startswith(prefix), (method, str(refused.value))
    assert stored(e, me) == []
    assert e.attestation_upsert_local_many("[]") == "[]"

    one = e.attestation_insert_local(json.dumps(local(me, "memory")))
    uuid.UUID(one)
    assert e.attestation_upsert_local(json.dumps(local(me, "identity", "id-1"))) == "id-1"

    # Two inputs of one upsert batch on the same dimension: both answered, the later one stays.
    ids = json.loads(e.attestation_upsert_local_many(json.dumps(
        [local(me, "config", "cfg-1"), local(me, "config", "cfg-2"), local(me, "consent", "c-1")])))
    assert ids == ["cfg-1", "cfg-2", "c-1"]
    assert json.loads(e.attestation_insert_local_many(json.dumps(
        [local(me, "thought", "t-1"), local(me, "thought", "t-2")]))) == ["t-1", "t-2"]
    assert stored(e, me) == sorted([one, "id-1", "cfg-2", "c-1", "t-1", "t-2"])

    # The third input names an attester the directory does not know: the first two stay
    # written, nothing after the third is tried.
    batch = [local(me, "b", "b-1"), local(me, "b2", "b-2"), local("nobody", "b3", "b-3"),
             local(me, "b4", "b-4")]
    with pytest.raises((ValueError, RuntimeError)):
        e.attestation_insert_local_many(json.dumps(batch))
    assert {"b-1", "b-2"} <= set(stored(e, me)) and "b-4" not in stored(e, me)
    e.close()
