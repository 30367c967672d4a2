"""The key, revocation and attestation doors end to end on each store the engine opens: a SQLite
file, SQLite in memory and PostgreSQL. Rows no door of these tests admits (key records,
revocations, consent peers) are written past the engine; on the in-memory store, which nothing
else reaches, those cases are skipped and the rest run."""

import base64
import datetime
import json
import time

import pytest

import fenra_persist as p
import record_stores
from record_stores import T0, ed25519_public_b64, subject_sha256

KINDS = ["file", "memory", "postgres"]


def completion_ran(log):
    # The write door's background completion logs only when a step of it fails; the start-up
    # sweep's summary line is not one of them.
    return "cold-path PQC sign failed" in log or "cold-path PQC attach_" in log


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def keys(tmp_path):
    return record_stores.engine_keys(tmp_path)


def hybrid_engine(store, keys):
    ed, pq = keys
    return p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def pub(n):
    return ed25519_public_b64(bytes([n]) * 32)


# ---- key records ----------------------------------------------------------------------------


def test_key_records_are_answered_as_stored_in_their_json_form(data_dir, store):
    e = p.Engine(store.dsn, "k")
    assert e.lookup_public_key("nobody") is None
    assert e.lookup_public_key("") is None
    assert e.lookup_keys_for_identity("nobody") == "[]"
    store.key("k-plain", pub(1), identity_ref="ref-a", envelope='{"z":1,"a":{"y":2,"b":3}}',
              scrub_timestamp="2026-05-01T00:00:00+00:00")
    store.key("k-millis", pub(2), identity_ref="ref-a",
              scrub_timestamp="2026-05-01T00:00:00.123+00:00",
              valid_until="2020-01-01T00:00:00+00:00")
    store.key("k-micros", pub(3), identity_ref="ref-b", mldsa_b64="mldsa",
              scrub_timestamp="2026-05-01T00:00:00.123456+00:00",
              pqc=("pq-sig", "2026-05-01T00:00:01+00:00"))

    plain = e.lookup_public_key("k-plain")
    # No optional member is written as null; roles is [] and additional_scrubs is left out.
    assert plain == (
        '{"key_id":"k-plain","pubkey_ed25519_base64":"' + pub(1) + '","algorithm":"hybrid",'
        '"identity_type":"agent","identity_ref":"ref-a","valid_from":"2026-01-01T00:00:00Z",'
        '"registration_envelope":{"a":{"b":3,"y":2},"z":1},"original_content_hash":"00ff",'
        '"scrub_signature_classical":"sig-k-plain","scrub_key_id":"k-plain",'
        '"scrub_timestamp":"2026-05-01T00:00:00Z","persist_row_hash":"h-k-plain","roles":[]}')
    millis = json.loads(e.lookup_public_key("k-millis"))
    assert millis["scrub_timestamp"] == "2026-05-01T00:00:00.123Z"
    # An expired record is still answered.
    assert millis["valid_until"] == "2020-01-01T00:00:00Z"
    micros = json.loads(e.lookup_public_key("k-micros"))
    assert micros["scrub_timestamp"] == "2026-05-01T00:00:00.123456Z"
    assert (micros["pubkey_ml_dsa_65_base64"], micros["scrub_signature_pqc"],
            micros["pqc_completed_at"]) == ("mldsa", "pq-sig", "2026-05-01T00:00:01Z")

    listed = e.lookup_keys_for_identity("ref-a")
    assert listed.startswith("[{") and " " not in listed
    assert sorted(r["key_id"] for r in json.loads(listed)) == ["k-millis", "k-plain"]
    assert [json.loads(r) for r in [e.lookup_public_key("k-plain")]] == [
        r for r in json.loads(listed) if r["key_id"] == "k-plain"]
    assert e.lookup_keys_for_identity("ref-A") == "[]"  # passed on exactly: no case folding


# ---- revocations and consent peers ----------------------------------------------------------


