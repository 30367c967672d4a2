"""Engine.put_blob_signing on a SQLite file, SQLite in memory and PostgreSQL: one blob (inline or
an external reference) stored with this node's holds_bytes claim, signed by the engine's own
hybrid key over the claim envelope's RFC 8785 bytes, in one write. Every argument refusal comes
in its order (address, body, instant, id) before anything is stored; a claim the engine cannot
sign as the named attester stores neither the blob nor the claim."""

import base64
import hashlib
import json

import nacl.exceptions
import nacl.signing
import pytest

import fenra_persist as p
import record_stores

BODY = b"one blob, held here"
SHA = hashlib.sha256(BODY).hexdigest()
AT = "2026-04-01T12:00:00Z"
CLAIM_ID = "6a1f0c52-9b3e-4d7a-8c21-5e0f9d4b3a10"


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    e = record_stores.open_node(request.param, seeds, tmp_path)
    e.me = e.register_self_federation_key("agent", "ref:a")
    yield e
    e.close_blocking()


def claims(e, sha=SHA):
    tag = "holds_bytes:sha256:" + sha[:8]
    return [row for row in json.loads(e.list_attestations_by(e.me))
            if row["attestation_type"] == tag]


def ingest(e, sha=SHA, inline=b64(BODY), external=None, media_type="text/plain", attester=None,
           now=AT, claim_id=CLAIM_ID):
    return e.put_blob_signing(sha, inline, external, media_type,
                              e.me if attester is None else attester, now, claim_id)


def jcs(value):
    """RFC 8785 text of the claim envelope (ASCII text and integers only)."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_text_signature():
    assert p.Engine.put_blob_signing.__text_signature__ == (
        "($self, sha256_hex, body_inline_b64, external_ref_json, media_type, attesting_key_id, "
        "now_iso, attestation_id_uuid)")


def test_an_inline_blob_is_stored_with_its_signed_claim(node, seeds):
    assert ingest(node, claim_id=CLAIM_ID.upper()) is None
    assert node.has_blob_json(SHA)
    (claim,) = claims(node)
    assert claim["attestation_id"] == CLAIM_ID
    assert claim["attesting_key_id"] == node.me
    assert claim["asserted_at"] == AT
    envelope = claim["attestation_envelope"]
    assert (envelope["kind"], envelope["evidence_refs"], envelope["size"]) == (
        "holds_bytes", [SHA], len(BODY))
    assert envelope["row"]["cohort_scope"] == "federation"
    # The Ed25519 half verifies under the node's own seed over the envelope's canonical bytes.
    with open(seeds[0], "rb") as f:
        verify_key = nacl.signing.SigningKey(f.read()).verify_key
    signature = base64.b64decode(claim["scrub_signature_classical"])
    verify_key.verify(jcs(envelope).encode(), signature)
    with pytest.raises(nacl.exceptions.BadSignatureError):
        verify_key.verify(jcs(dict(envelope, size=len(BODY) + 1)).encode(), signature)
    assert len(base64.b64decode(claim["scrub_signature_pqc"])) == 3309
    # The same attestation id again is refused by the write; the first claim stays alone.
    with pytest.raises((ValueError, RuntimeError)):
        ingest(node)
    assert len(claims(node)) == 1


def test_an_external_blob_claims_its_declared_size(node):
    sha = "ab" * 32
    ref = json.dumps({"uri": "https://example.org/b", "size_bytes": 4096, "media_type": None,
                      "unknown": 1}) + "  "
    assert ingest(node, sha=sha, inline=None, external=ref, media_type=None) is None
    (claim,) = claims(node, sha)
    assert claim["attestation_envelope"]["size"] == 4096


REFUSALS = [
    # (changes, message): each also carries the later faults, which must not be the ones named.
    (dict(sha="zz" * 32, inline=b64(BODY), external="{}", now="x", claim_id="y"),
     r"^sha256 hex decode: "),
    (dict(sha="ab" * 31, inline=None, now="x"),
     r"^sha256 must be 32 bytes \(64 hex chars\), got 31 bytes$"),
    (dict(inline=b64(BODY), external="{}", now="x", claim_id="y"),
     r"^put_blob_signing: pass either body_inline_b64 or external_ref_json, not both$"),
    (dict(inline=None, external=None, now="x", claim_id="y"),
     r"^put_blob_signing: one of body_inline_b64 / external_ref_json required$"),
    (dict(inline="not base64!", now="x"), r"^put_blob_signing inline base64 decode: "),
    (dict(inline=None, external='{"uri": "u"}', now="x"),
     r"^put_blob_signing external_ref_json decode: missing field `size_bytes`"),
    (dict(inline=None, external='{"uri": "u", "size_bytes": -1}'),
     r"^put_blob_signing external_ref_json decode: "),
    (dict(now="2026-04-01", claim_id="y"), r"^put_blob_signing now_iso parse: "),
    (dict(now="2026-04-01T12:00:00", claim_id="y"), r"^put_blob_signing now_iso parse: "),
    (dict(claim_id="not-a-uuid"), r"^put_blob_signing attestation_id_uuid parse: "),
    (dict(inline=""), r"^blob_invalid_argument$"),
    (dict(inline=None, external='{"uri": "u", "size_bytes": 0, "media_type": null}'),
     r"^blob_invalid_argument$"),
    (dict(attester=""), r"^blob_invalid_argument$"),
    (dict(attester="someone-else"),
     r"^blob_attestation_emission_failed: hybrid-only: the LocalSigner \(.+\) is not the claimed "
     r"attester \(someone-else\); a holds_bytes claim is signed by the attester itself"),
]


@pytest.mark.parametrize("changes,message", REFUSALS)
def test_refusals_store_nothing(data_dir, seeds, tmp_path, changes, message):
    e = record_stores.open_node("memory", seeds, tmp_path)
    e.me = e.register_self_federation_key("agent", "ref:a")
    with pytest.raises(ValueError, match=message):
        ingest(e, **changes)
    assert claims(e) == [] and not e.has_blob_json(SHA)
    assert ingest(e) is None
    assert len(claims(e)) == 1


def test_an_engine_without_a_post_quantum_key_refuses_before_any_write(data_dir, seeds, tmp_path):
    e = p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=seeds[0])
    with pytest.raises(ValueError, match=r"^blob_attestation_emission_failed: hybrid-only: "):
        e.put_blob_signing(SHA, b64(BODY), None, None, "anyone", AT, CLAIM_ID)
    assert not e.has_blob_json(SHA)


def test_argument_types_and_the_closed_engine(data_dir, seeds, tmp_path):
    e = record_stores.open_node("memory", seeds, tmp_path)
    args = [SHA, b64(BODY), None, None, "k", AT, CLAIM_ID]
    names = ["sha256_hex", "body_inline_b64", "external_ref_json", "media_type",
             "attesting_key_id", "now_iso", "attestation_id_uuid"]
    for i, name in enumerate(names):
        wrong = list(args)
        wrong[i] = 7
        with pytest.raises(TypeError, match=name):
            e.put_blob_signing(*wrong)
    with pytest.raises(TypeError):
        e.put_blob_signing(SHA, b64(BODY), None, None, "k", AT)  # every argument is required
    e.close()
    with pytest.raises(p.EngineClosed):
        e.put_blob_signing(*args)
