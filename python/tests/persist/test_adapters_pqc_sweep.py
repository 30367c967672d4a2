"""The post-quantum completion sweep a host runs on demand: hybrid-pending key records,
attestations and revocations get the node's ML-DSA-65 half; a row that cannot be signed stays
pending and is reported; an engine without an ML-DSA-65 key lists nothing."""

import base64
import json

import pytest

import fenra_persist as p
import record_stores
from record_stores import T0, engine_keys, hybrid_engine, open_store, pqc_verifying_key_b64

NO_PQC = ("no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the "
          "Engine constructor)")


def report(keys, attestations, revocations):
    tables = dict(zip(("federation_keys", "federation_attestations", "federation_revocations"),
                      (dict(zip(("scanned", "signed", "failed"), c))
                       for c in (keys, attestations, revocations))))
    return {**{k: sum(t[k] for t in tables.values()) for k in ("scanned", "signed", "failed")},
            "by_table": tables}


def pending(store, table, column, row_id, also=""):
    store.run(f"UPDATE {store.table(table)} SET scrub_signature_pqc = NULL, "
              f"pqc_completed_at = NULL{also} WHERE {column} = '{row_id}'")


def query(store, sql):
    if store.kind == "postgres":
        out = record_stores._psql(store.dsn, "-At", "-F", "|", "-c", sql).stdout
        return [line.split("|") for line in out.splitlines() if line]
    import sqlite3
    with sqlite3.connect(store.dsn.removeprefix("sqlite:///")) as db:
        return [list(map(lambda v: "" if v is None else str(v), row))
                for row in db.execute(sql).fetchall()]


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_pending_rows_of_every_kind_are_completed_and_a_bad_one_stays(data_dir, tmp_path, kind,
                                                                     capfd):
    seeds = engine_keys(tmp_path)
    store = open_store(kind, tmp_path / "store")
    # No start-up sweep racing this one for the rows made pending below.
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=seeds[0],
                 local_pqc_key_id="node-pqc", local_pqc_key_path=seeds[1],
                 pqc_sweep_on_init=False)
    # Each kind as the hot path leaves it: the classical half only.
    me = e.register_self_federation_key("node", "ref:a")
    pending(store, "federation_keys", "key_id", me, ", pubkey_ml_dsa_65_base64 = NULL")
    e.put_blob_scoped("federation", base64.b64encode(b"for everyone").decode(),
                      media_type="text/plain")
    claim = json.loads(e.list_attestations_by(me))[0]["attestation_id"]
    pending(store, "federation_attestations", "attestation_id", claim)
    digest = "ab" * 32
    store.revocation("rev-good", digest, me, "2026-01-02T00:00:00+00:00")
    store.run(f"UPDATE {store.table('federation_revocations')} SET scrub_signature_classical = "
              "'c2lnbmF0dXJl' WHERE revocation_id = 'rev-good'")
    store.revocation("rev-bad", digest, me, "2026-01-03T00:00:00+00:00")  # 'sig' is not base64
    capfd.readouterr()

    assert e.run_pqc_sweep() == report((1, 1, 0), (1, 1, 0), (2, 1, 1))
    warned = [line for line in capfd.readouterr().err.splitlines()
              if "sweep: cold_path_pqc_sign failed" in line]
    assert len(warned) == 1 and "revocation_id=rev-bad" in warned[0]
    assert 'error="classical_sig base64 decode: ' in warned[0]

    # The key record took the node's own ML-DSA-65 key, as an independent implementation
    # derives it from the seed; every completed row has its signature and instant.
    [[mldsa]] = query(store, f"SELECT pubkey_ml_dsa_65_base64 FROM "
                             f"{store.table('federation_keys')} WHERE key_id = '{me}'")
    assert mldsa == pqc_verifying_key_b64()
    for table, column, row_id in (("federation_keys", "key_id", me),
                                  ("federation_attestations", "attestation_id", claim),
                                  ("federation_revocations", "revocation_id", "rev-good")):
        [[signature, completed]] = query(
            store, f"SELECT scrub_signature_pqc, pqc_completed_at FROM {store.table(table)} "
                   f"WHERE {column} = '{row_id}'")
        assert len(base64.b64decode(signature)) == 3309 and completed, table
    # Only the bad row is listed again; a batch of 0 lists nothing.
    assert e.run_pqc_sweep(batch_size=10) == report((0, 0, 0), (0, 0, 0), (1, 0, 1))
    assert e.run_pqc_sweep(0) == report((0, 0, 0), (0, 0, 0), (0, 0, 0))
    e.close()


def test_an_empty_store_reports_zeros_and_the_engine_stays_usable(data_dir, tmp_path):
    e = hybrid_engine("sqlite::memory:", engine_keys(tmp_path))
    assert e.run_pqc_sweep() == report((0, 0, 0), (0, 0, 0), (0, 0, 0))
    assert e.run_pqc_sweep(batch_size=-1) == report((0, 0, 0), (0, 0, 0), (0, 0, 0))
    e.close()


@pytest.mark.parametrize("keys", [None, "classical"])
def test_without_an_ml_dsa_key_the_sweep_is_refused(data_dir, tmp_path, keys):
    if keys is None:
        e = p.Engine("sqlite::memory:", "k")
    else:
        ed, _ = engine_keys(tmp_path)
        e = p.Engine("sqlite::memory:", "k", local_key_id="node", local_key_path=ed)
    with pytest.raises(ValueError) as refused:
        e.run_pqc_sweep()
    assert str(refused.value) == NO_PQC
    assert type(refused.value) is ValueError
    with pytest.raises(TypeError):
        e.run_pqc_sweep("10")
    e.close()
    with pytest.raises(p.EngineClosed):
        e.run_pqc_sweep()
