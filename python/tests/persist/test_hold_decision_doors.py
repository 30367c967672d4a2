"""How this node stands towards content before it moves bytes, on every store: the hold decision
answered (a refusal is an answer, not an error), the standing community-trust consent folded
from the rows about a node, and a blob's provenance read off the signed row that cited it."""

import json

import pytest

import record_stores

HOLD = "would_hold_json"
BLOB = "ab" * 32




@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    e = record_stores.open_node(request.param, seeds, tmp_path)
    yield e
    e.close_blocking()


def ask(e, **members):
    return json.loads(e.would_hold_json(json.dumps(members)))


def test_the_hold_decision_is_answered(node):
    me = node.me
    # Content this node authored is held whatever its scope.
    for scope in ("self", "community", "federation"):
        assert ask(node, author_key_id=me, cohort_scope=scope, tier="community_dek") == \
            {"hold": True}
    # Commons content is held from anyone; extra members (the rest of an adopt payload) are
    # ignored.
    assert node.would_hold_json(json.dumps({
        "author_key_id": "x", "cohort_scope": "federation", "tier": "plaintext",
        "envelope_b64": "ignored", "disposition": "announce"})) == '{"hold":true}'
    # A community this node is not party to, and self content of another key.
    assert node.would_hold_json(json.dumps({
        "author_key_id": "x", "cohort_scope": "community", "community_key_id": "c9",
        "tier": "community_dek"})) == (
        '{"hold":false,"kind":"blob_not_party_to","reason":"not party to community content of '
        'community \\"c9\\": this node holds nothing it cannot access (BLOB_REPLICATION.md '
        '\u00a74)"}')
    refused = ask(node, author_key_id="x", cohort_scope="self", tier="invisible_encrypted")
    assert refused["kind"] == "blob_not_party_to"
    assert refused["reason"].startswith("not party to self content: ")
    # The array form, the minter left off its end.
    assert node.would_hold_json(json.dumps(["x", "species", None, None, "plaintext"])) == \
        '{"hold":true}'
    assert node.would_hold_json(json.dumps(["x", "species", None, 3, "plaintext", "m"])) == \
        '{"hold":true}'


@pytest.mark.parametrize("payload, text", [
    ({"cohort_scope": "self", "tier": "plaintext"},
     f"{HOLD} decode: missing field `author_key_id`"),
    ({"author_key_id": "x"}, f"{HOLD} decode: missing field `cohort_scope`"),
    ({"author_key_id": "x", "cohort_scope": "self"}, f"{HOLD} decode: missing field `tier`"),
    ({"author_key_id": "x", "cohort_scope": "self", "tier": "plaintext", "epoch": -1},
     f"{HOLD} decode: "),
    (["x", "self", None, None], f"{HOLD} decode: invalid length 4"),
    (["x", "self", None, None, "plaintext", None, 1], f"{HOLD} decode: trailing characters"),
    ({"author_key_id": "x", "cohort_scope": "self", "tier": "Plaintext"},
     f'{HOLD} tier "Plaintext": expected plaintext | invisible_encrypted | community_dek'),
    ({"author_key_id": "x", "cohort_scope": "self", "tier": 'a"b'},
     f'{HOLD} tier "a\\"b": expected plaintext | invisible_encrypted | community_dek'),
])
def test_hold_payload_refusals(node, payload, text):
    with pytest.raises(ValueError) as refused:
        node.would_hold_json(json.dumps(payload))
    assert str(refused.value).startswith(text), str(refused.value)


def test_hold_payload_text_refusals(node):
    for text, want in [('{"author_key_id":"x","author_key_id":"y"}',
                        f"{HOLD} decode: duplicate field `author_key_id`"),
                       ('{"author_key_id":"x","cohort_scope":"self","tier":"plaintext"} x',
                        f"{HOLD} decode: trailing characters")]:
        with pytest.raises(ValueError) as refused:
            node.would_hold_json(text)
        assert str(refused.value).startswith(want), str(refused.value)
    assert node.would_hold_json(
        ' {"author_key_id":"x","cohort_scope":"biosphere","tier":"plaintext"}\n') == \
        '{"hold":true}'


def attestation_row(store, attestation_id, attester, attested, attestation_type, envelope,
                    asserted_at, subjects=None, rule=None):
    """An admitted federation-tier attestation as the store holds it."""
    columns = ("attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
               "asserted_at, attestation_envelope, original_content_hash, "
               "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, tier, "
               "cohort_scope, admitted_at")
    values = (f"'{attestation_id}', '{attester}', '{attested}', '{attestation_type}', 0, "
              f"'{asserted_at}', '{json.dumps(envelope)}', {store._bytes('00')}, 'sig', "
              f"'{attester}', '{asserted_at}', 'h', 'federation', 'federation', '{asserted_at}'")
    if subjects is not None:
        columns += ", subject_key_ids"
        values += f", '{json.dumps(subjects)}'"
    if rule is not None:
        columns += ", withdraws_admission_rule"
        values += f", {rule}"
    return f"INSERT INTO {store.table('federation_attestations')} ({columns}) VALUES ({values})"


