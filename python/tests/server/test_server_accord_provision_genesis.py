"""The accord family genesis assembly on a real `fenra-server`: the owner gate, the body and the
founders' quorum refused before anything is kept, and founders who are not the node's
registered accord holders (unknown key ids, or a seated holder's key id under other keys)
refused after the assembled genesis reached the outbox but before the node records it or
entrenches a family."""

import json
import sqlite3

from roster_signers import Signer
from server_node import node_environment
from signin_rows import add_accounts, bearer, sign_in

ROUTE = "/v1/accord/genesis/assemble"


def canonical(value):
    """RFC 8785 bytes of an envelope of ASCII texts and booleans."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def cannot_entrench(key_id):
    return ("cannot entrench %s as a HUMANITY_ACCORD seat \u2014 it is not a registered, "
            "custody-verified accord_holder (every seat must be admitted via the FIPS "
            "custody-gated POST /v1/accord/holder)" % key_id)


def test_the_genesis_is_assembled_only_from_the_nodes_registered_holders(server_nodes, tmp_path):
    home = tmp_path / "fenra"
    node = server_nodes("genesis-asm", env=node_environment(tmp_path / "keys", FENRA_HOME=home),
                        start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"},
                        {"wa_id": "wa-obs", "name": "Olga", "role": "observer", "password": "pw"}])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    observer = bearer(sign_in(node, "wa-obs", "pw"))
    holders = Signer.many(tmp_path / "holders", 3)

    def founding(ids):
        status, answer = node.call_json("POST", "/v1/accord/genesis/envelope",
                                        json.dumps({"member_key_ids": ids}).encode(), owner)
        assert status == 200, answer
        return answer["envelope"]

    def body(ids, signers):
        envelope = founding(ids)
        text = canonical(envelope).encode()
        founders = [{"member_id": i, "role": "founder",
                     "ed25519_public_key_base64": h.record["pubkey_ed25519_base64"],
                     "mldsa65_public_key_base64": h.record["pubkey_ml_dsa_65_base64"]}
                    for i, h in zip(ids, holders)]
        signatures = []
        for i, h in zip(ids, holders):
            if h in signers:
                ((ed, pq),) = h.sign(text)
                signatures.append({"member_id": i, "ed25519_signature_base64": ed,
                                   "mldsa65_signature_base64": pq})
        return envelope, json.dumps({"envelope": envelope, "founders": founders,
                                     "signatures": signatures}).encode()

    ids = [h.key_id for h in holders]
    _, short = body(ids, holders[:1])
    envelope, signed = body(ids, holders[:2])
    genesis_file = (home / "mrg" / "outbox" / "accord_family_genesis" /
                    "humanity_accord_genesis.json")
    family = node.call_json("GET", "/v1/accord/family")
    history = node.call_json("GET", "/v1/accord/family/history")

    for headers, raw, want in [
            (None, b"not json", (401, "missing bearer session token")),
            ({"Authorization": "Bearer nope"}, signed, (401, "invalid or expired session")),
            (observer, signed,
             (403, "registering an accord holder requires the owner (SYSTEM_ADMIN) role")),
            (owner, b"{", (400, "bad request: ")),
            (owner, b'{"envelope":{},"founders":[]}',
             (400, "bad request: missing field `signatures`")),
            (owner, short, (409, "assemble genesis: founder quorum not met: 1 valid distinct "
                                 "signatures, need 2"))]:
        status, answer = node.call_json("POST", ROUTE, raw, headers)
        assert status == want[0] and answer["error"].startswith(want[1]), (raw[:40], answer)
        assert not genesis_file.exists()

    # Two of three sign, but the founders are no holders of this node: the genesis reaches the
    # outbox, nothing more.
    status, answer = node.call_json("POST", ROUTE, signed, owner)
    assert (status, answer) == (409, {"error": cannot_entrench(ids[0])})
    kept = json.loads(genesis_file.read_text())
    assert list(kept) == ["schema", "kind", "key_id", "created_at", "body"]
    assert kept["kind"] == "accord_family_genesis" and kept["key_id"] == "duduzavo-dizivo"
    assert kept["body"]["family"] == envelope
    assert [s["member_id"] for s in kept["body"]["founder_signatures"]] == ids[:2]

    # The seated holders' key ids (the build's registered accord holders) under these keys.
    _, impostors = body(["A1", "B1", "C1"], holders[:2])
    status, answer = node.call_json("POST", ROUTE, impostors, owner)
    assert (status, answer) == (409, {"error": cannot_entrench("A1")})
    assert node.call_json("GET", "/v1/accord/family") == family
    assert node.call_json("GET", "/v1/accord/family/history") == history
    assert node.call("GET", ROUTE)[0] == 405


def seat_as_holders(node, holders):
    """Writes the signers' key records into the stopped node's store as accord holders: the
    custody-gated registration cannot admit them here (their custody would have to walk to the
    build's custody root, whose key is in no repository), so the test lays out the rows that
    registration leaves."""
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db")
    for h in holders:
        r = h.record
        db.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64,"
            " algorithm, identity_type, identity_ref, valid_from, registration_envelope,"
            " original_content_hash, scrub_signature_classical, scrub_signature_pqc,"
            " scrub_key_id, scrub_timestamp, persist_row_hash, roles, attestation_evidence,"
            " admitted_at)"
            " VALUES (?, ?, ?, 'hybrid', 'accord_holder', ?, ?, ?, ?, ?, ?, ?, ?, ?, '[]',"
            " '{\"laid_out_by\":\"test\"}', ?)",
            (r["key_id"], r["pubkey_ed25519_base64"], r["pubkey_ml_dsa_65_base64"],
             r["identity_ref"], r["valid_from"], canonical(r["registration_envelope"]),
             bytes.fromhex(r["original_content_hash"]), r["scrub_signature_classical"],
             r["scrub_signature_pqc"], r["scrub_key_id"], r["scrub_timestamp"],
             r["persist_row_hash"], "2026-01-01T00:00:00.000000Z"))
    db.commit()
    db.close()


def test_registered_holders_genesis_is_recorded_beside_the_standing_family(server_nodes, tmp_path):
    home = tmp_path / "fenra"
    node = server_nodes("genesis-found", env=node_environment(tmp_path / "keys", FENRA_HOME=home),
                        start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"}])
    holders = Signer.many(tmp_path / "holders", 3)
    seat_as_holders(node, holders)
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    ids = [h.key_id for h in holders]
    status, answer = node.call_json("POST", "/v1/accord/genesis/envelope",
                                    json.dumps({"member_key_ids": ids}).encode(), owner)
    envelope = answer["envelope"]
    text = canonical(envelope).encode()
    signatures = []
    for h in holders[1:]:
        ((ed, pq),) = h.sign(text)
        signatures.append({"member_id": h.key_id, "ed25519_signature_base64": ed,
                           "mldsa65_signature_base64": pq})
    founders = [{"member_id": h.key_id, "role": "founder",
                 "ed25519_public_key_base64": h.record["pubkey_ed25519_base64"],
                 "mldsa65_public_key_base64": h.record["pubkey_ml_dsa_65_base64"]}
                for h in reversed(holders)]
    raw = json.dumps([envelope, founders, signatures]).encode()
    # This node entrenched the build's accord family at its first start: the assembly records
    # the genesis (the node signs it: a refusal would answer 500) and leaves that row as it is.
    family = node.call_json("GET", "/v1/accord/family")
    assert family[0] == 200, family
    for _ in range(2):
        status, answer = node.call_json("POST", ROUTE, raw, owner)
        assert status == 200, answer
        assert list(answer) == ["consensus_protocol", "entrenched", "family_key_id", "genesis"]
        assert (answer["consensus_protocol"], answer["entrenched"], answer["family_key_id"]) == (
            "quorum:2/3", True, "duduzavo-dizivo")
        assert answer["genesis"]["kind"] == "accord_family_genesis"
        assert answer["genesis"]["body"]["family"] == envelope
        assert node.call_json("GET", "/v1/accord/family") == family
    kept = json.loads((home / "mrg" / "outbox" / "accord_family_genesis" /
                       "humanity_accord_genesis.json").read_text())
    assert kept["body"] == answer["genesis"]["body"]
