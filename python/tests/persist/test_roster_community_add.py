"""The community member door of Engine on a SQLite file, SQLite in memory and PostgreSQL: a genuine
add answers True, the same widening again False and writes nothing; a member already on the
active roster with the same role is no change whatever its joined_at, with another role a second
widening; an unknown community is the invalid-argument token."""

import json

import pytest

import roster_nodes
from roster_signers import Signer
from roster_nodes import community, member, keys_of


@pytest.fixture(scope="module")
def pool(tmp_path_factory):
    return Signer.many(tmp_path_factory.mktemp("signers"), 2)


@pytest.fixture(params=roster_nodes.STORES)
def node(request, data_dir, tmp_path, pool):
    n = roster_nodes.open_node(request.param, tmp_path)
    for signer in pool:
        signer.admit_into(n.engine)
    return n


def add(node, m):
    return node.add_community_member("com-1", json.dumps(m), json.dumps(
        node.admission_terms("com-1", m, community=True)))


def roster(node):
    return json.loads(node.active_community_members_json("com-1"))


def test_a_member_is_added_once_per_role(node, pool):
    bob = sorted(s.key_id for s in pool)[0]
    node.put_community_json(json.dumps(community(node.me, protocol="founder_only")))
    first = member(bob, joined_at="2026-05-02T00:00:00Z", role="member")
    assert add(node, first) is True
    assert add(node, first) is False
    after_first = roster(node)
    assert keys_of(json.dumps(after_first)) == [node.me, bob]
    # Another joined_at, the same role: already present.
    assert add(node, member(bob, joined_at="2026-05-03T00:00:00Z", role="member")) is False
    assert roster(node) == after_first
    # Another joined_at and another role: a second widening.
    assert add(node, member(bob, joined_at="2026-05-04T00:00:00Z", role="moderator")) is True
    with pytest.raises(ValueError) as refused:
        node.add_community_member("nope", json.dumps(first), json.dumps(
            node.admission_terms("com-1", first, community=True)))
    assert str(refused.value) == "federation_invalid_argument"