def at(hour):
    return f"2026-01-01T{hour:02d}:00:00+00:00"


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_standing_consent_is_folded_from_the_rows_about_the_node(data_dir, seeds, tmp_path,
                                                                    kind):
    e = record_stores.open_node(kind, seeds, tmp_path)
    node, owner = "n-1", "owner-1"
    grant = {"dimension": "consent:community_trust:v1"}

    def consent():
        text = e.community_trust_consent_json(node)
        return text if text == "null" else json.loads(text)["attestation_id"]

    assert consent() == "null"
    for key_id in (node, owner, "stranger", "admin"):
        e.store.key(key_id, "pk-" + key_id)
    e.store.run(attestation_row(e.store, "11111111-0000-4000-8000-000000000001", node, node,
                                "scores", grant, at(1), subjects=[owner]),
                # Another dimension, and a grant the node did not sign itself, are no grants.
                attestation_row(e.store, "11111111-0000-4000-8000-000000000002", node, node,
                                "scores", {"dimension": "consent:community_trustee"}, at(5)),
                attestation_row(e.store, "11111111-0000-4000-8000-000000000003", owner, node,
                                "scores", grant, at(5)))
    assert consent() == "11111111-0000-4000-8000-000000000001"
    # An unrelated signer without an admission rule does not take it back.
    e.store.run(attestation_row(e.store, "22222222-0000-4000-8000-000000000001", "stranger",
                                node, "withdraws",
                                {"references_attestation_id":
                                 "11111111-0000-4000-8000-000000000001"}, at(2)))
    assert consent() == "11111111-0000-4000-8000-000000000001"
    # The grant's subject does.
    e.store.run(attestation_row(e.store, "22222222-0000-4000-8000-000000000002", owner, node,
                                "withdraws",
                                {"references_attestation_id":
                                 "11111111-0000-4000-8000-000000000001"}, at(3)))
    assert consent() == "null"
    # Two newer grants at one instant: the smaller id stands. A revocation admitted under a
    # withdrawal rule, whoever signed it, then removes every grant at or before it.
    e.store.run(attestation_row(e.store, "33333333-0000-4000-8000-000000000002", node, node,
                                "scores", grant, at(4)),
                attestation_row(e.store, "33333333-0000-4000-8000-000000000001", node, node,
                                "scores", {"dimension": "consent:community_trust"}, at(4)))
    assert consent() == "33333333-0000-4000-8000-000000000001"
    e.store.run(attestation_row(e.store, "44444444-0000-4000-8000-000000000001", "admin", node,
                                "recants",
                                {"references_attestation_id":
                                 "33333333-0000-4000-8000-000000000002"}, at(4), rule=1))
    assert consent() == "null"
    e.close_blocking()


def row(scope, envelope, attestation_id="a-1"):
    return json.dumps({
        "attestation_id": attestation_id, "attesting_key_id": "author",
        "attested_key_id": "author", "attestation_type": "scores",
        "asserted_at": "2026-01-01T00:00:00Z", "attestation_envelope": envelope,
        "original_content_hash": "h", "scrub_signature_classical": "s", "scrub_key_id": "author",
        "scrub_timestamp": "2026-01-01T00:00:00Z", "persist_row_hash": "h",
        "cohort_scope": scope})


def provenance(community, epoch, tier, scope="family", minter=None):
    return {"author_key_id": "author", "cohort_scope": scope, "community_key_id": community,
            "epoch": epoch, "minter_key_id": minter, "tier": tier}


def pointer(**members):
    return {"content_sha256": BLOB, "community_key_id": "", **members}


@pytest.mark.parametrize("scope, envelope, epoch, want", [
    ("family", {"evidence_refs": [BLOB]}, 9, provenance(None, 9, "invisible_encrypted")),
    ("community", {"evidence_refs": [BLOB], "community_id": "c1"}, None,
     provenance("c1", None, "community_dek", "community")),
    ("federation", {"evidence_refs": [BLOB]}, None,
     provenance(None, None, "plaintext", "federation")),
    # A pointer names the bytes without regard to case; its epoch yields to the argument's.
    ("self", {"ptr": pointer(content_sha256=BLOB.upper(), tier="invisible_encrypted", epoch=4)},
     None, provenance(None, 4, "invisible_encrypted", "self")),
    ("self", {"ptr": pointer(tier="invisible_encrypted", epoch=4)}, 7,
     provenance(None, 7, "invisible_encrypted", "self")),
    # Two pointers that agree are one.
    ("community", {"community_key_id": "c1", "items": [
        pointer(community_key_id="c1", tier="community_dek", epoch=2),
        pointer(community_key_id="c1", tier="community_dek", epoch=2)]}, None,
     provenance("c1", 2, "community_dek", "community")),
])
def test_a_provenance_is_read_off_the_citing_row(node, scope, envelope, epoch, want):
    text = node.blob_provenance_from_attestation_json(row(scope, envelope), BLOB, epoch)
    assert list(json.loads(text)) == ["author_key_id", "cohort_scope", "community_key_id",
                                      "epoch", "minter_key_id", "tier"]
    assert json.loads(text) == want


