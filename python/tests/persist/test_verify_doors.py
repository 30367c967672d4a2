"""The verification doors: hybrid signatures over caller keys and over the directory's keys, the
scrub signature of signed records, trace signatures, and the signing tools. Ed25519 signatures
are made by PyNaCl, an implementation independent of the engine's; the ML-DSA-65 half comes from
the engine's own local signer (no independent ML-DSA-65 signer is available here), bound over
the message and the PyNaCl signature as the hybrid rule requires."""

import base64
import hashlib
import json
import math
import threading

import nacl.signing
import pytest

import fenra_persist as p
from record_stores import engine_keys, open_store, pqc_verifying_key_b64

SIGNATURES = [
    ("verify_hybrid", "($self, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, "
     "ed25519_pubkey_b64, ml_dsa_65_pubkey_b64, policy, soft_freshness_window_seconds=None, "
     "row_age_seconds=None)"),
    ("verify_hybrid_via_directory", "($self, canonical_bytes, signature_key_id, ed25519_sig_b64, "
     "ml_dsa_65_sig_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)"),
    ("verify_signed_key_record", "($self, signed_key_record_json, policy, "
     "soft_freshness_window_seconds=None, row_age_seconds=None)"),
    ("verify_signed_attestation", "($self, signed_attestation_json, policy, "
     "soft_freshness_window_seconds=None, row_age_seconds=None)"),
    ("verify_signed_revocation", "($self, signed_revocation_json, policy, "
     "soft_freshness_window_seconds=None, row_age_seconds=None)"),
    ("verify_trace", "($self, complete_trace_json)"),
    ("canonicalize_envelope_for_signing", "($self, envelope_json)"),
    ("body_sha256", "($self, body_bytes)"),
    ("verify_coord_compare_for_merge", "($self, a_json, b_json)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_text_signatures(name, signature):
    assert getattr(p.Engine, name).__text_signature__ == signature


def b64(data):
    return base64.b64encode(data).decode()


def jcs(value):
    """RFC 8785 bytes of a value made of ASCII texts and integers, which is all these tests
    sign."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


class Signer:
    """The engine's node identity seen from outside: PyNaCl holds its Ed25519 seed, the engine's
    LocalSigner its ML-DSA-65 key."""

    def __init__(self, engine, ed_path):
        with open(ed_path, "rb") as f:
            self.nacl = nacl.signing.SigningKey(f.read())
        self.engine = engine
        self.pubkey_b64 = b64(bytes(self.nacl.verify_key))
        self.pqc_pubkey_b64 = pqc_verifying_key_b64()

    def ed(self, message):
        return self.nacl.sign(message).signature

    def hybrid(self, message):
        ed = self.ed(message)
        return b64(ed), b64(self.engine.local_pqc_sign(message + ed))


@pytest.fixture
def node(data_dir, tmp_path):
    ed, pq = engine_keys(tmp_path)
    e = p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    return e, Signer(e, ed)


MESSAGE = b'{"a":1}'


def test_the_three_calling_thread_doors_answer_as_their_standards_say(node):
    e, _ = node
    # FIPS 180-4 digests of exactly the bytes given.
    for body in (b"", b"abc", bytes(range(256)) * 3):
        assert e.body_sha256(body) == hashlib.sha256(body).digest()
    # Top-level signature members go, nested ones stay; RFC 8785 member order.
    assert e.canonicalize_envelope_for_signing(
        '{"b": 2, "signature": "s", "signature_pqc": "q", "a": {"signature": 1, "z": 0}}'
    ) == b'{"a":{"signature":1,"z":0},"b":2}'
    assert e.canonicalize_envelope_for_signing('[{"signature": 1}, 1e2]') == b'[{"signature":1},100]'


def outcome(kind, age=None):
    return {"outcome": kind, "row_age_seconds": age}


# (what the signer sends, policy, window, row age) -> outcome dict or refusal token.
HYBRID_CASES = [
    ("hybrid", "strict", None, None, outcome("hybrid_verified")),
    ("hybrid", "strict", -5, 10.0, outcome("hybrid_verified")),  # window not examined
    ("hybrid", "soft_freshness", 0.0, None, outcome("hybrid_verified")),
    ("ed_only", "strict", None, None, "verify_hybrid_pending_rejected"),
    ("ed_only", "ed25519_fallback", None, None, outcome("ed25519_fallback")),
    ("ed_only", "soft_freshness", 60, 59.5, outcome("ed25519_hybrid_pending", 59.5)),
    ("ed_only", "soft_freshness", 60.0, 60, "verify_hybrid_soft_freshness_expired"),
    ("ed_only", "soft_freshness", 60.0, None, "verify_hybrid_soft_freshness_expired"),
    ("ed_only", "soft_freshness", 60.0, -1.0, "verify_hybrid_soft_freshness_expired"),
    ("ed_only", "soft_freshness", 60.0, math.nan, "verify_hybrid_soft_freshness_expired"),
    ("ed_only", "soft_freshness", -0.0, 0.0, "verify_hybrid_soft_freshness_expired"),
    ("tampered", "ed25519_fallback", None, None, "verify_hybrid_crypto"),
    ("tampered_pqc", "strict", None, None, "verify_hybrid_crypto"),
    ("sig_without_key", "ed25519_fallback", None, None, "verify_hybrid_pqc_fields_mismatch"),
    ("short_sig", "ed25519_fallback", None, None, "verify_hybrid_invalid_length"),
    ("not_base64", "ed25519_fallback", None, None, "verify_hybrid_base64"),
]


def hybrid_args(signer, case):
    ed, pqc = signer.hybrid(MESSAGE)
    key, pqc_key = signer.pubkey_b64, signer.pqc_pubkey_b64
    if case == "hybrid":
        return MESSAGE, ed, pqc, key, pqc_key
    if case == "ed_only":
        return MESSAGE, ed, None, key, None
    if case == "tampered":
        return MESSAGE + b" ", ed, None, key, None
    if case == "tampered_pqc":
        other = b64(signer.engine.local_pqc_sign(b"other"))
        return MESSAGE, ed, other, key, pqc_key
    if case == "sig_without_key":
        return MESSAGE, "not base64 at all", pqc, key, None  # the pairing is checked first
    if case == "short_sig":
        return MESSAGE, b64(signer.ed(MESSAGE)[:63]), None, key, None
    return MESSAGE, "***", None, key, None


@pytest.mark.parametrize("case, policy, window, age, expected", HYBRID_CASES)
def test_verify_hybrid_under_each_policy(node, case, policy, window, age, expected):
    e, signer = node
    args = hybrid_args(signer, case) + (policy, window, age)
    if isinstance(expected, dict):
        got = e.verify_hybrid(*args)
        assert got == expected and list(got) == ["outcome", "row_age_seconds"]
    else:
        with pytest.raises(ValueError) as refused:
            e.verify_hybrid(*args)
        assert str(refused.value) == expected


POLICY_CASES = [
    ("Strict", None, 'unknown policy "Strict" (expected strict / ed25519_fallback / soft_freshness)'),
    ("strict ", None,
     'unknown policy "strict " (expected strict / ed25519_fallback / soft_freshness)'),
    ('a"b\\', None,
     'unknown policy "a\\"b\\\\" (expected strict / ed25519_fallback / soft_freshness)'),
    ("soft_freshness", None, "soft_freshness policy requires soft_freshness_window_seconds"),
    ("soft_freshness", -1.0, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", math.inf, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", math.nan, "soft_freshness_window_seconds must be a non-negative finite float"),
]


@pytest.mark.parametrize("policy, window, text", POLICY_CASES)
def test_a_bad_policy_is_refused_before_any_key_is_looked_up(node, policy, window, text):
    e, signer = node
    ed, pqc = signer.hybrid(MESSAGE)
    calls = [
        lambda: e.verify_hybrid(MESSAGE, ed, pqc, signer.pubkey_b64, signer.pqc_pubkey_b64,
                                policy, window),
        # An unknown signer: the lookup would say verify_unknown_key.
        lambda: e.verify_hybrid_via_directory(MESSAGE, "nobody", ed, pqc, policy, window),
    ]
    for call in calls:
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == text


def test_a_window_beyond_any_duration_is_refused_not_wrapped(node):
    e, signer = node
    ed = b64(signer.ed(MESSAGE))
    for window, age in ((2.0 ** 64, 1.0), (60.0, 2.0 ** 70)):
        with pytest.raises(ValueError, match="too large for a duration"):
            e.verify_hybrid(MESSAGE, ed, None, signer.pubkey_b64, None, "soft_freshness", window,
                            age)
    # A large window that fits is kept whole: a row a century old is still fresh under it.
    assert e.verify_hybrid(MESSAGE, ed, None, signer.pubkey_b64, None, "soft_freshness",
                           9.0e9, 3.2e9)["outcome"] == "ed25519_hybrid_pending"


ARGUMENT_CASES = [
    (lambda e: e.verify_hybrid(bytearray(MESSAGE), "s", None, "k", None, "strict"), TypeError,
     "verify_hybrid() argument 'canonical_bytes' must be bytes, not bytearray"),
    (lambda e: e.verify_hybrid(MESSAGE, b"s", None, "k", None, "strict"), TypeError,
     "verify_hybrid() argument 'ed25519_sig_b64' must be str, not bytes"),
    (lambda e: e.verify_hybrid(MESSAGE, "s", None, "k", None, "strict", "60"), TypeError,
     "verify_hybrid() argument 'soft_freshness_window_seconds' must be float, not str"),
    (lambda e: e.verify_hybrid_via_directory(MESSAGE, 5, "s", None, "strict"), TypeError,
     "verify_hybrid_via_directory() argument 'signature_key_id' must be str, not int"),
    (lambda e: e.verify_signed_key_record("{}", "strict", None, []), TypeError,
     "verify_signed_key_record() argument 'row_age_seconds' must be float, not list"),
    (lambda e: e.body_sha256(bytearray(b"x")), TypeError,
     "body_sha256() argument 'body_bytes' must be bytes, not bytearray"),
    (lambda e: e.verify_trace(), TypeError, None),
    # The record is read before the policy: a malformed record wins over a bad word.
    (lambda e: e.verify_signed_key_record("{", "bogus"), ValueError,
     "SignedKeyRecord JSON decode: "),
    (lambda e: e.verify_signed_attestation('{"other": 1}', "strict"), ValueError,
     "SignedAttestation JSON decode: missing field `attestation`"),
    (lambda e: e.verify_signed_revocation("[] x", "strict"), ValueError,
     "SignedRevocation JSON decode: "),
    (lambda e: e.verify_trace("{}"), ValueError, "CompleteTrace JSON decode: "),
    (lambda e: e.canonicalize_envelope_for_signing("{"), ValueError, "envelope JSON decode: "),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_CASES)
def test_argument_refusals_leave_the_engine_usable(node, call, exc, text):
    e, _ = node
    with pytest.raises(exc) as refused:
        call(e)
    if text is not None:
        assert str(refused.value).startswith(text), str(refused.value)
    assert e.body_sha256(b"") == hashlib.sha256(b"").digest()


def test_a_closed_engine_is_refused_before_anything_is_decoded(node):
    e, _ = node
    e.close_blocking()
    for call in (lambda: e.verify_signed_key_record("{", "bogus"),
                 lambda: e.verify_hybrid(MESSAGE, "s", None, "k", None, "bogus"),
                 lambda: e.canonicalize_envelope_for_signing("{"),
                 lambda: e.body_sha256(b"")):
        with pytest.raises(p.EngineClosed):
            call()
    with pytest.raises(TypeError):  # argument types come first of all
        e.body_sha256("text")


# ---- the directory forms, on every store -------------------------------------------------------

@pytest.fixture(params=["file", "memory", "postgres"])
def store_node(request, data_dir, tmp_path):
    store = open_store(request.param, tmp_path / "store")
    ed, pq = engine_keys(tmp_path)
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    me = e.register_self_federation_key("node", "ref:a")
    yield store, e, Signer(e, ed), me
    e.close_blocking()


def record_fields(kind, me, envelope, ed, pqc):
    scrub = {"scrub_signature_classical": ed, "scrub_signature_pqc": pqc, "scrub_key_id": me,
             "scrub_timestamp": "2026-01-01T00:00:00Z", "original_content_hash": "00" * 32,
             "persist_row_hash": ""}
    if kind == "key_record":
        return "record", dict(
            scrub, key_id="agent-x", pubkey_ed25519_base64="AAAA", algorithm="hybrid",
            identity_type="agent", identity_ref="ref", valid_from="2026-01-01T00:00:00Z",
            registration_envelope=envelope)
    if kind == "attestation":
        return "attestation", dict(
            scrub, attestation_id="a-1", attesting_key_id=me, attested_key_id="agent-x",
            attestation_type="vouches_for", asserted_at="2026-01-01T00:00:00Z",
            attestation_envelope=envelope)
    return "revocation", dict(
        scrub, revocation_id="r-1", revoked_key_sha256_ed25519_raw="00" * 32,
        revoking_key_id=me, revoked_at="2026-01-01T00:00:00Z",
        effective_at="2026-01-01T00:00:00Z", revocation_envelope=envelope)


SIGNED_DOORS = {"key_record": "verify_signed_key_record",
                "attestation": "verify_signed_attestation",
                "revocation": "verify_signed_revocation"}


@pytest.mark.parametrize("kind", sorted(SIGNED_DOORS))
def test_signed_records_verify_against_the_directory_keys_of_their_scrub_key(store_node, kind):
    _, e, signer, me = store_node
    door = getattr(e, SIGNED_DOORS[kind])
    envelope = {"subject": "agent-x", "n": 7, "signature": "kept"}  # nothing is stripped
    ed, pqc = signer.hybrid(jcs(envelope))

    def signed(**changes):
        member, fields = record_fields(kind, me, envelope, ed, pqc)
        fields.update(changes)
        return json.dumps({member: fields, "extra": True})

    assert door(signed(), "strict") == outcome("hybrid_verified")
    envelope_key = {"key_record": "registration_envelope", "attestation": "attestation_envelope",
                    "revocation": "revocation_envelope"}[kind]
    tampered = dict(envelope, n=8)
    cases = [
        (signed(**{envelope_key: tampered}), "strict", "verify_hybrid_crypto"),
        # The directory holds an ML-DSA-65 key for the signer: a missing half is a mismatch
        # under every policy.
        (signed(scrub_signature_pqc=None), "ed25519_fallback", "verify_hybrid_pqc_fields_mismatch"),
        (signed(scrub_key_id="nobody"), "strict", "verify_unknown_key"),
    ]
    for text, policy, token in cases:
        with pytest.raises(ValueError) as refused:
            door(text, policy)
        assert str(refused.value) == token


def test_the_directory_keys_decide_never_the_callers(store_node):
    store, e, signer, me = store_node
    ed, pqc = signer.hybrid(MESSAGE)
    assert e.verify_hybrid_via_directory(MESSAGE, me, ed, pqc, "strict", None, 5.0) == \
        outcome("hybrid_verified")
    stranger = nacl.signing.SigningKey.generate()
    forged = b64(stranger.sign(MESSAGE).signature)
    cases = [
        (MESSAGE, me, forged, b64(e.local_pqc_sign(MESSAGE + base64.b64decode(forged))),
         "verify_hybrid_crypto"),
        (MESSAGE + b"x", me, ed, pqc, "verify_hybrid_crypto"),
        (MESSAGE, me, ed, None, "verify_hybrid_pqc_fields_mismatch"),
        (MESSAGE, "nobody", ed, pqc, "verify_unknown_key"),
    ]
    for message, key_id, sig, pqc_sig, token in cases:
        for policy in ("strict", "ed25519_fallback"):
            with pytest.raises(ValueError) as refused:
                e.verify_hybrid_via_directory(message, key_id, sig, pqc_sig, policy)
            assert str(refused.value) == token
    if store.kind == "memory":
        return
    # A key registered without its ML-DSA-65 half: only then do the pending outcomes exist.
    pending = nacl.signing.SigningKey(bytes([7]) * 32)
    store.key("pending-1", b64(bytes(pending.verify_key)))
    sig = b64(pending.sign(MESSAGE).signature)
    assert e.verify_hybrid_via_directory(MESSAGE, "pending-1", sig, None, "ed25519_fallback") == \
        outcome("ed25519_fallback")
    assert e.verify_hybrid_via_directory(MESSAGE, "pending-1", sig, None, "soft_freshness", 30,
                                         1.25) == outcome("ed25519_hybrid_pending", 1.25)
    with pytest.raises(ValueError) as refused:
        e.verify_hybrid_via_directory(MESSAGE, "pending-1", sig, pqc, "ed25519_fallback")
    assert str(refused.value) == "verify_hybrid_pqc_fields_mismatch"


def trace(me, version, note="plain"):
    return {
        "trace_id": "t-1", "thought_id": "th-1", "agent_id_hash": "ah",
        "started_at": "2026-01-01T00:00:00Z", "completed_at": "2026-01-01T00:00:01Z",
        "trace_level": "generic", "trace_schema_version": version,
        "components": [{"component_type": "observation", "event_type": "THOUGHT_START",
                        "timestamp": "2026-01-01T00:00:00Z", "data": {"note": note}}],
        "signature": "", "signature_key_id": me,
    }


def trace_signing_bytes(t, python_form):
    """The extended nine-field layout of the 2.7.9 and 3.0.0 schemas, canonicalized as the
    schema's major version says: Python's json.dumps form (ASCII escapes) below 3, RFC 8785
    (UTF-8 as is) from 3 on."""
    shape = {k: t[k] for k in ("trace_id", "thought_id", "agent_id_hash", "started_at",
                               "completed_at", "trace_level", "trace_schema_version")}
    shape["task_id"] = None
    shape["components"] = [dict(c, agent_id_hash=t["agent_id_hash"]) for c in t["components"]]
    return json.dumps(shape, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=python_form).encode()


def test_trace_signatures_follow_their_schema_version(store_node):
    _, e, signer, me = store_node

    def signed(version, python_form, encode=b64):
        t = trace(me, version, note="caf\u00e9")
        t["signature"] = encode(signer.ed(trace_signing_bytes(t, python_form)))
        return t

    urlsafe = lambda sig: base64.urlsafe_b64encode(sig).decode().rstrip("=")
    for t in (signed("2.7.9", True), signed("3.0.0", False), signed("3.0.0", False, urlsafe)):
        assert e.verify_trace(json.dumps(t)) == {"verified": True,
                                                 "schema_version": t["trace_schema_version"]}
    wrong_form = signed("3.0.0", True)  # signed over the ASCII-escaped bytes
    unknown = dict(signed("2.7.9", True), signature_key_id="nobody")
    short = dict(signed("2.7.9", True), signature=b64(b"\0" * 63))
    garbled = dict(signed("2.7.9", True), signature="!!")
    unsupported = signed("2.7.1", True)
    for t, token in [(wrong_form, "verify_signature_mismatch"),
                     (unknown, "verify_unknown_key"),
                     (short, "verify_invalid_signature"),
                     (garbled, "verify_invalid_signature"),
                     (unsupported, "verify_unsupported_schema_version")]:
        with pytest.raises(ValueError) as refused:
            e.verify_trace(json.dumps(t))
        assert str(refused.value) == token


def test_verifications_run_side_by_side_with_the_interpreter_lock_released(store_node):
    _, e, signer, me = store_node
    ed, pqc = signer.hybrid(MESSAGE)
    results, errors = [], []

    def worker():
        try:
            for _ in range(20):
                results.append(e.verify_hybrid_via_directory(MESSAGE, me, ed, pqc, "strict"))
                results.append(e.verify_hybrid(MESSAGE, ed, pqc, signer.pubkey_b64,
                                               signer.pqc_pubkey_b64, "strict"))
        except Exception as failure:  # noqa: BLE001 - collected for the assertion
            errors.append(failure)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [outcome("hybrid_verified")] * 160


def test_merge_ballots_rank_by_quorum_then_time_then_hash(data_dir):
    e = p.Engine("sqlite::memory:", "node-signer")

    def ballot(weight, at, digest):
        return json.dumps({"quorum_weight": weight, "signed_timestamp": at,
                           "canonical_bytes_hash": digest})
    early, late = "2026-03-01T10:00:00Z", "2026-03-01T11:00:00+01:00"  # one instant
    cases = [
        (ballot(2, early, "ff"), ballot(1, early, "00"), -1),  # the heavier quorum wins
        (ballot(1, early, "00"), ballot(1, "2026-03-01T10:00:01Z", "ff"), 1),  # then the later
        (ballot(1, early, "ab"), ballot(1, late, "ab"), 0),  # offsets do not make two instants
        (ballot(1, early, "ab"), ballot(1, early, "abc"), -1),  # then the smaller hash text
    ]
    for a, b, winner in cases:
        assert e.verify_coord_compare_for_merge(a, b) == winner
        assert e.verify_coord_compare_for_merge(b, a) == -winner
    for bad_a, bad_b, prefix in (("5", "5", "a_json decode: "),
                                 (ballot(1, early, "ab"), "[1]", "b_json decode: ")):
        with pytest.raises(ValueError) as refused:
            e.verify_coord_compare_for_merge(bad_a, bad_b)
        assert str(refused.value).startswith(prefix)

