"""The key grant emission doors: re-emitting one axis's set and the pending pass."""

import pytest

import fenra_persist as p


def hybrid_engine(seeds):
    ed, pq = seeds
    return p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def test_a_node_that_owes_nothing_emits_nothing(data_dir, seeds):
    e = hybrid_engine(seeds)
    assert e.emit_pending_key_grants() == 0
    axis = ('{"axis":"epoch","community_key_id":"c1","minter_key_id":"m","epoch":3}')
    assert e.emit_key_grant(axis) is None
    content = '{"axis":"content","at_rest_sha256":"' + "ab" * 32 + \
              '","cohort_scope":"self","owner_key_id":"o"}'
    assert e.emit_key_grant(content) is None


@pytest.mark.parametrize("axis_json, detail", [
    ('{"axis":"epoch","community_key_id":"c1","minter_key_id":"m","epoch":3} x',
     "trailing characters"),
    ('{"axis":"epoch","community_key_id":"c1","minter_key_id":"m"}', "missing field `epoch`"),
    ('{"axis":"block"}', "unknown variant `block`"),
])
def test_an_axis_that_does_not_decode_is_a_bad_argument(data_dir, seeds, axis_json, detail):
    e = hybrid_engine(seeds)
    with pytest.raises(ValueError) as caught:
        e.emit_key_grant(axis_json)
    assert str(caught.value).startswith("KeyGrantAxis JSON decode: ")
    assert detail in str(caught.value)


def test_an_engine_without_a_local_signer_is_refused_before_reading(data_dir):
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(ValueError) as pending:
        e.emit_pending_key_grants()
    assert ("blob_attestation_emission_failed: emit_pending_key_grants requires a LocalSigner to hybrid-sign the sets (§14); this "
            "engine has none") in str(pending.value)
    with pytest.raises(ValueError) as one:
        e.emit_key_grant('{"axis":"epoch","community_key_id":"c","minter_key_id":"m","epoch":0}')
    assert str(one.value).startswith(
        "blob_attestation_emission_failed: emit_key_grant requires a LocalSigner")


def carrier_json(envelope, attestation_type="key_grant:epoch:v1", attesting="m", scrub="m"):
    import json
    attestation = {
        "attestation_id": "att-1", "attesting_key_id": attesting, "attested_key_id": "c1",
        "attestation_type": attestation_type, "asserted_at": "2026-03-01T10:00:00Z",
        "attestation_envelope": envelope, "original_content_hash": "00",
        "scrub_signature_classical": "sig", "scrub_key_id": scrub,
        "scrub_timestamp": "2026-03-01T10:00:00Z", "persist_row_hash": "h",
    }
    return json.dumps({"attestation": attestation})


V2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256"


def epoch_envelope(minter="m", algorithm=V2):
    return {"kind": "key_grant", "axis": "epoch", "community_key_id": "c1",
            "minter_key_id": minter, "epoch": 3,
            "wraps": [{"recipient_occurrence_key_id": "d1", "wrap_algorithm": algorithm,
                       "wrapped_dek": "AAAA"}]}


@pytest.mark.parametrize("text, detail", [
    ("", "EOF while parsing"),
    ('{"attestation": 1} x', ""),
    ('{"other": 1}', "missing field `attestation`"),
    ("[]", ""),
])
def test_a_set_that_does_not_decode_is_a_bad_argument(data_dir, seeds, text, detail):
    e = hybrid_engine(seeds)
    with pytest.raises(ValueError) as caught:
        e.apply_replicated_key_grant(text)
    assert str(caught.value).startswith("SignedKeyGrantSet JSON decode: ")
    assert detail in str(caught.value)


@pytest.mark.parametrize("set_json, reason, detail", [
    (carrier_json({"kind": "blob"}), "malformed", "envelope `kind` is not `key_grant`"),
    (carrier_json(epoch_envelope(), attestation_type="key_grant:content:v1"), "malformed",
     "attestation_type key_grant:content:v1 and envelope axis epoch do not name one key_grant "
     "axis"),
    (carrier_json(epoch_envelope(algorithm="aes256_gcm_self_wrap")), "wrap_algorithm_not_v2",
     "wrap for d1 carries wrap_algorithm aes256_gcm_self_wrap; only " + V2 +
     " is admissible (VR 4.4.3.4.1 / VR 5.2)"),
    (carrier_json(epoch_envelope(), scrub="other"), "signer_not_self",
     "attesting_key_id m != scrub_key_id other; a key_grant set is signed by the party it speaks "
     "for"),
    (carrier_json(epoch_envelope(minter="n")), "signer_not_minter",
     "signer m is not the set's minter n; only M signs M's counter (BLOB_REPLICATION.md §11)"),
    (carrier_json(epoch_envelope()), "signer_not_active_member",
     "signer m is not an active member occurrence of community c1 at 2026-03-01T10:00:00+00:00 "
     "per this node's roster fold"),
])
def test_a_set_is_refused_with_its_reason_before_anything_is_stored(data_dir, seeds, set_json,
                                                                     reason, detail):
    e = hybrid_engine(seeds)
    with pytest.raises(ValueError) as caught:
        e.apply_replicated_key_grant(set_json)
    assert str(caught.value) == "federation_key_grant_refused: " + reason + ": " + detail
    # The array form of the same set reaches the same refusal.
    with pytest.raises(ValueError) as again:
        e.apply_replicated_key_grant("[" + set_json[len('{"attestation": '):-1] + "]")
    assert str(again.value) == str(caught.value)
