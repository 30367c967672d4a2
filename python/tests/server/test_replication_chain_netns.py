"""Replication along a chain of three real `fenra-server` processes that share no network but
their links: node A in namespace A, node B in R, node C in namespace B of scripts/with-netns,
so A and C reach each other only through B. Owners peer A with B and B with C by consent.
Each link carries the rows of the nodes at its ends; B carries A's rows on to C only while B
and C share a valid trust root. Rows survive B's death by SIGKILL in the middle of its rounds
without loss or a second application, A's rounds toward the dead B stay bounded, and rows
written meanwhile arrive once B serves again on the same home.

Run under scripts/with-netns; the plain test run skips this file."""

import base64
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from server_node import ServerNode, node_environment
from waits import eventually

pytestmark = pytest.mark.skipif(
    not os.environ.get("NETNS_A"), reason="needs the namespaces of scripts/with-netns")

MESH_PORT = 4870
# The window over which A's rounds toward a dead neighbour are counted.
WINDOW = 120
# A consent peer is served one plane per replicated record kind.
PLANES = 14
# The rounds' own cadence.
CADENCE = 30

# One HTTP request made from inside a namespace: the request as JSON on stdin, the answer (or
# the connection error) as JSON on stdout. The test process lives outside every namespace and
# reaches no node's address itself.
_CLIENT = r'''
import base64, http.client, json, sys
q = json.load(sys.stdin)
conn = http.client.HTTPConnection("127.0.0.1", q["port"], timeout=q["timeout"])
try:
    body = base64.b64decode(q["body"]) if q["body"] is not None else None
    conn.request(q["method"], q["path"], body, q["headers"])
    r = conn.getresponse()
    out = {"status": r.status, "headers": r.getheaders(),
           "body": base64.b64encode(r.read()).decode()}
except OSError as e:
    out = {"error": repr(e)}
finally:
    conn.close()
print(json.dumps(out))
'''


class NamespacedNode(ServerNode):
    """A node served inside one network namespace, its mesh and API on every address there (the
    namespace is private to the test), spoken to over HTTP from inside the same namespace."""

    def __init__(self, root, name, namespace, env):
        super().__init__(root, name, env, port=MESH_PORT)
        self.namespace = namespace
        self.name = name
        self.serve_prefix = ["ip", "netns", "exec", namespace]
        self.configure("net.listen_addr", "0.0.0.0:%d" % self.port)

    def call(self, method, path, body=None, headers=None, timeout=10):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers = {"Content-Type": "application/json", **(headers or {})}
        if isinstance(body, str):
            body = body.encode()
        request = {"port": self.api_port, "method": method, "path": path, "timeout": timeout,
                   "headers": headers or {},
                   "body": base64.b64encode(body).decode() if body is not None else None}
        done = subprocess.run(["ip", "netns", "exec", self.namespace, sys.executable, "-c",
                               _CLIENT], input=json.dumps(request), capture_output=True,
                              text=True, timeout=timeout + 30)
        if done.returncode != 0:
            raise OSError(f"the in-namespace client failed: {done.stderr}")
        answer = json.loads(done.stdout)
        if "error" in answer:
            raise OSError(answer["error"])
        return (answer["status"], {k.lower(): v for k, v in answer["headers"]},
                base64.b64decode(answer["body"]))

    def db(self):
        return sqlite3.connect(self.home / "data" / "fenra_engine.db", timeout=30)

    def log_text(self):
        return "".join(p.read_text(errors="replace")
                       for p in sorted((self.home / "logs").glob("fenra-server.log.2*")))


def wait_for(predicate, limit):
    return eventually(predicate, limit, interval=0.5)


def stored(node):
    """Every stored attestation as {id: (admitted at, row hash)}: a row applied a second time
    would be admitted again, and a row lost would be missing."""
    with node.db() as db:
        return {row[0]: (row[1], row[2]) for row in db.execute(
            "SELECT attestation_id, admitted_at, persist_row_hash FROM federation_attestations")}


def repeated_contents(node):
    """Signed contents stored under more than one row."""
    with node.db() as db:
        return db.execute("SELECT hex(original_content_hash), COUNT(*) FROM "
                          "federation_attestations GROUP BY original_content_hash "
                          "HAVING COUNT(*) > 1").fetchall()


def stored_keys(node):
    with node.db() as db:
        return {row[0] for row in db.execute("SELECT key_id FROM federation_keys")}


CONSENT = "consent:replication:v1"


def federation_rows_by(node, author):
    """Ids of the federation-wide attestations `author` signed that `node` stores, but the
    consent grants (each is meant for its author and the one peer it names)."""
    with node.db() as db:
        return {row[0] for row in db.execute(
            "SELECT attestation_id FROM federation_attestations WHERE attesting_key_id = ? AND "
            "cohort_scope = 'federation' AND "
            "COALESCE(json_extract(attestation_envelope, '$.dimension'), '') != ?",
            (author, CONSENT))}


