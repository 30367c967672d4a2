"""The roots of trust through Engine, on a SQLite file, SQLite in memory and PostgreSQL: the
binding check of a claimed key, a witness's co-signature of a lineage head made with the node's
real hybrid key (Ed25519 checked here by an independent implementation), the lineage head and
community views, and the trust-root bundle this node serves and its pin. The build's own genesis
bundle verifies on every fresh store, so each pin refusal below is judged after its quorum; a
changed or short-quorum bundle is refused before anything else and writes nothing."""

import base64
import datetime
import inspect
import json
import re

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p
import record_stores

METHODS = [
    ("root_binding", "($self, key_id, claimed_pubkey_ed25519_base64)"),
    ("lineage_head_json", "($self, community_key_id)"),
    ("put_lineage_head_cosign_json", "($self, payload_json)"),
    ("resolve_community_json", "($self, community_key_id)"),
    ("trust_root_bundle_response_json", "($self)"),
    ("pin_trust_from_bundle_response_json", "($self, response_json)"),
]


def jcs(value):
    # RFC 8785 for objects of strings only.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def now_text(seconds=0):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


@pytest.fixture
def engine(data_dir, dsn, tmp_path):
    ed, pq = record_stores.engine_keys(tmp_path)
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield e
    e.close_blocking(10.0)


def test_every_method_publishes_its_text_signature():
    for name, signature in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == signature
        assert list(inspect.signature(getattr(p.Engine, name)).parameters) == [
            x.strip() for x in signature[1:-1].replace("$self", "self").split(",")]


# ---- the binding check ------------------------------------------------------------------------

def test_root_binding_answers_a_verdict_for_every_rejection(engine):
    me = engine.register_self_federation_key("witness", "ref:w")
    pub = engine.local_public_key_b64()
    unknown = json.loads(engine.root_binding("nobody", pub))
    assert unknown == {"verdict": "rejected", "reason": "unknown_key_id", "key_id": "nobody"}
    # The same 32 bytes in the URL-safe alphabet without padding are another text.
    other_text = base64.urlsafe_b64encode(base64.b64decode(pub)).decode().rstrip("=")
    assert other_text != pub
    mismatch = engine.root_binding(me, other_text)
    assert mismatch == json.dumps(
        {"verdict": "rejected", "reason": "pubkey_mismatch", "key_id": me,
         "claimed_pubkey_ed25519_base64": other_text, "directory_pubkey_ed25519_base64": pub},
        separators=(",", ":"))
    # The node's own record is its one-link chain; a witness is no steward bootstrap.
    assert json.loads(engine.root_binding(me, pub)) == {
        "verdict": "rejected", "reason": "not_rooted_at_steward", "key_id": me,
        "identity_type": "witness"}


def test_a_steward_key_outside_the_genesis_anchor_is_not_rooted(engine):
    me = engine.register_self_federation_key("steward", "ref:s")
    pub = engine.local_public_key_b64()
    assert json.loads(engine.root_binding(me, pub)) == {
        "verdict": "rejected", "reason": "terminus_not_in_anchor", "key_id": me,
        "terminus_pubkey_ed25519_base64": pub}


# ---- lineage heads and co-signatures ------------------------------------------------------------

def cosign(engine, witness, sign=True, sign_over=None, **fields):
    """A co-signature of a head nobody holds, by `witness`, signed with the node's hybrid key."""
    c = {"lineage_key_id": "fam-1", "head_digest_sha256_hex": "ab" * 32,
         "head_asserted_at": "2026-05-01T00:00:00.250Z", "signed_at": now_text(),
         "witness_key_id": witness}
    c.update(fields)
    message = {"domain": "fenra.lineage_head_cosign.v1",
               **{k: v for k, v in c.items() if v is not None}}
    if sign_over:
        message.update(sign_over)
    if sign:
        pair = engine.local_sign_hybrid(jcs(message))
        ed25519.Ed25519PublicKey.from_public_bytes(
            base64.b64decode(engine.local_public_key_b64())).verify(pair["classical_sig"],
                                                                    jcs(message))
        c["signature_classical"] = base64.b64encode(pair["classical_sig"]).decode()
        c["signature_pqc"] = base64.b64encode(pair["pqc_sig"]).decode()
    return c


