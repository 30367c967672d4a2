"""The node's background loops over real `fenra-server` processes on 127.0.0.1: the edge over
the mesh transport (a TCP server on the node's listen port, a TCP client per bootstrap peer),
the replication reconciler and the configuration reconciler start after the listener, and the
teardown stops them by name, in order, within its budget. The boot before them decides from
the ROOT certificates whether the first-run claim PIN is minted."""

import re
import signal
import socket
import time

import pytest


def log_text(node):
    return "".join(p.read_text(errors="replace")
                   for p in (node.home / "logs").glob("fenra-server.log.2*"))


# The loops that carry rows, devices and bytes between two nodes, each tens of seconds by
# default, driven short for the tests that wait on them: the anti-entropy rounds (and how long
# one waits for a reply the peer may have dropped), the self room's ticks, the session claims
# and the blob puller's retries.
QUICK_LOOPS = {"FENRA_EDGE_ROUND_CADENCE_SECS": "1", "FENRA_EDGE_ROUND_TIMEOUT_SECS": "3",
               "FENRA_SELF_ROOM_PERIOD_SECS": "1", "FENRA_SESSION_CLAIMS_PERIOD_SECS": "1",
               "FENRA_PULL_PERIOD_MS": "1000"}


def quick_loops(server_nodes):
    """`server_nodes` whose nodes run their loops at QUICK_LOOPS."""
    def make(name="node", env=None, start=True, port=None):
        node = server_nodes(name, env=env, start=False, port=port)
        node.env.update(QUICK_LOOPS)
        return node.start() if start else node
    return make