def grants_by(node, author):
    """The consent grants `author` signed that `node` stores: {peer node the grant names: id}."""
    with node.db() as db:
        return {row[0]: row[1] for row in db.execute(
            "SELECT attested_key_id, attestation_id FROM federation_attestations WHERE "
            "attesting_key_id = ? AND json_extract(attestation_envelope, '$.dimension') = ?",
            (author, CONSENT))}


def claim_with_pen(node, folder):
    """The node's owner, who keeps their signing seed on the node's host, claims it with the
    console PIN and signs in; the claim also writes the owner's acceptance of the roots the node
    trusts, which is what lets peers sharing a root carry each other's rows on. Answers (node key
    id, bearer, owner key id, owner's sign-in name)."""
    from test_server_claim import Person, console_pin, put_pen_on_host

    pin, node_code = console_pin(node)
    key = node.call_json("GET", "/v1/identity")[1]["key_id"]
    person = Person(folder)
    put_pen_on_host(node, person)
    status, won = node.call_json("POST", "/v1/setup/root", {
        "node_code": node_code, "claim_pin": pin, "cohort_scope": "self",
        "owner_binding": person.owner_binding(key), "owner_username": "Owner",
        "owner_password": "a long enough secret"}, timeout=60)
    assert status == 201, won
    return key, sign_in(node, won["wa_id"]), person.key_id, won["wa_id"]


def sign_in(node, wa_id):
    """A fresh bearer of the node's owner (a restart ends the sessions it served)."""
    status, login = node.call_json("POST", "/v1/auth/login", {
        "username": wa_id, "password": "a long enough secret"}, timeout=60)
    assert status == 200, login
    return login["access_token"]


def peer_with(node, owner, other, other_key):
    """The owner of `node` peers it with `other` for `delegates_to` rows, handing it the other
    node's self-signed key record read off the other's store."""
    from test_two_nodes_community_blob import signed_record_of

    record = signed_record_of(other.home / "data" / "fenra_engine.db", other_key)
    status, reply = node.call_json(
        "POST", "/v1/federation/peering",
        {"peer_key_id": other_key, "peer_key_record": record,
         "attestation_prefixes": ["delegates_to"]},
        {"Authorization": "Bearer " + owner[1]}, timeout=60)
    assert status == 200, reply
    assert reply["peer_key_id"] == other_key, reply


def node_state(node, owner):
    status, state = node.call_json("GET", "/v1/node/state", None,
                                   {"Authorization": "Bearer " + owner[1]}, timeout=30)
    assert status == 200, state
    return state


@pytest.fixture
def chain(tmp_path):
    """Nodes A, B, C in namespaces A, R, B, each dialling only its neighbours over the veth
    addresses, each claimed by its own owner; A's owner peers A with B, B's owner peers B with
    A and with C, C's owner peers C with B. Answers the nodes and per node name (node key id,
    bearer, owner key id, owner's sign-in name)."""
    log = "info,fenra_edge::replication=debug"
    made = {}
    for name, namespace in (("a", "A"), ("b", "R"), ("c", "B")):
        env = node_environment(tmp_path / name / "keys", FENRA_LOG=log)
        made[name] = NamespacedNode(tmp_path, name, namespace, env)
    a, b, c = made["a"], made["b"], made["c"]
    a.configure("net.bootstrap_peers", ["%s:%d" % (os.environ["NETNS_RA"], MESH_PORT)])
    b.configure("net.bootstrap_peers", ["%s:%d" % (os.environ["NETNS_A"], MESH_PORT),
                                        "%s:%d" % (os.environ["NETNS_B"], MESH_PORT)])
    c.configure("net.bootstrap_peers", ["%s:%d" % (os.environ["NETNS_RB"], MESH_PORT)])
    try:
        for node in (a, b, c):
            node.start()
        owners = {name: claim_with_pen(node, tmp_path / ("owner-" + name))
                  for name, node in made.items()}
        for mine, theirs in (("a", "b"), ("b", "a"), ("b", "c"), ("c", "b")):
            peer_with(made[mine], owners[mine], made[theirs], owners[theirs][0])
        yield (a, b, c), owners
    finally:
        for node in (a, b, c):
            node.stop()


def round_outcomes(node, owner):
    """Rounds this node's replication has run as initiator since it started, by outcome."""
    return node_state(node, owner)["data"]["carriage"]["rounds_by_outcome"]


def replication_lines(node, *words):
    return [l for l in node.log_text().splitlines() if any(w in l for w in words)][-30:]


def rooted(node):
    """Whether every trust root the node accepted is valid for it: only then does it carry rows
    that are not its own or its owner's on to a peer sharing the root."""
    status, listing = node.call_json("GET", "/v1/trust-root", timeout=30)
    assert status == 200, listing
    roots = listing["roots"]
    return bool(roots) and all(r["verdict"]["valid"] for r in roots), roots


