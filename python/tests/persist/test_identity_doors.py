"""The identity and key plane's Engine methods: their text signatures and argument checks, the
order of their refusals, the signing identity, trace batch ingest and the key-plane applies, on
a SQLite file, in memory and (when FENRA_TEST_POSTGRES_URL is set) on PostgreSQL."""

import base64
import hashlib
import inspect
import json
import os
import sqlite3

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

import fenra_persist as p
from conftest import spins_while

NO_LOCAL = ("no local signing key configured (pass local_key_id + local_key_path to the Engine "
            "constructor)")
NO_PQC = ("no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine "
          "constructor)")
NO_HYBRID = ("no local signer configured (Engine needs local_key_id + local_key_path; for the PQC "
             "half also local_pqc_key_id + local_pqc_key_path)")
PQC_UNSET = "PQC local not configured (set pqc_key_id + pqc_key_path)"
CLOSED = "engine has been closed \u2014 construct a new Engine(...)"

# name, text signature, a valid call's arguments, how it runs (runtime: lock released)
METHODS = [
    ("public_key_b64", "($self)", (), "runtime"),
    ("sign", "($self, message)", (b"m",), "runtime"),
    ("local_public_key_b64", "($self)", (), "local"),
    ("local_key_id", "($self)", (), "local"),
    ("local_derived_key_id", "($self)", (), "runtime"),
    ("local_sign", "($self, message)", (b"m",), "local"),
    ("local_pqc_public_key_b64", "($self)", (), "runtime"),
    ("local_pqc_key_id", "($self)", (), "local"),
    ("local_pqc_sign", "($self, message)", (b"m",), "runtime"),
    ("local_sign_hybrid", "($self, message)", (b"m",), "runtime"),
    ("self_enc_pubkeys", "($self)", (), "local"),
    ("receive_and_persist", "($self, body, pre_verified=False)", (b"{}",), "runtime"),
    ("rebind_key_record", "($self, signed_key_record_json)", ("{}",), "runtime"),
    ("rebind_self_federation_key", "($self, identity_type)", ("agent",), "runtime"),
    ("apply_replicated_key_record", "($self, signed_key_record_json)", ("{}",), "runtime"),
    ("apply_replicated_attestation", "($self, signed_attestation_json)", ("{}",), "runtime"),
    ("apply_replicated_key_grant", "($self, signed_key_grant_json)", ("{}",), "runtime"),
    ("emit_key_grant", "($self, axis_json)", ("{}",), "runtime"),
    ("emit_pending_key_grants", "($self)", (), "runtime"),
]


def hybrid(dsn, seeds, **extra):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq, **extra)


# ---- the method frame ------------------------------------------------------------------------


def test_every_method_publishes_its_text_signature():
    for name, signature, _, _ in METHODS:
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        # "$self" makes self positional-only; the rest may go by position or keyword.
        shown = str(inspect.signature(method)).replace("self, /", "$self")
        assert shown == signature, name


ARGUMENT_CASES = [
    # method, args, kwargs, exception, text fragment
    ("sign", ("m",), {}, TypeError, "sign() argument 'message' must be bytes, not str"),
    ("sign", (bytearray(b"m"),), {}, TypeError, "argument 'message' must be bytes, not bytearray"),
    ("local_sign", (memoryview(b"m"),), {}, TypeError,
     "argument 'message' must be bytes, not memoryview"),
    ("local_pqc_sign", (None,), {}, TypeError, "argument 'message' must be bytes"),
    ("local_sign_hybrid", (), {}, TypeError, "message"),
    ("receive_and_persist", ("{}",), {}, TypeError, "argument 'body' must be bytes, not str"),
    ("receive_and_persist", (b"{}",), {"pre_verified": 1}, TypeError, "pre_verified"),
    ("receive_and_persist", (b"{}", False, 3), {}, TypeError, "receive_and_persist"),
    ("rebind_key_record", (b"{}",), {}, TypeError, "signed_key_record_json"),
    ("rebind_self_federation_key", (), {"identity": "agent"}, TypeError, "identity"),
    ("apply_replicated_key_record", (7,), {}, TypeError, "signed_key_record_json"),
    ("apply_replicated_attestation", (), {}, TypeError, "signed_attestation_json"),
    ("public_key_b64", (b"x",), {}, TypeError, "public_key_b64"),
    ("local_key_id", (), {"x": 1}, TypeError, "local_key_id"),
]


