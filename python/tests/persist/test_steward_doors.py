"""Stewardship readers, the trust-grant ledger on the audit chain and its transparency evidence,
through Engine: text signatures, argument refusals and their order, the lock released, and the
behaviour end to end on a SQLite file, SQLite in memory and PostgreSQL. Inclusion and
consistency proofs are checked by a verifier written here from RFC 6962 section 2.1 (the
definitions of MTH, PATH and PROOF, and the verification they imply), tree heads by
cryptography's Ed25519 over the head's signing bytes."""

import base64
import hashlib
import inspect
import json
import re
import struct
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p
import record_stores
from conftest import spins_while
from directory_rows import literal

NO_LOCAL = ("no local signing key configured (pass local_key_id + local_key_path to the Engine "
            "constructor)")
BAD_PURPOSE = "unknown TrustPurpose (expected technical|deferral|contribution|service)"
CLOSED = "engine has been closed \u2014 construct a new Engine(...)"

# name, text signature, a valid call's arguments
METHODS = [
    ("steward_bindings_of_json", "($self, key_id)", ("k",)),
    ("nodes_stewarded_by_json", "($self, steward_user_key_id)", ("k",)),
    ("steward_binding_chain_json", "($self, key_id)", ("k",)),
    ("owner_of_json", "($self, key_id)", ("k",)),
    ("grant_trust", "($self, tenant_id, grantee_key, purpose, scope, expires_at, rationale)",
     ("t", "g", "technical", "*", None, "r")),
    ("revoke_trust_grant", "($self, tenant_id, grantee_key, purpose, scope)",
     ("t", "g", "technical", "*")),
    ("backfill_v020_trust_rows", "($self, tenant_id)", ("t",)),
    ("get_trust_grant", "($self, grant_id)", (str(uuid.uuid4()),)),
    ("lookup_trust_grant", "($self, grantee_key, purpose, scope)", ("g", "technical", "*")),
    ("list_trust_grants", "($self, filter_json)", ("{}",)),
    ("current_sth", "($self, tenant_id)", ("t",)),
    ("audit_next_chain_position", "($self, tenant_id)", ("t",)),
    ("trust_grant_inclusion_proof", "($self, grant_id)", (str(uuid.uuid4()),)),
    ("trust_grant_consistency_proof", "($self, tenant_id, old_size, new_size)", ("t", 1, 1)),
    ("audit_chain_proof", "($self, trace_id)", ("trace",)),
]


def hybrid(dsn, tmp_path, **extra):
    ed, pq = record_stores.engine_keys(tmp_path)
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq, **extra)


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


# ---- the method frame ------------------------------------------------------------------------

def test_every_method_publishes_its_text_signature():
    for name, signature, _ in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == signature
        assert list(inspect.signature(getattr(p.Engine, name)).parameters) == [
            x.strip() for x in signature[1:-1].replace("$self", "self").split(",")]


ARGUMENT_CASES = [
    ("steward_bindings_of_json", (), {}, TypeError,
     "steward_bindings_of_json() missing required argument 'key_id' (pos 1)"),
    ("nodes_stewarded_by_json", (7,), {}, TypeError,
     "nodes_stewarded_by_json() argument 'steward_user_key_id' must be str, not int"),
    ("owner_of_json", (None,), {}, TypeError,
     "owner_of_json() argument 'key_id' must be str, not NoneType"),
    ("grant_trust", ("t", "g", "technical", "*", None), {}, TypeError,
     "Engine.grant_trust() missing 1 required positional argument: 'rationale'"),
    ("grant_trust", ("t", "g", "technical", "*", 5, "r"), {}, TypeError,
     "'int' object is not an instance of 'str'"),
    ("revoke_trust_grant", ("t", "g", b"technical", "*"), {}, TypeError,
     "'bytes' object is not an instance of 'str'"),
    ("trust_grant_consistency_proof", ("t", -1, 1), {}, OverflowError, None),
    ("trust_grant_consistency_proof", ("t", 1, 2 ** 64), {}, OverflowError, None),
    ("trust_grant_consistency_proof", ("t", "1", 1), {}, TypeError, None),
    ("current_sth", (), {"tenant": "t"}, TypeError,
     "Engine.current_sth() got an unexpected keyword argument 'tenant'"),
]


