"""Group versions end to end on a SQLite file, SQLite in memory and PostgreSQL: a family or
community superseded by new content as its next version, the authorization recorded on the
version it replaced, and the chain read back whole or by number; a refused supersede changes
nothing."""

import json

import pytest

import roster_nodes
from roster_nodes import family, community


@pytest.fixture(params=roster_nodes.STORES)
def node(request, data_dir, tmp_path):
    return roster_nodes.open_node(request.param, tmp_path)


def head(node, cohort, key_id):
    read = node.lookup_family_json if cohort == "family" else node.lookup_community_json
    return json.loads(read(key_id))


def supersede(node, cohort, record, authorization=None):
    """Supersedes with `record` naming the held head it succeeds."""
    key = "family_key_id" if cohort == "family" else "community_key_id"
    held = head(node, "family" if cohort == "family" else "community", record[key])
    record = dict(record, prev_head_digest=held["persist_row_hash"])
    return node.cohort_supersede_group(cohort, json.dumps(record), authorization)


def test_a_group_never_superseded_is_its_live_version_alone(node):
    node.put_family_json(json.dumps(family(node.me)))
    chain = json.loads(node.cohort_group_history("family", "fam-1"))
    assert [(v["version"], v["is_current"]) for v in chain] == [(1, True)]
    assert list(chain[0]) == ["cohort", "group_key_id", "version", "snapshot", "is_current"]
    assert chain[0]["snapshot"] == head(node, "family", "fam-1")
    assert node.cohort_group_history("family", "nobody") == "[]"
    assert node.cohort_group_at("family", "nobody", 1) is None


def test_each_supersession_is_the_next_version_with_its_authorization_on_the_replaced(node):
    node.put_family_json(json.dumps(family(node.me)))
    first = head(node, "family", "fam-1")
    why = {"change_envelope": {"family_key_id": "fam-1"}, "quorum_signatures": []}
    assert supersede(node, "family", family(node.me, family_name="renamed"), json.dumps(why)) == 2
    assert supersede(node, "family", family(node.me, consensus_protocol="founder_only"), "") == 3

    chain = json.loads(node.cohort_group_history("family", "fam-1"))
    assert [(v["version"], v["is_current"]) for v in chain] == [(1, False), (2, False), (3, True)]
    assert chain[0]["authorization"] == why and "authorization" not in chain[1]
    assert "superseded_at" in chain[0] and "superseded_at" in chain[1]
    assert "superseded_at" not in chain[2] and "authorization" not in chain[2]
    assert chain[0]["snapshot"]["persist_row_hash"] == first["persist_row_hash"]
    assert chain[1]["snapshot"]["family_name"] == "renamed"
    assert chain[2]["snapshot"] == head(node, "family", "fam-1")
    assert head(node, "family", "fam-1")["consensus_protocol"] == "founder_only"

    assert json.loads(node.cohort_group_at("family", "fam-1", 2)) == chain[1]
    assert node.cohort_group_at("family", "fam-1", 3) == json.dumps(chain[2], separators=(",", ":"))
    for version in (0, 4, 2**32 - 1):
        assert node.cohort_group_at("family", "fam-1", version) is None


def test_an_affiliations_group_shares_its_communitys_version_chain(node):
    node.put_community_json(json.dumps(community(node.me)))
    assert supersede(node, "affiliations", community(node.me, community_name="aff")) == 2
    assert supersede(node, "community", community(node.me, community_name="com")) == 3
    chain = json.loads(node.cohort_group_history("community", "com-1"))
    assert [v["version"] for v in chain] == [1, 2, 3]
    assert {v["cohort"] for v in chain} == {"community"}
    aff = json.loads(node.cohort_group_history("affiliations", "com-1"))
    assert [(v["cohort"], v["version"]) for v in aff] == [("affiliations", n) for n in (1, 2, 3)]
    assert [v["snapshot"] for v in aff] == [v["snapshot"] for v in chain]
    assert json.loads(node.cohort_group_at("affiliations", "com-1", 2))["snapshot"][
        "community_name"] == "aff"


def refusal(node, cohort, record, exc=ValueError):
    with pytest.raises(exc) as refused:
        node.cohort_supersede_group(cohort, json.dumps(record), '{"a": 1}')
    return str(refused.value)


def test_a_refused_supersede_changes_nothing(node):
    node.put_family_json(json.dumps(family(node.me)))
    node.put_community_json(json.dumps(community(node.me)))
    before = {(c, k): node.cohort_group_history(c, k) for c, k in (("family", "fam-1"),
                                                                 ("community", "com-1"))}
    held = head(node, "family", "fam-1")["persist_row_hash"]
    assert refusal(node, "family", family(node.me, prev_head_digest=held,
                                          dissolved_at="2026-06-01T00:00:00Z")) == (
        "federation_invalid_argument")  # a dissolution needs the quorum-gated supersede
    # An unknown family or community holds nobody, so its row would add every member.
    assert refusal(node, "family", family(node.me, key_id="nope")) == (
        "federation_membership_acceptance_refused: membership_supersede_cannot_add")
    assert refusal(node, "community", community(node.me, key_id="nope")) == (
        "federation_membership_acceptance_refused: membership_supersede_cannot_add")
    assert refusal(node, "family", family(node.me, prev_head_digest=held,
                                          consensus_protocol="most")).startswith(
        "federation_consensus_protocol_malformed")
    # A plain supersede cannot make a community a trust root, nor an infrastructure community
    # without founders.
    held = head(node, "community", "com-1")["persist_row_hash"]
    grade = {"cohort_subkind_payload": {"infrastructure_constraint": {}}}
    assert refusal(node, "community", community(node.me, prev_head_digest=held,
                                                policy_blob=grade)).startswith("federation_")
    bare = community(node.me, prev_head_digest=held, policy_blob={"cohort_subkind": "infrastructure"})
    bare["members"][0]["role"] = "member"
    assert refusal(node, "community", bare).startswith("federation_")
    # A version that does not name the held head as the one it succeeds.
    assert refusal(node, "family", family(node.me, prev_head_digest="ab" * 32)).startswith(
        "federation_conflict")
    for (cohort, key), chain in before.items():
        assert node.cohort_group_history(cohort, key) == chain
