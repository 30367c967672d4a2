"""Two real nodes of one person: both claimed by the same owner identity and peered with each
other, so each counts the other among its owner's nodes. The node with the byte-wise smaller key
founds the self room, the other publishes a KeyPackage, the founder (where the owner is signed
in) writes its session claim, adds it, and the second device joins from its Welcome."""

import sqlite3

from test_server_chat_two_nodes import hand_seeds_to
from test_server_claim import Person, console_pin
from test_server_replication import log_text, quick_loops, wait_for
from test_two_nodes_community_blob import signed_record_of

REPORTED = "self room drive tick="
# The drive's tick lines share one message, and the log folds a message past its third time in
# five minutes: a drive ticking quickly reports its first three outcomes in full, then an add
# or a join only by the line the tick writes just before it returns that outcome.
ADDED = "self room: device ADDED \u2014 Welcome and Commit placed"
JOINED = "self room JOINED \u2014 this device is in its person's room"
CLAIM_UNWRITTEN = "session claim: this device is attended and could not write its claim"


def claim_as(node, person):
    """`person` claims the node with its console PIN and signs in: the node's key and the bearer."""
    pin, node_code = console_pin(node)
    key = node.call_json("GET", "/v1/identity")[1]["key_id"]
    status, won = node.call_json("POST", "/v1/setup/root", {
        "node_code": node_code, "claim_pin": pin, "cohort_scope": "self",
        "owner_binding": person.owner_binding(key), "owner_username": "Owner",
        "owner_password": "a long enough secret"}, timeout=60)
    assert status == 201, won
    status, login = node.call_json("POST", "/v1/auth/login", {
        "username": won["wa_id"], "password": "a long enough secret"}, timeout=60)
    assert status == 200, login
    return key, login["access_token"]


def key_package_rows(node, author):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT count(*) FROM federation_attestations WHERE attesting_key_id = ? "
                          "AND attestation_envelope LIKE '%chat:key_package:v1%'",
                          (author,)).fetchone()[0]


def ticks(node):
    return [line.split(REPORTED, 1)[1] for line in log_text(node).splitlines() if REPORTED in line]


def acted(node, said, *fields):
    """Whether the node's log has a line saying `said` with each of `fields` (name=value)."""
    return any(said in line and all(" %s " % f in line + " " for f in fields)
               for line in log_text(node).splitlines())


def owned_pair(server_nodes, tmp_path, names, prefixes, settings=()):
    """Two nodes peered with each other (granting `prefixes`), both claimed by one person whose
    seeds they hold, each with the owner's session in `root`; `settings` are configured on both
    before they start."""
    a = quick_loops(server_nodes)(names[0], start=False)
    b = quick_loops(server_nodes)(names[1], start=False)
    a.configure("net.bootstrap_peers", ["127.0.0.1:%d" % b.port])
    b.configure("net.bootstrap_peers", ["127.0.0.1:%d" % a.port])
    for node in (a, b):
        for key, value in settings:
            node.configure(key, value)
        node.start()
    folder = tmp_path / "person"
    folder.mkdir()
    person = Person(folder)
    for node in (a, b):
        node.key, node.root = claim_as(node, person)
        hand_seeds_to(node, folder)
    for node, other in ((a, b), (b, a)):
        record = signed_record_of(other.home / "data" / "fenra_engine.db", other.key)
        status, reply = node.call_json(
            "POST", "/v1/federation/peering",
            {"peer_key_id": other.key, "peer_key_record": record,
             "attestation_prefixes": prefixes},
            {"Authorization": "Bearer " + node.root}, timeout=60)
        assert status == 200, reply
    for node in (a, b):
        status, announced = node.call_json("POST", "/v1/federation/announce", None,
                                           {"Authorization": "Bearer " + node.root}, timeout=60)
        assert status == 200, announced
    return a, b


def test_the_owners_second_device_is_added_and_joins_the_self_room(server_nodes, tmp_path):
    a, b = owned_pair(server_nodes, tmp_path, ("self-a", "self-b"),
                      ["delegates_to", "chat:", "session:"])

    founder, joiner = (a, b) if a.key.encode() < b.key.encode() else (b, a)
    assert wait_for(lambda: '"Created { members: 1 }"' in ticks(founder), limit=120), ticks(founder)
    assert wait_for(lambda: "PublishedKeyPackage" in ticks(joiner), limit=120), ticks(joiner)

    def sessions():
        # The owner's session on the founder keeps it attended, so its claim holds membership.
        status, view = founder.call_json("GET", "/v1/self/sessions",
                                         headers={"Authorization": "Bearer " + founder.root})
        assert status == 200, view
        return [(s["community_id"], s["session_id"], s["handler_occurrence_key_id"],
                 s["this_device"], s["state_id"]) for s in view["sessions"]]

    # The founder writes its membership claim under its own registered key, and the owner's view
    # lists it as answered here.
    held = ("self_room_commit", "self_room:membership", founder.key, True,
            "session.state.handled_here")
    assert wait_for(lambda: held in sessions(), limit=120), (sessions(), ticks(founder))
    assert CLAIM_UNWRITTEN not in log_text(founder)

    # The joiner's KeyPackage row reaches the founder by replication: a self-scoped row goes to
    # a peer that the owner's replication grant for the device names.
    assert wait_for(lambda: key_package_rows(founder, joiner.key) == 1, limit=120), (
        key_package_rows(founder, joiner.key))

    def added():
        sessions()
        return "Added(1)" in ticks(founder) or acted(founder, ADDED, "node=" + joiner.key)

    assert wait_for(added, limit=180), (ticks(founder), ticks(joiner))
    assert wait_for(lambda: '"Joined { members: 2 }"' in ticks(joiner)
                    or acted(joiner, JOINED, "from=" + founder.key, "members=2"), limit=120), (
        ticks(founder), ticks(joiner))
