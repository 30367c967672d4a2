"""The node's own key record without an envelope of the host's: only the subject binding, its
expiry included; and on an engine without a post-quantum identity, the classical half
alone with a null ML-DSA-65 key in the binding."""

import json

import pytest

import fenra_persist as p
from record_stores import engine_keys, open_store


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
@pytest.mark.parametrize("hybrid", [True, False])
def test_the_bare_registration_binds_the_subject_only(data_dir, tmp_path, kind, hybrid):
    store = open_store(kind, tmp_path / "store")
    ed, pq = engine_keys(tmp_path)
    extra = {"local_pqc_key_id": "node-pqc", "local_pqc_key_path": pq} if hybrid else {}
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed, **extra)
    me = e.register_self_federation_key("node", "ref:a", "2031-06-01T00:00:00Z")
    record = json.loads(e.lookup_public_key(me))
    envelope = record["registration_envelope"]
    # The expiry is bound too: a record whose envelope does not name its valid_until is
    # refused by the subject binding every key record passes.
    assert sorted(envelope) == ["identity_type", "key_id", "pubkey_ed25519_base64",
                                "pubkey_ml_dsa_65_base64", "valid_until"]
    assert envelope["valid_until"].startswith("2031-06-01T00:00:00")
    assert (envelope["key_id"], envelope["identity_type"]) == (me, "node")
    assert record["valid_until"] == "2031-06-01T00:00:00Z"
    assert record["scrub_key_id"] == me
    if hybrid:
        assert envelope["pubkey_ml_dsa_65_base64"] == record["pubkey_ml_dsa_65_base64"]
        assert "scrub_signature_pqc" in record and "pqc_completed_at" in record
    else:
        assert envelope["pubkey_ml_dsa_65_base64"] is None
        for member in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc", "pqc_completed_at"):
            assert member not in record
    e.close()
