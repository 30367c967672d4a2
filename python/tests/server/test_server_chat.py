"""Contacts and chat on a real node over HTTP, as the node's owner uses them: a person added by
the contact code their own node minted (the code's post-quantum commitment checked against the
key that reaches this node's directory, 202 until it does), added again idempotently, and every
refusal of the caller and the body with no consent grant written."""

import base64
import hashlib
import json
import sqlite3

import pytest

import fenra_persist as p
from signin_rows import add_accounts, sign_in
from test_server_device_grants import give_owner_identity, node_key
from test_server_households import bind_owner, delegated_session


@pytest.fixture
def owned(server_nodes, tmp_path):
    node = server_nodes("a")
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
                        {"wa_id": "wa-auth", "name": "Auth", "role": "authority",
                         "password": "pw"}])
    node.owner = give_owner_identity(node, tmp_path)
    bind_owner(node, node.owner)
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    node.authority = sign_in(node, "wa-auth", "pw")
    return node


def engine_db(node):
    return node.home / "data" / "fenra_engine.db"


def attestation_rows(node):
    """Every attestation the node holds; a consent grant is one of them."""
    with sqlite3.connect(engine_db(node)) as db:
        return db.execute("SELECT count(*) FROM federation_attestations").fetchone()[0]


def admit_record(node, record):
    """Registers another node's signed key record into the stopped node's directory."""
    user = node.home / "identity" / "user"
    admitting = p.Engine(f"sqlite:///{engine_db(node)}", "owner-signer", local_key_id="owner",
                         local_key_path=str(user / "owner.ed25519.seed"),
                         local_pqc_key_id="owner-pqc",
                         local_pqc_key_path=str(user / "owner.mldsa65.seed"))
    admitting.register_federation_key(json.dumps(record))
    del admitting
    p.reset_engine(10.0)


def pqc_digest(record):
    """The SHA-256 of the ML-DSA-65 public key a signed key record carries, in hexadecimal."""
    return hashlib.sha256(base64.b64decode(record["record"]["pubkey_ml_dsa_65_base64"])).hexdigest()


def add(node, body, token=None, raw=None, content_type="application/json"):
    data = raw if raw is not None else json.dumps(body).encode()
    headers = {"Content-Type": content_type}
    if token != "":
        headers["Authorization"] = "Bearer " + (token or node.root)
    status, _, reply = node.call("POST", "/v1/contacts", data, headers)
    return status, json.loads(reply) if reply else None


def test_a_person_added_by_their_code_once_their_key_arrives(owned, server_nodes, tmp_path):
    from server_node import node_environment
    # The person's node writes their signed key record to its outbox under its FENRA_HOME.
    home = tmp_path / "person-home"
    person = server_nodes("b", env=node_environment(tmp_path / "b" / "keys",
                                                    FENRA_HOME=str(home)))
    status, minted = person.call_json("POST", "/v1/self/identity", ["software", "Person"])
    assert status == 200, minted
    code, person_key = minted["fedcode"], minted["key_id"]
    assert code.startswith("FENRA-V3-")

    before = attestation_rows(owned)
    # This node does not hold the person's key yet: nothing is granted until it arrives.
    status, reply = add(owned, {"key_id": "  " + code + "\n"})
    # A served node runs the replication runtime even with no peer yet: the pull is queued.
    assert (status, reply["reason_id"]) == (202, "contacts.awaiting_key_body"), reply
    assert list(reply) == ["converges_on_its_own", "error", "fed_id", "key_id",
                           "ml_dsa_65_pubkey_sha256", "reason_id", "source"], reply
    assert reply["error"] == ("the key this code names is being fetched from the mesh; retry "
                              "once it has arrived and the contact will be verified against "
                              "the code's commitment")
    assert reply["fed_id"] == reply["key_id"] == person_key and reply["source"] == "direct"
    assert reply["converges_on_its_own"] is True
    # The commitment is the digest of the person's post-quantum public key.
    outbox = list((home / "mrg" / "outbox").rglob("*.json"))
    assert len(outbox) == 1
    record = json.loads(outbox[0].read_text())["body"]
    assert reply["ml_dsa_65_pubkey_sha256"] == pqc_digest(record)
    # Asked again before the key arrives: the same answer, still nothing granted.
    assert add(owned, [code]) == (status, reply)
    assert attestation_rows(owned) == before

    # The person's key record reaches this node; the code's commitment binds it.
    owned.stop()
    admit_record(owned, record)
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")
    status, first = add(owned, [code])
    assert status == 200, first
    assert list(first) == sorted(first)
    assert first["key_id"] == person_key
    # The directory holds their key but no node of theirs: the code carries what it lacks.
    assert first["source"] == "direct"
    assert first["reachable"] is False and first["reachable_nodes"] == 0
    assert first["hint"].startswith(person_key + " resolves to no node in this directory")
    assert first["freshly_emitted"] is True
    assert "chat:" in first["consent_prefixes"]
    assert first["chat_community_id"].startswith("chat:pair:v1:")
    assert len(first["chat_community_id"]) == 77
    rows = attestation_rows(owned)
    assert rows > before

    # The same person again: the grant that covers them already stands.
    status, again = add(owned, {"key_id": person_key})
    assert status == 200, again
    assert again["consent_attestation_id"] == first["consent_attestation_id"]
    assert again["freshly_emitted"] is False
    assert again["source"] == "federation"
    assert again["chat_community_id"] == first["chat_community_id"]
    assert attestation_rows(owned) == rows


