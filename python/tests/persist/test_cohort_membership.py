"""A family's whole membership life through the `cohort_` methods, on a SQLite file, SQLite in
memory and PostgreSQL, every signature a real Ed25519 + ML-DSA-65 one: members added and swapped,
the roster cosigned into the family's own row, a member leaving on their own signature alone, and
the family dissolved under its quorum, after which nothing changes it. Every refused step leaves
the family, its version chain and its roster as they were.

The node under test founds the family ("founder_only") and signs the widenings; peers (keys of
their own, signing in a child interpreter) are its other members. Seating them in the family's
row also makes its protocol "unanimous"."""

import json

import pytest

import roster_nodes
from roster_nodes import T_FOUNDED, T_JOINED, community, family, member, share_of, keys_of
from roster_signers import Signer

DISSOLVED_AT = "2026-06-01T12:00:00Z"


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    return Signer.many(tmp_path_factory.mktemp("peers"), 3)


@pytest.fixture(params=roster_nodes.STORES)
def node(request, data_dir, tmp_path, peers):
    n = roster_nodes.open_node(request.param, tmp_path)
    for peer in peers:
        peer.admit_into(n.engine)
    n.put_family_json(json.dumps(family(n.me, protocol="founder_only")))
    return n


def refused(call, text="federation_invalid_argument"):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == text


def held(node):
    return json.loads(node.lookup_family_json("fam-1"))


def state(node):
    """What a refused step must leave unchanged."""
    return (node.lookup_family_json("fam-1"), node.cohort_group_history("family", "fam-1"),
            node.cohort_active_members_json("family", "fam-1"))


def envelope(node, ids, protocol="unanimous", **extra):
    text = node.cohort_build_membership_change_envelope("family", "fam-1", json.dumps(ids), False,
                                                        protocol)
    return json.dumps(dict(json.loads(text), **extra))


def next_row(node, members, **changes):
    """The held row with `members` and `changes`, chained to the held head. A member named by key
    id keeps the role and instant it has on the active roster."""
    row = held(node)
    roster = {m["key_id"]: m for m in row["members"]}
    roster.update((m["key_id"], m) for m in json.loads(
        node.cohort_active_members_json("family", "fam-1")))
    row = dict(row, members=[roster[m] if isinstance(m, str) else m for m in members])
    row.update(prev_head_digest=row["persist_row_hash"], persist_row_hash="", **changes)
    return row


def supersede(node, row, change, shares):
    return node.cohort_supersede_group_with_quorum("family", json.dumps(row), change,
                                                   json.dumps(shares))


def seat(node, peers):
    """Adds the two peers by widenings and cosigns them into the family's row: version 2."""
    bob, cy = peers[0].key_id, peers[1].key_id
    for key_id in (bob, cy):
        m = member(key_id, T_JOINED)
        assert node.cohort_add_member("family", "fam-1", json.dumps(m),
                                      json.dumps(node.admission_terms("fam-1", m)))
    row = next_row(node, [node.me, bob, cy])
    change = envelope(node, [node.me, bob, cy])
    assert supersede(node, dict(row, consensus_protocol="unanimous"), change,
                     [node.share(change)]) == 2
    return bob, cy


def test_added_and_swapped_members_are_on_the_roster_the_quorum_is_counted_against(node, peers):
    bob, cy, dee = (p.key_id for p in peers)
    m = member(bob, T_JOINED)
    assert node.cohort_add_member("family", "fam-1", json.dumps(m),
                                  json.dumps(node.admission_terms("fam-1", m))) is True
    # A swap is a removal under its own signature, then an addition under its own.
    out = node.revocation_terms("fam-1", bob, "2026-05-03T00:00:00Z")
    incoming = member(cy, "2026-05-04T00:00:00Z")
    assert node.cohort_swap_member("family", "fam-1", bob, json.dumps(incoming), json.dumps(out),
                                   json.dumps(node.admission_terms("fam-1", incoming))) is True
    assert keys_of(node.cohort_active_members_json("family", "fam-1")) == [node.me, cy]
    keys = json.loads(node.cohort_active_member_keys_json("family", "fam-1"))
    assert [k["key_id"] for k in keys] == [node.me, cy]
    assert keys[1]["pubkey_ml_dsa_65_base64"] == peers[1].record["pubkey_ml_dsa_65_base64"]

    # The envelope binds the roster as it stands now, and the stored protocol decides: the
    # founder's share, which no other member's share stands in for.
    change = envelope(node, [node.me, cy, dee])
    assert json.loads(change)["supersedes"] == {"prior_consensus_protocol": "founder_only",
                                                "prior_member_key_ids": [node.me, cy]}
    verify = lambda shares: node.cohort_verify_membership_quorum("family", "fam-1", change,
                                                                 json.dumps(shares))
    refused(lambda: verify([share_of(peers[1], change), share_of(peers[0], change)]))
    assert verify([share_of(peers[1], change), node.share(change)]) is None
    # The same check runs inside the supersede, which stores the proof on the version it replaced.
    dee_joins = member(dee, "2026-05-05T00:00:00Z")
    row = next_row(node, [node.me, cy, dee_joins], consensus_protocol="unanimous")
    before = state(node)
    refused(lambda: supersede(node, row, change, [share_of(peers[1], change)]))
    assert state(node) == before
    # A met quorum seats nobody who has not accepted: dee is refused until dee's own acceptance.
    shares = [node.share(change), share_of(peers[1], change)]
    with pytest.raises(ValueError, match="membership_supersede_cannot_add"):
        supersede(node, row, change, shares)
    assert state(node) == before
    assert node.cohort_add_member("family", "fam-1", json.dumps(dee_joins),
                                  json.dumps(node.admission_terms("fam-1", dee_joins))) is True
    change = envelope(node, [node.me, cy, dee])
    row = next_row(node, [node.me, cy, dee], consensus_protocol="unanimous")
    shares = [node.share(change), share_of(peers[1], change)]
    assert supersede(node, row, change, shares) == 2
    assert keys_of(json.dumps(held(node)["members"])) == [node.me, cy, dee]
    first = json.loads(node.cohort_group_at("family", "fam-1", 1))
    assert first["authorization"] == {"change_envelope": json.loads(change),
                                      "quorum_signatures": shares}
    assert json.loads(node.cohort_group_at("family", "fam-1", 2))["is_current"] is True
    assert node.cohort_group_at("family", "fam-1", 3) is None