@pytest.mark.parametrize("name,args,kwargs,exc,text", ARGUMENT_CASES)
def test_bad_arguments_are_refused_before_the_engine_is_checked(data_dir, tmp_path, name, args,
                                                                  kwargs, exc, text):
    e = hybrid("sqlite::memory:", tmp_path)
    e.close()
    with pytest.raises(exc) as info:
        getattr(e, name)(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_a_closed_engine_refuses_every_method(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    e.close()
    for name, _, args in METHODS:
        with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
            getattr(e, name)(*args)


def test_the_methods_release_the_interpreter_lock(data_dir, tmp_path):
    e = hybrid("sqlite:///" + str(tmp_path / "lock.db"), tmp_path)
    e.grant_trust("t", "grantee", "service", "*", None, "warm-up")

    def work():
        for n in range(40):
            e.grant_trust("t", "grantee-%d" % n, "service", "*", None, "r")
            e.steward_bindings_of_json("k")
            e.trust_grant_consistency_proof("t", 1, n + 2)

    assert spins_while(work) > 1000


# ---- steward and owner readers ---------------------------------------------------------------

class Directory:
    """Directory facts written past the engine: key records and attestations."""

    def __init__(self, store):
        self.store = store
        self.keys = set()
        self.n = 0

    def key(self, key_id, identity_type="agent"):
        if key_id not in self.keys:
            self.keys.add(key_id)
            self.store.key(key_id, "pk-" + key_id, identity_type=identity_type)
        return key_id

    def attest(self, attester, subject, kind, envelope=None, expires_at=None,
               subject_key_ids=None, withdraws_rule=None, asserted_at=None):
        self.key(attester)
        self.n += 1
        aid = "att-%03d" % self.n
        asserted_at = asserted_at or "2026-01-01T00:00:%02d+00:00" % self.n
        value = lambda v: literal(v) if v is not None else "NULL"
        self.store.run(
            f"INSERT INTO {self.store.table('federation_attestations')} (attestation_id, "
            "attesting_key_id, attested_key_id, attestation_type, asserted_at, expires_at, "
            "attestation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_key_id, scrub_timestamp, persist_row_hash, subject_key_ids, "
            "withdraws_admission_rule, admitted_at) VALUES "
            f"({literal(aid)}, {literal(attester)}, {literal(subject)}, {literal(kind)}, "
            f"{literal(asserted_at)}, {value(expires_at)}, "
            f"{literal(json.dumps(envelope or {}))}, {self.store._bytes('00ff')}, 'sig', "
            f"{literal(attester)}, {literal(asserted_at)}, 'h', "
            f"{literal(json.dumps(subject_key_ids or []))}, "
            f"{withdraws_rule if withdraws_rule is not None else 'NULL'}, "
            f"{literal(asserted_at)})")
        return aid

    def occurrence(self, identity, device):
        self.store.run(
            f"INSERT INTO {self.store.table('federation_identity_occurrences')} (identity_key_id, "
            "occurrence_key_id, device_class, asserted_at, persist_row_hash, admitted_at) VALUES "
            f"({literal(identity)}, {literal(device)}, 'phone', '2026-01-01T00:00:00+00:00', "
            "'h', '2026-01-01T00:00:00+00:00')")


OWNER = {"delegation_purpose": "owner_binding"}
OWNERSHIP = {"dimension": "ownership:responsible_party:node:v1"}
FUTURE = "2099-01-01T00:00:00+00:00"
PAST = "2020-01-01T00:00:00+00:00"


def readers(e, key):
    return (json.loads(e.steward_bindings_of_json(key)),
            json.loads(e.steward_binding_chain_json(key)),
            json.loads(e.owner_of_json(key)))


def test_a_key_the_directory_does_not_know_is_bound_to_nobody(data_dir, store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    for key in ("nobody", "", "caf\u00e9 \"q\""):
        assert e.steward_bindings_of_json(key) == "[]"
        assert e.steward_binding_chain_json(key) == "[]"
        assert e.nodes_stewarded_by_json(key) == "[]"
        assert e.owner_of_json(key) == "null"


def test_steward_and_owner_readers_over_the_directory(data_dir, store, tmp_path):
    if store.kind == "memory":
        pytest.skip("the directory rows are written past the engine")
    e = hybrid(store.dsn, tmp_path)
    d = Directory(store)
    d.key("Zed", "user")
    d.key("alice", "user")
    d.key("bob", " node , user ")  # trimmed entries: both roles
    d.key("carol", "Users")        # no role: neither spelling counts
    d.key("node-1", "node")
    d.key("agent-1", "agent")
    d.key("teen", "user")

    # A node: any live delegates_to from a user binds it; only owner bindings make an owner.
    d.attest("alice", "node-1", "delegates_to", {"delegation_purpose": "ops"})
    d.attest("Zed", "node-1", "delegates_to", OWNERSHIP)
    d.attest("carol", "node-1", "delegates_to", OWNER)          # carol is no user
    d.attest("alice", "node-1", "delegates_to", OWNER, expires_at=PAST)
    d.attest("bob", "node-1", "delegates_to", {"valid_until": "2020-01-01T00:00:00Z"})
    assert readers(e, "node-1") == (["Zed", "alice"], ["Zed", "node-1"], "Zed")

    # An agent (adult by default): only owner bindings bind it; two owners fail closed.
    d.attest("alice", "agent-1", "delegates_to", {"delegation_purpose": "ops"})
    assert readers(e, "agent-1") == ([], [], None)
    d.attest("alice", "agent-1", "delegates_to", OWNER, expires_at=FUTURE)
    d.attest("bob", "agent-1", "delegates_to", {**OWNER, "valid_until": "not a time"})
    assert json.loads(e.steward_bindings_of_json("agent-1")) == ["alice", "bob"]
    with pytest.raises(ValueError, match="^federation_ambiguous_node_owner$"):
        e.owner_of_json("agent-1")

    # A user self-anchors; its own role never makes it its own owner.
    assert readers(e, "alice") == (["alice"], ["alice"], None)
    # A minor is not its own steward and is bound by any purpose of delegation.
    d.attest("Zed", "teen", "age_assurance:13_15")
    d.attest("alice", "teen", "delegates_to", {"delegation_purpose": "guardian"})
    assert readers(e, "teen") == (["alice"], ["alice", "teen"], None)
    assert "teen" not in json.loads(e.nodes_stewarded_by_json("teen"))

    # Occurrences anchor a device; a user that is both anchor and granter is listed once.
    d.key("phone", "agent")
    d.occurrence("bob", "phone")
    d.attest("bob", "phone", "delegates_to", OWNER)
    d.attest("alice", "phone", "delegates_to", OWNER)
    assert json.loads(e.steward_bindings_of_json("phone")) == ["alice", "bob"]
    assert json.loads(e.steward_binding_chain_json("phone")) == ["bob", "phone"]

    # A retraction by the granter ends every binding from it, whatever its date; a recants of
    # the edge by an unrelated key withdraws nothing.
    edge = d.attest("alice", "phone", "delegates_to", OWNER)
    d.attest("carol", "phone", "recants", {"references_attestation_id": edge})
    assert json.loads(e.steward_bindings_of_json("phone")) == ["alice", "bob"]
    d.attest("alice", "phone", "withdraws", {}, asserted_at="2019-01-01T00:00:00+00:00")
    assert json.loads(e.steward_bindings_of_json("phone")) == ["bob"]

    # The outbound reader is the exact inverse.
    assert json.loads(e.nodes_stewarded_by_json("alice")) == ["agent-1", "alice", "node-1",
                                                              "teen"]
    assert json.loads(e.nodes_stewarded_by_json("bob")) == ["agent-1", "bob", "phone"]
    for user in ("Zed", "alice", "bob", "carol"):
        for node in json.loads(e.nodes_stewarded_by_json(user)):
            assert user in json.loads(e.steward_bindings_of_json(node))
    for node in ("node-1", "agent-1", "phone", "teen", "alice", "bob"):
        for user in json.loads(e.steward_bindings_of_json(node)):
            assert node in json.loads(e.nodes_stewarded_by_json(user))


def test_a_failing_directory_read_is_the_backend_token_alone(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = hybrid(store.dsn, tmp_path)
    store.run("DROP TABLE federation_attestations")
    for name in ("steward_bindings_of_json", "nodes_stewarded_by_json",
                 "steward_binding_chain_json", "owner_of_json"):
        with pytest.raises(RuntimeError) as failed:
            getattr(e, name)("anyone")
        assert str(failed.value) == "federation_backend"


# ---- RFC 6962 section 2.1, written here ------------------------------------------------------

def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def largest_power_of_two_below(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(leaves):
    """MTH(D[n]) of leaf hashes."""
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaves[0]
    k = largest_power_of_two_below(len(leaves))
    return node_hash(mth(leaves[:k]), mth(leaves[k:]))


def verify_inclusion(index, size, leaf, path, root):
    """Recomputes the root from a leaf hash and its audit path PATH(m, D[n]); the side of each
    sibling follows from m and n alone, so a path whose side flags disagree is refused."""
    if index >= size:
        return False
    fn, sn, running = index, size - 1, leaf
    for right, sibling in path:
        if sn == 0:
            return False
        if fn % 2 == 1 or fn == sn:
            if right:
                return False
            running = node_hash(sibling, running)
            while fn % 2 == 0 and fn != 0:
                fn, sn = fn >> 1, sn >> 1
        else:
            if not right:
                return False
            running = node_hash(running, sibling)
        fn, sn = fn >> 1, sn >> 1
    return sn == 0 and running == root


def verify_consistency(first, second, first_root, second_root, proof):
    """Checks PROOF(m, D[n]) against the two roots."""
    if first == second:
        return proof == [] and first_root == second_root
    if first == 0 or first > second or not proof and first & (first - 1):
        return False
    if first & (first - 1) == 0:
        proof = [first_root] + proof
    fn, sn = first - 1, second - 1
    while fn % 2 == 1:
        fn, sn = fn >> 1, sn >> 1
    fr = sr = proof[0]
    for c in proof[1:]:
        if sn == 0:
            return False
        if fn % 2 == 1 or fn == sn:
            fr, sr = node_hash(c, fr), node_hash(c, sr)
            while fn % 2 == 0 and fn != 0:
                fn, sn = fn >> 1, sn >> 1
        else:
            sr = node_hash(sr, c)
        fn, sn = fn >> 1, sn >> 1
    return sn == 0 and fr == first_root and sr == second_root


def sth_signing_bytes(head):
    """u32le length and bytes of log_id, u64le tree size, the root, i64le Unix seconds and
    u32le nanoseconds of the head's timestamp."""
    stamp = head["timestamp"]
    whole, _, fraction = stamp[:-1].partition(".")
    from datetime import datetime, timezone
    seconds = int(datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=timezone.utc).timestamp())
    nanos = int((fraction + "000000000")[:9])
    log_id = head["log_id"].encode()
    return (struct.pack("<I", len(log_id)) + log_id + struct.pack("<Q", head["tree_size"]) +
            bytes(head["root_hash"]) + struct.pack("<qI", seconds, nanos))


def check_head(head, tenant):
    assert list(head) == ["log_id", "tree_size", "root_hash", "timestamp", "signature",
                          "witness_signatures"]
    assert head["log_id"] == "tenant:" + tenant and head["witness_signatures"] == []
    assert len(head["root_hash"]) == 32
    signature = head["signature"]
    assert list(signature) == ["crypto_kind", "classical", "pqc", "mode"]
    assert list(signature["classical"]) == ["algorithm", "signature", "public_key"]
    assert signature["classical"]["algorithm"] == "Ed25519"
    assert signature["pqc"]["algorithm"] == "MlDsa65"
    assert signature["pqc"]["public_key"] == list(base64.b64decode(
        record_stores.pqc_verifying_key_b64()))
    ed25519.Ed25519PublicKey.from_public_bytes(bytes(signature["classical"]["public_key"])).verify(
        bytes(signature["classical"]["signature"]), sth_signing_bytes(head))


# ---- the trust-grant ledger ------------------------------------------------------------------

def granter_of(tmp_path):
    ed, _ = record_stores.engine_keys(tmp_path)
    return record_stores.node_identity(ed)[1]


def test_grants_chain_merkle_leaves_signed_heads_and_proofs(data_dir, store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    granter = granter_of(tmp_path)
    assert e.current_sth("acme") is None
    assert json.loads(e.audit_next_chain_position("acme")) == {
        "next_sequence_number": 1, "prev_hash": "0" * 64}

    receipts, heads = [], {}
    for n in range(7):
        text = e.grant_trust("acme", "grantee-%d" % n, "technical", "scope:%d" % n,
                             "2099-01-01T10:00:00+02:00", "reason %d" % n)
        assert " " not in text
        receipt = json.loads(text)
        assert list(receipt) == ["grant_id", "chain_event_id", "chain_event_hash", "tenant_id",
                                 "tree_size_at_emit", "sth"]
        assert receipt["chain_event_id"] == n + 1 and receipt["tree_size_at_emit"] == n + 1
        assert receipt["sth"]["tree_size"] == n + 1 and receipt["tenant_id"] == "acme"
        check_head(receipt["sth"], "acme")
        heads[n + 1] = receipt["sth"]
        receipts.append(receipt)
        assert json.loads(e.current_sth("acme")) == receipt["sth"]
        position = json.loads(e.audit_next_chain_position("acme"))
        assert position == {"next_sequence_number": n + 2, "prev_hash": base64.b64decode(
            receipt["chain_event_hash"]).hex()}
    assert len({r["grant_id"] for r in receipts}) == 7

    # Every grant's leaf is included in the latest head, and its bytes are the chain entry.
    latest = heads[7]
    for n, receipt in enumerate(receipts):
        text = e.trust_grant_inclusion_proof(receipt["grant_id"].upper())
        bundle = json.loads(text)
        assert list(bundle) == ["leaf_canonical_bytes", "merkle_proof", "sth"]
        assert list(bundle["sth"]) == sorted(bundle["sth"])
        assert list(bundle["merkle_proof"]) == ["entry_index", "leaf_hash", "root", "siblings"]
        assert text.index('"classical"') < text.index('"crypto_kind"') < text.index('"mode"')
        proof = bundle["merkle_proof"]
        leaf_bytes = base64.b64decode(bundle["leaf_canonical_bytes"])
        entry = json.loads(leaf_bytes)
        assert (entry["sequence_number"], entry["action_type"], entry["subject_kind"],
                entry["actor_id"], entry["subject_id"]) == (
            n + 1, "trust_granted", "trust_grant", granter, "grantee-%d" % n)
        assert entry["payload"] == {"expires_at": "2099-01-01T08:00:00Z",
                                    "grantee_key": "grantee-%d" % n, "purpose": "technical",
                                    "rationale": "reason %d" % n, "scope": "scope:%d" % n}
        assert hashlib.sha256(leaf_bytes).digest() == base64.b64decode(receipt["chain_event_hash"])
        assert proof["entry_index"] == n and bytes(proof["leaf_hash"]) == leaf_hash(leaf_bytes)
        path = [(right, bytes(h)) for right, h in proof["siblings"]]
        assert bytes(proof["root"]) == bytes(latest["root_hash"])
        assert verify_inclusion(n, 7, leaf_hash(leaf_bytes), path, bytes(latest["root_hash"]))
        # A tampered leaf, or a proof against an older head, does not verify.
        forged = leaf_bytes.replace(b"reason", b"raison")
        assert not verify_inclusion(n, 7, leaf_hash(forged), path, bytes(latest["root_hash"]))
        if n < 6:
            assert not verify_inclusion(n, 7, leaf_hash(leaf_bytes), path,
                                        bytes(heads[6]["root_hash"]))

    # Consistency between every pair of heads the log signed.
    for old in range(1, 8):
        for new in range(old, 8):
            text = e.trust_grant_consistency_proof("acme", old, new)
            proof = json.loads(text)
            assert list(proof) == ["old_tree_size", "new_tree_size", "proof_hashes"]
            assert (proof["old_tree_size"], proof["new_tree_size"]) == (old, new)
            hashes = [bytes(h) for h in proof["proof_hashes"]]
            assert all(len(h) == 32 for h in hashes)
            assert verify_consistency(old, new, bytes(heads[old]["root_hash"]),
                                      bytes(heads[new]["root_hash"]), hashes), (old, new)
            if hashes:
                bent = [bytes([hashes[0][0] ^ 1]) + hashes[0][1:]] + hashes[1:]
                assert not verify_consistency(old, new, bytes(heads[old]["root_hash"]),
                                              bytes(heads[new]["root_hash"]), bent)
    for old, new in ((0, 1), (3, 2), (1, 8)):
        with pytest.raises(RuntimeError, match="^audit_merkle$"):
            e.trust_grant_consistency_proof("acme", old, new)

    # Another tenant has a chain and a log of its own.
    other = json.loads(e.grant_trust("zeta", "grantee-0", "service", "*", None, "r"))
    assert other["chain_event_id"] == 1 and other["sth"]["log_id"] == "tenant:zeta"
    single = json.loads(e.trust_grant_inclusion_proof(other["grant_id"]))["merkle_proof"]
    assert single["entry_index"] == 0 and single["siblings"] == []
    assert single["root"] == single["leaf_hash"] == other["sth"]["root_hash"]


def test_a_leaf_altered_in_the_database_no_longer_proves_against_the_signed_head(data_dir,
                                                                                   tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = hybrid(store.dsn, tmp_path)
    receipts = [json.loads(e.grant_trust("t", "g%d" % n, "deferral", "*", None, "r"))
                for n in range(3)]
    head = receipts[-1]["sth"]
    store.run("UPDATE merkle_leaves SET leaf_hash = zeroblob(32) WHERE leaf_index = 1")
    for n, receipt in enumerate(receipts):
        proof = json.loads(e.trust_grant_inclusion_proof(receipt["grant_id"]))["merkle_proof"]
        path = [(right, bytes(h)) for right, h in proof["siblings"]]
        assert (bytes(proof["root"]) == bytes(head["root_hash"])) is False
        assert verify_inclusion(n, 3, bytes(proof["leaf_hash"]), path,
                                bytes(head["root_hash"])) is False


def test_regrant_revocation_and_grant_identity(data_dir, store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    first = json.loads(e.grant_trust("t", "g", "contribution", "docs", None, "first"))
    again = json.loads(e.grant_trust("t", "g", "contribution", "docs", None, "again"))
    assert again["grant_id"] == first["grant_id"]
    assert again["chain_event_id"] == first["chain_event_id"] + 1
    revoked = json.loads(e.revoke_trust_grant("t", "g", "contribution", "docs"))
    assert revoked["grant_id"] == first["grant_id"] and revoked["chain_event_id"] == 3
    live = json.loads(e.grant_trust("t", "g", "contribution", "docs", None, "back"))
    assert live["grant_id"] == first["grant_id"] and live["tree_size_at_emit"] == 4
    # A revocation of a quad never granted records an entry and a row of its own.
    never = json.loads(e.revoke_trust_grant("t", "h", "service", "x"))
    assert never["grant_id"] != first["grant_id"] and never["chain_event_id"] == 5
    # Every entry of the tenant is on its chain and its log, and proofs reach revoked grants.
    bundle = json.loads(e.trust_grant_inclusion_proof(never["grant_id"]))
    payload = json.loads(base64.b64decode(bundle["leaf_canonical_bytes"]))["payload"]
    assert payload["rationale"] == "revocation" and payload["expires_at"].endswith("Z")
    assert bundle["merkle_proof"]["entry_index"] == 4
    lineage = json.loads(e.audit_chain_proof("h"))
    assert [x["sequence_number"] for x in lineage["entries"]] == [1, 2, 3, 4, 5]
    assert [list(x) for x in lineage["entries"]][:2] == [
        ["sequence_number", "tenant_id", "action_type", "timestamp", "row_hash"],
        ["sequence_number", "tenant_id", "action_type", "timestamp", "row_hash", "prev_hash"]]
    assert lineage["entries"][4]["row_hash"] == base64.b64decode(
        never["chain_event_hash"]).hex()
    assert lineage["entries"][1]["prev_hash"] == lineage["entries"][0]["row_hash"]
    assert json.loads(lineage["head_signature"]) == json.loads(e.current_sth("t"))
    assert json.loads(e.audit_chain_proof("g"))["entries"] == lineage["entries"][:1]
    assert e.audit_chain_proof("nobody") == '{"trace_id":"nobody","entries":[]}'


ROW_MEMBERS = ["grant_id", "grantee_key", "granter_key", "purpose", "scope", "granted_at",
               "expires_at", "revoked_at", "revoked_by", "chain_event_id", "chain_event_hash",
               "tenant_id"]


def test_grants_read_back_by_id_by_lookup_and_by_listing(data_dir, store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    granter = granter_of(tmp_path)
    assert e.list_trust_grants("{}") == "[]" and e.lookup_trust_grant("g", "service", "x") == "[]"
    assert e.get_trust_grant(str(uuid.uuid4())) is None

    docs = json.loads(e.grant_trust("t", "g", "service", "docs/a", None, "r"))
    wild = json.loads(e.grant_trust("t", "g", "service", "*", "2099-01-01T00:00:00Z", "r"))
    gone = json.loads(e.grant_trust("u", "h", "technical", "abc", None, "r"))
    e.revoke_trust_grant("u", "h", "technical", "abc")
    past = json.loads(e.grant_trust("t", "g", "deferral", "axc", "2020-01-01T00:00:00Z", "r"))

    row = json.loads(e.get_trust_grant(docs["grant_id"].upper()))
    # No expiry, revocation or revoker: those members are left out.
    assert list(row) == [m for m in ROW_MEMBERS
                         if m not in ("expires_at", "revoked_at", "revoked_by")]
    assert row["grant_id"] == docs["grant_id"] and row["granter_key"] == granter
    assert (row["purpose"], row["scope"]) == ("service", "docs/a")
    assert (row["chain_event_id"], row["chain_event_hash"], row["tenant_id"]) == (
        1, docs["chain_event_hash"], "t")
    revoked = json.loads(e.get_trust_grant(gone["grant_id"]))
    assert revoked["revoked_by"] == granter and revoked["chain_event_id"] == 2  # u's chain

    # The lookup: live grants of the scope or the wildcard, newest first.
    ids = lambda text: [r["grant_id"] for r in json.loads(text)]
    assert ids(e.lookup_trust_grant("g", "service", "docs/a")) == [wild["grant_id"],
                                                                   docs["grant_id"]]
    assert ids(e.lookup_trust_grant("g", "service", "other")) == [wild["grant_id"]]
    assert ids(e.lookup_trust_grant("h", "technical", "abc")) == []
    assert ids(e.lookup_trust_grant("g", "deferral", "axc")) == []

    # The listing over every filter member.
    listed = e.list_trust_grants("{}")
    assert " " not in listed
    assert ids(listed) == [wild["grant_id"], docs["grant_id"]]
    everything = ids(e.list_trust_grants(
        '{"include_revoked": true, "include_expired": true}'))
    assert everything == [past["grant_id"], gone["grant_id"], wild["grant_id"], docs["grant_id"]]
    # The revocation expired the row too: it takes both flags to list it.
    assert ids(e.list_trust_grants('{"include_revoked": true}')) == ids(listed)
    # A grant issued already expired is projected revoked as well.
    assert e.list_trust_grants('{"include_expired": true, "purpose": "deferral"}') == "[]"
    assert ids(e.list_trust_grants('{"include_expired": true, "include_revoked": true, '
                                   '"purpose": "deferral"}')) == [past["grant_id"]]
    assert ids(e.list_trust_grants(
        '{"scope_prefix": "a_c", "include_revoked": true, "include_expired": true}')) == [
        past["grant_id"], gone["grant_id"]]
    assert ids(e.list_trust_grants(json.dumps({"granter_key": granter, "grantee_key": "g",
                                               "scope_prefix": "", "other": 1}))) == [
        wild["grant_id"], docs["grant_id"]]
    assert e.list_trust_grants('{"granter_key": "someone-else"}') == "[]"

    for bad in ('{"purpose": "Service"}', '{"purpose": "owner"}', '{"include_revoked": 1}',
                "not json"):
        with pytest.raises(ValueError) as refused:
            e.list_trust_grants(bad)
        assert str(refused.value).startswith("TrustGrantFilter JSON decode: ")
    with pytest.raises(ValueError) as refused:
        e.lookup_trust_grant("g", "Service", "*")
    assert str(refused.value) == BAD_PURPOSE
    with pytest.raises(ValueError) as refused:
        e.get_trust_grant("nope")
    assert str(refused.value).startswith("grant_id must be UUID: ")


REFUSALS = [
    # (tenant, grantee, purpose, scope, expires_at, exception, text)
    ("t", "g", "Technical", "*", None, ValueError, BAD_PURPOSE),
    ("t", "g", " technical", "*", None, ValueError, BAD_PURPOSE),
    ("t", "g", "technical", "*", "2030-01-01", ValueError,
     "expires_at must be ISO-8601 (got 2030-01-01): premature end of input"),
    ("t", "g", "technical", "*", "", ValueError,
     "expires_at must be ISO-8601 (got ): premature end of input"),
    ("t", "g", "technical", "*", "2030-01-01T00:00:00Z x", ValueError,
     "expires_at must be ISO-8601 (got 2030-01-01T00:00:00Z x): trailing input"),
    # The purpose is checked before the expiry.
    ("t", "g", "bogus", "*", "nope", ValueError, BAD_PURPOSE),
    ("", "g", "technical", "*", None, ValueError, "invalid argument: tenant_id must be non-empty"),
    ("", "", "technical", "", None, ValueError, "invalid argument: tenant_id must be non-empty"),
    ("t", "", "technical", "", None, ValueError,
     "invalid argument: grantee_key must be non-empty"),
    ("t", "g", "technical", "", None, ValueError, "invalid argument: scope must be non-empty"),
    ("t", "SELF", "technical", "*", None, ValueError,
     "invalid argument: self-grant rejected (granter == grantee)"),
]


@pytest.mark.parametrize("tenant,grantee,purpose,scope,expires,exc,text", REFUSALS)
def test_refused_grants_write_nothing(data_dir, tmp_path, tenant, grantee, purpose, scope,
                                      expires, exc, text):
    e = hybrid("sqlite::memory:", tmp_path)
    if grantee == "SELF":
        grantee = granter_of(tmp_path)
    with pytest.raises(exc) as refused:
        e.grant_trust(tenant, grantee, purpose, scope, expires, "r")
    assert type(refused.value) is exc and str(refused.value) == text
    if expires is None:
        with pytest.raises(exc) as refused:
            e.revoke_trust_grant(tenant, grantee, purpose, scope)
        assert str(refused.value) == text
    assert json.loads(e.audit_next_chain_position("t"))["next_sequence_number"] == 1
    # The self-grant rule compares the exact text: the unpadded key is another grantee.
    unpadded = granter_of(tmp_path).rstrip("=")
    assert json.loads(e.grant_trust("t", unpadded, "technical", "*", None, "r"))[
        "chain_event_id"] == 1


def test_an_engine_without_a_signer_refuses_after_the_argument_checks(data_dir, tmp_path):
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(ValueError, match="^" + re.escape(BAD_PURPOSE) + "$"):
        e.grant_trust("t", "g", "nope", "*", None, "r")
    with pytest.raises(ValueError) as refused:
        e.grant_trust("t", "g", "technical", "*", "bad", "r")
    assert str(refused.value).startswith("expires_at must be ISO-8601 (got bad): ")
    for call in (lambda: e.grant_trust("t", "g", "technical", "*", None, "r"),
                 lambda: e.revoke_trust_grant("t", "g", "technical", "*"),
                 lambda: e.backfill_v020_trust_rows("")):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == NO_LOCAL


def test_without_a_post_quantum_key_the_entry_is_recorded_and_no_head_exists(data_dir, tmp_path):
    ed, _ = record_stores.engine_keys(tmp_path)
    e = p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed)
    with pytest.raises(RuntimeError) as failed:
        e.grant_trust("t", "g", "technical", "*", None, "r")
    assert str(failed.value) == ("post-emit STH missing for tenant t \u2014 Merkle hook may be "
                                 "disabled")
    assert json.loads(e.audit_next_chain_position("t"))["next_sequence_number"] == 2
    assert e.current_sth("t") is None
    lineage = json.loads(e.audit_chain_proof("g"))
    assert len(lineage["entries"]) == 1 and "head_signature" not in lineage


def test_proof_and_position_refusals(data_dir, store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    for call in (lambda: e.current_sth(""), lambda: e.audit_next_chain_position(""),
                 lambda: e.trust_grant_consistency_proof("", 1, 1)):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == "audit_invalid_argument"
    with pytest.raises(ValueError) as refused:
        e.trust_grant_inclusion_proof("not-a-uuid")
    assert str(refused.value).startswith("grant_id must be UUID: ")
    missing = str(uuid.uuid4())
    with pytest.raises(KeyError) as absent:
        e.trust_grant_inclusion_proof(missing)
    assert absent.value.args == ("not found: grant " + missing,)
    receipt = json.loads(e.grant_trust("t", "g", "service", "*", None, "r"))
    assert e.trust_grant_consistency_proof("t", 1, 1) == (
        '{"old_tree_size":1,"new_tree_size":1,"proof_hashes":[]}')
    if store.kind == "memory":
        return
    leaves, heads = store.table("merkle_leaves"), store.table("merkle_sth_log")
    store.run(f"DELETE FROM {leaves}")
    with pytest.raises(ValueError, match="^audit_not_found$"):
        e.trust_grant_inclusion_proof(receipt["grant_id"])
    store.run(f"DELETE FROM {heads}")
    with pytest.raises(KeyError) as absent:
        e.trust_grant_inclusion_proof(receipt["grant_id"])
    assert absent.value.args == ("not found: STH for tenant t",)
    assert e.current_sth("t") is None


# ---- the backfill ----------------------------------------------------------------------------

def trust_row(store, key_id, pubkey, trusted_by, relationship, domains, trusted_at,
              trust_type="partnered", expires_at=None):
    store.key(key_id, pubkey)
    if store.dialect == "sqlite":
        domains_sql = literal(json.dumps(domains)) if domains is not None else "NULL"
    else:
        domains_sql = ("ARRAY[" + ",".join(literal(d) for d in domains) + "]::text[]"
                       if domains else "NULL")
    expires = literal(expires_at) if expires_at else "NULL"
    store.run(
        f"UPDATE {store.table('federation_keys')} SET trusted_by = {literal(trusted_by)}, "
        f"trust_relationship = {literal(relationship)}, trust_domains = {domains_sql}, "
        f"trust_type = {literal(trust_type)}, trusted_at = {literal(trusted_at)}, "
        f"expires_at = {expires} WHERE key_id = {literal(key_id)}")


def test_backfill_emits_each_missing_grant_once(data_dir, store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    empty = '{"already_present":0,"events_emitted":0,"rows_scanned":0}'
    assert e.backfill_v020_trust_rows("t") == empty
    if store.kind == "memory":
        return
    granter = granter_of(tmp_path)
    trust_row(store, "k-direct", "pk-direct", granter, "direct", None, "2026-01-01T00:00:00Z")
    trust_row(store, "k-reg", "pk-reg", granter, "registry", ["b.example", "a.example"],
              "2026-01-02T00:00:00Z")
    trust_row(store, "k-old", "pk-old", granter, "direct", None, "2026-01-03T00:00:00Z",
              trust_type="temporary", expires_at="2021-01-01T00:00:00Z")
    trust_row(store, "k-other", "pk-other", "someone-else", "direct", None,
              "2026-01-01T00:00:00Z")
    if store.dialect == "sqlite":  # PostgreSQL refuses a registry row without domains
        trust_row(store, "k-empty", "pk-empty", granter, "registry", [], "2026-01-04T00:00:00Z")
    rows = 4 if store.dialect == "sqlite" else 3
    # A live "*" grant of the registry grantee does not hold its domain grants.
    e.grant_trust("t", "pk-reg", "deferral", "*", None, "manual")
    assert json.loads(e.backfill_v020_trust_rows("t")) == {
        "already_present": 0, "events_emitted": 4, "rows_scanned": rows}
    # A second run finds what is live; the grant that expired in the past is emitted again.
    assert json.loads(e.backfill_v020_trust_rows("t")) == {
        "already_present": 3, "events_emitted": 1, "rows_scanned": rows}
    lineage = json.loads(e.audit_chain_proof("pk-old"))
    assert [x["action_type"] for x in lineage["entries"]] == ["trust_granted"] * 5
    # A row whose key is the node's own stops the run with the self-grant refusal.
    trust_row(store, "k-self", granter, granter, "direct", None, "2027-01-01T00:00:00Z")
    with pytest.raises(ValueError) as refused:
        e.backfill_v020_trust_rows("t")
    assert str(refused.value) == "invalid argument: self-grant rejected (granter == grantee)"
    with pytest.raises(ValueError) as refused:
        e.backfill_v020_trust_rows("")
    assert str(refused.value) == "invalid argument: tenant_id must be non-empty"
