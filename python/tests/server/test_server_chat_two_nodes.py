"""Two owners on two real nodes that replicate over the edge: each finds the other's key carried
over by replication and adds them as a contact, and both ask for their pair chat, the owner with
the smaller key founding the room and the other waiting for its invitation. Replication then
carries the invitation, its answer, the KeyPackage and the Welcome until both sides are keyed,
and each side's messages into the other's transcript, their sealed bodies fetched from the
sender's node, also after a restart."""

import base64
import hashlib
import shutil
import sqlite3

from test_server_chat import add, chat_call, messages_path
from test_server_replication import log_text, peered_pair, quick_loops, wait_for

UNANNOUNCED = "THIS node has not announced: its owner-binding is held at cohort_scope `self` only"


def owner_of(node, binding_id):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT attesting_key_id FROM federation_attestations "
                          "WHERE attestation_id = ?", (binding_id,)).fetchone()[0]


def sealed_bodies(node):
    """How many room-sealed bodies the node's blob store holds."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT COUNT(*) FROM federation_blobs "
                          "WHERE crypto_tier = 'community_dek'").fetchone()[0]


def room_installs(node):
    """How many times the node put a room into its scope address table afresh."""
    return sum(1 for line in log_text(node).splitlines()
               if "chat: room addresses in the scope-address table" in line and "verb=install" in line)


def room_key_grants(node, room, member):
    """The (minter, member) pairs of the room key wraps the node holds for `member`."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return sorted(db.execute("SELECT minter_key_id, member_key_id FROM "
                                 "federation_community_dek_member_grants WHERE community_key_id = ? "
                                 "AND member_key_id = ?", (room, member)).fetchall())


def hand_seeds_to(node, folder):
    """The owner's seeds in the node's user folder, so the node signs chat rows as its owner; the
    owner's key id begins with the alias its seeds are kept under."""
    user = node.home / "identity" / "user"
    user.mkdir(parents=True, exist_ok=True)
    shutil.copy(folder / "ed25519.seed", user / "node.ed25519.seed")
    shutil.copy(folder / "ml_dsa_65.seed", user / "node.mldsa65.seed")
    (user / "active_user_alias").write_text("node\n")


