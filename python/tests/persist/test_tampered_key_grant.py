"""A key grant set altered after it was signed, applied on a SQLite file and on PostgreSQL: a
set whose carrier this node does not hold fails the attestation plane's hybrid verification, one
whose carrier it holds conflicts with it, and either way nothing of the set is stored; the set as
signed is admitted afterwards."""

import base64
import json
import sqlite3

import pytest

import record_stores
from directory_rows import Rows, device_pubkeys
from test_send_set_doors import hybrid, run


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def member_grants(store):
    """The member grant rows as (member, wrapped DEK), in member order."""
    sql = "SELECT member_key_id, wrapped_dek FROM {} ORDER BY member_key_id".format(
        store.table("federation_community_dek_member_grants"))
    if store.dialect == "sqlite":
        path = store.dsn[len("sqlite:///"):]
        with sqlite3.connect(path) as db:
            return [tuple(r) for r in db.execute(sql).fetchall()]
    out = record_stores._psql(store.dsn, "-At", "-F", "\t", "-c", sql).stdout
    return [tuple(line.split("\t")) for line in out.splitlines() if line]


def carriers(e, me):
    return [a for a in json.loads(e.list_attestations_by(me))
            if a["attestation_type"] == "key_grant:epoch:v1"]


def test_a_set_altered_after_signing_is_refused_and_leaves_nothing(store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    me = e.register_self_federation_key("user", "ref:node")
    rows = Rows(store.dialect)
    rows.keys.add(me)
    rows.community("c1", [me, "alice"]).device("alice", "alice-phone", device_pubkeys())
    run(store, rows)
    e.put_blob_encrypted_community("c1", b64(b"minutes"))
    (signed,) = carriers(e, me)
    held = member_grants(store)
    assert [member for member, _ in held] == ["alice-phone"]

    # A wrap for a device of the forger's choosing, added under the minter's signature.
    forged = json.loads(json.dumps(signed))
    wrap = dict(signed["attestation_envelope"]["wraps"][0], recipient_occurrence_key_id="mallory")
    forged["attestation_envelope"]["wraps"].append(wrap)
    # The carrier is held: the altered row conflicts with it.
    with pytest.raises(ValueError) as conflicting:
        e.apply_replicated_key_grant(json.dumps([forged]))
    assert str(conflicting.value) == (
        "federation_key_grant_refused: attestation_refused: the attestation plane refused the "
        "carrier row: ConflictingAttestation")
    assert member_grants(store) == held

    # Without the carrier, the altered row fails verification against the minter's key, and so
    # does one whose only change is another recipient's wrapped key.
    store.run(*(["SET search_path TO fenralens"] if store.dialect == "postgres" else []) + [
        "DELETE FROM federation_attestations WHERE attestation_id = '{}'".format(
            signed["attestation_id"])])
    assert carriers(e, me) == []
    swapped = json.loads(json.dumps(signed))
    swapped["attestation_envelope"]["wraps"][0]["wrapped_dek"] = wrap["wrapped_dek"][::-1]
    for altered in (forged, swapped):
        with pytest.raises(ValueError) as unverified:
            e.apply_replicated_key_grant(json.dumps([altered]))
        assert str(unverified.value) == "federation_federation_tier_unverified"
        assert carriers(e, me) == []
        assert member_grants(store) == held

    # The set as it was signed is admitted again; its one wrap was held already.
    admitted = json.loads(e.apply_replicated_key_grant(json.dumps([signed])))
    assert admitted["attestation"] == "inserted"
    assert (admitted["wraps_offered"], admitted["wraps_written"]) == (1, 0)
    assert [a["attestation_id"] for a in carriers(e, me)] == [signed["attestation_id"]]
    assert member_grants(store) == held
