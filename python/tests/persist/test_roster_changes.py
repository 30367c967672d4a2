"""Rosters end to end on a SQLite file, SQLite in memory and PostgreSQL: the active roster of a
family and a community after the signed widenings and revocations in effect, the cohort reads
over it, and the three signed roster changes, each refused change storing nothing. The node
founds its groups and signs their changes with its own registered hybrid key."""

import datetime
import json

import pytest

import roster_nodes
from roster_signers import Signer
from roster_nodes import T_FOUNDED, T_JOINED, family, community, member, keys_of


@pytest.fixture(scope="module")
def pool(tmp_path_factory):
    """Key ids of peers whose key records every node admits: a member must have one."""
    return Signer.many(tmp_path_factory.mktemp("signers"), 6)


@pytest.fixture(params=roster_nodes.STORES)
def node(request, data_dir, tmp_path, pool):
    n = roster_nodes.open_node(request.param, tmp_path)
    for signer in pool:
        signer.admit_into(n.engine)
    return n


@pytest.fixture
def keys(pool):
    """Six member key ids in ascending order."""
    return sorted(s.key_id for s in pool)


def instant(offset_seconds):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    # Whole seconds: the text is then the one the directory writes into the signed record.
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def add(node, cohort, group, m, **changes):
    admit = node.admission_terms(group, m, community=cohort != "family")
    admit.update(changes)
    return node.cohort_add_member(cohort, group, json.dumps(m), json.dumps(admit))


def revoke(node, cohort, group, removed, effective_at):
    terms = node.revocation_terms(group, removed, effective_at, community=cohort != "family")
    node.cohort_revoke_member(cohort, group, removed, json.dumps(terms))


def refused(call, text="federation_invalid_argument", exc=ValueError):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text


def test_a_family_roster_follows_its_signed_changes_in_effect(node, keys):
    abe, zed, nokey = keys[0], keys[1], "no-key-record"
    node.put_family_json(json.dumps(family(node.me, protocol="founder_only")))
    assert node.active_family_members_json("fam-1") == json.dumps(
        [{"key_id": node.me, "joined_at": T_FOUNDED, "role": "founder"}], separators=(",", ":"))

    # Members admitted only by widenings follow the stored ones, in ascending key order.
    assert add(node, "family", "fam-1", member(zed)) is True
    assert add(node, "family", "fam-1", member(abe, role=None)) is True
    roster = node.active_family_members_json("fam-1")
    assert keys_of(roster) == [node.me, abe, zed]
    assert json.loads(roster)[1] == {"key_id": abe, "joined_at": T_JOINED}  # no role member
    # The same widening again, or a member already on the roster with its role: no change.
    assert add(node, "family", "fam-1", member(zed)) is False
    assert add(node, "family", "fam-1", member(node.me, "2026-06-01T00:00:00Z", "founder")) is False
    assert node.cohort_active_members_json("family", "fam-1") == roster

    # A revocation counts from its effective instant: one in the past removes at once, one a day
    # ahead is stored and leaves its member listed until then.
    revoke(node, "family", "fam-1", abe, "2026-06-01T00:00:00Z")
    revoke(node, "family", "fam-1", zed, instant(86400))
    assert keys_of(node.active_family_members_json("fam-1")) == [node.me, zed]

    assert json.loads(node.cohort_groups_of_json("family", zed)) == [
        {"cohort": "family", "group_key_id": "fam-1", "name": "the fam",
         "consensus_protocol": "founder_only", "founded_at": T_FOUNDED}]
    assert node.cohort_groups_of_json("family", abe) == "[]"  # revoked, though once listed
    assert node.cohort_groups_of_json("community", node.me) == "[]"
    # The whole records by member: every family that lists or widened to the key, and those it is
    # active in now.
    whole = "[" + node.lookup_family_json("fam-1") + "]"
    assert node.list_families_for_member_json(abe) == whole
    assert node.list_families_for_member_active_json(abe) == "[]"
    assert node.list_families_for_member_active_json(zed) == whole
    assert node.list_families_for_member_json("nobody") == "[]"

    # Pinned keys in roster order: every member resolves, or the whole read fails rather than
    # answering fewer keys than members.
    keys_now = json.loads(node.cohort_active_member_keys_json("family", "fam-1"))
    assert [k["key_id"] for k in keys_now] == [node.me, zed]
    assert all(k["pubkey_ml_dsa_65_base64"] for k in keys_now)
    refused(lambda: add(node, "family", "fam-1", member(nokey)))  # no key record, no member
    assert keys_of(node.active_family_members_json("fam-1")) == [node.me, zed]


