"""Community resolution and the member listings end to end, on a SQLite file, SQLite in memory
and PostgreSQL: an ordinary community resolves to the founders and members of its active roster
with its subkind and entrenchment read from its policy blob; a trust-root-grade community that
does not root resolves to nothing although its row is stored; a member's groups are listed in
key id order, in full or as active now. The node founds the groups with its own hybrid key."""

import json

import pytest

import fenra_persist as p
import record_stores
from test_roster_changes import node, pool  # noqa: F401 (fixtures)
from directory_rows import Rows, literal
from roster_nodes import T_JOINED, community, family, member


def resolved(node, key_id):
    text = node.resolve_community_json(key_id)
    return None if text is None else json.loads(text)


def test_an_ordinary_community_resolves_from_its_active_roster(node, pool):
    a, b, c = sorted(s.key_id for s in pool)[:3]
    roster = [{"key_id": node.me, "joined_at": T_JOINED, "role": "founder"},
              {"key_id": a, "joined_at": T_JOINED, "role": "Founder"},
              {"key_id": b, "joined_at": T_JOINED},
              {"key_id": c, "joined_at": T_JOINED, "role": "founder"}]
    node.put_community_json(json.dumps(community(
        node.me, key_id="com-r", protocol="founder_only", members=roster,
        policy_blob={"consensus_protocol_entrenched": "true", "cohort_subkind": 5})))
    text = node.resolve_community_json("com-r")
    assert text == (
        '{"community_key_id":"com-r","founders":["%s","%s"],"members":["%s","%s"],'
        '"cohort_subkind":null,"consensus_protocol":"founder_only",'
        '"consensus_protocol_entrenched":false,"live":true,"witnessed":false,'
        '"unwitnessed_tail":0}' % (node.me, c, a, b))

    # The fold removes a founder whose removal is in effect; the split keeps roster order.
    terms = node.revocation_terms("com-r", c, "2026-06-01T00:00:00Z", community=True)
    node.cohort_revoke_member("community", "com-r", c, json.dumps(terms))
    view = resolved(node, "com-r")
    assert (view["founders"], view["members"]) == ([node.me], [a, b])

    for blob, subkind, entrenched in (
            ({"consensus_protocol_entrenched": True, "cohort_subkind": "club"}, "club", True),
            ({"consensus_protocol_entrenched": 1}, None, False),
            ({"consensus_protocol_entrenched": None, "cohort_subkind": None}, None, False),
            (["cohort_subkind", "club"], None, False)):
        key = f"com-blob-{len(json.dumps(blob))}"
        node.put_community_json(json.dumps(community(node.me, key_id=key, policy_blob=blob)))
        view = resolved(node, key)
        assert (view["cohort_subkind"], view["consensus_protocol_entrenched"]) == (
            subkind, entrenched), blob
        assert (view["live"], view["witnessed"], view["unwitnessed_tail"]) == (True, False, 0)
        assert "equivocation" not in view and "witness_silent_since" not in view
    for unknown in ("com-none", "", "COM-R", "com-r "):
        assert node.resolve_community_json(unknown) is None


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_trust_root_grade_community_that_does_not_root_resolves_to_nothing(data_dir, tmp_path,
                                                                          kind):
    # No door admits such a row without accord-conferred founders: it is written past the engine.
    store = record_stores.open_store(kind, tmp_path / "store")
    engine = p.Engine(store.dsn, "k")
    rows = Rows(store.dialect)
    for key_id in ("fenra-canonical", "com-infra", "com-plain"):
        rows.community(key_id, ["f-1", "m-1"])
    blobs = {"com-infra": {"cohort_subkind_payload": {"infrastructure_constraint": None}},
             "com-plain": {"cohort_subkind": "infrastructure", "infrastructure_constraint": {}}}
    for key_id, blob in blobs.items():
        rows.statements.append(
            f"UPDATE federation_communities SET policy_blob = {literal(json.dumps(blob))} "
            f"WHERE community_key_id = {literal(key_id)}")
    path = ["SET search_path TO fenralens"] if store.dialect == "postgres" else []
    store.run(*path, *rows.statements)
    for key_id in ("fenra-canonical", "com-infra"):
        assert engine.lookup_community_json(key_id) is not None
        assert engine.resolve_community_json(key_id) is None
    # Without the constraint under its payload the row is ordinary and resolves.
    view = json.loads(engine.resolve_community_json("com-plain"))
    assert (view["founders"], view["members"], view["cohort_subkind"]) == (
        ["f-1"], ["m-1"], "infrastructure")


def test_a_members_groups_are_listed_in_key_order_in_full_or_active(node, pool):
    a, b, _ = sorted(s.key_id for s in pool)[:3]
    for key_id in ("fam-z", "fam-a", "fam-m"):
        node.put_family_json(json.dumps(family(node.me, key_id=key_id, protocol="founder_only")))
    # a is on fam-z's stored roster only through a widening, and leaves fam-m.
    for group in ("fam-z", "fam-m"):
        node.cohort_add_member("family", group, json.dumps(member(a)),
                               json.dumps(node.admission_terms(group, member(a))))
    terms = node.revocation_terms("fam-m", a, "2026-06-01T00:00:00Z")
    node.cohort_revoke_member("family", "fam-m", a, json.dumps(terms))

    keys = lambda text: [f["family_key_id"] for f in json.loads(text)]
    assert keys(node.list_families_for_member_json(node.me)) == ["fam-a", "fam-m", "fam-z"]
    assert keys(node.list_families_for_member_json(a)) == ["fam-m", "fam-z"]
    assert keys(node.list_families_for_member_active_json(a)) == ["fam-z"]
    assert node.list_families_for_member_json(a).startswith(
        "[" + node.lookup_family_json("fam-m") + ",")
    for nobody in (b, "", "nobody"):
        assert node.list_families_for_member_json(nobody) == "[]"
        assert node.list_families_for_member_active_json(nobody) == "[]"
        assert node.list_communities_for_member_json(nobody) == "[]"
        assert node.list_communities_for_member_active_json(nobody) == "[]"