def test_two_owners_add_each_other_and_the_smaller_key_founds_their_pair_room(server_nodes,
                                                                              tmp_path):
    names = ("pair-a", "pair-b")
    (a, b), owners = peered_pair(quick_loops(server_nodes), tmp_path, names)
    for node, name, owner in zip((a, b), names, owners):
        hand_seeds_to(node, tmp_path / name)
        node.node_key, node.root = owner[0], owner[1]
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

    # Reading a room drives its handshake on each side: the joiner accepts its invitation and
    # publishes its KeyPackage, the founder seats it and places the Welcome, the joiner joins.
    def state_of(node):
        return chat_call(node, "GET", messages_path(room))

    def ready(node):
        status, state = state_of(node)
        return status == 200 and state.get("ready") is True

    # Both sides are read on every try: each read advances its own side.
    assert wait_for(lambda: all([ready(founder), ready(joiner)]), limit=240), (
        state_of(founder), state_of(joiner))
    # Asked again, the founder's side is open; the invited side, whose invitation is answered,
    # still waits on the founder in its own words. Both see the two of them seated.
    for node, other, word in ((founder, joiner, "open"), (joiner, founder, "awaiting_invitation")):
        status, opened = chat_call(node, "POST", "/v1/chat", {"key_id": other.owner})
        assert (status, opened["state"]) == (200, word), opened
        assert opened["member_key_ids"] == sorted([founder.owner, joiner.owner]), opened

    # A message sent on each side reaches the other's transcript as a row of its sender; the
    # sender's own transcript shows it with its body.
    said = {founder: "hello from the founder's node", joiner: "and hello back"}
    sent_ids = {}
    for node, text in said.items():
        status, sent = chat_call(node, "POST", messages_path(room), {"body": text})
        assert status == 200, sent
        assert sent["fully_readable"] is True and sent["excluded_key_ids"] == [], sent
        sent_ids[sent["attestation_id"]] = node

    def transcript(node):
        status, state = state_of(node)
        if status != 200:
            return {}
        return {m["attestation_id"]: (m["author"], m["mine"], m.get("body"))
                for m in state["messages"] if m.get("kind") == "message"}

    def rows_of(node):
        return {i: (author, mine) for i, (author, mine, _) in transcript(node).items()}

    for reader in (founder, joiner):
        expected = {i: (node.owner, node is reader) for i, node in sent_ids.items()}
        assert wait_for(lambda: rows_of(reader) == expected, limit=120), transcript(reader)
        for i, (author, mine, body) in transcript(reader).items():
            if mine:
                assert body == said[reader], transcript(reader)

    # Each sender's node holds its message's sealed body and claims it; the other member's node
    # learns the claim by replication, fetches the body from there and keeps it, so each node
    # holds both bodies.
    for node in (founder, joiner):
        assert wait_for(lambda: sealed_bodies(node) == 2, limit=120), sealed_bodies(node)
    # The bodies are the room's community blobs: each node put the room into its scope address
    # table, and asked the other for the body at the address the room derives for it.
    for node in (founder, joiner):
        text = log_text(node)
        assert "scope-native addressing ARMED" in text, text[-4000:]
        assert "chat: room addresses in the scope-address table" in text, text[-4000:]
        carriers = [line for line in text.splitlines()
                    if "scoped fetch carrier chosen from the path table" in line]
        assert carriers and all("carrier=" in line for line in carriers), carriers

    # Each sender's node wraps its room key to both members' nodes and signs that as a key-grant
    # set; the set replicates to the other node, whose engine admits it and keeps the wrap
    # addressed to it, so each node holds both nodes' room keys for itself.
    nodes_of = {node: node.node_key for node in (founder, joiner)}
    for node in (founder, joiner):
        expected = sorted((nodes_of[minter], nodes_of[node]) for minter in (founder, joiner))
        assert wait_for(lambda: room_key_grants(node, room, nodes_of[node]) == expected,
                        limit=120), room_key_grants(node, room, nodes_of[node])

    # Each node opens both messages: the pulled body is bound to the sender's node's room key,
    # not to the reader's own key of the same epoch nor to the sender's user key.
    for reader in (founder, joiner):
        expected = {i: said[node] for i, node in sent_ids.items()}

        def bodies():
            return {i: body for i, (_, _, body) in transcript(reader).items()}
        assert wait_for(lambda: bodies() == expected, limit=120), state_of(reader)

    # After a restart the joiner's chat comes back from the durable MLS store and the directory:
    # the boot re-addresses the persisted room, so it is ready at once, with the same transcript,
    # and a new message still reaches the founder.
    before = transcript(joiner)
    joiner.stop()
    readdressed = "MLS state: persisted rooms re-addressed at boot (FenraEdge#676)"
    boots = log_text(joiner).count(readdressed)
    installs_before = room_installs(joiner)
    joiner.start()

    def boot_lines():
        return [line for line in log_text(joiner).splitlines() if readdressed in line]
    # The read API answers before the boot's later steps have run: wait for the line.
    assert wait_for(lambda: len(boot_lines()) == boots + 1, limit=30), boot_lines()
    boot_lines = boot_lines()
    assert " installed=1 " in boot_lines[-1] and " skipped=0 " in boot_lines[-1], boot_lines[-1]
    assert room in boot_lines[-1], boot_lines[-1]
    # The re-addressed room is in the new process's scope address table before any chat call.
    assert wait_for(lambda: room_installs(joiner) > installs_before, limit=30), room_installs(joiner)
    # Sessions do not outlive the process: the owner signs in again (the claim named the root
    # account after the owner's key, with the password claim_and_sign_in chose).
    from signin_rows import sign_in
    joiner.root = sign_in(joiner, "wa-root-" + joiner.owner, "a long enough secret")
    status, state = state_of(joiner)
    assert (status, state["ready"]) == (200, True), state
    assert transcript(joiner) == before
    status, sent = chat_call(joiner, "POST", messages_path(room), {"body": "after my restart"})
    assert status == 200, sent
    assert wait_for(lambda: sent["attestation_id"] in rows_of(founder), limit=120), (
        transcript(founder))
    # The restarted node still serves its bodies: the new one reaches the founder's node too.
    assert wait_for(lambda: sealed_bodies(founder) == 3, limit=120), sealed_bodies(founder)


def crc16_ccitt_false(data):
    """CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection and no final XOR."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def v3_user_code(key_id, ed25519_b64, ml_dsa_65_b64):
    """The version 3 contact code of a person, written here byte by byte: no owned node, the
    label part of the key id as its label, and the SHA-256 of the given ML-DSA-65 key (standard
    base64) as its commitment."""
    name, label = key_id.encode(), key_id.split("-")[0].encode()
    payload = (bytes([3, 1]) + hashlib.sha256(name).digest() + base64.b64decode(ed25519_b64)
               + bytes([len(name)]) + name + b"\0" + bytes([len(label)]) + label + b"\0"
               + b"\0" + b"\1" + hashlib.sha256(base64.b64decode(ml_dsa_65_b64)).digest())
    payload += crc16_ccitt_false(payload).to_bytes(2, "big")
    text = base64.b32encode(payload).decode().rstrip("=")
    return "FENRA-V3-" + "-".join(text[i:i + 4] for i in range(0, len(text), 4))


def key_halves(node, key_id):
    """The (Ed25519, ML-DSA-65) public keys the node's directory holds for `key_id`, or None."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM "
                          "federation_keys WHERE key_id = ?", (key_id,)).fetchone()