def test_refused_additions_store_nothing(node, keys):
    carol, dave = keys[2], keys[3]
    node.put_family_json(json.dumps(family(node.me, protocol="founder_only")))
    before = node.active_family_members_json("fam-1")
    cases = [
        (member(carol, joined_at=instant(120)), {}, "federation_invalid_argument"),
        (member(carol), {"authority_key_id": "", "scrub_signature_classical": "",
                         "scrub_signature_pqc": None}, "federation_federation_tier_unverified"),
        # A signature over another member's widening.
        (member(carol), {"scrub_signature_classical":
                         node.admission_terms("fam-1", member(dave))["scrub_signature_classical"]},
         "federation_federation_tier_unverified"),
        # The primary signer again as a cosigner.
        (member(carol), {"cosignatures": [node.admission_terms("fam-1", member(carol))]},
         "federation_invalid_argument"),
    ]
    for m, terms, text in cases:
        refused(lambda: add(node, "family", "fam-1", m, **terms), text)
    refused(lambda: node.cohort_add_member("family", "fam-1", json.dumps(member(carol)), "{}"),
            "federation_federation_tier_unverified")
    refused(lambda: add(node, "family", "nope", member(carol)))
    refused(lambda: add(node, "community", "fam-1", member(carol)))  # a family is no community
    refused(lambda: node.active_community_members_json("fam-1"))
    assert node.active_family_members_json("fam-1") == before
    # A member joined in the past is admitted from that instant.
    assert add(node, "family", "fam-1", member(carol, joined_at="2026-05-03T00:00:00Z"))


def test_a_community_removal_takes_effect_at_once(node, keys):
    bob, cy = keys[4], keys[5]
    node.put_community_json(json.dumps(community(node.me, protocol="founder_only")))
    assert add(node, "community", "com-1", member(bob)) is True
    assert add(node, "affiliations", "com-1", member(cy)) is True
    # The community door takes the same widening: a member already on the roster is no change.
    assert node.add_community_member("com-1", json.dumps(member(cy)), json.dumps(
        node.admission_terms("com-1", member(cy), community=True))) is False
    assert keys_of(node.cohort_active_members_json("affiliations", "com-1")) == [node.me, bob, cy]
    assert node.cohort_active_members_json("community", "com-1") == (
        node.active_community_members_json("com-1"))

    refused(lambda: revoke(node, "community", "com-1", bob, instant(86400)))
    assert keys_of(node.active_community_members_json("com-1")) == [node.me, bob, cy]
    revoke(node, "community", "com-1", bob, instant(30))  # within the clock margin
    revoke(node, "affiliations", "com-1", cy, "2026-06-01T00:00:00Z")
    assert keys_of(node.active_community_members_json("com-1")) == [node.me, bob]
    assert json.loads(node.cohort_groups_of_json("affiliations", bob))[0]["cohort"] == "community"
    whole = "[" + node.lookup_community_json("com-1") + "]"
    assert node.list_communities_for_member_json(cy) == whole
    assert node.list_communities_for_member_active_json(cy) == "[]"
    assert node.list_communities_for_member_active_json(bob) == whole