@pytest.mark.parametrize("name,args,kwargs,exc,text", ARGUMENT_CASES)
def test_bad_arguments_are_refused_before_the_engine_is_checked(data_dir, seeds, name, args,
                                                                kwargs, exc, text):
    e = hybrid("sqlite::memory:", seeds)
    e.close()
    with pytest.raises(exc) as caught:
        getattr(e, name)(*args, **kwargs)
    assert text in str(caught.value)


def test_a_closed_engine_refuses_every_method_and_a_new_one_works(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    e.close()
    for name, _, args, _ in METHODS:
        with pytest.raises(p.EngineClosed) as caught:
            getattr(e, name)(*args)
        assert str(caught.value) == CLOSED, name
    assert hybrid("sqlite::memory:", seeds).local_key_id() == "node"


def test_runtime_methods_let_other_threads_run_while_they_work(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    message = os.urandom(48 << 20)
    for name in ("sign", "local_pqc_sign", "local_sign_hybrid"):
        # With the lock held for the whole call the loop could not turn until it ended.
        assert spins_while(lambda: getattr(e, name)(message)) > 1000, name


# ---- the signing identity --------------------------------------------------------------------


def raw(public):
    return public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


DERIVED_65 = ("classical (Ed25519) sign: federation_key_id_of: signer public_key is 65 bytes, not a "
              "32-byte Ed25519 key \u2014 the federation signing identity must be Ed25519 (got a "
              "non-Ed25519 signer; pass an Ed25519 local_key_id/local_key_path)")


def check_composed_signer(e):
    """The composed signer of a test engine is the platform's software P-256 key: its public key
    and signatures pass through unchanged, and no federation key id derives from it."""
    point = base64.b64decode(e.public_key_b64())
    assert len(point) == 65 and point[0] == 4
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    sig = e.sign(b"row")
    public.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"),
                                       int.from_bytes(sig[32:], "big")),
                  b"row", ec.ECDSA(hashes.SHA256()))
    with pytest.raises(ValueError) as caught:
        e.local_derived_key_id()
    assert str(caught.value) == DERIVED_65


def ed25519_public(seed_path):
    with open(seed_path, "rb") as f:
        return ed25519.Ed25519PrivateKey.from_private_bytes(f.read()).public_key()


def test_the_signing_identity_of_a_hybrid_engine(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    public = ed25519_public(seeds[0])
    assert len(e.local_public_key_b64()) == 44
    assert base64.b64decode(e.local_public_key_b64()) == raw(public)
    assert e.local_key_id() == "node"
    assert e.local_pqc_key_id() == "node-pqc"
    assert len(e.local_pqc_public_key_b64()) == 2604

    for message in (b"", b"hello", os.urandom(1000)):
        sig = e.local_sign(message)
        assert len(sig) == 64
        public.verify(sig, message)
        pair = e.local_sign_hybrid(message)
        assert list(pair) == ["classical_sig", "pqc_sig"]
        assert pair["classical_sig"] == sig
        assert len(pair["pqc_sig"]) == 3309
        assert len(e.local_pqc_sign(message)) == 3309

    # The composed signer is the deployment key, not the local one.
    check_composed_signer(e)


def test_self_encryption_keys_come_from_the_seed_alone(data_dir, seeds, tmp_path):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import x25519
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    def keys_of(dsn, seed_pair):
        e = hybrid(dsn, seed_pair)
        try:
            return e.self_enc_pubkeys()
        finally:
            e.close_blocking()

    keys = keys_of("sqlite::memory:", seeds)
    assert list(keys) == ["x25519_base64", "ml_kem_768_base64"]
    assert len(base64.b64decode(keys["ml_kem_768_base64"], validate=True)) == 1184
    # The X25519 half, derived here by an independent HKDF and X25519.
    with open(seeds[0], "rb") as f:
        seed = f.read()
    secret = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"FENRA-self-enc-v1",
                  info=b"fenra/self-enc/x25519/v1").derive(seed)
    public = x25519.X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert base64.b64decode(keys["x25519_base64"]) == public
    # The same seed gives the same keys in another engine over another store; another seed not.
    again = keys_of("sqlite:///" + str(tmp_path / "again.db"), seeds)
    assert again == keys
    other = tmp_path / "other.seed"
    other.write_bytes(os.urandom(32))
    assert keys_of("sqlite::memory:", (str(other), seeds[1])) != keys