def test_refusals_of_caller_and_body_grant_nothing(owned):
    delegate = delegated_session(owned)
    before = attestation_rows(owned)
    cases = [
        # (token, raw body, status, reason id)
        ("", b'{"key_id": "x"}', 401, "auth.owner_gate.missing_bearer"),
        ("not-a-session", b'{"key_id": "x"}', 401, "auth.owner_gate.invalid_session"),
        (owned.authority, b'{"key_id": "x"}', 403, "auth.owner_gate.not_owner"),
        (None, b"   ", 400, "contacts.malformed_body"),
        (None, b"{not json", 400, "contacts.malformed_body"),
        (None, b'{"name": "x"}', 400, "contacts.malformed_body"),
        (None, b'{"key_id": 7}', 400, "contacts.malformed_body"),
        (None, b'{"key_id": "a", "key_id": "b"}', 400, "contacts.malformed_body"),
        (None, b'{"key_id": "   "}', 400, "contacts.malformed_body"),
        (None, json.dumps({"key_id": owned.owner}).encode(), 400, "contacts.self_contact"),
        (None, json.dumps({"key_id": owned.key}).encode(), 400, "contacts.self_contact"),
        (None, b'{"key_id": "nobody-known-here"}', 404, "contacts.unknown_fed_id"),
        (None, b'{"key_id": "FENRA-V3-NOTACODE"}', 400, "contacts.malformed_code"),
    ]
    for token, raw, status, reason in cases:
        got, reply = add(owned, None, token=token, raw=raw)
        assert (got, reply["reason_id"]) == (status, reason), (raw, reply)
        assert list(reply) == ["error", "reason_id"], reply
    # A delegate whose grant denies nothing may add contacts: it reaches the route's own steps.
    got, reply = add(owned, None, token=delegate, raw=b'{"key_id": "nobody-known-here"}')
    assert (got, reply["reason_id"]) == (404, "contacts.unknown_fed_id"), reply
    got, reply = add(owned, None, raw=b'{"key_id": "   "}')
    assert reply["error"] == "key_id must be a non-empty federation key id"
    got, reply = add(owned, None, raw=b"   ")
    assert reply["error"].startswith('expected {"key_id": "\u2026"}: ')
    assert attestation_rows(owned) == before


# ---- rooms: opening a pair chat, sending and reading ------------------------------------------

def chat_call(node, method, path, body=None, token=None, raw=None):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else b"")
    headers = {"Content-Type": "application/json"}
    if token != "":
        headers["Authorization"] = "Bearer " + (token or node.root)
    status, _, reply = node.call(method, path, data, headers)
    return status, json.loads(reply) if reply else None


def found_room(node, name):
    status, room = chat_call(node, "POST", "/v1/communities", {"name": name})
    assert status == 201, room
    return room["community_id"]


def messages_path(room):
    return "/v1/chat/" + room + "/messages"


