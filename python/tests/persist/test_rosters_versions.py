"""A family's version chain through the plain supersede, on a SQLite file, SQLite in memory and
PostgreSQL: numbers 1, 2, 3 without gaps, the authorization shown on the version it replaced,
an empty authorization recorded as none, and the refusals that store nothing."""

import json

import pytest

import roster_nodes
from roster_nodes import family


@pytest.fixture(params=roster_nodes.STORES)
def node(request, data_dir, tmp_path):
    n = roster_nodes.open_node(request.param, tmp_path)
    n.put_family_json(json.dumps(family(n.me, protocol="founder_only")))
    return n


def next_version(node, **changes):
    row = json.loads(node.lookup_family_json("fam-1"))
    row.update(prev_head_digest=row["persist_row_hash"], persist_row_hash="", **changes)
    return json.dumps(row)


def test_a_plain_supersede_chain_reads_back_version_by_version(node):
    [only] = json.loads(node.cohort_group_history("family", "fam-1"))
    assert (only["version"], only["is_current"]) == (1, True)
    assert "superseded_at" not in only and "authorization" not in only
    assert list(only) == ["cohort", "group_key_id", "version", "snapshot", "is_current"]

    reason = {"why": "rename", "by": ["a"]}
    assert node.cohort_supersede_group("family", next_version(node, family_name="two"),
                                       json.dumps(reason)) == 2
    assert node.cohort_supersede_group("family", next_version(node, family_name="three"),
                                       "") == 3
    chain = json.loads(node.cohort_group_history("family", "fam-1"))
    assert [(v["version"], v["is_current"]) for v in chain] == [(1, False), (2, False), (3, True)]
    assert chain[0]["authorization"] == reason
    assert "authorization" not in chain[1] and "authorization" not in chain[2]
    assert "superseded_at" in chain[0] and "superseded_at" in chain[1]
    assert "superseded_at" not in chain[2]
    assert list(chain[0]) == ["cohort", "group_key_id", "version", "snapshot", "authorization",
                              "superseded_at", "is_current"]
    assert [v["snapshot"].get("family_name") for v in chain][1:] == ["two", "three"]
    for version, entry in enumerate(chain, start=1):
        assert json.loads(node.cohort_group_at("family", "fam-1", version)) == entry
    assert node.cohort_group_at("family", "fam-1", 0) is None
    assert node.cohort_group_at("family", "fam-1", 4) is None
    assert node.cohort_group_history("family", "no-such-family") == "[]"


def test_refused_supersedes_store_nothing(node):
    before = node.cohort_group_history("family", "fam-1")
    unknown = json.loads(next_version(node))
    unknown["family_key_id"] = "no-such-family"
    # A group with no live row has no member who could accept the version's members, so the
    # membership rule refuses it before the store finds nothing to supersede.
    for args, text in [
            (("family", json.dumps(unknown)),
             "federation_membership_acceptance_refused: membership_supersede_cannot_add"),
            (("family", next_version(node, dissolved_at="2026-06-01T12:00:00Z")),
             "federation_invalid_argument")]:
        with pytest.raises(ValueError) as info:
            node.cohort_supersede_group(*args)
        assert str(info.value) == text
    assert node.cohort_group_history("family", "fam-1") == before
    assert node.cohort_group_history("family", "no-such-family") == "[]"
    assert node.lookup_family_json("no-such-family") is None
    assert node.cohort_supersede_group("family", next_version(node)) == 2
