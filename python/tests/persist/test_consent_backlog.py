"""The consent sweep of fenra_persist.Engine over a SQLite file and PostgreSQL (under
scripts/with-postgres): on demand through promote_consented_backlog, after a replication grant the
node emits, and after every trace batch receive_and_persist stores. The node's own trace rows wait at the local tier until a replication
grant of the node covers them; a row of another key that no one signed waits for its author."""

import datetime
import json

import pytest

import fenra_persist as p
import record_stores
import test_lens_doors as lens

REPORT_KEYS = ["promoted", "widened", "awaiting_actor", "awaiting_roster", "skipped",
               "skipped_unmatched_dimension", "unmatched_dimension_examples"]
NO_SIGNER = "promote_consented_backlog requires a local software signing identity"


def now_text():
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return now.strftime("%Y-%m-%dT%H:%M:%SZ")


def report(**counts):
    out = dict.fromkeys(REPORT_KEYS, 0)
    out["unmatched_dimension_examples"] = []
    out.update(counts)
    return out


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def keys(tmp_path):
    return record_stores.engine_keys(tmp_path)


def register(store, keys):
    """The node's key record with both halves, and the key of an agent whose traces this node
    stores but cannot sign for."""
    node_id, node_pub = record_stores.node_identity(keys[0])
    store.key(node_id, node_pub, mldsa_b64=record_stores.pqc_verifying_key_b64(),
              pqc=("pq", record_stores.T0))
    store.key("agent-key", record_stores.ed25519_public_b64(bytes([9]) * 32))
    store.key("peer-key", record_stores.ed25519_public_b64(bytes([8]) * 32))
    return node_id


def grant(e, prefixes, audience):
    """A replication grant of this node to peer-key for the rows under `prefixes`."""
    return e.emit_attestation(json.dumps({
        "attestation_type": "scores",
        "attested_key_id": "peer-key",
        "subject_key_ids": ["peer-key"],
        "attestation_envelope": {
            "asserted_at": now_text(), "dimension": "consent:replication:v1",
            "payload": {"grants": "transfer", "attestation_prefixes": prefixes,
                        "audience": audience}},
    }))


def trace_of(trace_id, signer):
    t = lens.simple(trace_id, "2026-03-01T10:00:00Z")
    t["signature_key_id"] = signer
    return t


def in_mesh(e, author):
    """The trace ids of `author`'s trace rows that have entered the mesh."""
    return sorted(row["attestation_envelope"]["trace_id"]
                  for row in json.loads(e.list_attestations_by(author))
                  if row["attestation_envelope"].get("dimension", "").startswith("trace:")
                  and row.get("promoted_at"))


def test_on_demand_promotes_the_backlog_once_and_counts_what_waits(data_dir, store, keys):
    e = record_stores.hybrid_engine(store.dsn, keys)
    node_id = register(store, keys)
    assert e.promote_consented_backlog() == report()  # no grant: nothing is read
    # A family audience enters the mesh and is never widened.
    grant(e, ["trace:"], "family")
    e.close_blocking()

    # An engine without the node's identity stores a batch but cannot sweep it.
    bare = p.Engine(store.dsn, "node-signer")
    lens.ingest(bare, trace_of("t1", node_id), trace_of("t2", "agent-key"))
    with pytest.raises(RuntimeError) as refused:
        bare.promote_consented_backlog()
    assert str(refused.value) == NO_SIGNER
    bare.close_blocking()

    e = record_stores.hybrid_engine(store.dsn, keys)
    assert in_mesh(e, node_id) == []
    first = e.promote_consented_backlog()
    assert list(first) == REPORT_KEYS
    assert first == report(promoted=1, awaiting_actor=1)
    assert in_mesh(e, node_id) == ["t1"]
    # The node's row is in the mesh now; the agent's still waits for a signer of its own.
    assert e.promote_consented_backlog() == report(awaiting_actor=1)
    assert in_mesh(e, "agent-key") == []


def test_a_grant_and_every_later_batch_carry_the_nodes_rows_at_once(data_dir, store, keys):
    e = record_stores.hybrid_engine(store.dsn, keys)
    node_id = register(store, keys)
    lens.ingest(e, trace_of("t1", node_id))
    assert in_mesh(e, node_id) == []  # no grant covers it yet
    # Emitting the grant runs the sweep before the call returns.
    grant(e, ["trace:"], "family")
    assert in_mesh(e, node_id) == ["t1"]
    # So does every stored batch from then on; the batch answers its counts as always.
    counts = lens.ingest(e, trace_of("t2", node_id), trace_of("t3", "agent-key"))
    assert counts["trace_events_inserted"] == 2
    assert in_mesh(e, node_id) == ["t1", "t2"]
    assert e.promote_consented_backlog() == report(awaiting_actor=1)


def test_a_failing_sweep_after_a_batch_is_logged_and_the_batch_stands(data_dir, store, keys,
                                                                      capfd):
    e = record_stores.hybrid_engine(store.dsn, keys)
    node_id = register(store, keys)
    # The grant listing reads this table; without it every sweep fails at its first read.
    store.run(f"DROP TABLE {store.table('consent_peer_set')}")
    capfd.readouterr()
    counts = lens.ingest(e, trace_of("t1", node_id))
    assert counts["trace_events_inserted"] == 1
    err = capfd.readouterr().err
    assert ("WARN fenra_persist::engine: receive_and_persist: consent-sweep chokepoint (a) "
            "failed; backlog self-heals at the next chokepoint error=") in err
    with pytest.raises(RuntimeError):
        e.promote_consented_backlog()