def test_a_cosign_is_held_once_and_each_refusal_is_an_outcome(engine):
    me = engine.register_self_federation_key("witness", "ref:w")
    # A head no lineage of this node holds: held, then unchanged when sent again.
    held = cosign(engine, me)
    assert engine.put_lineage_head_cosign_json(json.dumps(held)) == (
        '{"outcome":"held_for_unknown_head"}')
    assert engine.put_lineage_head_cosign_json(json.dumps(held)) == '{"outcome":"unchanged"}'
    # The array of the eight values in order is the same record; an extra key and a null prior
    # are read past.
    order = ["lineage_key_id", "head_digest_sha256_hex", "head_asserted_at",
             "prior_head_digest_sha256_hex", "signed_at", "witness_key_id",
             "signature_classical", "signature_pqc"]
    assert engine.put_lineage_head_cosign_json(json.dumps([held.get(k) for k in order])) == (
        '{"outcome":"unchanged"}')
    other = cosign(engine, me, head_digest_sha256_hex="cd" * 32, prior_head_digest_sha256_hex=None)
    assert engine.put_lineage_head_cosign_json(json.dumps({**other, "note": "x"})) == (
        '{"outcome":"held_for_unknown_head"}')

    refused = [
        ("a digest in upper case", cosign(engine, me, head_digest_sha256_hex="AB" * 32),
         "malformed"),
        ("signed over another head", cosign(engine, me, sign_over={"head_digest_sha256_hex":
                                                                   "ef" * 32}),
         "signature_invalid"),
        ("no signature", cosign(engine, me, sign=False), "signature_invalid"),
        ("an unregistered witness", cosign(engine, "nobody"), "witness_not_registered"),
        ("signed an hour ahead", cosign(engine, me, signed_at=now_text(3600)), "skew"),
    ]
    for name, payload, reason in refused:
        assert json.loads(engine.put_lineage_head_cosign_json(json.dumps(payload))) == {
            "outcome": "refused", "reason": reason}, name
    # The node holds no lineage for either key: the text null, not None.
    assert engine.lineage_head_json("fam-1") == "null"
    assert engine.lineage_head_json("") == "null"


@pytest.mark.parametrize("text,message", [
    ('{"lineage_key_id":"l","head_digest_sha256_hex":"d","head_asserted_at":"t",'
     '"signed_at":"s","witness_key_id":"w",\n"witness_key_id":"w"}',
     "duplicate field `witness_key_id` at line 2 column"),
    ('{"lineage_key_id":"l","head_digest_sha256_hex":"d","head_asserted_at":"t",'
     '"witness_key_id":"w"}', "missing field `signed_at` at line 1 column"),
    ('["l","d","t",null,"s"]', "struct LineageHeadCosign with 8 elements"),
    ('{"lineage_key_id":5}', "invalid type: integer `5`"),
], ids=["duplicate", "missing", "short array", "wrong type"])
def test_a_cosign_that_does_not_decode_is_a_value_error(engine, text, message):
    with pytest.raises(ValueError) as raised:
        engine.put_lineage_head_cosign_json(text)
    assert str(raised.value).startswith("lineage head cosign decode: ")
    assert message in str(raised.value)


# ---- community resolution ----------------------------------------------------------------------

def test_an_ordinary_community_resolves_from_its_stored_row(engine):
    me = engine.register_self_federation_key("user", "ref:node")
    assert engine.resolve_community_json("com-1") is None
    assert engine.resolve_community_json("") is None
    engine.put_community_json(json.dumps({
        "community_key_id": "com-1", "community_name": "the com",
        "members": [{"key_id": me, "joined_at": "2026-05-01T00:00:00Z", "role": "founder"}],
        "founded_at": "2026-04-30T12:00:00Z", "consensus_protocol": "majority",
        "persist_row_hash": ""}))
    assert engine.resolve_community_json("com-1") == (
        '{"community_key_id":"com-1","founders":["' + me + '"],"members":[],'
        '"cohort_subkind":null,"consensus_protocol":"majority",'
        '"consensus_protocol_entrenched":false,"live":true,"witnessed":false,'
        '"unwitnessed_tail":0}')
    # Unrooted: the trust root this store holds no row for.
    assert engine.resolve_community_json("fenra-canonical") is None


