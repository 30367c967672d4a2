"""The engine's own bound-hybrid signature of a built record: Ed25519 over the preimage and
ML-DSA-65 over the preimage followed by that signature, never over the preimage alone; an engine
without a local key, or without its post-quantum half, signs nothing it hands out."""

import base64
import json

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p
from test_capacity_shape_builds import BUDGET, WANT, want_preimage


def test_the_post_quantum_half_covers_the_classical_one(data_dir, seeds, tmp_path):
    ed, pq = seeds
    e = p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    wire = json.loads(e.build_corpus_want_v1(json.dumps(WANT)))
    classical = base64.b64decode(wire["signature_ed25519_base64"])
    pqc = base64.b64decode(wire["signature_ml_dsa_65_base64"])
    preimage = want_preimage(WANT)
    ed25519.Ed25519PublicKey.from_public_bytes(
        base64.b64decode(e.local_public_key_b64())).verify(classical, preimage)
    # The node's ML-DSA-65 signing is deterministic: the same key over the bound message gives
    # the same bytes, over the preimage alone different ones.
    assert pqc == e.local_pqc_sign(preimage + classical)
    assert pqc != e.local_pqc_sign(preimage)
    e.close()


@pytest.mark.parametrize("identity, text", [
    ("none", "no local signing key configured (pass local_key_id + local_key_path to the Engine "
             "constructor)"),
    ("classical", "PQC local not configured (set pqc_key_id + pqc_key_path)"),
])
def test_an_engine_without_both_halves_refuses(data_dir, seeds, tmp_path, identity, text):
    keys = {} if identity == "none" else {"local_key_id": "node", "local_key_path": seeds[0]}
    e = p.Engine("sqlite::memory:", "node-signer", **keys)
    for build in ("build_corpus_want_v1", "build_storage_budget_v1"):
        payload = WANT if build == "build_corpus_want_v1" else BUDGET
        with pytest.raises(ValueError) as refused:
            getattr(e, build)(json.dumps(payload))
        assert type(refused.value) is ValueError and str(refused.value) == text
    # The engine goes on answering.
    assert e.list_consumers() == "{}"
    e.close()