def test_the_owner_writes_into_a_room_and_reads_it_back_in_order_after_a_restart(owned):
    room = found_room(owned, "Book club")
    sent, answered = [], []
    for text in ["first", "  second, with spaces kept  ", "x" * 16384]:
        status, reply = chat_call(owned, "POST", messages_path(room), {"body": text})
        assert status == 200, reply
        assert (reply["community_id"], reply["cohort_scope"]) == (room, "community")
        assert reply["fully_readable"] is True and reply["excluded_key_ids"] == []
        message = reply["message"]
        assert message["attestation_id"] == reply["attestation_id"]
        assert (message["body"], message["mine"], message["author"]) == (text, True, owned.owner)
        sent.append(reply["attestation_id"])
        answered.append(message)

    def read():
        status, transcript = chat_call(owned, "GET", messages_path(room))
        assert status == 200, transcript
        assert list(transcript) == sorted(transcript)
        assert (transcript["kind"], transcript["ready"], transcript["total"]) == ("room", True, 3)
        assert transcript["handshake"] == "chat.state.ready"
        return transcript["messages"]

    messages = read()
    assert [m["attestation_id"] for m in messages] == sent
    # Each send answered its message exactly as the room's transcript shows it.
    assert answered == messages
    first = messages[0]
    assert list(first) == ["attestation_id", "attesting_key_id", "attested_key_id",
                           "attestation_type", "subject_key_ids", "cohort_scope", "community_id",
                           "status", "body", "content_type", "asserted_at", "author", "mine",
                           "kind", "author_kind", "relation", "author_role", "author_duties"]
    assert (first["body"], first["status"], first["kind"], first["relation"]) == (
        "first", "live", "message", "self")
    assert (first["author_kind"], first["author_role"], first["cohort_scope"]) == (
        "person", "founder", "community")
    assert first["asserted_at"].endswith("+00:00")
    assert [m["asserted_at"] for m in messages] == sorted(m["asserted_at"] for m in messages)

    # The transcript comes back from the directory, the room's group from the durable store:
    # the boot re-addresses the persisted room before any chat call keys it.
    from test_server_replication import log_text, wait_for
    owned.stop()
    assert (owned.home / "data" / "mls-state.sqlite").exists()
    readdressed = "MLS state: persisted rooms re-addressed at boot (FenraEdge#676)"

    def boot_lines():
        return [line for line in log_text(owned).splitlines() if readdressed in line]
    boots = len(boot_lines())
    owned.start()
    assert wait_for(lambda: len(boot_lines()) == boots + 1, limit=30), boot_lines()
    assert " installed=1 " in boot_lines()[-1] and room in boot_lines()[-1], boot_lines()[-1]
    owned.root = sign_in(owned, "wa-root", "pw")
    assert [(m["attestation_id"], m["body"]) for m in read()] == [
        (m["attestation_id"], m["body"]) for m in messages]