# ---- the trust-root bundle ---------------------------------------------------------------------

def test_the_served_bundle_carries_no_row_before_the_trust_root_is_held(engine):
    text = engine.trust_root_bundle_response_json()
    served = json.loads(text)
    assert list(served) == ["bundle", "authorization_digest", "charter_root_key_id", "community",
                            "community_member_records"]
    assert list(served["bundle"]) == ["version", "family_key_id", "holders", "serve_nodes",
                                      "consensus_protocol", "attestations", "authorizations",
                                      "produced_at"]
    assert re.fullmatch("[0-9a-f]{64}", served["authorization_digest"])
    assert served["charter_root_key_id"] == served["bundle"]["family_key_id"]
    assert served["community"] is None and served["community_member_records"] == []
    assert engine.trust_root_bundle_response_json() == text
    with pytest.raises(TypeError):
        engine.trust_root_bundle_response_json("x")


def test_a_pin_refuses_before_it_writes(engine):
    served = json.loads(engine.trust_root_bundle_response_json())
    bundle = served["bundle"]
    changed = {**bundle, "produced_at": "2030-01-01T00:00:00Z"}
    short = {**bundle, "authorizations": bundle["authorizations"][:1]}
    cases = [
        # The quorum verifies, so the missing row is what is refused, with or without a reason.
        ("no row", served, ValueError, "federation_invalid_argument"),
        ("no row, withheld", {**served, "community_withheld": "not a trust-root community"},
         ValueError, "federation_invalid_argument"),
        # The sender's digest and charter root are not read.
        ("wrong words", {**served, "authorization_digest": "0" * 64,
                         "charter_root_key_id": "x"}, ValueError, "federation_invalid_argument"),
        # A bundle changed after signing, or one holder short, is refused first.
        ("changed", {**served, "bundle": changed}, ValueError,
         "federation_genesis_bundle_invalid"),
        ("short quorum", {**served, "bundle": short}, ValueError,
         "federation_genesis_bundle_invalid"),
    ]
    for name, response, kind, text in cases:
        with pytest.raises(kind) as raised:
            engine.pin_trust_from_bundle_response_json(json.dumps(response))
        assert str(raised.value).startswith(text), name
    # The array of the seven members in order reads as the same response.
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        engine.pin_trust_from_bundle_response_json(json.dumps(
            [bundle, served["authorization_digest"], served["charter_root_key_id"], None, None,
             [], []]))
    assert engine.lookup_community_json("fenra-canonical") is None


# Each text is made from the served bundle (`b`).
@pytest.mark.parametrize("text,message", [
    (lambda b: '{"bundle":' + b + ',"authorization_digest":"d"}',
     "missing field `charter_root_key_id` at line 1 column"),
    (lambda b: '{"bundle":' + b + ',"authorization_digest":"d","charter_root_key_id":"k",\n'
               '"charter_root_key_id":"k"}',
     "duplicate field `charter_root_key_id` at line 2 column"),
    (lambda b: '[' + b + ',"d","k"]', "struct TrustRootBundleResponse with 7 elements"),
    (lambda b: '{"bundle":' + b + ',"authorization_digest":"d","charter_root_key_id":"k"}]',
     "trailing characters at line 1 column"),
    (lambda b: '{"bundle":{},"authorization_digest":"d","charter_root_key_id":"k"}',
     "missing field `version`"),
], ids=["missing", "duplicate", "short array", "trailing", "bundle"])
def test_a_response_that_does_not_decode_is_a_value_error(engine, text, message):
    bundle = json.dumps(json.loads(engine.trust_root_bundle_response_json())["bundle"])
    with pytest.raises(ValueError) as raised:
        engine.pin_trust_from_bundle_response_json(text(bundle))
    assert str(raised.value).startswith("trust-root response decode: ")
    assert message in str(raised.value)


def test_a_response_without_its_charter_root_names_that_member(engine):
    served = json.loads(engine.trust_root_bundle_response_json())
    del served["charter_root_key_id"]
    with pytest.raises(ValueError) as raised:
        engine.pin_trust_from_bundle_response_json(json.dumps(served))
    assert str(raised.value).startswith("trust-root response decode: missing field "
                                        "`charter_root_key_id` at line 1 column")
