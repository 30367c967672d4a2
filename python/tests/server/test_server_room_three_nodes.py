"""Three owners on three real nodes that replicate over the edge share one room, which one of
them founds and to which it invites the other two. Each invitee accepts on their own node, the
founder's listing seats them, and reading the room drives its handshake on every side: the
founder's node, the room's creator, adds each member whose KeyPackage row reached it and places
the Welcome and the Commit; the others join from their Welcome and follow the creator's Commits.
A message sent on any node then reads on all three."""

import json
import sqlite3

from signin_rows import bearer
from test_server_chat import add, chat_call, found_room, messages_path
from test_server_chat_two_nodes import UNANNOUNCED, hand_seeds_to, owner_of
from test_server_household_invites import answer
from test_server_replication import claim_and_sign_in, log_text, wait_for

COMMIT = "chat:commit:v1"
WELCOME = "chat:welcome:v1"


def peered_nodes(server_nodes, tmp_path, names):
    """Nodes that dial each other, each claimed by its owner, who peers it with every other node
    for `delegates_to` rows. Answers the nodes, each carrying its owner's key id and bearer."""
    from test_two_nodes_community_blob import signed_record_of

    nodes = [server_nodes(name, start=False) for name in names]
    for node in nodes:
        node.configure("net.bootstrap_peers",
                       ["127.0.0.1:%d" % other.port for other in nodes if other is not node])
    for node in nodes:
        node.start()
    for node, name in zip(nodes, names):
        node.node_key, node.root, binding = claim_and_sign_in(node, tmp_path / name)
        hand_seeds_to(node, tmp_path / name)
        node.owner = owner_of(node, binding)
    for node in nodes:
        for other in nodes:
            if other is node:
                continue
            record = signed_record_of(other.home / "data" / "fenra_engine.db", other.node_key)
            status, reply = node.call_json(
                "POST", "/v1/federation/peering",
                {"peer_key_id": other.node_key, "peer_key_record": record,
                 "attestation_prefixes": ["delegates_to"]}, bearer(node.root), timeout=60)
            assert status == 200, reply
    return nodes


def invite(node, room, body):
    return chat_call(node, "POST", "/v1/communities/%s/invites" % room, body)


def listing(node, room):
    return chat_call(node, "GET", "/v1/communities/%s/invites" % room)


def room_rows(node, room, dimension):
    """The (author, epoch, member welcomed) of the node's rows of `dimension` in the room, each
    row once (a row widened to the room's audience is stored again under the wider scope)."""
    out = set()
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        for author, text in db.execute(
                "SELECT attesting_key_id, attestation_envelope FROM federation_attestations"):
            envelope = json.loads(text)
            if envelope.get("dimension") == dimension and envelope.get("community_key_id") == room:
                out.add((author, envelope.get("mls_epoch"), envelope.get("mls_for_key_id")))
    return sorted(out, key=repr)


def test_three_owners_key_one_room_and_read_each_others_messages(server_nodes, tmp_path):
    names = ("room-a", "room-b", "room-c")
    nodes = peered_nodes(server_nodes, tmp_path, names)
    # Each owner's key reaches the other nodes only by replication; each adds the others as
    # contacts once it has, and announces its node so the bindings leave cohort scope `self`.
    for node in nodes:
        for other in nodes:
            if other is not node:
                assert wait_for(lambda: add(node, {"key_id": other.owner})[0] == 200,
                                limit=120), add(node, {"key_id": other.owner})
    for node in nodes:
        status, announced = node.call_json("POST", "/v1/federation/announce", None,
                                           bearer(node.root), timeout=60)
        assert status == 200, announced
    for node in nodes:
        for other in nodes:
            if other is not node:
                assert wait_for(lambda: not (add(node, {"key_id": other.owner})[1].get("hint")
                                             or "").startswith(UNANNOUNCED), limit=150), (
                    add(node, {"key_id": other.owner}))

    founder, *invitees = nodes
    room = found_room(founder, "Three of us")
    for invitee in invitees:
        status, sent = invite(founder, room, {"key_id": invitee.owner})
        assert status == 202, sent
        invitee.proposal = sent["proposal_id"]
    for invitee in invitees:
        def offered():
            status, mine = invitee.call_json("GET", "/v1/self/invites", headers=bearer(invitee.root))
            return status == 200 and [i for i in mine["invites"]
                                      if i["proposal_id"] == invitee.proposal]
        assert wait_for(offered, limit=150), "the invitation never reached " + invitee.owner
        status, answered = answer(invitee, invitee.proposal, "accept")
        assert status == 200, answered

    def seated():
        listing(founder, room)
        status, view = chat_call(founder, "GET", "/v1/communities/" + room)
        return status == 200 and sorted(m["key_id"] for m in view["members"]) == sorted(
            node.owner for node in nodes)
    assert wait_for(seated, limit=180), listing(founder, room)

    def state_of(node):
        return chat_call(node, "GET", messages_path(room))

    def ready(node):
        status, state = state_of(node)
        return status == 200 and state.get("handshake") == "chat.state.ready"

    # Every read advances its own side; all three are read on every try. The creator's group is
    # keyed from its first read; the others' only once they joined from their Welcome.
    assert wait_for(lambda: all([ready(node) for node in nodes]), limit=300), [
        state_of(node) for node in nodes]

    # The founder, the room's creator, placed one Welcome for each other member and one Commit
    # for each add, epochs 1 and 2; replication carried them to every member's node.
    welcomed = sorted(node.owner for node in invitees)
    for node in nodes:
        assert wait_for(lambda: sorted(m for _, _, m in room_rows(node, room, WELCOME)) == welcomed,
                        limit=60), room_rows(node, room, WELCOME)
        assert {a for a, _, _ in room_rows(node, room, WELCOME)} == {founder.owner}
        assert wait_for(lambda: room_rows(node, room, COMMIT) == [
            (founder.owner, 1, None), (founder.owner, 2, None)], limit=60), (
            room_rows(node, room, COMMIT))
    said = {node: "hello from " + name for node, name in zip(nodes, names)}
    sent_ids = {}
    for node, text in said.items():
        status, sent = chat_call(node, "POST", messages_path(room), {"body": text})
        assert status == 200, sent
        sent_ids[sent["attestation_id"]] = node

    def bodies(reader):
        status, state = state_of(reader)
        if status != 200:
            return {}
        return {m["attestation_id"]: m.get("body") for m in state["messages"]
                if m.get("kind") == "message"}
    for reader in nodes:
        expected = {i: said[node] for i, node in sent_ids.items()}
        assert wait_for(lambda: bodies(reader) == expected, limit=180), (reader.owner,
                                                                         state_of(reader))
    for node in nodes:
        assert "a creator commit did not apply" not in log_text(node)
