"""Federation delivery from an embedding host to a second, real node: host A (a Python process
with its Engine and its Edge on loopback) starts delivery and grants node B (a `fenra-server`)
two prefixes; B comes to hold A's rows of those prefixes, and A's trace, under a prefix the grant
does not cover, stays a local row on A. A grant's prefixes decide which of A's local rows enter
the mesh; a row A emits at federation tier is in the mesh already."""

import json
import sqlite3
import subprocess
import sys
import textwrap

from conftest import pythonpath_env
from server_node import free_port_pair
from test_federation_delivery import PREAMBLE
from test_server_replication import claim_and_sign_in, log_text, wait_for
from test_two_nodes_community_blob import signed_record_of
from waits import wait_settled

# The host: its own key registered, claimed (a ROOT owner row), B's key record admitted, its
# edge dialling B's mesh port. It stores one trace of its own (a local-tier row, which enters
# the mesh only when a grant covers `trace:`), starts delivery, grants B two other prefixes and
# emits a row under each. It reports the row ids, then its delivery status at each line asking
# for it, and stays up until its standard input closes.
HOST = textwrap.dedent("""
    from datetime import datetime, timezone
    e = engine()
    root_owner()
    peer = json.loads(sys.argv[2])
    out["admitted"] = e.register_federation_key(json.dumps(peer))
    at = "2026-03-01T10:00:00Z"
    trace = {"trace_id": "held-trace", "thought_id": "th-1", "agent_id_hash": "agent-h",
             "started_at": at, "completed_at": at, "trace_level": "detailed",
             "trace_schema_version": "2.7.0", "signature": "c2ln",
             "signature_key_id": out["node"], "task_id": "task-1",
             "components": [{"component_type": "rationale", "event_type": "THOUGHT_START",
                             "timestamp": at, "data": {"agent_name": "ada"}}]}
    out["ingested"] = e.receive_and_persist(json.dumps({
        "events": [{"event_type": "complete_trace", "trace": trace, "trace_level": "detailed"}],
        "batch_timestamp": at, "consent_timestamp": at, "trace_level": "detailed",
        "trace_schema_version": "2.7.0"}).encode(), pre_verified=True)["envelopes_processed"]
    ed = fe.init_edge_runtime(e, home + "/mesh", listen_addr="127.0.0.1:" + sys.argv[3],
                              bootstrap_peers=[sys.argv[4]])
    fs.start_federation_delivery(cadence_seconds=1)
    out["grant"] = fs.author_federation_consent(peer["record"]["key_id"], ["trust:", "skill:"])
    rows = {}
    for dimension in ("trust:held:v1", "skill:python:v1"):
        rows[dimension] = e.emit_attestation(json.dumps({
            "attestation_type": "scores", "attested_key_id": out["node"],
            "attestation_envelope": {
                "asserted_at": datetime.now(timezone.utc).isoformat(),
                "dimension": dimension, "note": "from the host"}}))
    out["rows"] = rows
    print(json.dumps(out), flush=True)
    # Each line asks for the delivery's status; the end of the input ends the host.
    for _ in sys.stdin:
        print(fs.delivery_status(), flush=True)
""")


def attestation_ids(db_path):
    with sqlite3.connect(db_path) as db:
        return {row[0] for row in db.execute("SELECT attestation_id FROM federation_attestations")}


def trace_rows(db_path):
    """(id, tier) of the trace rows a SQLite node holds."""
    with sqlite3.connect(db_path) as db:
        return db.execute(
            "SELECT attestation_id, tier FROM federation_attestations"
            " WHERE json_extract(attestation_envelope, '$.dimension') LIKE 'trace:%'").fetchall()


def test_the_second_node_holds_the_granted_prefixes_rows_and_no_others(server_nodes, tmp_path):
    host_port = free_port_pair()
    b = server_nodes("deliver-b", start=False)
    b.configure("net.bootstrap_peers", ["127.0.0.1:%d" % host_port])
    b.start()
    key_b, bearer_b = claim_and_sign_in(b, tmp_path / "owner-b")[:2]
    record_b = signed_record_of(b.home / "data" / "fenra_engine.db", key_b)

    home = tmp_path / "host"
    home.mkdir()
    environment = pythonpath_env()
    environment["FENRA_DATA_DIR"] = str(home / "data")
    environment["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
    environment.pop("FENRA_TESTING_MODE", None)
    # The host's log goes to a file: a pipe nobody reads while B is waited for would fill.
    host_log = tmp_path / "host.log"
    log_file = open(host_log, "w")
    host = subprocess.Popen(
        [sys.executable, "-c", PREAMBLE + HOST, str(home), json.dumps(record_b), str(host_port),
         "127.0.0.1:%d" % b.port],
        env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log_file,
        text=True)
    try:
        line = host.stdout.readline()
        assert line, host_log.read_text()[-4000:]
        out = json.loads(line)
        rows = out["rows"]
        # B admits the host's key as its owner peers it.
        record_a = signed_record_of(home / "node.db", out["node"])
        status, reply = b.call_json(
            "POST", "/v1/federation/peering",
            {"peer_key_id": out["node"], "peer_key_record": record_a,
             "attestation_prefixes": ["delegates_to"]},
            {"Authorization": "Bearer " + bearer_b}, timeout=60)
        assert status == 200, reply
        db_b = b.home / "data" / "fenra_engine.db"
        granted = set(rows.values())
        assert wait_for(lambda: granted <= attestation_ids(db_b), limit=90), (
            out, log_text(b)[-6000:])

        def host_status():
            host.stdin.write("status\n")
            host.stdin.flush()
            return json.loads(host.stdout.readline())

        # The grant's rows arrived; the rounds the grant kicked run out (the host counts them)
        # and carry nothing else of the host's: its trace, which no grant covers, stays a local
        # row. The next rounds wait for the runtime's own cadence.
        wait_settled(lambda: host_status()["round_diagnostics"]["replication_plane"][
            "carriage"]["rounds_total"], 1.5, 60, "the host's rounds after the grant's rows")
        traces = trace_rows(home / "node.db")
        assert [tier for _, tier in traces] == ["local"], traces
        assert traces[0][0] not in attestation_ids(db_b)
        assert not trace_rows(db_b)
        # The host's own account: the grant covers the two prefixes and not `trace:`, and its
        # replication carried its rows.
        status = host_status()
        plane = status["trace_plane"]
        assert (plane["covered_prefixes"], plane["covers_trace"]) == (["skill:", "trust:"], False)
        assert plane["hint"].startswith("grant(s) present but NONE cover `trace:`")
        carriage = status["round_diagnostics"]["replication_plane"]["carriage"]
        assert carriage["by_kind"]["attestation"] >= 2, carriage
    finally:
        host.stdin.close()
        try:
            host.wait(timeout=60)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        log_file.close()
    assert host.returncode == 0, host_log.read_text()[-4000:]
    converged = [line for line in host_log.read_text().splitlines()
                 if "federation delivery converged to 1 consent peers" in line]
    assert converged and key_b in converged[0], host_log.read_text()[-4000:]