@pytest.mark.parametrize("scope, envelope, prefix", [
    # An upper-case evidence entry does not cite the bytes.
    ("family", {"evidence_refs": [BLOB.upper()]}, "evidence_refs / content_sha256: "),
    # A custody report never cites bytes by its evidence.
    ("family", {"dimension": "custody:here", "evidence_refs": [BLOB]},
     "evidence_refs / content_sha256: "),
    # A matching address without a community member is no pointer.
    ("family", {"ptr": {"content_sha256": BLOB, "tier": "invisible_encrypted"}},
     "evidence_refs / content_sha256: "),
    ("community", {"evidence_refs": [BLOB]}, "community_key_id: "),
    # A pointer without a tier reads as plaintext: below a family row's floor.
    ("family", {"ptr": pointer()}, "storage floor: "),
    # A malformed pointer to other bytes refuses even beside a citation of these.
    ("family", {"evidence_refs": [BLOB], "ptr": pointer(content_sha256="cd" * 32, tier=3)},
     "pointer at "),
    ("self", {"items": [pointer(tier="invisible_encrypted", epoch=1),
                        pointer(tier="invisible_encrypted", epoch=2)]}, "pointer at "),
    # The signed row chooses the audience, not its pointer; an epoch needs a community.
    ("community", {"community_id": "c1", "ptr": pointer(community_key_id="c2",
                                                        tier="community_dek")},
     "community_key_id: the row is signed for cohort "),
    ("community", {"community_id": "c1", "ptr": pointer(tier="community_dek")},
     "community_key_id: the pointer at "),
    ("federation", {"ptr": pointer(tier="invisible_encrypted")},
     "storage floor: "),
])
def test_a_row_that_does_not_give_the_provenance_is_refused(node, capfd, scope, envelope,
                                                            prefix):
    capfd.readouterr()
    with pytest.raises(ValueError) as refused:
        node.blob_provenance_from_attestation_json(row(scope, envelope), BLOB)
    assert str(refused.value) == "blob_invalid_argument"
    # The refusal's own text, as the conversion logs it, says what is at fault.
    assert f'error="invalid argument: {prefix}' in capfd.readouterr().err


def test_provenance_arguments(node):
    cited = row("family", {"evidence_refs": [BLOB]})
    assert json.loads(node.blob_provenance_from_attestation_json(
        cited, BLOB, minter_key_id="m-1"))["minter_key_id"] == "m-1"
    for args, error, text in [
        (("{}", BLOB), ValueError, "attestation_json: "),
        ((cited + " x", BLOB), ValueError, "attestation_json: "),
        ((cited, "zz"), ValueError, "sha256 hex decode: "),
        ((cited, BLOB, -1), OverflowError, ""),
        ((cited, BLOB, "1"), TypeError, ""),
        ((cited, BLOB, None, 5), TypeError, ""),
    ]:
        with pytest.raises(error) as refused:
            node.blob_provenance_from_attestation_json(*args)
        assert str(refused.value).startswith(text), (args, str(refused.value))
    # It reads and computes only: a closed engine answers too.
    node.close_blocking()
    assert json.loads(node.blob_provenance_from_attestation_json(cited, BLOB))["tier"] == \
        "invisible_encrypted"


def test_a_node_without_serve_standing_holds_on_demand(node):
    assert node.hold_breadth() == "on_demand"


def test_role_withdrawals_rebuild_from_stored_decisions_only(node):
    # A node holding no accord decision has no tombstone to rebuild, and asking again is the same.
    assert json.loads(node.rematerialize_role_withdrawals()) == []
    assert json.loads(node.rematerialize_role_withdrawals()) == []


def test_under_disk_pressure_only_this_nodes_own_content_is_held(data_dir, seeds, tmp_path,
                                                                 monkeypatch):
    monkeypatch.setenv("FENRA_PERSIST_DISK_STOP_BYTES", str(2**62))
    e = record_stores.open_node("memory", seeds, tmp_path)
    try:
        assert ask(e, author_key_id=e.me, cohort_scope="federation", tier="plaintext") == \
            {"hold": True}
        refused = e.would_hold_json(json.dumps(
            {"author_key_id": "x", "cohort_scope": "federation", "tier": "plaintext"}))
        assert refused == (
            '{"hold":false,"kind":"blob_disk_pressure_proxy_refused","reason":"disk pressure '
            '(stop): refusing to accept federation-proxied content; local + family content is '
            'unaffected \u2014 fetch from another holder"}')
        # Not being party comes first: pressure does not change that answer.
        assert ask(e, author_key_id="x", cohort_scope="community", community_key_id="c9",
                   tier="community_dek")["kind"] == "blob_not_party_to"
    finally:
        e.close_blocking()
