"""The quorum-gated membership change end to end on a SQLite file, SQLite in memory and
PostgreSQL: the envelope built for the current roster, its cosignatures counted under the
group's own consensus protocol, and the group superseded only under that quorum. A change short
of its quorum is refused and stores nothing.

The family is founded by the node under test with protocol "majority", and a second member (a
peer key, signing in a child interpreter) joins it by a widening the founder signs, so that a
change needs both of them."""

import json

import pytest

import roster_nodes
from roster_nodes import T_JOINED, family, community, member, share_of
from roster_signers import Signer


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    return Signer.many(tmp_path_factory.mktemp("peers"), 2)


@pytest.fixture(params=roster_nodes.STORES)
def node(request, data_dir, tmp_path, peers):
    n = roster_nodes.open_node(request.param, tmp_path)
    for peer in peers:
        peer.admit_into(n.engine)
    n.put_family_json(json.dumps(family(n.me)))
    joined = member(peers[0].key_id, T_JOINED, "founder")
    assert n.cohort_add_member("family", "fam-1", json.dumps(joined),
                               json.dumps(n.admission_terms("fam-1", joined)))
    return n


def build(node, ids, entrenched=False, protocol=None, cohort="family", group="fam-1"):
    return node.cohort_build_membership_change_envelope(cohort, group, json.dumps(ids),
                                                        entrenched, protocol)


def refused(call):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == "federation_invalid_argument"


def test_the_envelope_binds_the_current_roster(node, peers):
    bob = peers[0].key_id
    text = build(node, [node.me, bob, "x"])
    assert text == (
        '{"consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,'
        '"family_key_id":"fam-1","family_name":"the fam","members":['
        f'{{"key_id":"{node.me}","role":"founder"}},{{"key_id":"{bob}","role":"founder"}},'
        '{"key_id":"x","role":"founder"}],"supersedes":{"prior_consensus_protocol":"majority",'
        f'"prior_member_key_ids":["{node.me}","{bob}"]}}}}')
    # Any protocol text is copied; the default is a strict majority of the new count.
    for ids, protocol in [([], "quorum:1/0"), ([bob], "quorum:1/1"), ([bob] * 2, "quorum:2/2"),
                          ([bob] * 4, "quorum:3/4"), ([bob] * 5, "quorum:3/5")]:
        assert json.loads(build(node, ids))["consensus_protocol"] == protocol
    assert json.loads(build(node, [bob], True, ""))["consensus_protocol"] == ""
    assert json.loads(build(node, [bob], True, "nonsense"))["consensus_protocol_entrenched"]

    node.put_community_json(json.dumps(community(node.me)))
    for cohort in ("community", "affiliations"):
        envelope = json.loads(build(node, [node.me], cohort=cohort, group="com-1"))
        assert envelope["members"] == [{"key_id": node.me, "role": "member"}]
        assert envelope["family_key_id"] == "com-1" and envelope["family_name"] == "the com"
    refused(lambda: build(node, [bob], group="nope"))
    refused(lambda: build(node, [bob], cohort="community", group="fam-1"))


def test_cosignatures_count_once_per_roster_member_with_both_halves(node, peers):
    bob, outsider = peers[0], peers[1]
    envelope = build(node, [node.me, bob.key_id])
    mine, theirs = node.share(envelope), share_of(bob, envelope)
    verify = lambda shares, env=envelope: node.cohort_verify_membership_quorum(
        "family", "fam-1", env, json.dumps(shares))

    assert verify([mine, theirs]) is None
    # Short of the majority of two: one member, however often; an Ed25519-only share; a share by
    # a key off the roster; a share over other bytes.
    classical_only = {k: v for k, v in theirs.items() if k != "mldsa65_signature_base64"}
    other = build(node, [node.me, bob.key_id], protocol="majority")
    for shares in ([mine], [mine, mine], [mine, classical_only], [mine, share_of(outsider,
                                                                                 envelope)],
                   [mine, share_of(bob, other)], []):
        refused(lambda: verify(shares))
    # Failing shares beside enough good ones are skipped.
    assert verify([share_of(outsider, envelope), classical_only, mine, theirs, mine]) is None


