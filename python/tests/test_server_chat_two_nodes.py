"""Two owners on two real nodes that replicate over the edge: each finds the other's key carried
over by replication and adds them as a contact, and both ask for their pair chat, the owner with
the smaller key founding the room and the other waiting for its invitation."""

import shutil
import sqlite3

from test_server_chat import add, chat_call, messages_path
from test_server_replication import peered_pair, wait_for

UNANNOUNCED = "THIS node has not announced: its owner-binding is held at cohort_scope `self` only"


def owner_of(node, binding_id):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT attesting_key_id FROM federation_attestations "
                          "WHERE attestation_id = ?", (binding_id,)).fetchone()[0]


def hand_seeds_to(node, folder):
    """The owner's seeds in the node's user folder, so the node signs chat rows as its owner; the
    owner's key id begins with the alias its seeds are kept under."""
    user = node.home / "user"
    user.mkdir(parents=True, exist_ok=True)
    shutil.copy(folder / "ed25519.seed", user / "node.ed25519.seed")
    shutil.copy(folder / "ml_dsa_65.seed", user / "node.mldsa65.seed")
    (user / "active_user_alias").write_text("node\n")


def test_two_owners_add_each_other_and_the_smaller_key_founds_their_pair_room(server_nodes,
                                                                              tmp_path):
    names = ("pair-a", "pair-b")
    (a, b), owners = peered_pair(server_nodes, tmp_path, names)
    for node, name, owner in zip((a, b), names, owners):
        hand_seeds_to(node, tmp_path / name)
        node.root = owner[1]
        node.owner = owner_of(node, owner[2])

    # Each owner's key reaches the other node only by replication; until it does the contact
    # waits for it.
    added = {}
    for node, other in ((a, b), (b, a)):
        assert wait_for(lambda: add(node, {"key_id": other.owner})[0] == 200, limit=90), (
            add(node, {"key_id": other.owner}))
        status, added[node.owner] = add(node, {"key_id": other.owner})
        contact = added[node.owner]
        assert (contact["key_id"], contact["source"]) == (other.owner, "federation"), contact
        assert "chat:" in contact["consent_prefixes"]
        # A binding claimed at cohort scope `self` places neither node in a room's audience.
        assert contact["hint"].startswith(UNANNOUNCED), contact
    [room] = {reply["chat_community_id"] for reply in added.values()}

    founder, joiner = (a, b) if a.owner.encode() < b.owner.encode() else (b, a)
    status, opened = chat_call(founder, "POST", "/v1/chat", {"key_id": joiner.owner})
    assert status == 200, opened
    assert (opened["community_id"], opened["state"], opened["freshly_created"]) == (
        room, "invited", True), opened
    assert opened["member_key_ids"] == [founder.owner]
    assert opened["community_name"] == founder.owner + " <-> " + joiner.owner
    status, waiting = chat_call(joiner, "POST", "/v1/chat", {"key_id": founder.owner})
    assert status == 200, waiting
    assert (waiting["community_id"], waiting["state"], waiting["proposal_id"]) == (
        room, "awaiting_invitation", None), waiting
    assert waiting["community_name"] == opened["community_name"]

    # The founder's room waits for the joiner's KeyPackage and says why it cannot arrive.
    status, state = chat_call(founder, "GET", messages_path(room))
    assert status == 200, state
    assert (state["ready"], state["total"]) == (False, 0), state
    assert [m["message_id"] for m in state["messages"]] == ["chat.state.awaiting_peer"]
    assert state["hint"].startswith(UNANNOUNCED), state

    # Each owner announces their node: the bindings leave cohort scope `self`.
    for node in (a, b):
        status, announced = node.call_json("POST", "/v1/federation/announce", None,
                                           {"Authorization": "Bearer " + node.root}, timeout=60)
        assert status == 200, announced
        assert announced["federation_discoverable"] is True, announced
    # Once the joiner's federation-scoped binding has replicated, the founder's node walks it to
    # the joiner's node and no longer reports a handshake that cannot complete.
    def founder_state():
        return chat_call(founder, "GET", messages_path(room))
    assert wait_for(lambda: founder_state()[1].get("hint") is None, limit=90), founder_state()
    status, state = founder_state()
    assert (status, state["converges_on_its_own"]) == (200, True), state
    for node, other in ((a, b), (b, a)):
        status, contact = add(node, {"key_id": other.owner})
        assert status == 200, contact
        assert not (contact.get("hint") or "").startswith(UNANNOUNCED), contact
