"""Start-up work seen from Python: the on-demand walk of every tenant's audit chain (the walk a
new engine's self-check runs) and the peer write quota's observation, their text signatures
and argument refusals."""

import json
import sqlite3

import pytest

import fenra_persist as p


METHODS = ["audit_verify_all_chains", "peer_quota_observation_json"]


@pytest.mark.parametrize("method", METHODS)
def test_text_signature(method):
    assert getattr(p.Engine, method).__text_signature__ == "($self)"


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("args,kwargs,text", [
    ((1,), {}, "{}() takes no arguments (1 given)"),
    ((), {"tenant": "t"}, "{}() got an unexpected keyword argument 'tenant'"),
])
def test_argument_refusals_come_before_the_usable_check(data_dir, method, args, kwargs, text):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    # The binder refuses first: a closed engine still answers with the argument's TypeError.
    with pytest.raises(TypeError) as info:
        getattr(e, method)(*args, **kwargs)
    assert str(info.value) == text.format(method)
    with pytest.raises(p.EngineClosed):
        getattr(e, method)()


def test_a_fresh_store_has_no_tenants(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    assert e.audit_verify_all_chains() == (
        '{"tenants_checked":0,"total_entries_walked":0,"all_ok":true,"breaks":[]}')


def test_a_forged_entry_is_a_break_of_its_tenant(data_dir, tmp_path):
    db = tmp_path / "node.db"
    dsn = "sqlite:///" + str(db)
    p.Engine(dsn, "k").close_blocking(10.0)
    with sqlite3.connect(db) as conn:
        conn.execute(
            "INSERT INTO fenralens_audit_log (entry_id, sequence_number, tenant_id, actor_id, "
            "action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, "
            "signature, signing_key_id, persist_row_hash) VALUES ('e1', 1, 't1', 'a', "
            "'config_change', 'setting', 's', '{}', ?, ?, '2026-01-01T00:00:00.000000Z', 'sig', "
            "'a', 'h')", (bytes(32), bytes([1]) * 32))
    summary = json.loads(p.Engine(dsn, "k").audit_verify_all_chains())
    assert list(summary) == ["tenants_checked", "total_entries_walked", "all_ok", "breaks"]
    assert summary["tenants_checked"] == 1
    assert summary["total_entries_walked"] == 1
    assert summary["all_ok"] is False
    assert summary["breaks"] == [{
        "tenant_id": "t1", "at_sequence": 1,
        "reason": "EntryHashMismatch: entry_hash at seq 1 does not match canonical-bytes "
                  "derivation"}]