def grants_naming(node, key_id):
    """The consent grants the node wrote itself that name `key_id`."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return [row[0] for row in db.execute(
            "SELECT attestation_id FROM federation_attestations WHERE attesting_key_id = ? AND "
            "attestation_envelope LIKE '%consent:%' AND (attested_key_id = ? OR "
            "subject_key_ids LIKE ?)", (node.node_key, key_id, '%"' + key_id + '"%'))]


def test_a_contact_added_by_the_other_owners_code_waits_for_their_key_to_replicate(server_nodes,
                                                                                   tmp_path):
    from signin_rows import sign_in
    from test_server_replication import claim_and_sign_in
    from test_two_nodes_community_blob import signed_record_of

    a = server_nodes("code-a", start=False)
    b = server_nodes("code-b", start=False)
    a.configure("net.bootstrap_peers", ["127.0.0.1:%d" % b.port])
    b.configure("net.bootstrap_peers", ["127.0.0.1:%d" % a.port])
    # A's owner claims A and asks A for their contact code, which carries A as a node they
    # can be reached at. A is then stopped, so nothing of A's reaches B before B's owner pastes
    # the code.
    a.start()
    a.node_key, a.root, binding = claim_and_sign_in(a, tmp_path / "code-a")
    a.owner = owner_of(a, binding)
    ed25519, ml_dsa_65 = key_halves(a, a.owner)
    commitment = hashlib.sha256(base64.b64decode(ml_dsa_65)).hexdigest()
    status, issued = a.call_json("GET", "/v1/self/contact-code", None,
                                 {"Authorization": "Bearer " + a.root})
    assert status == 200, issued
    assert [n["key_id"] for n in issued["included_nodes"]] == [a.node_key], issued
    assert issued["ml_dsa_65_pubkey_sha256"] == commitment
    code = issued["code"]
    # Without its node the code is the person alone, byte for byte as written here.
    status, bare = a.call_json("GET", "/v1/self/contact-code?nodes=none", None,
                               {"Authorization": "Bearer " + a.root})
    assert status == 200 and bare["code"] == v3_user_code(a.owner, ed25519, ml_dsa_65), bare
    a.stop()

    b.start()
    b.node_key, b.root, binding = claim_and_sign_in(b, tmp_path / "code-b")
    b.owner = owner_of(b, binding)
    assert key_halves(b, a.owner) is None
    for _ in range(2):
        status, waiting = add(b, {"key_id": code})
        assert (status, waiting["reason_id"]) == (202, "contacts.awaiting_key_body"), waiting
        assert (waiting["key_id"], waiting["fed_id"], waiting["source"]) == (
            a.owner, a.owner, "direct"), waiting
        assert waiting["ml_dsa_65_pubkey_sha256"] == commitment
        assert waiting["converges_on_its_own"] is True
    assert "contacts: fedcode v3 \u2014 key body requested from the mesh" in log_text(b)
    # Nothing is granted while the key is awaited.
    assert grants_naming(b, a.owner) == []

    # A comes back and the owners peer their nodes; replication carries A's owner key to B.
    a.start()
    a.root = sign_in(a, "wa-root-" + a.owner, "a long enough secret")
    for node, other in ((a, b), (b, a)):
        record = signed_record_of(other.home / "data" / "fenra_engine.db", other.node_key)
        status, reply = node.call_json(
            "POST", "/v1/federation/peering",
            {"peer_key_id": other.node_key, "peer_key_record": record,
             "attestation_prefixes": ["delegates_to"]},
            {"Authorization": "Bearer " + node.root}, timeout=60)
        assert status == 200, reply
    assert wait_for(lambda: (key_halves(b, a.owner) or (None, None))[1], limit=120), (
        log_text(b)[-4000:])

    # A code committing to another post-quantum key names someone else: refused, nothing granted.
    forged = v3_user_code(a.owner, ed25519, base64.b64encode(b"another key").decode())
    status, refused = add(b, {"key_id": forged})
    assert (status, refused["reason_id"]) == (409, "contacts.code_commitment_mismatch"), refused
    assert grants_naming(b, a.owner) == []
    # The same code as before now completes: the key that arrived matches its commitment.
    status, contact = add(b, {"key_id": code})
    assert status == 200, contact
    assert contact["key_id"] == a.owner and contact["freshly_emitted"] is True, contact
    assert "chat:" in contact["consent_prefixes"]
    assert grants_naming(b, a.owner) == [contact["consent_attestation_id"]]
    assert "contacts: fedcode v3 admitted" in log_text(b)
    status, again = add(b, {"key_id": code})
    assert status == 200 and again["freshly_emitted"] is False, again
    assert again["consent_attestation_id"] == contact["consent_attestation_id"]
    assert grants_naming(b, a.owner) == [contact["consent_attestation_id"]]