def announce(node, owner):
    """The owner states at federation scope that they answer for the node: a new owner-signed
    row on it. Answers the row's id."""
    status, announced = node.call_json("POST", "/v1/federation/announce", {},
                                       {"Authorization": "Bearer " + owner[1]}, timeout=60)
    assert status == 200, announced
    row = announced["promoted_owner_binding_attestation_id"]
    assert row and row in federation_rows_by(node, owner[2])
    return row


def test_rows_cross_the_chain_and_survive_the_middle_node_killed(chain):
    (a, b, c), owners = chain
    owner_a, owner_b = owners["a"][2], owners["b"][2]
    rows_a = federation_rows_by(a, owner_a)
    rows_b = federation_rows_by(b, owner_b)
    assert rows_a and rows_b, "a claim wrote no federation-wide row of its owner"
    # Each link carries the rows of the node at its end: A's owner's rows and key record are
    # admitted on B, B's owner's rows on A and on C.
    for node, rows, owner in ((b, rows_a, owner_a), (a, rows_b, owner_b), (c, rows_b, owner_b)):
        assert wait_for(lambda: rows <= federation_rows_by(node, owner), 240), (
            node.namespace, rows - federation_rows_by(node, owner),
            replication_lines(node, "withheld", "parked", "REFUSED"))
        assert owner in stored_keys(node)
    # The consent grant B's owner wrote toward each neighbour reaches that neighbour.
    grants = grants_by(b, owner_b)
    for node in (a, c):
        key = owners[node.name][0]
        assert wait_for(lambda: grants[key] in grants_by(node, owner_b).values(), 120)
    # B carries A's rows on to C only while B and C share a valid trust root; unrooted, B's
    # audience gate withholds them from C round after round.
    is_rooted, roots = rooted(b)
    if is_rooted:
        assert wait_for(lambda: rows_a <= federation_rows_by(c, owner_a), 240), (
            rows_a - federation_rows_by(c, owner_a),
            replication_lines(c, "withheld", "parked", "REFUSED"))
        assert owner_a in stored_keys(c)
    else:
        print("B is not rooted:", json.dumps(roots))
        # Rounds at the node's own cadence, which no setting lowers: two of them withhold.
        time.sleep(2 * CADENCE)
        assert not rows_a & federation_rows_by(c, owner_a)
    # A grant goes to the one peer it names and to no other, rooted or not.
    assert grants_by(a, owner_b).keys() == {owners["a"][0]}
    assert grants_by(c, owner_b).keys() == {owners["c"][0]}

    # B's owner announces B, and B dies by SIGKILL while the rounds that write kicks run.
    held = {node.name: stored(node) for node in (b, c)}
    from_b = announce(b, owners["b"])
    time.sleep(0.3)  # into the rounds the announce kicked
    assert b.kill() == -signal.SIGKILL
    # A's owner then announces A: a row signed on A while A's only neighbour is dead, and a
    # kick of every plane toward it.
    before = round_outcomes(a, owners["a"])
    mark = len(a.log_text())
    started = time.monotonic()
    from_a = announce(a, owners["a"])
    # Over a fixed window A keeps B in its send set and goes on trying, but each plane runs one
    # round at a time, a round toward the dead B ends at the dial's establish wait, and the
    # ticks missed meanwhile are skipped: the kick's round and one per cadence at most. None
    # of them may pass for a completed round.
    time.sleep(max(0.0, WINDOW - (time.monotonic() - started)))
    after = round_outcomes(a, owners["a"])
    ran = sum(after.values()) - sum(before.values())
    no_route = a.log_text()[mark:].count("peer has NO ROUTE")
    print(f"rounds A ran toward the dead B over {WINDOW}s: {ran} across {PLANES} planes "
          f"({after}); no-route backoff entries: {no_route}")
    assert 0 < ran <= PLANES * (WINDOW // CADENCE + 1), (before, after)
    assert after.get("completed", 0) == before.get("completed", 0), (before, after)

    # B comes back on the same home: A's late row reaches B, B's reaches A and C, and no row
    # is stored twice on B or C.
    b.start()
    for node, row, owner in ((b, from_a, owner_a), (a, from_b, owner_b), (c, from_b, owner_b)):
        assert wait_for(lambda: row in federation_rows_by(node, owner), 300), (
            node.namespace, replication_lines(node, "withheld", "parked", "REFUSED"))
    if is_rooted:
        assert wait_for(lambda: from_a in federation_rows_by(c, owner_a), 300)
    for node in (b, c):
        now = stored(node)
        assert held[node.name].items() <= now.items(), {
            k: (v, now.get(k)) for k, v in held[node.name].items() if now.get(k) != v}
        assert not repeated_contents(node)
    # And B's planes run again: its rounds after the restart complete.
    bearer = (None, sign_in(b, owners["b"][3]))
    assert wait_for(lambda: round_outcomes(b, bearer).get("completed", 0) > 0, 120)
