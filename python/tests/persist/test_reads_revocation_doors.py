"""The revocation write doors, put_revocation and deregister_federation_key (one body under two
names), and the steward-signed partner-record feed: their frames, the decode refusal, and the
doors end to end on a SQLite file, SQLite in memory and PostgreSQL, with the background
post-quantum completion of a revocation written by a hybrid engine."""

import base64
import hashlib
import json
import sqlite3

import pytest
import fenra_persist as p
import record_stores
from record_stores import hybrid_engine
from directory_rows import literal
from waits import wait_until

DOORS = ["put_revocation", "deregister_federation_key"]


def jcs(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def b64(data):
    return base64.b64encode(data).decode()


def self_revocation(e, node_id, node_pub, revocation_id, hybrid=True):
    """The node's revocation of its own key, every column bound by the envelope, signed by the
    engine's bound hybrid signer; with hybrid=False the Ed25519 half alone."""
    subject = hashlib.sha256(base64.b64decode(node_pub)).hexdigest()
    envelope = {"revocation_id": revocation_id, "revoked_key_id": None,
                "revoked_key_sha256_ed25519_raw": subject, "revoking_key_id": node_id,
                "reason": "key compromised", "revoked_at": "2026-04-30T00:00:00+00:00",
                "effective_at": "2026-04-30T12:00:00+00:00",
                "scrub_timestamp": "2026-05-01T00:00:00+00:00"}
    pair = e.local_sign_hybrid(jcs(envelope))
    row = {"revocation_id": revocation_id, "revoked_key_sha256_ed25519_raw": subject,
           "revoking_key_id": node_id, "reason": "key compromised",
           "revoked_at": "2026-04-30T00:00:00Z", "effective_at": "2026-04-30T12:00:00Z",
           "revocation_envelope": envelope,
           "original_content_hash": hashlib.sha256(jcs(envelope)).hexdigest(),
           "scrub_signature_classical": b64(pair["classical_sig"]),
           "scrub_key_id": node_id, "scrub_timestamp": "2026-05-01T00:00:00Z",
           "persist_row_hash": "whatever the sender claimed"}
    if hybrid:  # complete, as the writer's own hybrid signer emits it
        row["scrub_signature_pqc"] = b64(pair["pqc_sig"])
        row["pqc_completed_at"] = "2026-05-01T00:00:01Z"
    return row


def document(row):
    return json.dumps({"revocation": row, "ignored": [1]})


@pytest.mark.parametrize("door", DOORS)
def test_the_doors_share_a_frame_that_names_each_method(data_dir, door):
    assert getattr(p.Engine, door).__text_signature__ == "($self, signed_revocation_json)"
    e = p.Engine("sqlite::memory:", "k")
    f = getattr(e, door)
    cases = [
        ((), {}, TypeError,
         f"Engine.{door}() missing 1 required positional argument: 'signed_revocation_json'"),
        ((1,), {}, TypeError, "'int' object is not an instance of 'str'"),
        (("{}",), {}, ValueError,
         "SignedRevocation JSON decode: missing field `revocation` at line 1 column 2"),
        ((), {"signed_revocation_json": "{}"}, ValueError,
         "SignedRevocation JSON decode: missing field `revocation` at line 1 column 2"),
        (('{"revocation": 1}',), {}, ValueError, None),
        (("[]",), {}, ValueError, None),
    ]
    for args, kwargs, cls, text in cases:
        with pytest.raises(cls) as info:
            f(*args, **kwargs)
        assert type(info.value) is cls
        if text is None:
            assert str(info.value).startswith("SignedRevocation JSON decode: ")
        else:
            assert str(info.value) == text
    assert e.list_signed_revocations_since(None, None, 10) == "[]"
    e.close()
    # A closed engine is named before the document is read.
    with pytest.raises(p.EngineClosed):
        f("{not json")


def node(store, keys, register=True):
    """A hybrid engine on `store` whose own key record (both halves) the store holds."""
    e = hybrid_engine(store.dsn, keys)
    node_id, node_pub = record_stores.node_identity(keys[0])
    if register:
        store.key(node_id, node_pub, mldsa_b64=record_stores.pqc_verifying_key_b64(),
                  pqc=("pq", record_stores.T0))
    return e, node_id, node_pub


def revocations(e, node_id):
    return json.loads(e.revocations_for(node_id))


def completion_lines(capfd, revocation_id, count):
    """The completion warnings naming `revocation_id`, once `count` of them were logged: the
    completion runs after the door returned, on the engine's pool."""
    seen = []

    def lines():
        seen.append(capfd.readouterr().err)
        found = [l for l in "".join(seen).splitlines()
                 if "cold-path PQC" in l and f"revocation_id={revocation_id} " in l]
        return found if len(found) >= count else None
    return wait_until(lines, 10.0, f"{count} completion warnings of {revocation_id}")


ATTACH_REFUSED = "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending"


@pytest.mark.parametrize("kind", ["file", "postgres"])
@pytest.mark.parametrize("door", DOORS)
def test_a_revocation_is_admitted_stored_and_gets_its_completion(data_dir, tmp_path, kind, door,
                                                                 capfd):
    store = record_stores.open_store(kind, tmp_path)
    e, node_id, node_pub = node(store, record_stores.engine_keys(tmp_path))
    row = self_revocation(e, node_id, node_pub, f"rev-{door}")
    assert getattr(e, door)(document(row)) is None
    [held] = revocations(e, node_id)
    assert held == dict(row, persist_row_hash=held["persist_row_hash"])
    assert held["persist_row_hash"] != row["persist_row_hash"]
    # The row as this node serves it, through the other name: settled as a replay, one row.
    other = DOORS[1 - DOORS.index(door)]
    served = json.loads(e.list_signed_revocations_since(None, None, 10))
    assert [s["revocation"] for s in served] == [held]
    assert getattr(e, other)(document(held)) is None
    assert revocations(e, node_id) == [held]
    # The row came complete, so its completion's attach finds it so and only logs; each door
    # started one.
    lines = completion_lines(capfd, row["revocation_id"], 2)
    assert all(ATTACH_REFUSED in l and "is already PQC-complete" in l for l in lines)
    e.close_blocking()


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_refused_revocation_stores_nothing_starts_nothing_and_the_engine_goes_on(
        data_dir, tmp_path, kind, capfd):
    store = record_stores.open_store(kind, tmp_path)
    # Nothing but the engine reaches the in-memory store, so there the node's key is unknown.
    e, node_id, node_pub = node(store, record_stores.engine_keys(tmp_path),
                                register=kind != "memory")
    pending = self_revocation(e, node_id, node_pub, f"rev-pending-{kind}", hybrid=False)
    forged = dict(self_revocation(e, node_id, node_pub, f"rev-forged-{kind}"),
                  reason="changed after signing")
    refused = [(pending, "federation_federation_tier_unverified")]
    refused.append((forged, None))
    for row, token in refused:
        with pytest.raises((ValueError, RuntimeError)) as info:
            e.put_revocation(document(row))
        if token and kind != "memory":
            assert str(info.value) == token
    assert e.list_signed_revocations_since(None, None, 10) == "[]"
    # The engine goes on: a good revocation after the refusals is stored and gets its
    # completion; by then no refused one has started any.
    good = self_revocation(e, node_id, node_pub, f"rev-good-{kind}")
    if kind == "memory":
        with pytest.raises((ValueError, RuntimeError)):
            e.deregister_federation_key(document(good))
        assert e.list_signed_revocations_since(None, None, 10) == "[]"
    else:
        assert e.deregister_federation_key(document(good)) is None
        assert [r["revocation_id"] for r in revocations(e, node_id)] == [good["revocation_id"]]
        completion_lines(capfd, good["revocation_id"], 1)
    for row, _ in refused:
        assert f"revocation_id={row['revocation_id']} " not in capfd.readouterr().err
    e.close_blocking()


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_without_a_post_quantum_key_no_completion_starts(data_dir, tmp_path, kind, capfd):
    store = record_stores.open_store(kind, tmp_path)
    keys = record_stores.engine_keys(tmp_path)
    signer, node_id, node_pub = node(store, keys)
    row = self_revocation(signer, node_id, node_pub, f"rev-plain-{kind}")
    signer.close_blocking()
    p.reset_engine(10.0)
    e = p.Engine(store.dsn, "k")
    assert e.put_revocation(document(row)) is None
    assert [r["revocation_id"] for r in revocations(e, node_id)] == [row["revocation_id"]]
    e.close_blocking()
    # No signer, so no task: nothing of this row is ever logged.
    assert f"revocation_id={row['revocation_id']} " not in capfd.readouterr().err


PARTNER_SIGNATURE = "($self, since_rfc3339, since_id, limit)"


def test_the_partner_record_feed_frame(data_dir):
    assert p.Engine.list_signed_partner_records_since.__text_signature__ == PARTNER_SIGNATURE
    e = p.Engine("sqlite::memory:", "k")
    f = e.list_signed_partner_records_since
    assert f(None, None, 10) == "[]"
    assert f("", "", 10) == "[]"
    assert f(since_rfc3339=None, since_id=None, limit=0) == "[]"
    for half in (("2026-01-01T00:00:00Z", None), (None, "att-1"), ("", "att-1")):
        with pytest.raises(ValueError) as info:
            f(*half, 10)
        assert str(info.value).startswith("list_signed_partner_records_since: the cursor is the "
                                          "PAIR")
    with pytest.raises(ValueError) as parse:
        f("yesterday", "att-1", 10)
    assert str(parse.value).startswith("since_rfc3339 parse: ")
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            f(None, None, bad)
    with pytest.raises(TypeError):
        f(None, None)
    assert f(None, None, 10) == "[]"


def partner_row(store, attestation_id, admitted_at, signatures, threshold):
    """A steward-signed partner record as the store holds it once admitted (instants in the
    store's own text form, "+00:00")."""
    envelope = json.dumps({"attestation_id": attestation_id, "license_id": "lic-1"})
    store.run(
        f"INSERT INTO {store.table('federation_partner_records')} (attestation_id, license_id, "
        "partner_id, org_id, license_type, max_autonomy_tier, requires_supervisor, "
        "deployment_limit, offline_grace_hours, status, revision, issued_at, expires_at, "
        "asserted_at, signed_envelope, persist_row_hash, steward_signatures, threshold, "
        f"admitted_at) VALUES ({literal(attestation_id)}, 'lic-1', 'partner-a', 'org-a', "
        "'standard', 'tier_2', TRUE, 5, 48, 'active', 1, '2026-01-01T00:00:00+00:00', "
        "'2027-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
        f"{literal(envelope)}, {literal('h-' + attestation_id)}, "
        f"{literal(json.dumps(signatures))}, {threshold}, {literal(admitted_at)})")


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_the_partner_record_feed_serves_the_quorum_in_admission_order(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "k")
    feed = e.list_signed_partner_records_since
    assert feed(None, None, 10) == "[]"
    if kind == "memory":
        return  # nothing but the engine reaches this store, and no door of it writes here
    quorum = [{"member_id": "steward-1", "ed25519_signature_base64": "c2lnLTE="},
              {"member_id": "steward-2", "ed25519_signature_base64": "c2lnLTI=",
               "mldsa65_signature_base64": "cHEtMg=="}]
    partner_row(store, "att-2", "2026-02-01T00:00:00+00:00", [], 0)
    partner_row(store, "att-1", "2026-02-01T00:00:00+00:00", quorum, 2)
    partner_row(store, "att-0", "2026-03-01T00:00:00.500+00:00", [], 0)
    whole = json.loads(feed(None, None, 10))
    # Admission order, ties broken by the attestation id; each element the signed form first.
    assert [el["record"]["partner_record"]["attestation_id"] for el in whole] == [
        "att-1", "att-2", "att-0"]
    assert [list(el) for el in whole] == [["record", "admitted_at"]] * 3
    assert list(whole[0]["record"]) == ["partner_record", "steward_signatures", "threshold"]
    assert (whole[0]["record"]["steward_signatures"], whole[0]["record"]["threshold"]) == (
        quorum, 2)
    assert [el["admitted_at"] for el in whole] == [
        "2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z", "2026-03-01T00:00:00.500Z"]
    # Paging one row at a time from the cursor of the last row received serves every row once.
    cursor, paged = (None, None), []
    for _ in range(len(whole) + 1):
        page = json.loads(feed(*cursor, 1))
        if not page:
            break
        paged += page
        cursor = (page[0]["admitted_at"], page[0]["record"]["partner_record"]["attestation_id"])
    assert paged == whole
    # The instant is read with its offset: 02:00 at +02:00 is midnight UTC.
    assert json.loads(feed("2026-02-01T02:00:00+02:00", "att-1", 10)) == whole[1:]
    assert feed("2026-02-01T00:00:00Z", "att-1", 0) == "[]"
    e.close_blocking()


def indexed_hashes(store, tmp_path, kind):
    sql = (f"SELECT content_hash FROM {store.table('signed_wire_index')} "
           f"WHERE kind = '{kind}' ORDER BY content_hash")
    if store.kind == "postgres":
        return record_stores._psql(store.dsn, "-At", "-c", sql).stdout.split()
    with sqlite3.connect(tmp_path / "node.db") as db:
        return [r[0] for r in db.execute(sql)]


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_signed_record_is_read_back_by_the_hash_of_its_wire_bytes(data_dir, tmp_path, kind,
                                                                    capfd):
    assert p.Engine.lookup_signed_record_by_content_hash.__text_signature__ == (
        "($self, kind, content_hash)")
    assert p.Engine.rebuild_signed_wire_index.__text_signature__ == "($self)"
    store = record_stores.open_store(kind, tmp_path)
    e, node_id, node_pub = node(store, record_stores.engine_keys(tmp_path))
    lookup = e.lookup_signed_record_by_content_hash
    assert lookup("Revocation", "0" * 64) is None
    row = self_revocation(e, node_id, node_pub, f"rev-wire-{kind}")
    e.put_revocation(document(row))
    [content_hash] = indexed_hashes(store, tmp_path, "Revocation")
    wire = lookup("Revocation", content_hash)
    assert isinstance(wire, bytes)
    assert hashlib.sha256(wire).hexdigest() == content_hash
    assert row["revocation_id"] in wire.decode()
    # Tokens match exactly; another kind's index finds nothing.
    for other in ("revocation", "Attestation", "NoSuchKind"):
        assert lookup(other, content_hash) is None
    with pytest.raises(TypeError):
        lookup("Revocation", None)
    # The stored record changed past the index: its bytes no longer hash to the entry, so the
    # answer is None and the mismatch is logged.
    store.run(f"UPDATE {store.table('federation_revocations')} SET observed_region = 'eu'")
    capfd.readouterr()
    assert lookup("Revocation", content_hash) is None
    assert "signed_wire_index content-hash mismatch; self-healing (returning None)" in \
        capfd.readouterr().err
    # A rebuild adds the record's current entry and removes none: the old hash still answers
    # None, the new one the new bytes; a second rebuild writes the same count again.
    written = e.rebuild_signed_wire_index()
    assert written >= 1 and e.rebuild_signed_wire_index() == written
    hashes = indexed_hashes(store, tmp_path, "Revocation")
    [fresh] = [h for h in hashes if h != content_hash]
    assert content_hash in hashes and lookup("Revocation", content_hash) is None
    assert hashlib.sha256(lookup("Revocation", fresh)).hexdigest() == fresh
    assert b'"observed_region":"eu"' in lookup("Revocation", fresh)
    e.close_blocking()