def test_message_bodies_and_callers_are_refused_with_nothing_stored(owned):
    room = found_room(owned, "Refusals")
    delegate = delegated_session(owned)
    before = attestation_rows(owned)
    path = messages_path(room)
    cases = [
        # (method, path, token, raw body, status, reason id)
        ("POST", path, "", b'{"body": "x"}', 401, "auth.owner_gate.missing_bearer"),
        ("POST", path, "not-a-session", b'{"body": "x"}', 401, "auth.owner_gate.invalid_session"),
        ("POST", path, owned.authority, b'{"body": "x"}', 403, "auth.owner_gate.not_owner"),
        ("POST", path, delegate, b'{"body": "x"}', 403, "chat.delegate_may_not_author"),
        ("GET", path, "", None, 401, "auth.owner_gate.missing_bearer"),
        ("GET", path, owned.authority, None, 403, "auth.owner_gate.not_owner"),
        ("POST", "/v1/chat", "", b'{"key_id": "x"}', 401, "auth.owner_gate.missing_bearer"),
        ("POST", "/v1/chat", owned.authority, b'{"key_id": "x"}', 403, "auth.owner_gate.not_owner"),
        ("POST", messages_path("chat:room:v1:none"), None, b"{not json", 404, "chat.unknown_community"),
        ("GET", messages_path("chat:pair:v1:none"), None, None, 404, "chat.unknown_community"),
        ("POST", path, None, b"{not json", 400, "chat.malformed_body"),
        ("POST", path, None, b'["x"]', 400, "chat.malformed_body"),
        ("POST", path, None, b'{"body": 7}', 400, "chat.malformed_body"),
        ("POST", path, None, b'{"text": "x"}', 400, "chat.malformed_body"),
        ("POST", path, None, b'{"body": " \\n\\t "}', 400, "chat.empty_message"),
        ("POST", path, None, json.dumps({"body": "y" * 16385}).encode(), 413,
         "chat.message_too_large"),
        ("POST", path, None, json.dumps({"body": " " * 16385}).encode(), 400,
         "chat.empty_message"),
        ("POST", path, None, b'{"body": "x", "content_type": "text/plain; charset=utf-8"}', 415,
         "chat.unsupported_content_type"),
        ("POST", path, None, b'{"body": "x", "content_type": "TEXT/PLAIN"}', 415,
         "chat.unsupported_content_type"),
        ("POST", "/v1/chat", None, b"{not json", 400, "chat.malformed_body"),
        ("POST", "/v1/chat", None, b'{"key_id": 7}', 400, "chat.malformed_body"),
        ("POST", "/v1/chat", None, b'{"key_id": "  "}', 400, "chat.malformed_body"),
        ("POST", "/v1/chat", None, json.dumps({"key_id": " %s " % owned.owner}).encode(), 400,
         "chat.self_chat"),
        ("POST", "/v1/chat", None, b'{"key_id": "nobody-known-here"}', 403, "chat.not_a_contact"),
        # The room a chat is held in: its name and members.
        ("POST", "/v1/communities", None, json.dumps({"name": "n" * 201}).encode(), 400,
         "community.name_empty"),
        ("POST", "/v1/communities", None, b'{"name": "x", "members": "everyone"}', 400,
         "community.malformed_body"),
    ]
    for method, target, token, raw, status, reason in cases:
        got, reply = chat_call(owned, method, target, token=token, raw=raw)
        assert (got, reply["reason_id"]) == (status, reason), (method, target, raw, reply)
        assert list(reply) == ["error", "reason_id"], reply
    got, reply = chat_call(owned, "POST", path, raw=json.dumps({"body": "y" * 16385}).encode())
    assert reply["error"] == "message body is 16385 bytes; the ceiling is 16384"
    assert attestation_rows(owned) == before
    # A content type with surrounding white space is the plain one.
    got, reply = chat_call(owned, "POST", path, {"body": "ok", "content_type": " text/plain "})
    assert got == 200 and reply["message"]["body"] == "ok", reply


def a_contact(owned, server_nodes, tmp_path, name="Person"):
    """A person from another node, their key record admitted here and added as a contact; their
    key id begins with their name in lower case."""
    from server_node import node_environment
    home = tmp_path / "person-home"
    person = server_nodes("b", env=node_environment(tmp_path / "b" / "keys", FENRA_HOME=str(home)))
    status, minted = person.call_json("POST", "/v1/self/identity", ["software", name])
    assert status == 200, minted
    record = json.loads(next((home / "mrg" / "outbox").rglob("*.json")).read_text())["body"]
    person.stop()
    owned.stop()
    admit_record(owned, record)
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")
    status, added = add(owned, {"key_id": minted["key_id"]})
    assert status == 200, added
    return minted["key_id"], added["chat_community_id"]


