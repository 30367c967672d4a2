"""The audit-chain reads at the edges of their windows and sequences, on a SQLite file, SQLite in
memory and PostgreSQL: a repeated sequence number is no break, numbers before the window never
open one, empty and inverted windows answer nothing, and events off the chain count only by
their signature and hash."""

import json
import uuid

import pytest

import fenra_persist as p
from test_analytics_reads import DAY, W, event, trace, window


@pytest.fixture
def node(data_dir, seeds, dsn):
    ed, pq = seeds
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    tag = uuid.uuid4().hex[:8]
    agents = {name: f"{name}-{tag}" for name in ("repeat", "before", "off")}
    chains = {
        "repeat": [("10:00:00", {"audit_sequence_number": 4}),
                   ("10:01:00", {"audit_sequence_number": 4}),
                   ("10:02:00", {"audit_sequence_number": 5})],
        "before": [(f"09:0{n}:00", {"audit_sequence_number": n}) for n in range(1, 7)]
                  + [("10:30:00", {"audit_sequence_number": 9})],
        "off": [("10:00:00", {"audit_signature": "s", "audit_entry_hash": "h"}),
                ("10:01:00", {"audit_entry_hash": "h"})],
    }
    traces = [trace(f"{name}-{i}-{tag}", agents[name], name, "D-" + tag,
                    [event("ACTION_RESULT", at, **members)])
              for name, chain in chains.items() for i, (at, members) in enumerate(chain)]
    body = json.dumps({
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "generic"}
                   for t in traces],
        "batch_timestamp": "2026-03-01T12:00:00Z", "consent_timestamp": "2026-03-01T08:00:00Z",
        "trace_level": "generic", "trace_schema_version": "2.7.9"}).encode()
    assert e.receive_and_persist(body, pre_verified=True)["trace_events_inserted"] == len(traces)
    return e, agents


def test_gaps_and_aggregates_at_the_edges(node):
    e, agents = node

    def gaps(name, span):
        return [(g["gap_start_seq"], g["gap_end_seq"])
                for g in json.loads(e.hash_chain_gaps(agents[name], span, None))]

    def figures(name):
        out = json.loads(e.aggregate_audit_chain(json.dumps({"agent_id_hash": agents[name]})))
        return [out[k] for k in ("audit_total", "audit_signed", "audit_hashed", "gap_count")]

    assert gaps("repeat", DAY) == []
    assert figures("repeat") == [3, 0, 0, 0]
    assert gaps("before", W) == []  # 9 opens the window: nothing before it is read
    assert gaps("before", DAY) == [(6, 9)]
    assert figures("before") == [7, 0, 0, 1]
    assert gaps("off", DAY) == []
    assert figures("off") == [0, 1, 2, 0]
    for span in (window("10:00:00", "10:00:00"), window("11:00:00", "10:00:00")):
        assert e.hash_chain_gaps(agents["before"], span, None) == "[]"