def test_a_member_leaves_on_their_own_signature_whatever_the_protocol(node, peers):
    bob, cy = seat(node, peers)
    leave = next_row(node, [node.me, cy])
    change = envelope(node, [node.me, cy])
    before = state(node)

    # Refused, each storing nothing: everybody but the leaver signed; the leaver's share carries
    # only its Ed25519 half; the envelope lists the held roster in another order; the envelope
    # names a dissolution the row does not carry; the leave also renames the family, which makes
    # it a change for the unanimous quorum.
    mine = share_of(peers[0], change)
    classical_only = {k: v for k, v in mine.items() if k != "mldsa65_signature_base64"}
    reordered = json.loads(change)
    reordered["supersedes"]["prior_member_key_ids"].reverse()
    reordered = json.dumps(reordered)
    renamed = envelope(node, [node.me, cy], family_name="renamed")
    cases = [
        (leave, change, [node.share(change), share_of(peers[1], change)]),
        (leave, change, [classical_only]),
        (leave, reordered, [share_of(peers[0], reordered)]),
        (leave, envelope(node, [node.me, cy], dissolved_at=DISSOLVED_AT), [mine]),
        (dict(leave, family_name="renamed"), renamed, [share_of(peers[0], renamed)]),
    ]
    for row, text, shares in cases:
        refused(lambda: supersede(node, row, text, shares))
        assert state(node) == before

    # The leaver's share alone; the others beside it are neither needed nor counted.
    shares = [share_of(peers[2], change), mine]
    assert supersede(node, leave, change, shares) == 3
    assert [m["key_id"] for m in held(node)["members"]] == [node.me, cy]
    chain = json.loads(node.cohort_group_history("family", "fam-1"))
    assert [(v["version"], v["is_current"]) for v in chain] == [(1, False), (2, False), (3, True)]
    assert [m["key_id"] for m in chain[1]["snapshot"]["members"]] == [node.me, bob, cy]
    assert chain[1]["authorization"]["quorum_signatures"] == shares


