"""A revocation that arrives with its signer's ML-DSA-65 half but without a completion instant
(the wire form carries `pqc_completed_at` only when present) keeps that half: neither the write
door's background completion nor the sweep of another node's engine puts its own signature
over it."""

import base64
import json

import pytest
import fenra_persist as p
import record_stores
from test_reads_revocation_doors import ATTACH_REFUSED, completion_lines, document, node
from test_reads_revocation_doors import revocations, self_revocation

OTHER_PQC_SEED = bytes.fromhex("3c" * 32)


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_peers_ml_dsa_half_is_not_replaced_by_this_nodes(data_dir, tmp_path, kind, capfd):
    store = record_stores.open_store(kind, tmp_path / "store")
    signer, node_id, node_pub = node(store, record_stores.engine_keys(tmp_path))
    row = self_revocation(signer, node_id, node_pub, f"rev-peer-{kind}")
    del row["pqc_completed_at"]
    signer.close_blocking()
    p.reset_engine(10.0)

    # This node holds another ML-DSA-65 key, and runs no start-up sweep of its own.
    ed, pq = tmp_path / "other-ed25519.seed", tmp_path / "other-ml_dsa_65.seed"
    ed.write_bytes(bytes(range(100, 132)))
    pq.write_bytes(OTHER_PQC_SEED)
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=str(ed),
                 local_pqc_key_id="node-pqc", local_pqc_key_path=str(pq),
                 pqc_sweep_on_init=False)
    assert e.put_revocation(document(row)) is None
    # The door's completion finds the half present and only logs its refusal.
    [line] = completion_lines(capfd, row["revocation_id"], 1)
    assert ATTACH_REFUSED in line and "is already PQC-complete" in line
    sweep = json.loads(json.dumps(e.run_pqc_sweep()))
    assert sweep["by_table"]["federation_revocations"] == {"scanned": 0, "signed": 0, "failed": 0}
    [held] = revocations(e, node_id)
    assert held["scrub_signature_pqc"] == row["scrub_signature_pqc"]
    assert "pqc_completed_at" not in held
    e.close_blocking()


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_pending_key_record_takes_the_ml_dsa_half_it_verifies_with(data_dir, tmp_path, kind):
    from test_adapters_pqc_sweep import pending, query
    seeds = record_stores.engine_keys(tmp_path)
    store = record_stores.open_store(kind, tmp_path / "store")
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=seeds[0],
                 local_pqc_key_id="node-pqc", local_pqc_key_path=seeds[1],
                 pqc_sweep_on_init=False)
    me = e.register_self_federation_key("node", "ref:a")
    pending(store, "federation_keys", "key_id", me, ", pubkey_ml_dsa_65_base64 = NULL")
    held = json.loads(e.lookup_public_key(me))
    assert "scrub_signature_pqc" not in held
    # The node's own bound pair over the record's canonical envelope: the Ed25519 half is the
    # stored one, the ML-DSA-65 half is signed over it.
    canonical = json.dumps(held["registration_envelope"], sort_keys=True, separators=(",", ":"),
                           ensure_ascii=False).encode()
    pair = e.local_sign_hybrid(canonical)
    assert base64.b64encode(pair["classical_sig"]).decode() == held["scrub_signature_classical"]
    pqc = base64.b64encode(pair["pqc_sig"]).decode()
    assert e.attach_key_pqc_signature(me, record_stores.pqc_verifying_key_b64(), pqc) is None
    completed = json.loads(e.lookup_public_key(me))
    assert completed["pubkey_ml_dsa_65_base64"] == record_stores.pqc_verifying_key_b64()
    assert completed["scrub_signature_pqc"] == pqc and "pqc_completed_at" in completed
    # Complete now: the same pair again is refused and the row stays as it is.
    with pytest.raises(ValueError) as again:
        e.attach_key_pqc_signature(me, record_stores.pqc_verifying_key_b64(), pqc)
    assert str(again.value) == "federation_conflict"
    assert json.loads(e.lookup_public_key(me)) == completed
    assert query(store, f"SELECT COUNT(*) FROM {store.table('federation_keys')} WHERE "
                        "pqc_completed_at IS NULL") == [["0"]]
    e.close_blocking()
