"""The viewer doors over content at rest on one SQLite node: whole and range reads decided by the
stored row, the order of their refusals (authorization before any range check or opening, a
wrong associated data or a damaged body only after it), the adoption of sealed bytes with its
payload refusals, sealed DAG readiness refusals, and key grant sets admitted again."""

import base64
import json
import sqlite3

import pytest

import fenra_persist as p
from directory_rows import Rows, device_pubkeys, node_key_id


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text)


@pytest.fixture
def node(data_dir, seeds, tmp_path):
    """A node whose key is a member of community c1 beside alice, whose phone holds published
    encryption keys; carol is a user of no community."""
    db_path = tmp_path / "node.db"
    ed, pq = seeds
    e = p.Engine(f"sqlite:///{db_path}", "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    me = node_key_id(ed)
    rows = Rows("sqlite")
    rows.community("c1", [me, "alice"]).device("alice", "alice-phone", device_pubkeys())
    rows.key("carol").device("carol", "carol-phone", device_pubkeys())
    rows.run_sqlite(db_path)
    return Node(e, db_path, me)


class Node:
    """The engine, with the node's store file and key id beside it."""

    def __init__(self, engine, db_path, me):
        self.engine, self.db_path, self.me = engine, db_path, me

    def __getattr__(self, name):
        return getattr(self.engine, name)


def blob_count(e):
    with sqlite3.connect(e.db_path) as db:
        return db.execute("SELECT COUNT(*) FROM federation_blobs").fetchone()[0]


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


HUNDRED = bytes(range(100))


def test_a_plaintext_blob_is_read_by_range_from_storage_for_anyone(node):
    sha = json.loads(node.put_blob_scoped("federation", b64(HUNDRED)))["at_rest_sha256"]
    assert unb64(node.read_blob_as(sha, "anyone")) == HUNDRED
    cases = [
        (0, 99, HUNDRED),
        (99, 99, HUNDRED[99:]),
        (10, 1000, HUNDRED[10:]),
        (0, 2**64 - 1, HUNDRED),
    ]
    for start, end, want in cases:
        assert unb64(node.read_blob_range_as(sha, "anyone", start, end)) == want, (start, end)
    for start, end in [(100, 100), (2**64 - 1, 2**64 - 1)]:
        assert refusal(lambda: node.read_blob_range_as(sha, "anyone", start, end)) == \
            ("ValueError", "blob_range_not_satisfiable")
    # Associated data has nothing to bind to at the plaintext tier: refused before the range.
    for call in (lambda: node.read_blob_as(sha, "anyone", b64(b"row")),
                 lambda: node.read_blob_range_as(sha, "anyone", 500, 600, b64(b""))):
        assert refusal(call) == ("ValueError", "blob_invalid_argument")


def test_the_inverted_range_is_refused_before_anything_is_read(node):
    # Even for an address this node never held.
    assert refusal(lambda: node.read_blob_range_as("ab" * 32, "stranger", 5, 4)) == \
        ("ValueError", "blob_invalid_argument")
    with pytest.raises(OverflowError):
        node.read_blob_range_as("ab" * 32, "stranger", -1, 4)
    assert refusal(lambda: node.read_blob_range_as("ab" * 32, "stranger", 0, 4)) == \
        ("ValueError", "blob_not_held")
    assert refusal(lambda: node.read_blob_as("ab" * 32, "stranger")) == \
        ("ValueError", "blob_not_held")


def sealed_with_aad(e, plaintext, aad):
    """A community blob sealed under associated data. The key grant set that follows the write
    cannot be emitted here (this node's key row carries no ML-DSA-65 key to verify it with); the
    bytes and their binding are stored before it, and the blob is found by its tier."""
    with pytest.raises(ValueError) as refused:
        e.put_blob_scoped("community", b64(plaintext), community_key_id="c1", aad_b64=aad)
    assert str(refused.value).startswith("blob_attestation_emission_failed: key_grant set for ")
    with sqlite3.connect(e.db_path) as db:
        [(sha,)] = db.execute("SELECT sha256 FROM federation_blobs WHERE crypto_tier = "
                              "'community_dek'").fetchall()
    return sha.hex()


def community_blob(e, plaintext):
    """A community blob sealed as this node. Its key grant set cannot be emitted here, as in
    sealed_with_aad; the bytes and their binding are stored before it."""
    with pytest.raises(ValueError) as refused:
        e.put_blob_encrypted_community("c1", b64(plaintext))
    assert str(refused.value).startswith("blob_attestation_emission_failed: key_grant set for ")
    with sqlite3.connect(e.db_path) as db:
        rows = db.execute("SELECT sha256 FROM federation_blobs WHERE crypto_tier = "
                          "'community_dek' ORDER BY rowid DESC LIMIT 1").fetchall()
    return rows[0][0].hex()


def test_a_sealed_blob_opens_for_its_members_only_under_its_associated_data(node):
    aad = b64(b"row 12")
    sha = sealed_with_aad(node, HUNDRED, aad)
    assert unb64(node.read_blob_as(sha, "alice-phone", aad)) == HUNDRED
    # The stored row is the 36-byte-longer envelope; ranges are bounded by the plaintext.
    assert unb64(node.read_blob_range_as(sha, "alice-phone", 50, 10000, aad)) == HUNDRED[50:]
    assert unb64(node.read_blob_range_as(sha, "alice-phone", 0, 0, aad)) == HUNDRED[:1]
    assert refusal(lambda: node.read_blob_range_as(sha, "alice-phone", 100, 200, aad)) == \
        ("ValueError", "blob_range_not_satisfiable")

    sealed_refusal = ("RuntimeError", "blob_seal_did_not_open: " + sha)
    for wrong in (None, b64(b"row 13"), b64(b"")):
        assert refusal(lambda: node.read_blob_as(sha, "alice-phone", wrong)) == sealed_refusal
        assert refusal(lambda: node.read_blob_range_as(sha, "alice-phone", 0, 9, wrong)) == \
            sealed_refusal
    # A stranger is refused by authorization, before the range is compared or any key opened,
    # whatever associated data it brings.
    for offered in (aad, None, b64(b"row 13")):
        for call in (lambda: node.read_blob_as(sha, "carol-phone", offered),
                     lambda: node.read_blob_range_as(sha, "carol-phone", 1000, 2000, offered)):
            assert refusal(call) == ("ValueError", "blob_not_granted")


@pytest.mark.parametrize("call, cls, text", [
    (lambda e: e.read_blob_as("ab" * 31, "v"), "ValueError",
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    (lambda e: e.read_blob_range_as("zz" * 32, "v", 0, 1), "ValueError", "sha256 hex decode: "),
    (lambda e: e.read_blob_as("ab" * 32, "v", "!!"), "ValueError", "aad_b64 decode: "),
    (lambda e: e.sealed_dag_readiness_json("ab" * 32, "v", "!!"), "ValueError",
     "aad_b64 decode: "),
    (lambda e: e.get_blob_json("ab"), "ValueError", "sha256 must be 32 bytes"),
])
def test_arguments_that_do_not_decode(node, call, cls, text):
    got_cls, got = refusal(lambda: call(node))
    assert got_cls == cls and got.startswith(text)


def adopt_payload(envelope, **members):
    payload = {"envelope_b64": b64(envelope), "disposition": "local_only",
               "author_key_id": "someone", "cohort_scope": "community",
               "community_key_id": "c1", "epoch": 0, "tier": "community_dek"}
    payload.update(members)
    return json.dumps({k: v for k, v in payload.items() if v is not ...})


def stored_envelope(e, sha):
    return unb64(json.loads(e.get_blob_json(sha))["inline"])


def test_adopted_bytes_that_do_not_open_fail_after_authorization(node):
    me = node.me
    sha = community_blob(node, HUNDRED)
    envelope = stored_envelope(node, sha)
    assert envelope[:6] == b"FNBLOB" and len(envelope) == len(HUNDRED) + 36

    tampered = bytearray(envelope)
    tampered[40] ^= 1
    answer = json.loads(node.adopt_sealed_blob_json(
        adopt_payload(bytes(tampered), author_key_id=me, minter_key_id=me)))
    bad = answer["sha256"]
    assert answer == {"announced": False, "pending_wraps": 0, "sha256": bad}
    assert refusal(lambda: node.read_blob_as(bad, "alice-phone")) == \
        ("RuntimeError", "blob_seal_did_not_open: " + bad)
    assert refusal(lambda: node.read_blob_as(bad, "carol-phone")) == \
        ("ValueError", "blob_not_granted")

    # 35 bytes pass the adopt's shape test (a header and a few more) but hold less than an
    # envelope: the range read refuses the row as damaged, in the backend class; the whole read
    # finds no tag that verifies. Neither serves a byte, and a stranger still learns nothing.
    short = json.loads(node.adopt_sealed_blob_json(
        adopt_payload(envelope[:35], author_key_id=me, minter_key_id=me)))["sha256"]
    assert refusal(lambda: node.read_blob_range_as(short, "alice-phone", 0, 0)) == \
        ("RuntimeError", "blob_backend")
    assert refusal(lambda: node.read_blob_as(short, "alice-phone")) == \
        ("RuntimeError", "blob_seal_did_not_open: " + short)
    assert refusal(lambda: node.read_blob_range_as(short, "carol-phone", 0, 0)) == \
        ("ValueError", "blob_not_granted")


def test_an_adopt_stores_the_bytes_verbatim_once(node):
    me = node.me
    sha = community_blob(node, b"shared")
    envelope = stored_envelope(node, sha)
    copy = bytearray(envelope)
    copy[30] ^= 0xff  # other bytes, another address
    payload = adopt_payload(bytes(copy), author_key_id=me, minter_key_id=None)
    first = node.adopt_sealed_blob_json(payload)
    address = json.loads(first)["sha256"]
    assert first == '{"announced":false,"pending_wraps":0,"sha256":"' + address + '"}'
    before = blob_count(node)
    assert node.adopt_sealed_blob_json(payload) == first
    assert blob_count(node) == before
    assert stored_envelope(node, address) == bytes(copy)
    with sqlite3.connect(node.db_path) as db:
        binding = db.execute("SELECT community_key_id, minter_key_id, epoch FROM "
                             "federation_community_blob_epoch WHERE at_rest_sha256 = ?",
                             (bytes.fromhex(address),)).fetchone()
    # No minter named and no member grant of this node's key: the author is the minter.
    assert binding == ("c1", me, 0)


ENVELOPE = b"FNBLOB\x01\x00" + bytes(12) + bytes(16)


@pytest.mark.parametrize("payload, cls, text", [
    ('{"disposition":"local_only"}', "ValueError",
     "adopt_sealed_blob_json decode: missing field `envelope_b64`"),
    (adopt_payload(ENVELOPE, tier=...), "ValueError",
     "adopt_sealed_blob_json decode: missing field `tier`"),
    ('{"envelope_b64":"","envelope_b64":""}', "ValueError",
     "adopt_sealed_blob_json decode: duplicate field `envelope_b64`"),
    (adopt_payload(ENVELOPE) + " x", "ValueError",
     "adopt_sealed_blob_json decode: trailing characters"),
    (adopt_payload(ENVELOPE, epoch=-1), "ValueError", "adopt_sealed_blob_json decode: "),
    (adopt_payload(ENVELOPE, envelope_b64="eA"), "ValueError",
     "adopt_sealed_blob_json envelope_b64 decode: "),
    (adopt_payload(ENVELOPE, aad_b64="!!"), "ValueError", "aad_b64 decode: "),
    (adopt_payload(ENVELOPE, disposition="maybe"), "ValueError",
     'adopt_sealed_blob_json disposition maybe: expected "announce" or "local_only"'),
    (adopt_payload(ENVELOPE, tier="sealed"), "ValueError",
     'adopt_sealed_blob_json tier "sealed": expected plaintext | invisible_encrypted | '
     "community_dek"),
    (adopt_payload(ENVELOPE, tier="plaintext", cohort_scope="federation"), "ValueError",
     "blob_invalid_argument"),
    (adopt_payload(ENVELOPE[:19]), "ValueError", "blob_invalid_argument"),
    (adopt_payload(b"NOTABLOB" + bytes(28)), "ValueError", "blob_invalid_argument"),
    (adopt_payload(ENVELOPE, epoch=None), "ValueError", "blob_invalid_argument"),
    (adopt_payload(ENVELOPE, tier="invisible_encrypted"), "ValueError", "blob_invalid_argument"),
    (adopt_payload(ENVELOPE, cohort_scope="self", tier="invisible_encrypted",
                   disposition="announce"), "ValueError", "blob_invalid_argument"),
    (adopt_payload(ENVELOPE, community_key_id="c2"), "ValueError", "blob_not_party_to"),
])
def test_adopt_refusals_store_nothing(node, payload, cls, text):
    got_cls, got = refusal(lambda: node.adopt_sealed_blob_json(payload))
    assert got_cls == cls and got.startswith(text), got
    assert blob_count(node) == 0


def test_readiness_is_asked_of_sealed_manifests_only(node):
    sealed = community_blob(node, b"not a manifest")
    clear = json.loads(node.put_blob_scoped("federation", b64(b"clear")))["at_rest_sha256"]
    cases = [
        (sealed, "carol-phone", "blob_not_granted"),  # a stranger learns nothing more
        (sealed, "alice-phone", "blob_invalid_argument"),  # opened: no chunk manifest inside
        (clear, "alice-phone", "blob_invalid_argument"),  # a plaintext manifest is in clear
        ("cd" * 32, "alice-phone", "blob_not_held"),
    ]
    for sha, viewer, token in cases:
        assert refusal(lambda: node.sealed_dag_readiness_json(sha, viewer)) == \
            ("ValueError", token), (sha, viewer)


def epoch_set(signer, minter, wraps, scrub=None):
    """A key grant set of epoch 0 of c1 as it arrives from a peer; unsigned: every refusal
    below comes before the attestation plane would look at a signature."""
    envelope = {"kind": "key_grant", "axis": "epoch", "community_key_id": "c1",
                "minter_key_id": minter, "epoch": 0, "wraps": wraps}
    return json.dumps({"attestation": {
        "attestation_id": "5d2f8c1e-6a41-4b7e-9c3d-2f1e0a9b8c7d", "attesting_key_id": signer,
        "attested_key_id": signer, "attestation_type": "key_grant:epoch:v1",
        "asserted_at": "2026-06-01T00:00:00Z", "attestation_envelope": envelope,
        "original_content_hash": "00" * 32, "scrub_signature_classical": "sig",
        "scrub_key_id": scrub or signer, "scrub_timestamp": "2026-06-01T00:00:00Z",
        "persist_row_hash": "h", "cohort_scope": "community"}})


V2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256"


def test_a_key_grant_set_is_believed_only_from_the_party_speaking_for_its_axis(node):
    me = node.me
    wrap = {"recipient_occurrence_key_id": "alice-phone", "wrap_algorithm": V2,
            "wrapped_dek": "{}"}
    cases = [
        (epoch_set(me, me, [dict(wrap, wrap_algorithm="aes_kw")]),
         "wrap_algorithm_not_v2: wrap for alice-phone carries wrap_algorithm aes_kw; only " + V2),
        (epoch_set(me, me, [wrap], scrub="carol"),
         "signer_not_self: attesting_key_id " + me + " != scrub_key_id carol"),
        (epoch_set("carol", me, [wrap]),
         "signer_not_minter: signer carol is not the set's minter " + me),
        (epoch_set("carol", "carol", [wrap]),
         "signer_not_active_member: signer carol is not an active member occurrence of "
         "community c1"),
    ]
    for text, detail in cases:
        kind, got = refusal(lambda: node.apply_replicated_key_grant(text))
        assert kind == "ValueError"
        assert got.startswith("federation_key_grant_refused: " + detail), got
    for text in ("", "{}", "[]", epoch_set(me, me, [wrap]) + " x"):
        kind, got = refusal(lambda: node.apply_replicated_key_grant(text))
        assert kind == "ValueError" and got.startswith("SignedKeyGrantSet JSON decode: "), text
    # Nothing of a refused set is stored.
    assert json.loads(node.list_attestations_by(me)) == []
    assert json.loads(node.list_attestations_by("carol")) == []


def test_the_stored_body_of_a_blob(node):
    assert node.get_blob_json("ab" * 32) is None
    sha = json.loads(node.put_blob_scoped("federation", b64(b"ab")))["at_rest_sha256"]
    assert node.get_blob_json(sha) == '{"inline":"YWI="}'