REFUSALS = [
    # engine kind, method, exception, text
    ("none", "local_public_key_b64", ValueError, NO_LOCAL),
    ("none", "local_key_id", ValueError, NO_LOCAL),
    ("none", "local_sign", ValueError, NO_LOCAL),
    ("none", "local_pqc_key_id", ValueError, NO_PQC),
    ("none", "local_pqc_public_key_b64", ValueError, NO_PQC),
    ("none", "local_pqc_sign", ValueError, NO_PQC),
    ("none", "local_sign_hybrid", ValueError, NO_HYBRID),
    ("none", "self_enc_pubkeys", RuntimeError,
     "self_enc_pubkeys requires a local software signing identity"),
    ("classical", "local_pqc_key_id", ValueError, NO_PQC),
    ("classical", "local_pqc_public_key_b64", ValueError, NO_PQC),
    ("classical", "local_pqc_sign", ValueError, PQC_UNSET),
    ("classical", "local_sign_hybrid", ValueError, PQC_UNSET),
]


@pytest.mark.parametrize("kind,name,exc,text", REFUSALS)
def test_methods_refuse_what_the_engine_was_not_given(data_dir, seeds, kind, name, exc, text):
    if kind == "none":
        e = p.Engine("sqlite::memory:", "node-signer")
    else:
        e = p.Engine("sqlite::memory:", "node-signer", local_key_id="node",
                     local_key_path=seeds[0])
    args = dict((m[0], m[2]) for m in METHODS)[name]
    with pytest.raises(exc) as caught:
        getattr(e, name)(*args)
    assert str(caught.value) == text
    # The composed signer serves every engine, and the classical half every local one.
    check_composed_signer(e)
    if kind == "classical":
        assert len(e.local_sign(b"x")) == 64 and e.local_key_id() == "node"


# ---- trace batch ingest ----------------------------------------------------------------------


def trace_rows(e, dsn):
    if dsn.startswith("sqlite:///"):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
            return db.execute("SELECT COUNT(*) FROM trace_events").fetchone()[0]
    return None


INGEST_REFUSALS = [
    # body, exception, args (kind alone, or kind and detail; None: the detail is checked apart)
    (b"{\n  \"events\": [,]\n}", ValueError, ("schema_malformed_json", None)),
    (b'{"events": []}', ValueError,
     ("schema_malformed_json", "missing field `batch_timestamp` at line 1 column 14")),
    (b"", ValueError, ("schema_malformed_json", None)),
]


@pytest.mark.parametrize("body,exc,args", INGEST_REFUSALS)
def test_a_refused_batch_raises_its_kind_and_detail_and_stores_nothing(data_dir, seeds, dsn, body,
                                                                       exc, args):
    e = hybrid(dsn, seeds)
    for pre_verified in (False, True):
        with pytest.raises(exc) as caught:
            e.receive_and_persist(body, pre_verified=pre_verified)
        got = caught.value.args
        assert got[0] == args[0]
        assert len(got) == len(args)
        if args[1] is None:
            assert "line" in got[1] and "column" in got[1], got
        else:
            assert got[1] == args[1]
    assert trace_rows(e, dsn) in (0, None)
    # The engine stays usable.
    assert e.local_key_id() == "node"


# ---- key records: the replicated apply and the rebind doors ----------------------------------


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def node_key_record(e, seeds, identity_type="agent", envelope_extra=None):
    """This node's own local key as a self-signed hybrid key record, signed by the engine."""
    public = base64.b64decode(e.local_public_key_b64())
    key_id = "node-" + base64.b32encode(hashlib.sha256(public).digest()).decode()[:10].lower()
    envelope = {
        "identity_type": identity_type, "key_id": key_id,
        "pubkey_ed25519_base64": e.local_public_key_b64(),
        "pubkey_ml_dsa_65_base64": e.local_pqc_public_key_b64(),
        "valid_from": "2026-01-01T00:00:00Z",
    }
    envelope.update(envelope_extra or {})
    preimage = canonical(envelope).encode()
    pair = e.local_sign_hybrid(preimage)
    record = {
        "key_id": key_id,
        "pubkey_ed25519_base64": envelope["pubkey_ed25519_base64"],
        "pubkey_ml_dsa_65_base64": envelope["pubkey_ml_dsa_65_base64"],
        "algorithm": "hybrid", "identity_type": identity_type, "identity_ref": key_id,
        "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(preimage).hexdigest(),
        "scrub_signature_classical": base64.b64encode(pair["classical_sig"]).decode(),
        "scrub_signature_pqc": base64.b64encode(pair["pqc_sig"]).decode(),
        "scrub_key_id": key_id, "scrub_timestamp": "2026-01-01T00:00:00Z", "roles": [],
    }
    record["persist_row_hash"] = hashlib.sha256(canonical(record).encode()).hexdigest()
    return record