def test_revocations_are_found_through_the_key_bytes_newest_effective_first(data_dir, store):
    e = p.Engine(store.dsn, "k")
    assert e.revocations_for("nobody") == "[]"
    store.key("k-subject", pub(4))
    store.key("k-revoker", pub(5))
    assert e.revocations_for("k-subject") == "[]"
    digest = subject_sha256(pub(4))
    store.revocation("rev-old", digest, "k-revoker", "2026-02-01T00:00:00+00:00")
    store.revocation("rev-new", digest, "k-revoker", "2026-03-01T00:00:00.12+00:00",
                     region="eu", reason="lost")
    store.revocation("rev-other", subject_sha256(pub(5)), "k-revoker", T0)

    answer = e.revocations_for("k-subject")
    rows = json.loads(answer)
    assert [r["revocation_id"] for r in rows] == ["rev-new", "rev-old"]
    old = rows[1]
    # Region "us" and every absent optional are left out; the envelope's keys come out sorted.
    assert list(old) == ["revocation_id", "revoked_key_sha256_ed25519_raw", "revoking_key_id",
                         "revoked_at", "effective_at", "revocation_envelope",
                         "original_content_hash", "scrub_signature_classical", "scrub_key_id",
                         "scrub_timestamp", "persist_row_hash"]
    assert '"revocation_envelope":{"a":2,"z":1}' in answer
    assert rows[0]["observed_region"] == "eu" and rows[0]["reason"] == "lost"
    assert rows[0]["effective_at"] == "2026-03-01T00:00:00.120Z"


def test_a_stored_key_that_is_not_32_bytes_fails_the_revocation_read(data_dir, store):
    e = p.Engine(store.dsn, "k")
    store.key("k-short", base64.b64encode(bytes(31)).decode())
    with pytest.raises(RuntimeError) as info:
        e.revocations_for("k-short")
    assert str(info.value) == "federation_backend"
    assert e.revocations_for("nobody") == "[]"


def test_consent_peers_are_listed_once_in_ascending_order(data_dir, store):
    e = p.Engine(store.dsn, "k")
    assert e.list_consent_peers("node-a") == "[]"
    store.consent_peer("node-a", "peer-b", "grant-1")
    store.consent_peer("node-a", "peer-a", "grant-1")
    store.consent_peer("node-other", "peer-c", "grant-2")
    assert e.list_consent_peers("node-a") == '["peer-a","peer-b"]'


# ---- writes, the cold path and emission -----------------------------------------------------


def now_text():
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return now.strftime("%Y-%m-%dT%H:%M:%SZ")


def emit_input(attested, note="n"):
    return json.dumps({
        "attestation_type": "scores",
        "attested_key_id": attested,
        "attestation_envelope": {"asserted_at": now_text(), "dimension": "trust:x:v1",
                                 "note": note},
    })


def register_node(store, keys):
    """The node's key record, with both public keys, and a subject to attest."""
    node_id, node_pub = record_stores.node_identity(keys[0])
    store.key(node_id, node_pub, mldsa_b64=record_stores.pqc_verifying_key_b64(),
              pqc=("pq", T0))
    store.key("subject-key", pub(9))
    return node_id


