"""The refusals of the tree-head, chain-position and proof reads through Engine on a SQLite file,
SQLite in memory and PostgreSQL: an empty tenant, a grant no row has, a grant whose tenant has no
head or whose leaf is gone, each with its exception class and text; the engine stays usable."""

import json
import uuid

import pytest

import fenra_persist as p
import record_stores


def hybrid(dsn, tmp_path):
    ed, pq = record_stores.engine_keys(tmp_path)
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_empty_tenants_and_unknown_grants_are_refused(data_dir, tmp_path, kind):
    e = hybrid(record_stores.open_store(kind, tmp_path / "store").dsn, tmp_path)
    for call in (lambda: e.current_sth(""), lambda: e.audit_next_chain_position(""),
                 lambda: e.trust_grant_consistency_proof("", 1, 1)):
        with pytest.raises(ValueError, match="^audit_invalid_argument$"):
            call()
    missing = str(uuid.uuid4())
    with pytest.raises(KeyError) as refused:
        e.trust_grant_inclusion_proof(missing.upper())
    assert refused.value.args[0] == "not found: grant " + missing
    # A tenant without a log: no head, and no size to prove between.
    assert e.current_sth("t") is None
    with pytest.raises(RuntimeError, match="^audit_merkle$"):
        e.trust_grant_consistency_proof("t", 1, 1)
    receipt = json.loads(e.grant_trust("t", "g", "service", "*", None, "r"))
    head = json.loads(e.current_sth("t"))
    assert head["witness_signatures"] == [] and head["tree_size"] == 1
    assert json.loads(e.trust_grant_consistency_proof("t", 1, 1))["proof_hashes"] == []
    assert json.loads(e.trust_grant_inclusion_proof(receipt["grant_id"]))["sth"]["tree_size"] == 1


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_grant_without_its_head_or_its_leaf(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, tmp_path)
    receipt = json.loads(e.grant_trust("t", "g", "service", "*", None, "r"))
    grant = receipt["grant_id"]
    store.run(f"DELETE FROM {store.table('merkle_leaves')}")
    with pytest.raises(ValueError, match="^audit_not_found$"):
        e.trust_grant_inclusion_proof(grant)
    store.run(f"DELETE FROM {store.table('merkle_sth_log')}")
    with pytest.raises(KeyError) as refused:
        e.trust_grant_inclusion_proof(grant)
    assert refused.value.args[0] == "not found: STH for tenant t"
    assert e.current_sth("t") is None
    # The lineage still answers without the head.
    lineage = json.loads(e.audit_chain_proof("g"))
    assert [x["sequence_number"] for x in lineage["entries"]] == [1]
    assert "head_signature" not in lineage and "prev_hash" not in lineage["entries"][0]