def signed(record):
    return json.dumps({"record": record})


def refused(reason):
    return '{"refused":{"reason":"' + reason + '"}}'


def rebind(outcome, reason=None):
    """A rebind door's outcome text: {"outcome":...} with the reason of a refusal."""
    if reason is None:
        return '{"outcome":"' + outcome + '"}'
    return '{"outcome":"refused","reason":"' + reason + '"}'


def test_key_records_apply_rebind_and_refuse_as_outcomes(data_dir, seeds, dsn):
    e = hybrid(dsn, seeds)
    record = node_key_record(e, seeds)
    # The store verified both halves of the hybrid signature made by local_sign_hybrid.
    assert e.apply_replicated_key_record(signed(record)) == '"inserted"'
    assert e.apply_replicated_key_record(signed(record)) == '"unchanged"'
    assert e.rebind_key_record(signed(record)) == rebind("unchanged")

    swapped = dict(record)
    other = raw(ed25519.Ed25519PrivateKey.generate().public_key())
    swapped["pubkey_ed25519_base64"] = base64.b64encode(other).decode()
    swapped["persist_row_hash"] = "0" * 64
    assert e.apply_replicated_key_record(signed(swapped)) == refused("pubkey_swap")
    assert e.rebind_key_record(signed(swapped)) == rebind("refused", "pubkey_swap")

    # The stored envelope binds its subject: another self-signed version is refused.
    changed = node_key_record(e, seeds, envelope_extra={"note": "v2"})
    assert e.rebind_key_record(signed(changed)) == rebind("refused", "conflicting_version")
    assert e.apply_replicated_key_record(signed(changed)) == refused("conflicting_version")
    roles = dict(changed, roles=["extra"])
    assert e.rebind_key_record(signed(roles)) == rebind("refused", "conflicting_version")

    anchored = dict(record, scrub_key_id="someone-else")
    assert e.rebind_key_record(signed(anchored)) == rebind("refused", "not_self_signed")
    absent = dict(record, key_id="ghost-aaaaaaaaaa", scrub_key_id="ghost-aaaaaaaaaa")
    assert e.rebind_key_record(signed(absent)) == rebind("refused", "record_absent")
    # The self-heal door resolves the node's own identity (its local signer): this engine's key
    # record is the one stored above, so nothing changes.
    assert e.rebind_self_federation_key("agent") == rebind("unchanged")

    # Nothing of the refused offers reached the row.
    assert e.apply_replicated_key_record(signed(record)) == '"unchanged"'


@pytest.mark.parametrize("method", ["rebind_key_record", "apply_replicated_key_record"])
@pytest.mark.parametrize("text", ["", "{", '{"other": 1}', "[]", '{"record": 5}'])
def test_an_unreadable_key_record_is_a_bad_argument(data_dir, seeds, method, text):
    e = hybrid("sqlite::memory:", seeds)
    with pytest.raises(ValueError) as caught:
        getattr(e, method)(text)
    assert str(caught.value).startswith("SignedKeyRecord JSON decode: ")