def wait_for(predicate, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


LOOP_STEPS = ["teardown step done: adapter.stop", "teardown step done: adapter lifecycle",
              "teardown step done: replication reconciler",
              "teardown step done: session claims", "teardown step done: retention loop",
              "teardown step done: mesh-config consumer",
              "teardown step done: config reconciler", "teardown step done: edge run loop",
              "teardown step done: health store probe",
              "node stopped \u2014 every teardown step"]


def positions(text, lines):
    return [text.find(line) for line in lines]


def test_a_node_without_peers_runs_its_loops_and_stops_them_in_order(server_nodes):
    node = server_nodes("solo")
    assert node.call("GET", "/health")[0] == 200
    # `/health` answers before the boot's later steps: wait for the last of the lines read here.
    assert wait_for(lambda: "FenraServer up" in log_text(node)), log_text(node)
    logs = log_text(node)
    assert "bootstrap dial set resolved" in logs and "canonical_hints=0 total=0" in logs, logs
    assert re.search(r"capacity scorer spawned .* cadence_secs=\d+ window=\d+ sample_gate=\d+ "
                     r"target_n_eff=[0-9.e+-]+", logs), logs
    starts = positions(logs, ["edge run loop started", "capacity scorer spawned",
                              "FenraServer up"])
    assert -1 not in starts and starts == sorted(starts), starts
    # The mesh transport listens on the node's own listen port, the read API one above it.
    with socket.create_connection(("127.0.0.1", node.port), timeout=5):
        pass

    started = time.monotonic()
    code = node.stop(signal.SIGTERM)
    assert code == -signal.SIGTERM or code == 143
    assert time.monotonic() - started < 60
    logs = log_text(node)
    found = positions(logs, LOOP_STEPS)
    assert -1 not in found, [line for line, at in zip(LOOP_STEPS, found) if at == -1]
    assert found == sorted(found), "teardown steps out of order"
    assert "did NOT finish within its budget" not in logs
    # The mesh port is released with the process.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", node.port))

    # A restart on the same home runs the loops again.
    node.start()
    assert node.call("GET", "/health")[0] == 200


def test_bootstrap_peers_dial_each_other_over_the_mesh(server_nodes):
    a = server_nodes("a", start=False)
    b = server_nodes("b", start=False)
    a.configure("net.bootstrap_peers", ["127.0.0.1:%d" % b.port, "127.0.0.1:%d" % b.port])
    b.configure("net.bootstrap_peers", ["127.0.0.1:%d" % a.port])
    a.start()
    b.start()
    for node in (a, b):
        assert wait_for(lambda: "edge run loop started" in log_text(node)), log_text(node)
    # A repeated peer is dialled once.
    assert re.search(r"bootstrap dial set resolved.*canonical_hints=0 total=1", log_text(a))
    assert re.search(r"edge run loop started.*dials=1", log_text(b))
    for node in (a, b):
        assert node.stop(signal.SIGTERM) in (-signal.SIGTERM, 143)
        logs = log_text(node)
        found = positions(logs, LOOP_STEPS)
        assert -1 not in found and found == sorted(found)


def test_an_unbindable_mesh_port_stops_the_boot_and_a_freed_one_serves(server_nodes):
    node = server_nodes("held", start=False)
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", node.port))
        holder.listen(1)
        done = node.command(check=False)
    # The node does not serve without its Edge, and the refused start leaves nothing behind: no
    # serving marker, no claim PIN announced.
    assert done.returncode == 1, done.stderr
    assert "RuntimeError: build reticulum transport: " in done.stderr
    assert not (node.home / "data" / "serving.json").exists()
    assert not (node.home / "claim_pin").exists()
    node.start()
    assert node.call("GET", "/health")[0] == 200
    assert node.stop(signal.SIGTERM) in (-signal.SIGTERM, 143)
    logs = log_text(node)
    assert "teardown step done: replication reconciler" in logs
    assert "teardown step done: edge run loop" in logs


def test_the_claim_pin_is_minted_only_while_the_node_has_no_root_owner(server_nodes):
    from signin_rows import add_accounts

    node = server_nodes("claim")
    assert ("[fenra-server] first-run claim PIN MINTED (node unclaimed) \u2014 retrieve "
            "in-process via first_run_claim_pin() [#277]") in node.stderr()
    assert "root-user bootstrap evaluated outcome=NoSeedAvailable" in log_text(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    node.start()
    assert ("[fenra-server] no first-run claim PIN minted \u2014 node already has a ROOT owner "
            "(bootstrap outcome=AlreadyBootstrapped) [#277]") in node.stderr()
    assert "root-user bootstrap evaluated outcome=AlreadyBootstrapped" in log_text(node)


def identity_node(node):
    import sqlite3
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT node_type, attributes, version, created_at FROM "
                          "ruvevavuza_nodes WHERE node_id = 'node/identity' AND "
                          "scope = 'IDENTITY'").fetchone()


def test_each_boot_rewrites_the_identity_node_under_the_version_it_read(server_nodes):
    import json
    node = server_nodes("graph")
    key = node.call_json("GET", "/v1/identity")[1]["key_id"]
    node.stop()
    node_type, attributes, version, created = identity_node(node)
    assert (node_type, version) == ("identity", 1)
    assert json.loads(attributes) == {
        "key_id": key, "identity_type": "node", "role": "node", "name": key,
        "description": "This FENRA fabric node's federation identity."}
    assert "seeded node identity into the graph (node/identity) node_key_id=" + key in (
        log_text(node))
    node.start()
    node.stop()
    again = identity_node(node)
    assert (again[2], again[3]) == (2, created)


def signed_routes(node):
    import sqlite3
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return {row[0] for row in db.execute(
            "SELECT occurrence_key_id FROM transport_destinations WHERE signature IS NOT NULL")}


def test_each_node_stores_its_own_signed_mesh_route_at_start(server_nodes):
    a = server_nodes("route-a", start=False)
    b = server_nodes("route-b", start=False)
    a.configure("net.bootstrap_peers", ["127.0.0.1:%d" % b.port])
    b.configure("net.bootstrap_peers", ["127.0.0.1:%d" % a.port])
    a.start()
    b.start()
    keys = {}
    for node in (a, b):
        keys[id(node)] = node.call_json("GET", "/v1/identity")[1]["key_id"]
        # The boot publishes the route before the node serves.
        logs = log_text(node)
        assert "not implemented for this backend" not in logs
        published = [l for l in logs.splitlines()
                     if "published SIGNED self reticulum transport-tier binding" in l]
        assert published and re.search(r" outcome=(Inserted|Superseded|Unchanged)$",
                                       published[-1]), published
        # The node's own signed route is stored under its own key.
        assert wait_for(lambda: keys[id(node)] in signed_routes(node), limit=10)


def claim_and_sign_in(node, folder):
    """The node's owner claims it with the console PIN and signs in: the owner's bearer, and
    the attestation id of the owner binding the claim stored on the node."""
    from test_server_claim import Person, console_pin
    pin, node_code = console_pin(node)
    key = node.call_json("GET", "/v1/identity")[1]["key_id"]
    person = Person(folder)
    binding = person.owner_binding(key)
    status, won = node.call_json("POST", "/v1/setup/root", {
        "node_code": node_code, "claim_pin": pin, "cohort_scope": "self",
        "owner_binding": binding, "owner_username": "Owner",
        "owner_password": "a long enough secret"}, timeout=60)
    assert status == 201, won
    status, login = node.call_json("POST", "/v1/auth/login", {
        "username": won["wa_id"], "password": "a long enough secret"}, timeout=60)
    assert status == 200, login
    return key, login["access_token"], binding["envelope"]["row"]["attestation_id"]


def attestation_ids(node):
    import sqlite3
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return {row[0] for row in db.execute("SELECT attestation_id FROM federation_attestations")}


def peered_pair(server_nodes, tmp_path, names):
    """Two nodes dialling each other, each claimed by its owner, who then peers it with the
    other node (its self-signed key record, read off the other's store) for `delegates_to`
    rows. Answers the nodes and, per node, (key id, bearer, owner-binding attestation id,
    attestation id of the consent grant it emitted toward the other)."""
    from test_two_nodes_community_blob import signed_record_of

    a = server_nodes(names[0], start=False)
    b = server_nodes(names[1], start=False)
    a.configure("net.bootstrap_peers", ["127.0.0.1:%d" % b.port])
    b.configure("net.bootstrap_peers", ["127.0.0.1:%d" % a.port])
    for node in (a, b):
        node.start()
    owners = [claim_and_sign_in(node, tmp_path / name) for node, name in zip((a, b), names)]
    grants = []
    for node, mine, theirs, other in ((a, owners[0], owners[1], b), (b, owners[1], owners[0], a)):
        record = signed_record_of(other.home / "data" / "fenra_engine.db", theirs[0])
        status, reply = node.call_json(
            "POST", "/v1/federation/peering",
            {"peer_key_id": theirs[0], "peer_key_record": record,
             "attestation_prefixes": [" delegates_to", "delegates_to", ""]},
            {"Authorization": "Bearer " + mine[1]}, timeout=60)
        assert status == 200, reply
        assert (reply["peer_key_id"], reply["attestation_prefixes"], reply["freshly_emitted"]) == (
            theirs[0], ["delegates_to"], True), reply
        grants.append(reply["grant_attestation_id"])
    return (a, b), [owner + (grant,) for owner, grant in zip(owners, grants)]


def consent_peer_lines(node):
    return [l for l in log_text(node).splitlines() if "consent peers" in l]


def test_owners_peer_their_nodes_and_each_runtime_follows_the_consent(server_nodes, tmp_path):
    # The reconciler's own cadence (30 s by default) is longer than the wait below: the runtime
    # follows the new consent on the wake-up the recorded grant gives, not on the next tick.
    started = time.monotonic()
    (a, b), owners = peered_pair(server_nodes, tmp_path, ("peer-a", "peer-b"))
    for node, other in ((a, owners[1]), (b, owners[0])):
        assert wait_for(lambda: any("converged to 1 consent peers" in l and other[0] in l
                                    for l in consent_peer_lines(node)),
                        limit=max(1.0, 25 - (time.monotonic() - started))), (
            consent_peer_lines(node))


def test_a_row_written_on_one_peered_node_reaches_the_other(server_nodes, tmp_path):
    (a, b), owners = peered_pair(server_nodes, tmp_path, ("repl-a", "repl-b"))
    key_a, key_b = owners[0][0], owners[1][0]
    # The consent grant A's peering wrote names B and reaches it only over the mesh, and B's
    # grant reaches A the same way.
    for grant, writer, reader in ((owners[0][3], a, b), (owners[1][3], b, a)):
        assert grant in attestation_ids(writer)
        assert wait_for(lambda: grant in attestation_ids(reader), limit=90), (
            [l for l in log_text(writer).splitlines() if "replication" in l.lower()][-30:])
    # Each bound the other from its announce.
    for writer, reader in ((a, key_b), (b, key_a)):
        assert re.search(r"announce Stage 1: first-seen peer bound \(Advisory\).* key_id=" + reader,
                         log_text(writer)), log_text(writer)