def test_a_dissolution_takes_the_quorum_and_is_final(node, peers):
    bob, cy = seat(node, peers)
    dissolving = next_row(node, [node.me, bob, cy], dissolved_at=DISSOLVED_AT)
    change = envelope(node, [node.me, bob, cy], dissolved_at=DISSOLVED_AT)
    everyone = [node.share(change), share_of(peers[0], change), share_of(peers[1], change)]
    before = state(node)

    # Refused, each storing nothing: short of unanimity; an envelope that does not name the
    # dissolution, or names another instant; a dissolution that also renames the family or drops
    # a member; and the plain supersede door, which carries no quorum.
    silent = envelope(node, [node.me, bob, cy])
    other = envelope(node, [node.me, bob, cy], dissolved_at="2026-06-02T12:00:00Z")
    shrinking = envelope(node, [node.me, cy], dissolved_at=DISSOLVED_AT)
    cases = [
        (dissolving, change, everyone[:2]),
        (dissolving, silent, [node.share(silent), share_of(peers[0], silent),
                              share_of(peers[1], silent)]),
        (dissolving, other, [node.share(other), share_of(peers[0], other),
                             share_of(peers[1], other)]),
        (dict(dissolving, family_name="renamed"), change, everyone),
        (next_row(node, [node.me, cy], dissolved_at=DISSOLVED_AT), shrinking,
         [node.share(shrinking), share_of(peers[0], shrinking), share_of(peers[1], shrinking)]),
    ]
    for row, text, shares in cases:
        refused(lambda: supersede(node, row, text, shares))
        assert state(node) == before
    refused(lambda: node.cohort_supersede_group("family", json.dumps(dissolving)))
    assert state(node) == before

    assert supersede(node, dissolving, change, everyone) == 3
    assert node.cohort_active_members_json("family", "fam-1") == "[]"  # a dissolved family
    assert held(node)["dissolved_at"].startswith("2026-06-01T12:00:00")
    dissolved = "federation_group_dissolved: fam-1 at 2026-06-01 12:00:00 UTC"

    # Nothing changes a dissolved family: not its own quorum, not a leave, not a removal.
    after = state(node)
    again = next_row(node, [node.me, bob, cy], dissolved_at=DISSOLVED_AT)
    refused(lambda: supersede(node, again, change, everyone), dissolved)
    leave_change = envelope(node, [node.me, cy])
    refused(lambda: supersede(node, next_row(node, [node.me, cy], dissolved_at=None), leave_change,
                              [share_of(peers[0], leave_change)]), dissolved)
    refused(lambda: node.cohort_supersede_group("family", json.dumps(
        next_row(node, [node.me, bob, cy], dissolved_at=None, family_name="renamed"))), dissolved)
    refused(lambda: node.cohort_revoke_member("family", "fam-1", bob, json.dumps(
        node.revocation_terms("fam-1", bob, "2026-06-02T00:00:00Z"))), dissolved)
    assert state(node) == after


def test_the_self_cohort_has_no_quorum_no_versions_and_no_swap(node):
    me = node.me
    for call in [
        lambda: node.cohort_build_membership_change_envelope("self", me, json.dumps([me]), False),
        lambda: node.cohort_verify_membership_quorum("self", me, "{}", "[]"),
        lambda: node.cohort_group_history("self", me),
        lambda: node.cohort_group_at("self", me, 1),
        lambda: node.cohort_swap_member("self", me, me, json.dumps(member(me, T_FOUNDED)),
                                        json.dumps({"effective_at": T_FOUNDED}), "{}"),
        lambda: node.cohort_add_member("self", me, json.dumps(member(me, T_FOUNDED)), "{}"),
    ]:
        refused(call)
    assert node.cohort_active_members_json("self", me) == "[]"


@pytest.mark.parametrize("cohort", ["community", "affiliations"])
def test_a_plain_community_supersede_takes_the_same_rules_under_either_word(node, cohort):
    node.put_community_json(json.dumps(community(node.me)))
    before = node.cohort_group_history("community", "com-1")
    held = json.loads(node.lookup_community_json("com-1"))["persist_row_hash"]
    grade = {"cohort_subkind_payload": {"infrastructure_constraint": {}}}
    founderless = community(node.me, prev_head_digest=held,
                            policy_blob={"cohort_subkind": "infrastructure"})
    founderless["members"][0]["role"] = "member"
    for row in (community(node.me, prev_head_digest=held, policy_blob=grade), founderless):
        with pytest.raises(ValueError) as info:
            node.cohort_supersede_group(cohort, json.dumps(row))
        assert str(info.value).startswith("federation_community_consensus_protocol_violation")
        assert node.cohort_group_history("community", "com-1") == before
    assert node.cohort_supersede_group(cohort, json.dumps(
        community(node.me, prev_head_digest=held, community_name="renamed"))) == 2


@pytest.mark.parametrize("cohort", ["community", "affiliations"])
def test_a_plain_community_supersede_verifies_the_rows_signature_and_adds_nobody(node, peers,
                                                                                 cohort):
    """A row naming its authority is taken as signed by it and verified; a row naming none is
    signed by this node. Either way a member the group does not hold is never added."""
    node.put_community_json(json.dumps(community(node.me)))
    before = node.cohort_group_history("community", "com-1")
    held = json.loads(node.lookup_community_json("com-1"))["persist_row_hash"]
    (classical, pqc), = peers[0].sign(b"another community's bytes")
    forged = dict(community(node.me, prev_head_digest=held, community_name="renamed"),
                  authority_key_id=peers[0].key_id, scrub_signature_classical=classical,
                  scrub_signature_pqc=pqc)
    joined = community(node.me, prev_head_digest=held)
    joined["members"].append(member(peers[0].key_id))
    for row, kind, names in [(forged, "federation_federation_tier_unverified", ""),
                             (joined, "federation_membership_acceptance_refused",
                              "membership_supersede_cannot_add")]:
        with pytest.raises(ValueError) as info:
            node.cohort_supersede_group(cohort, json.dumps(row))
        assert str(info.value).startswith(kind) and names in str(info.value), str(info.value)
        assert node.cohort_group_history("community", "com-1") == before
