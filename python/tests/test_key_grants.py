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
