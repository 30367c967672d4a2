"""The delegation, withdrawal and moderation doors of Engine on a SQLite file, SQLite in memory
and PostgreSQL: the envelope each writes, the signer gate before anything is stored, the argument
refusals, and admission's refusal raised as its kind token."""

import json

import pytest

import fenra_persist as p
import record_stores

EMIT_CEREMONY = ("this emit ceremony requires a PQC-configured local signer (construct the "
                 "engine with local_pqc_key_id + local_pqc_key_path)")


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    """A hybrid engine whose own key is registered: the subject of every row below, so the
    admission gate finds a registered key without rows written past the engine."""
    store = record_stores.open_store(request.param, tmp_path)
    ed, pq = seeds
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    me = e.register_self_federation_key("agent", "ref:a")
    yield e, me
    e.close_blocking()


def row(e, me, attestation_id):
    rows = {r["attestation_id"]: r for r in json.loads(e.list_attestations_by(me))}
    envelope = dict(rows[attestation_id]["attestation_envelope"])
    # The core-field copy and the instant are the emission's; the rest is the door's envelope.
    core = envelope.pop("row")
    envelope.pop("asserted_at")
    return core, envelope


def test_each_door_writes_its_envelope_with_this_node_as_author(node):
    e, me = node
    general = {"kind": "delegates_to", "dimension": "self:delegates_to:v1",
               "delegate_key_id": me}
    cases = [
        # Only the exact purpose makes the owner binding, which is never sub-delegable.
        (lambda: e.grant_delegation(me, ["b", "a"], True, "responsible_for"), "delegates_to",
         {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
          "delegation_purpose": "responsible_for", "delegate_key_id": me, "scope": ["b", "a"],
          "sub_delegation": False}),
        (lambda: e.grant_delegation(me, ["a"], True, "responsible_for "), "delegates_to",
         dict(general, scope=["a"], sub_delegation=True)),
        (lambda: e.grant_delegation(delegate_key_id=me, scopes=(), sub_delegation=False,
                                    delegation_purpose="Responsible_For"), "delegates_to",
         dict(general, scope=[], sub_delegation=False)),
        # (Scopes under "infra:" on a self-binding read as a root charter, which admission judges.)
        (lambda: e.steward_bind(me, ["ops"]), "delegates_to",
         dict(general, scope=["ops"], sub_delegation=False)),
        (lambda: e.steward_bind(me, ["ops"], delegation_purpose="responsible_for"),
         "delegates_to",
         {"kind": "delegates_to", "dimension": "ownership:responsible_party:node:v1",
          "delegation_purpose": "responsible_for", "delegate_key_id": me, "scope": ["ops"],
          "sub_delegation": False}),
        (lambda: e.steward_bind_incapacity(me, ["health"], "court_order", "not a time"),
         "delegates_to",
         dict(general, scope=["health"], sub_delegation=False, delegation_purpose="owner_binding",
              binding_legitimacy_source="court_order", valid_until="not a time")),
        (lambda: e.steward_bind_incapacity(me, ["health"], "court_order", "2030-01-01T00:00:00Z",
                                           binding_tier="full", petitioner_key_id="kin"),
         "delegates_to",
         dict(general, scope=["health"], sub_delegation=False, delegation_purpose="owner_binding",
              binding_legitimacy_source="court_order", valid_until="2030-01-01T00:00:00Z",
              binding_tier="full", petitioner_key_id="kin")),
        # The community is accepted and recorded nowhere; a duty outside the vocabulary passes.
        (lambda: e.add_moderator("community-a", me, "Takedown"), "delegates_to",
         dict(general, scope=["Takedown"], sub_delegation=True)),
        (lambda: e.add_moderator("community-b", me, "Takedown"), "delegates_to",
         dict(general, scope=["Takedown"], sub_delegation=True)),
        (lambda: e.revoke_delegation("no-such-edge", me), "withdraws",
         {"kind": "withdraws", "references_attestation_id": "no-such-edge",
          "references_attestation_type": "delegates_to"}),
        (lambda: e.remove_moderator("", "other-edge", me, ""), "withdraws",
         {"kind": "withdraws", "references_attestation_id": "other-edge",
          "references_attestation_type": "delegates_to"}),
    ]
    for call, kind, envelope in cases:
        attestation_id = call()
        assert isinstance(attestation_id, str)
        found, written = row(e, me, attestation_id)
        assert (found["attestation_type"], found["cohort_scope"]) == (kind, "federation")
        assert (found["attesting_key_id"], found["attested_key_id"]) == (me, me)
        assert found["subject_key_ids"] == []
        assert written == envelope


def test_admission_decides_and_its_refusal_stores_nothing(node):
    e, me = node
    before = json.loads(e.list_attestations_by(me))
    # A subject no store knows, and a report by a signer that holds no moderation duty.
    with pytest.raises(ValueError) as unknown:
        e.grant_delegation("nobody-registered", ["a"], False)
    assert str(unknown.value) == "federation_invalid_argument"
    with pytest.raises(ValueError) as unauthorized:
        e.file_moderation("not-a-digest", "community-a", "moderate", "spam")
    assert str(unauthorized.value) == "federation_delegated_scope_unauthorized"
    assert json.loads(e.list_attestations_by(me)) == before


CALLS = [
    ("grant_delegation", ("k", ["a"], False)),
    ("steward_bind", ("k", ["infra:a"])),
    ("steward_bind_incapacity", ("k", ["d"], "court", "2030-01-01T00:00:00Z")),
    ("revoke_delegation", ("a", "k")),
    ("add_moderator", ("c", "k", "moderate")),
    ("remove_moderator", ("c", "a", "k", "moderate")),
    ("file_moderation", ("00" * 32, "c", "moderate", "spam")),
]


@pytest.mark.parametrize("method, args", CALLS)
def test_without_a_local_signer_nothing_is_emitted(data_dir, tmp_path, method, args):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(ValueError) as refused:
        getattr(e, method)(*args)
    assert str(refused.value) == EMIT_CEREMONY


@pytest.mark.parametrize("call, note", [
    (lambda e: e.grant_delegation("k", "ab", True), "scopes"),
    (lambda e: e.grant_delegation("k", ["a", 1], True), "scopes"),
    (lambda e: e.grant_delegation("k", [], 1), "sub_delegation"),
    (lambda e: e.steward_bind("k", "infra:a"), "infra_scopes"),
    (lambda e: e.steward_bind_incapacity("k", ["d"], "court", None), "valid_until"),
    (lambda e: e.add_moderator("c", b"k", "moderate"), "moderator_key_id"),
])
def test_a_wrong_argument_is_refused_before_the_signer_is_asked(data_dir, tmp_path, call, note):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(TypeError) as refused:
        call(e)
    assert refused.value.__notes__ == [f"while processing '{note}'"]
