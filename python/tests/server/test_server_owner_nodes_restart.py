"""Two nodes of one owner, their self room formed, restarted (one stopped gracefully, one
killed): each boot re-addresses the persisted self room under the self scope the self room
drive keeps it in, so the drive's first registration refreshes it instead of colliding with it;
and each node takes the other's row of the owner's key, registered from the same signed
envelope at the other node's clock, as the row it holds rather than as a conflicting version."""

import signal

from test_server_replication import log_text, wait_for
from test_server_self_room_devices import JOINED, acted, owned_pair, ticks

REFRESHED = ("self room addresses in the scope-address table \u2014 this node listens on its own "
             "derived address and dials its other devices'")
REFUSED = "self room: the scope-address table refused the room"
READDRESSED = "MLS state: persisted rooms re-addressed at boot (FenraEdge#676)"


def sign_in_again(node, owner):
    # Sessions do not outlive the process: the owner signs in to the restarted node.
    status, login = node.call_json("POST", "/v1/auth/login", {
        "username": "wa-root-" + owner, "password": "a long enough secret"}, timeout=60)
    assert status == 200, login
    node.root = login["access_token"]


def receive_reading(node):
    status, view = node.call_json("GET", "/v1/node/state",
                                  headers={"Authorization": "Bearer " + node.root})
    assert status == 200, view
    return view["data"]["receive"]


def boot_lines(node, mark):
    return log_text(node)[mark:].splitlines()


def test_a_restarted_owner_node_addresses_its_self_room_and_keeps_the_owners_key(server_nodes,
                                                                               tmp_path):
    a, b = owned_pair(server_nodes, tmp_path, ("restart-a", "restart-b"),
                      ["delegates_to", "chat:", "session:"])
    founder, joiner = (a, b) if a.key.encode() < b.key.encode() else (b, a)
    assert wait_for(lambda: '"Joined { members: 2 }"' in ticks(joiner)
                    or acted(joiner, JOINED, "from=" + founder.key, "members=2"), limit=180), (
        ticks(founder), ticks(joiner))
    owner = next(line.split("responsible_user=", 1)[1].split()[0]
                 for line in log_text(a).splitlines() if "responsible_user=" in line)
    room = "self:" + owner

    marks = {}
    for node, sig in ((a, signal.SIGINT), (b, signal.SIGKILL)):
        node.stop(sig=sig)
        marks[node.home] = len(log_text(node))
    for node in (a, b):
        node.start()
        sign_in_again(node, owner)

    def registered_after_boot(node):
        lines = boot_lines(node, marks[node.home])
        at = next((i for i, line in enumerate(lines) if READDRESSED in line), None)
        return at is not None and any((REFRESHED in line or REFUSED in line)
                                      and " room=%s " % room in line for line in lines[at:])

    for node in (a, b):
        assert wait_for(lambda: registered_after_boot(node), limit=120), (
            boot_lines(node, marks[node.home]))
        lines = boot_lines(node, marks[node.home])
        readdressed = next(line for line in lines if READDRESSED in line)
        assert "installed=1 " in readdressed and "rooms=[%s]" % room in readdressed, readdressed
        refused = [line for line in lines if REFUSED in line or "reused exporter_secret" in line]
        assert not refused, refused
        registered = [line for line in lines if REFRESHED in line and " room=%s " % room in line]
        assert " verb=refresh " in registered[-1] + " ", registered

    # Each node's row of the owner's key reaches the other, which already holds that
    # registration: counted as held, never refused.
    def key_decided(node):
        reading = receive_reading(node)
        return (reading["duplicate_by_kind"].get("key", 0)
                + reading["apply_refusals_by_kind"].get("key", 0)) > 0

    for node in (a, b):
        assert wait_for(lambda: key_decided(node), limit=120), receive_reading(node)
        reading = receive_reading(node)
        assert reading["key_apply_refusals_by_reason"] == {}, reading
        assert reading["duplicate_by_kind"]["key"] > 0, reading
        assert "conflicting_version" not in log_text(node)