def test_emission_signs_as_the_derived_key_and_every_emit_is_a_new_row(data_dir, store, keys,
                                                                         capfd):
    e = hybrid_engine(store, keys)
    node_id = record_stores.node_identity(keys[0])[0]
    if store.kind == "memory":
        # Nothing puts this node's key where the attestation write can find it.
        with pytest.raises((ValueError, RuntimeError)):
            e.emit_attestation(emit_input("subject-key"))
        assert e.list_attestations_by(node_id) == "[]"
        return
    register_node(store, keys)
    first = e.emit_attestation(emit_input("subject-key"))
    second = e.emit_attestation(emit_input("subject-key"))
    assert first != second
    rows = {r["attestation_id"]: r for r in json.loads(e.list_attestations_by(node_id))}
    assert set(rows) == {first, second}
    for row in rows.values():
        # The attester is the signer's derived key id, never a name the caller chose; both
        # halves are signed at once.
        assert (row["attesting_key_id"], row["scrub_key_id"]) == (node_id, node_id)
        assert row["attested_key_id"] == "subject-key"
        assert "scrub_signature_pqc" in row and "pqc_completed_at" in row
    # Refusals of the engine operation reach Python as the kind token alone.
    bad = json.loads(emit_input("subject-key"))
    bad["attestation_envelope"]["asserted_at"] = "yesterday"
    with pytest.raises(ValueError) as no_instant:
        e.emit_attestation(json.dumps(bad))
    assert str(no_instant.value) == "federation_invalid_argument"
    bad["attestation_envelope"]["asserted_at"] = now_text()
    bad["cohort_scope"] = "galaxy"
    with pytest.raises(ValueError) as scope:
        e.emit_attestation(json.dumps(bad))
    assert str(scope.value) == "federation_cohort_scope_rejected"
    # The composed signer here is the key store's, which is no Ed25519 key: the engine refuses.
    capfd.readouterr()
    with pytest.raises(RuntimeError) as composed:
        e.emit_attestation_self(emit_input("subject-key"))
    assert str(composed.value) == "federation_backend"
    assert 'error="backend: emit_attestation_self derive key_id: ' in capfd.readouterr().err
    assert len(json.loads(e.list_attestations_by(node_id))) == 2


def emitted_row(store, keys):
    """A federation-tier row this node signed, as another store would be offered it."""
    e = hybrid_engine(store, keys)
    node_id = register_node(store, keys)
    attestation_id = e.emit_attestation(emit_input("subject-key"))
    row = next(r for r in json.loads(e.list_attestations_by(node_id))
               if r["attestation_id"] == attestation_id)
    e.close()
    p.engine_teardown_wait(10.0)
    return node_id, row


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def offer(e, row):
    return e.put_attestation(json.dumps({"attestation": row, "ignored": 1}))


def test_a_pending_row_is_refused_at_the_federation_tier(data_dir, tmp_path, keys, capfd):
    # The write gate admits no federation-tier row without its ML-DSA-65 half when the attester
    # has one: a refusal, nothing stored, no completion started.
    source = record_stores.open_store("file", tmp_path / "source")
    node_id, row = emitted_row(source, keys)
    pending = {k: v for k, v in row.items() if k not in ("scrub_signature_pqc", "pqc_completed_at")}
    target = record_stores.open_store("file", tmp_path)
    e = hybrid_engine(target, keys)
    register_node(target, keys)
    with pytest.raises(ValueError) as refused:
        offer(e, pending)
    assert str(refused.value) == "federation_federation_tier_unverified"
    time.sleep(0.3)
    assert e.list_attestations_by(node_id) == "[]"
    assert not completion_ran(capfd.readouterr().err)


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_without_a_post_quantum_key_no_completion_starts(data_dir, tmp_path, keys, kind, capfd):
    source = record_stores.open_store("file", tmp_path / "source")
    node_id, row = emitted_row(source, keys)
    target = record_stores.open_store(kind, tmp_path)
    e = p.Engine(target.dsn, "k")
    register_node(target, keys)
    assert offer(e, row) is None
    time.sleep(0.3)
    assert json.loads(e.list_attestations_by(node_id)) == [row]
    assert not completion_ran(capfd.readouterr().err)


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_complete_row_still_starts_a_completion_that_only_logs(data_dir, tmp_path, keys, kind,
                                                                  capfd):
    source = record_stores.open_store("file", tmp_path / "source")
    node_id, row = emitted_row(source, keys)
    target = record_stores.open_store(kind, tmp_path)
    e = hybrid_engine(target, keys)
    register_node(target, keys)
    assert offer(e, row) is None
    message = "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending"
    seen = []

    def logged():
        seen.append(capfd.readouterr().err)
        return message in "".join(seen)
    assert wait_for(logged)
    line = next(l for l in "".join(seen).splitlines() if message in l)
    assert "attestation_id=" + row["attestation_id"] in line
    assert "is already PQC-complete" in line
    assert json.loads(e.list_attestations_by(node_id))[0]["scrub_signature_pqc"] == \
        row["scrub_signature_pqc"]


