"""The background loops of a served node, seen from outside: a configuration written through
the owner's route wakes the configuration reconcile loop, which resolves the rows again and
republishes them; the stop then tears the loops down in their order."""

import json
import socket
import sqlite3

from signin_rows import add_accounts, bearer, sign_in
from test_server_admin import Evidence, node_key
from waits import eventually

OWNER = "owner-user"
REPUBLISHED = "config snapshot changed \u2014 republished"
NUDGED = "config reconcile nudged (MRG changed) \u2014 reconciling now"


def owned_node(node):
    key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    e = Evidence(node)
    e.key(key, "node")
    e.key(OWNER)
    e.attest("own-1", OWNER, key, "delegates_to", {"delegation_purpose": "owner_binding"},
             "2026-01-01T00:00:00+00:00")
    e.write()
    node.start()
    return node


def daily_log(node):
    return "".join(p.read_text(errors="replace")
                   for p in sorted((node.home / "logs").glob("fenra-server.log.2*")))


def test_a_configuration_write_is_republished_by_the_reconcile_loop(server_nodes):
    node = owned_node(server_nodes("a"))
    token = bearer(sign_in(node, "wa-root", "pw"))
    status, body = node.call_json("POST", "/v1/config", {"key": "scorer.window", "value": 7},
                                  token)
    assert status == 200, body
    assert eventually(lambda: REPUBLISHED in daily_log(node), 10), daily_log(node)[-4000:]
    log = daily_log(node)
    assert log.index(NUDGED) < log.rindex(REPUBLISHED)
    assert "snapshot failed" not in log
    assert "Cannot start a runtime from within a runtime" not in log
    node.stop()
    log = daily_log(node)
    tail = log[log.rindex(REPUBLISHED):]
    steps = [s for s in ("teardown step done: replication reconciler",
                         "teardown step done: config reconciler",
                         "teardown step done: edge run loop") if s in tail]
    assert steps and sorted(steps, key=tail.index) == steps, tail[-3000:]
    assert "teardown step done: config reconciler" in steps


def test_the_conferred_capabilities_are_primed_from_the_nodes_own_key_record(server_nodes):
    node = server_nodes("b")
    status, body = node.call_json("GET", "/v1/federation/conformance")
    # The record is read: an empty set, not the unknown null.
    assert (status, body["capabilities"]) == (200, [])
    key = node_key(node)
    node.stop()
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db")
    with db:
        changed = db.execute("UPDATE federation_keys SET roles = ? WHERE key_id = ?",
                             (json.dumps(["witness:v1", "node", "archive:v2"]), key)).rowcount
    db.close()
    assert changed == 1
    node.start()
    status, body = node.call_json("GET", "/v1/federation/conformance")
    assert (status, body["capabilities"]) == (200, ["archive:v2", "witness:v1"])
    log = daily_log(node)
    assert "conferred capability set primed for /v1/federation/conformance" in log
    assert "conferred capability set could NOT be read" not in log


def test_a_node_whose_mesh_transport_cannot_come_up_does_not_boot(server_nodes):
    node = server_nodes("c")
    node.stop()
    # The mesh transport listens on the node's own port; held by another socket, the node's
    # Edge cannot be composed, and a node without its Edge does not serve.
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", node.port))
    holder.listen(1)
    try:
        done = node.command(check=False)
    finally:
        holder.close()
    assert done.returncode == 1, done.stderr
    assert "RuntimeError: build reticulum transport: " in done.stderr, done.stderr
    assert not (node.home / "data" / "serving.json").exists()
    log = daily_log(node)
    last = log[log.rindex("root-user bootstrap evaluated"):]
    assert "lens relay handler installed" not in last
    assert "replication topology is owner-authored consent only" not in last
    assert "read API up" not in last


def test_the_session_claims_loop_runs_for_the_serve_and_stops_in_its_teardown_step(server_nodes):
    node = server_nodes("d")
    assert eventually(lambda: "session claims loop spawned" in daily_log(node), 10), (
        daily_log(node)[-3000:])
    node.stop()
    log = daily_log(node)
    spawned = log[log.rindex("session claims loop spawned (VR 3.1.3.1): one device handles each "
                             "exchange"):]
    head = spawned.splitlines()[0]
    for field in ("period_secs=30", "ttl_secs=120", "renew_after_secs=60",
                  "presence_idle_secs=600"):
        assert field in head, head
    assert spawned.index("session claims loop stopped") < spawned.index(
        "teardown step done: session claims") < spawned.index("teardown step done: retention loop")


def test_the_retention_loop_is_spawned_with_the_bounds_as_configured(server_nodes):
    plain = server_nodes("plain")
    bounded = server_nodes("bounded", start=False)
    bounded.configure("retention.cadence_secs", 600)
    bounded.configure("retention.max_age_days", 30)
    bounded.start()
    spawned = "INFO fenra_server::retention_loop: retention loop spawned (local-store eviction; " \
              "bounds HOT from config:* retention.*)"
    # A bound left unset is not reported; an unset cadence is the hourly default.
    for node, fields in [(plain, " cadence_secs=3600"), (bounded, " cadence_secs=600 max_age_days=30")]:
        node.stop()
        lines = [line for line in daily_log(node).splitlines() if spawned in line]
        assert len(lines) == 1 and lines[0].endswith(spawned + fields), lines