def test_opening_a_pair_chat_with_a_contact_and_the_room_it_waits_on(owned, server_nodes, tmp_path):
    person, room = a_contact(owned, server_nodes, tmp_path)
    status, opened = chat_call(owned, "POST", "/v1/chat", {"key_id": "  " + person + "\n"})
    assert status == 200, opened
    assert list(opened) == ["community_id", "community_name", "member_key_ids", "cohort_scope",
                            "freshly_created", "state", "proposal_id"]
    assert (opened["community_id"], opened["cohort_scope"]) == (room, "community")
    intents = json.loads((owned.home / "identity" / "user" / "pair-intents.json").read_text())
    assert [(i["pair_id"], i["contact_person"]) for i in intents] == [(room, person)]
    status, again = chat_call(owned, "POST", "/v1/chat", {"key_id": person})
    assert status == 200, again
    assert json.loads((owned.home / "identity" / "user" / "pair-intents.json").read_text()) == intents

    # "owner-…" sorts before "person-…": this side opens, founding the room with the owner
    # alone and inviting the person.
    assert owned.owner.encode() < person.encode()
    assert (opened["state"], opened["freshly_created"]) == ("invited", True)
    assert opened["community_name"] == owned.owner + " <-> " + person
    assert opened["member_key_ids"] == [owned.owner]
    assert opened["proposal_id"]
    assert (again["state"], again["freshly_created"]) == ("invited", False)
    assert again["proposal_id"] == opened["proposal_id"]
    # The room is keyed by its creator once the person's KeyPackage arrives; until then a
    # send waits and a read answers the room's state.
    status, sent = chat_call(owned, "POST", messages_path(room), {"body": "hello"})
    assert (status, sent["reason_id"]) == (503, "chat.state.awaiting_peer"), sent
    status, state = chat_call(owned, "GET", messages_path(room))
    assert status == 200, state
    assert (state["ready"], state["total"], state["converges_on_its_own"]) == (False, 0, True)
    [system] = state["messages"]
    assert (system["message_id"], system["kind"]) == ("chat.state.awaiting_peer", "system")
    assert system["attestation_id"] == "system:chat.state.awaiting_peer"


def test_a_node_that_does_not_declare_the_profiles_a_chat_needs_writes_none(owned):
    room = found_room(owned, "Undeclared")
    owned.stop()
    owned.configure("node.conformance_profiles", ["VRC"])
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")
    before = attestation_rows(owned)
    for path, body in ((messages_path(room), {"body": "x"}), ("/v1/chat", {"key_id": "someone"})):
        status, reply = chat_call(owned, "POST", path, body)
        assert (status, reply["error"]) == (403, "conformance_level"), reply
        assert "VRP" in reply["missing"], reply
    # Reading asks for no profile.
    status, transcript = chat_call(owned, "GET", messages_path(room))
    assert (status, transcript["total"]) == (200, 0), transcript
    assert attestation_rows(owned) == before


def test_the_side_with_the_larger_key_waits_for_its_invitation(owned, server_nodes, tmp_path):
    person, room = a_contact(owned, server_nodes, tmp_path, name="Alice")
    assert person.encode() < owned.owner.encode()
    before = attestation_rows(owned)
    answers = [chat_call(owned, "POST", "/v1/chat", {"key_id": person}) for _ in range(2)]
    for status, opened in answers:
        assert status == 200, opened
        assert (opened["state"], opened["freshly_created"], opened["proposal_id"]) == (
            "awaiting_invitation", False, None)
        assert opened["community_name"] == person + " <-> " + owned.owner
        assert opened["member_key_ids"] == []
    # One intent, kept as first asked; nothing else written.
    intents = json.loads((owned.home / "identity" / "user" / "pair-intents.json").read_text())
    assert [(i["pair_id"], i["contact_person"]) for i in intents] == [(room, person)]
    assert attestation_rows(owned) == before
    status, sent = chat_call(owned, "POST", messages_path(room), {"body": "hello"})
    assert (status, sent["reason_id"]) == (404, "chat.unknown_community"), sent


def test_a_listed_chat_path_answers_405_for_another_method_and_head_like_get(owned):
    room = found_room(owned, "Methods")
    headers = {"Authorization": "Bearer " + owned.root}
    for method, path in [("GET", "/v1/contacts"), ("GET", "/v1/chat"),
                         ("PUT", messages_path(room)), ("DELETE", messages_path(room))]:
        status, _, _ = owned.call(method, path, None, headers)
        assert status == 405, (method, path)
    before = attestation_rows(owned)
    got, _, body = owned.call("GET", messages_path(room), None, headers)
    status, head_headers, head_body = owned.call("HEAD", messages_path(room), None, headers)
    assert (got, status, head_body) == (200, 200, b""), head_body
    assert int(head_headers["content-length"]) == len(body)
    assert attestation_rows(owned) == before
