"""A local row crossing into the mesh and widened there, end to end from Python on an engine
opened on its key store, whose composed classical signer is no Ed25519 key: the node crosses and
widens as its hybrid identity. The outcomes come as dicts in their member order, a repeated
crossing is answered as done, an edited axis is refused by name, another key's unsigned row is
refused as not this node's to sign, and `strip` takes any sequence of str."""

import json

import pytest

import fenra_persist as p
from record_stores import engine_keys, hybrid_engine, open_store

PRODUCER = '{"kind":"producer_authority"}'


def local_row(e, attester, note="n"):
    return e.attestation_insert_local(json.dumps({
        "attesting_key_id": attester, "attestation_type": "scores",
        "attestation_envelope": {"dimension": "scores:reliability:v1",
                                 "asserted_at": "2026-01-01T00:00:00Z", "note": note}}))


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_local_row_crosses_once_and_widens_once(data_dir, tmp_path, kind):
    store = open_store(kind, tmp_path / "store")
    e = hybrid_engine(store.dsn, engine_keys(tmp_path))
    me = e.register_self_federation_key("node", "ref:a")
    row = local_row(e, me)
    described = e.describe_crossing(row, "self", None, PRODUCER)

    edited = json.dumps(dict(json.loads(described), information_type="chat"))
    with pytest.raises(ValueError) as mismatch:
        e.enter_mesh(row, edited)
    assert str(mismatch.value).startswith(
        "federation_contextual_integrity_mismatch: axis `information_type`")

    crossed = e.enter_mesh(row, described)
    assert list(crossed) == ["outcome", "attestation_id", "audience", "custody",
                             "age_at_crossing_ms", "replicates"]
    assert (crossed["outcome"], crossed["attestation_id"], crossed["audience"]) == (
        "crossed", row, "self_only")
    assert crossed["custody"] == {"kind": "actor_signed"}
    assert list(crossed["replicates"]) == ["kinds", "discoverable"]
    assert e.enter_mesh(row, described) == {"outcome": "already_in_mesh", "attestation_id": row}
    [held] = [a for a in json.loads(e.list_attestations_by(me)) if a["attestation_id"] == row]
    assert held["scrub_key_id"] == me and "scrub_signature_pqc" in held

    with pytest.raises(TypeError) as bare:
        e.widen_audience(row, described, "note")
    assert str(bare.value) == "Can't extract `str` to `Vec`"
    wider = json.loads(e.describe_crossing(row, "federation", None, PRODUCER))
    widened = e.widen_audience(row, json.dumps(wider), ("note",))
    assert (widened["outcome"], widened["audience"]) == ("crossed", "federation")
    assert widened["attestation_id"] != row
    again = e.widen_audience(row, json.dumps(wider), ["note"])
    assert again == {"outcome": "already_widened", "prior_attestation_id": row}

    # An unsigned local row of another key: this node holds a signer of its own, so it is
    # refused as not the row's actor, and the row stays local.
    if kind != "memory":
        store.key("k-other", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
        theirs = local_row(e, "k-other")
        with pytest.raises(ValueError) as not_mine:
            e.enter_mesh(theirs, e.describe_crossing(theirs, "self", None, PRODUCER))
        assert str(not_mine.value) == (
            f"federation_custody_is_not_the_actor: {theirs} is attested by k-other but the "
            f"signature offered is by {me}")
        assert e.list_attestations_by("k-other") == "[]"
    e.close()