def test_an_envelope_must_describe_and_bind_the_roster_it_replaces(node, peers):
    bob = peers[0].key_id
    cases = []
    reordered = json.loads(build(node, [node.me, bob]))
    reordered["supersedes"]["prior_member_key_ids"].reverse()
    cases.append(json.dumps(reordered))
    cases.append(build(node, []))  # a group with no members
    cases.append(build(node, [node.me, node.me]))  # one key, two seats
    cases.append(build(node, [node.me, "no-key-record"]))
    cases.append(build(node, [node.me, bob], protocol="most of us"))
    wrong_group = json.loads(build(node, [node.me, bob]))
    wrong_group["family_key_id"] = "fam-2"
    cases.append(json.dumps(wrong_group))
    unbound = json.loads(build(node, [node.me, bob]))
    del unbound["supersedes"]
    cases.append(json.dumps(unbound))
    cases.append("[1, 2]")
    for envelope in cases:
        shares = json.dumps([node.share(envelope), share_of(peers[0], envelope)])
        refused(lambda: node.cohort_verify_membership_quorum("family", "fam-1", envelope, shares))

    # An envelope built before the roster changed, and signed after, binds the old roster. The
    # change itself is one that both members signed: the majority of two.
    stale = build(node, [node.me])
    shares = json.dumps([node.share(stale), share_of(peers[0], stale)])
    late = member(peers[1].key_id, "2026-05-03T00:00:00Z", "founder")
    assert node.cohort_add_member("family", "fam-1", json.dumps(late), json.dumps(
        node.admission_terms("fam-1", late, cosigners=[peers[0]])))
    assert peers[1].key_id in node.active_family_members_json("fam-1")
    refused(lambda: node.cohort_verify_membership_quorum("family", "fam-1", stale, shares))


def snapshot(node):
    return node.lookup_family_json("fam-1"), node.cohort_group_history("family", "fam-1")


def test_a_change_short_of_its_quorum_is_refused_and_stores_nothing(node, peers):
    bob = peers[0].key_id
    held = json.loads(node.lookup_family_json("fam-1"))
    new = family(node.me, consensus_protocol="quorum:2/2", prev_head_digest=held["persist_row_hash"],
                 members=held["members"][:1] + [member(bob, T_JOINED, "founder")])
    envelope = build(node, [node.me, bob])
    before = snapshot(node)
    for shares in ([node.share(envelope)], [node.share(envelope)] * 3, []):
        refused(lambda: node.cohort_supersede_group_with_quorum(
            "family", json.dumps(new), envelope, json.dumps(shares)))
        assert snapshot(node) == before
    # An envelope that names another roster than the new record is refused before any count.
    other = build(node, [node.me])
    refused(lambda: node.cohort_supersede_group_with_quorum(
        "family", json.dumps(new), other,
        json.dumps([node.share(other), share_of(peers[0], other)])))
    assert snapshot(node) == before


def test_under_its_quorum_the_group_is_superseded_and_the_proof_recorded(node, peers):
    bob = peers[0].key_id
    held = json.loads(node.lookup_family_json("fam-1"))
    new = family(node.me, consensus_protocol="quorum:2/2", prev_head_digest=held["persist_row_hash"],
                 members=held["members"][:1] + [member(bob, T_JOINED, "founder")])
    envelope = build(node, [node.me, bob])
    shares = [node.share(envelope), share_of(peers[0], envelope)]
    assert node.cohort_supersede_group_with_quorum("family", json.dumps(new), envelope,
                                                   json.dumps(shares)) == 2
    stored = json.loads(node.lookup_family_json("fam-1"))
    assert stored["consensus_protocol"] == "quorum:2/2"
    assert [m["key_id"] for m in stored["members"]] == [node.me, bob]
    chain = json.loads(node.cohort_group_history("family", "fam-1"))
    assert [(v["version"], v["is_current"]) for v in chain] == [(1, False), (2, True)]
    assert chain[0]["authorization"] == {"change_envelope": json.loads(envelope),
                                         "quorum_signatures": shares}
    assert chain[0]["snapshot"]["persist_row_hash"] == held["persist_row_hash"]