def test_an_unverifiable_key_record_raises_its_kind(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    record = node_key_record(e, seeds)
    record["scrub_signature_classical"] = base64.b64encode(bytes(64)).decode()
    with pytest.raises(ValueError) as caught:
        e.apply_replicated_key_record(signed(record))
    assert str(caught.value) == "federation_signature_invalid"
    # Nothing was stored: the good record is still new.
    assert e.apply_replicated_key_record(signed(node_key_record(e, seeds))) == '"inserted"'


# ---- attestations --------------------------------------------------------------------------


def test_replicated_attestations_against_what_the_node_holds(data_dir, seeds, dsn):
    e = hybrid(dsn, seeds)
    held = json.loads(e.list_attestations_by("A1"))
    if not held:
        pytest.skip("this build bakes no genesis attestations")
    offered = held[0]
    assert e.apply_replicated_attestation(json.dumps({"attestation": offered})) == '"unchanged"'
    foreign = dict(offered, attesting_key_id="someone-else")
    assert e.apply_replicated_attestation(json.dumps({"attestation": foreign})) == \
        refused("conflicting_attestation")
    assert e.apply_replicated_attestation(json.dumps({"attestation": offered})) == '"unchanged"'


@pytest.mark.parametrize("text", ["", "[]", '{"other": 1}', '{"attestation": 1}', "{} x"])
def test_an_unreadable_attestation_is_a_bad_argument(data_dir, seeds, text):
    e = hybrid("sqlite::memory:", seeds)
    with pytest.raises(ValueError) as caught:
        e.apply_replicated_attestation(text)
    assert str(caught.value).startswith("SignedAttestation JSON decode: ")


# ---- key grants ------------------------------------------------------------------------------


def test_a_key_grant_set_takes_one_attestation_member(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    attestation = {"attestation_id": "att-1", "attesting_key_id": "m", "attested_key_id": "c1",
                   "attestation_type": "key_grant:epoch:v1", "asserted_at": "2026-03-01T10:00:00Z",
                   "attestation_envelope": {"kind": "blob"}, "original_content_hash": "00",
                   "scrub_signature_classical": "sig", "scrub_key_id": "m",
                   "scrub_timestamp": "2026-03-01T10:00:00Z", "persist_row_hash": "h"}
    body = json.dumps(attestation)
    with pytest.raises(ValueError) as twice:
        e.apply_replicated_key_grant('{"attestation": ' + body + ', "attestation": ' + body + "}")
    assert str(twice.value).startswith("SignedKeyGrantSet JSON decode: ")
    # Other members are skipped whatever their value: the set reaches its own refusal.
    with pytest.raises(ValueError) as extra:
        e.apply_replicated_key_grant('{"note": [1, {"x": null}], "attestation": ' + body + "}")
    assert str(extra.value).startswith("federation_key_grant_refused: malformed: ")


def test_emission_refuses_a_signer_without_its_post_quantum_half(data_dir, seeds):
    e = p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=seeds[0])
    axis = '{"axis":"epoch","community_key_id":"c","minter_key_id":"m","epoch":0}'
    for call in (lambda: e.emit_key_grant(axis), e.emit_pending_key_grants):
        with pytest.raises(ValueError) as caught:
            call()
        text = str(caught.value)
        assert text.startswith("blob_attestation_emission_failed: hybrid-only: this engine's "
                               "LocalSigner (node-")
        assert "has no ML-DSA-65 key, so nothing it announces would be admitted" in text


def test_a_registration_that_does_not_bind_its_subject_is_rebound_once(data_dir, seeds, tmp_path):
    db = tmp_path / "node.db"
    e = hybrid("sqlite:///" + str(db), seeds)
    record = node_key_record(e, seeds)
    # The row an older release stored: the same key and claims under an envelope that names no
    # subject.
    with sqlite3.connect(db) as conn:
        conn.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
            "algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "persist_row_hash, admitted_at) VALUES (?, ?, ?, 'hybrid', 'agent', ?, "
            "'2026-01-01T00:00:00+00:00', '{}', ?, 'old-sig', ?, "
            "'2026-01-01T00:00:00+00:00', 'old-hash', '2026-01-01T00:00:00+00:00')",
            (record["key_id"], record["pubkey_ed25519_base64"], record["pubkey_ml_dsa_65_base64"],
             record["key_id"], bytes(32), record["key_id"]))
    roles = dict(record, roles=["extra"])
    assert e.rebind_key_record(signed(roles)) == rebind("refused", "rebind_changes_record")
    assert e.rebind_key_record(signed(record)) == rebind("rebound")
    assert e.rebind_key_record(signed(record)) == rebind("unchanged")
    with sqlite3.connect(db) as conn:
        history = conn.execute(
            "SELECT original_content_hash, replaced_by_hash FROM "
            "federation_key_registration_history WHERE key_id = ?", (record["key_id"],)).fetchall()
        stored = conn.execute("SELECT persist_row_hash FROM federation_keys WHERE key_id = ?",
                              (record["key_id"],)).fetchone()[0]
    assert len(history) == 1 and history[0][1] == stored
    assert e.apply_replicated_key_record(signed(record)) == '"unchanged"'