def test_a_refused_write_stores_nothing_and_starts_nothing(data_dir, store, keys, capfd):
    e = hybrid_engine(store, keys)
    unknown = {"attestation_id": "00000000-0000-4000-8000-000000000001",
               "attesting_key_id": "nobody", "attested_key_id": "nobody",
               "attestation_type": "scores", "asserted_at": T0,
               "attestation_envelope": {"asserted_at": T0}, "original_content_hash": "00",
               "scrub_signature_classical": "c2ln", "scrub_key_id": "nobody",
               "scrub_timestamp": T0, "persist_row_hash": "h"}
    with pytest.raises((ValueError, RuntimeError)):
        offer(e, unknown)
    assert e.list_attestations_by("nobody") == "[]"
    time.sleep(0.2)
    assert not completion_ran(capfd.readouterr().err)
    with pytest.raises(ValueError) as decode:
        e.put_attestation("{}")
    assert str(decode.value) == (
        "SignedAttestation JSON decode: missing field `attestation` at line 1 column 2")


def test_key_attach_refuses_unknown_and_complete_rows_and_changes_nothing(data_dir, store):
    e = p.Engine(store.dsn, "k")
    with pytest.raises(ValueError) as unknown:
        e.attach_key_pqc_signature("nobody", "pk", "sig")
    assert str(unknown.value) == "federation_invalid_argument"
    store.key("k-done", pub(6), mldsa_b64="pk-held", pqc=("sig-held", T0))
    with pytest.raises(ValueError) as complete:
        e.attach_key_pqc_signature("k-done", "pk-new", "sig-new")
    assert str(complete.value) == "federation_conflict"
    held = json.loads(e.lookup_public_key("k-done"))
    assert (held["pubkey_ml_dsa_65_base64"], held["scrub_signature_pqc"]) == ("pk-held",
                                                                              "sig-held")
    # A pending row given a key that nothing proves: refused, the row stays pending.
    store.key("k-pending", pub(7))
    with pytest.raises(ValueError) as unproven:
        e.attach_key_pqc_signature("k-pending", "pk", "sig")
    assert str(unproven.value) == "federation_signature_invalid"
    assert "scrub_signature_pqc" not in json.loads(e.lookup_public_key("k-pending"))


# ---- the peer write quota -----------------------------------------------------------------


def test_the_quota_observation_starts_clean_and_counts_the_charged_author(data_dir, store, keys):
    e = hybrid_engine(store, keys)
    assert e.peer_quota_observation_json() == (
        '{"process_local":true,"tracked_peers":0,"slot_denials":0,"refusals_by_budget":{},'
        '"refused_keys_in_window":0}')
    if store.kind == "memory":
        return  # nothing puts the node's key where an attestation write can find it
    register_node(store, keys)
    e.emit_attestation(emit_input("subject-key"))
    e.emit_attestation(emit_input("subject-key"))
    # The first write was charged to the shared tail and started tracking its author; the second
    # was charged to the author's own budget.
    seen = json.loads(e.peer_quota_observation_json())
    assert (seen["tracked_peers"], seen["slot_denials"], seen["refusals_by_budget"]) == (1, 0, {})
    e.close_blocking()
    # The counters live in the process's backend only: a new engine starts again at zero.
    again = hybrid_engine(store, keys)
    assert json.loads(again.peer_quota_observation_json())["tracked_peers"] == 0