def test_a_swap_is_two_acts_each_under_its_own_authorization(node, keys):
    out1, out2, in1, in2 = keys[:4]
    node.put_family_json(json.dumps(family(node.me, protocol="founder_only")))
    assert add(node, "family", "fam-1", member(out1)) and add(node, "family", "fam-1",
                                                               member(out2))

    def swap(out, m, admit=None):
        terms = node.revocation_terms("fam-1", out, "2026-07-01T00:00:00Z")
        return node.cohort_swap_member("family", "fam-1", out, json.dumps(m), json.dumps(terms),
                                       json.dumps(admit or node.admission_terms("fam-1", m)))

    assert swap(out1, member(in1, "2026-06-02T00:00:00Z")) is True
    assert keys_of(node.active_family_members_json("fam-1")) == [node.me] + sorted([in1, out2])
    # The addition refused: it raises, and the removal before it stays.
    refused(lambda: swap(out2, member(in2), admit={"authority_key_id": "x"}),
            "federation_federation_tier_unverified")
    assert keys_of(node.active_family_members_json("fam-1")) == [node.me, in1]
    # The incoming member already on the roster: the removal is made, the answer is False.
    assert swap(in1, member(node.me, T_FOUNDED, "founder")) is False
    assert keys_of(node.active_family_members_json("fam-1")) == [node.me]
    # Bad admission terms are found before anything is written.
    terms = json.dumps(node.revocation_terms("fam-1", node.me, "2026-06-01T00:00:00Z"))
    with pytest.raises(ValueError) as info:
        node.cohort_swap_member("family", "fam-1", node.me, json.dumps(member(in2)), terms, "[")
    assert str(info.value).startswith("admit_spec_json: ")
    assert keys_of(node.active_family_members_json("fam-1")) == [node.me]


def test_group_lookups_by_cohort(node):
    node.put_family_json(json.dumps(family(node.me)))
    node.put_community_json(json.dumps(community(node.me)))
    assert json.loads(node.cohort_lookup_group_json("family", "fam-1")) == {
        "cohort": "family", "group_key_id": "fam-1", "name": "the fam",
        "consensus_protocol": "majority", "founded_at": T_FOUNDED}
    assert json.loads(node.cohort_lookup_group_json("affiliations", "com-1"))["cohort"] == (
        "community")
    assert node.cohort_lookup_group_json("self", node.me) == (
        '{"cohort":"self","group_key_id":"%s"}' % node.me)
    for cohort, key in [("self", "no-key"), ("family", "com-1"), ("community", "fam-1"),
                        ("family", "nope")]:
        assert node.cohort_lookup_group_json(cohort, key) is None
    refused(lambda: node.cohort_active_members_json("family", "nope"))
    refused(lambda: node.cohort_active_member_keys_json("community", "nope"))


@pytest.mark.parametrize("effective,removed", [("before", False), ("asserted", True)])
def test_the_self_roster_is_the_identitys_occurrences_not_revoked(node, effective, removed):
    assert node.cohort_active_members_json("self", node.me) == "[]"
    node.publish_self_occurrence(node.me, "server")
    roster = json.loads(node.cohort_active_members_json("self", node.me))
    assert [(m["key_id"], m["role"]) for m in roster] == [(node.me, "server")]
    assert json.loads(node.cohort_groups_of_json("self", node.me)) == [
        {"cohort": "self", "group_key_id": node.me}]
    assert node.cohort_groups_of_json("self", "not-an-occurrence") == "[]"

    # A revocation dated before the occurrence was asserted does not remove it; one at its
    # assertion does. Neither needs a signature.
    at = "2026-01-01T00:00:00Z" if effective == "before" else roster[0]["joined_at"]
    node.cohort_revoke_member("self", node.me, node.me, json.dumps(
        {"effective_at": at, "witness_set": ["w"], "reason": None}))
    assert keys_of(node.cohort_active_members_json("self", node.me)) == (
        [] if removed else [node.me])
