"""A household's drive across two people's nodes: the founder's node holds a file placed in the
household before the invitee was seated and one placed after; once the invitee accepts on their
own node and is seated, both files are listed there, under the household's room, by the
invitee's own owner session."""

import base64

import requests

from signin_rows import bearer


def url(node, path):
    return "http://127.0.0.1:%d%s" % (node.api_port, path)


def upload(node, family, content, name):
    reply = requests.post(url(node, "/v1/files"), headers=bearer(node.root),
                          json={"cohort": "family", "room_id": family, "filename": name,
                                "bytes_base64": base64.b64encode(content).decode()})
    assert reply.status_code == 200, reply.text
    placed = reply.json()
    assert placed["room"] == "family:" + family, placed
    return placed["attestation_id"]


def family_listing(node, family):
    """The household room's entries on `node`, none while the node does not yet hold its
    owner's seating (a listing then refuses the non-member)."""
    reply = requests.get(url(node, "/v1/drive"), params={"cohort": "family", "room_id": family},
                         headers=bearer(node.root))
    if reply.status_code == 403 and reply.json()["reason_id"] == "drive.not_a_member":
        return {}
    assert reply.status_code == 200, reply.text
    return {e["attestation_id"]: e for e in reply.json()["entries"]}


def test_a_household_file_is_listed_on_a_seated_members_own_node(server_nodes, tmp_path):
    from test_server_household_invites import (acquainted_pair, admitted, answer, household,
                                               invite, listing)
    from test_server_replication import quick_loops, wait_for

    a, b = acquainted_pair(quick_loops(server_nodes), tmp_path, ("fam-a", "fam-b"))
    family = household(a)
    before = b"placed before the cousin joined\n" * 40
    before_id = upload(a, family, before, "before.txt")

    status, sent = invite(a, family, {"key_id": b.owner})
    assert status == 202, sent
    proposal = sent["proposal_id"]

    def offered():
        status, mine = b.call_json("GET", "/v1/self/invites", headers=bearer(b.root))
        assert status == 200, mine
        return [i for i in mine["invites"] if i["proposal_id"] == proposal]
    assert wait_for(offered, limit=120), "the invitation never reached the invitee's node"
    status, answered = answer(b, proposal, "accept")
    assert status == 200, answered
    assert wait_for(lambda: admitted(a, [answered["reply_id"]]), limit=150)
    # The founder's listing seats the invitee (or the membership sweep has already).
    status, seating = listing(a, family)
    assert status == 200, seating
    assert [i["state"] for i in seating["invites"]] == ["joined"], seating

    after = b"placed once the cousin was seated\n" * 40
    after_id = upload(a, family, after, "after.txt")

    # The rows reach the invitee's node as the household's files, under the ids the uploads
    # answered, authored by the founder.
    expected = {before_id: before, after_id: after}
    assert wait_for(lambda: set(expected) <= set(family_listing(b, family)), limit=240), (
        family_listing(b, family))
    entries = family_listing(b, family)
    assert {entries[i]["author_key_id"] for i in expected} == {a.owner}, entries
    assert set(family_listing(a, family)) == set(expected), family_listing(a, family)
