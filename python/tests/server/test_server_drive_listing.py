"""The drive listing on a real node over HTTP: the owner's self room and a family room of
theirs listed together and one room at a time, pages carried across rooms by resume tokens,
tokens the drive did not issue refused with nothing written, and withdrawn files left out or
shown on request."""

import base64
import json
import sqlite3
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from test_server_drive import auth, drive, file_rows, upload_json  # noqa: F401 (a fixture)
from signin_rows import sign_in
from test_server_households import create


def family_of(node, name="Kin"):
    status, view = create(node, {"name": name})
    assert status == 201, view
    return view["family_id"]


def listing(node, token=None, **params):
    reply = requests.get(node.url + "/v1/drive", params=params, headers=auth(token or node.root))
    return reply.status_code, reply.json()


def upload(node, content, **fields):
    reply = upload_json(node, content, **fields)
    assert reply.status_code == 200, reply.text
    return reply.json()["attestation_id"]


def ids(page):
    return [e["attestation_id"] for e in page["entries"]]


def all_pages(node, **params):
    """Every page of a listing, following its resume tokens."""
    pages = []
    while True:
        status, page = listing(node, **params)
        assert status == 200, page
        pages.append(page)
        if page["resume"] is None:
            return pages
        params["after"] = page["resume"]


@pytest.fixture
def two_rooms(drive):
    """The drive with two self files and two family files, oldest first in each list."""
    drive.family = family_of(drive)
    drive.self_files = [upload(drive, b"self %d" % i, filename="s%d.txt" % i) for i in range(2)]
    drive.family_files = [upload(drive, b"kin %d" % i, filename="k%d.txt" % i, cohort="family",
                                 room_id=drive.family) for i in range(2)]
    return drive


def test_family_files_list_in_their_room_and_read_back(two_rooms):
    d = two_rooms
    status, page = listing(d)
    assert status == 200
    assert page["rooms"] == [{"cohort": "self", "room": "self:" + d.owner},
                             {"cohort": "family", "room": "family:" + d.family}]
    # Newest first within a room; the self room before the family room.
    assert ids(page) == d.self_files[::-1] + d.family_files[::-1]
    entry = page["entries"][-1]
    assert list(entry) == sorted(entry)
    assert entry["cohort"] == "family" and entry["room_id"] == d.family
    assert entry["filename"] == "k0.txt" and entry["bytes"] == "here"
    assert entry["withdrawn"] is False and entry["replaces"] is None
    assert entry["description"] in ("clear", "opened")
    # This node is the owner's one device; it stores no delivery receipts, so none received it.
    assert entry["custody"] == {"devices_total": 1, "received_on": 0}, entry
    assert entry["envelope"]["attestation_id"] == d.family_files[0]
    assert entry["envelope"]["attesting_key_id"] == entry["author_key_id"] == d.owner
    assert page["entries"][0]["cohort"] == "self" and page["entries"][0]["room_id"] == d.owner

    # One room at a time: a family file never lists in the self room, nor the reverse.
    assert ids(listing(d, cohort="family", room_id=d.family)[1]) == d.family_files[::-1]
    assert ids(listing(d, cohort="self")[1]) == d.self_files[::-1]
    other = family_of(d, "Other")
    assert ids(listing(d, cohort="family", room_id=other)[1]) == []
    # A family the owner is no member of is refused, however its id is written.
    for stranger in ["family:v1:" + "0" * 32, 'odd "id"']:
        status, refused = listing(d, cohort="family", room_id=stranger)
        assert (status, refused["reason_id"]) == (403, "drive.not_a_member")
        assert refused["detail"] == (
            "this identity is not a member of family %s \u2014 owning the node that relays a "
            "cohort's rows is not membership in it, and the listing would disclose its "
            "filenames, authors and timestamps" % json.dumps(stranger))

    reply = requests.get(d.url + "/v1/files/" + d.family_files[1],
                         params={"cohort": "family", "room_id": d.family}, headers=auth(d.root))
    assert reply.status_code == 200, reply.text
    assert base64.b64decode(reply.json()["bytes_base64"]) == b"kin 1"
    # In the wrong room it is not there.
    reply = requests.get(d.url + "/v1/files/" + d.family_files[1], params={"cohort": "self"},
                         headers=auth(d.root))
    assert (reply.status_code, reply.json()["reason_id"]) == (404, "drive.not_in_room")


def test_pages_resume_across_rooms(two_rooms):
    d = two_rooms
    every = d.self_files[::-1] + d.family_files[::-1]
    for limit, sizes in [(1, [1, 1, 1, 1, 0]), (2, [2, 2, 0]), (3, [3, 1]), (4, [4, 0]),
                         (5, [4])]:
        pages = all_pages(d, limit=str(limit))
        assert [len(p["entries"]) for p in pages] == sizes, limit
        assert [i for p in pages for i in ids(p)] == every, limit
        assert all(p["limit"] == limit for p in pages)
    # A token names the room where the next page starts and is passed back verbatim.
    status, first = listing(d, limit="2")
    token = first["resume"]
    assert set(token) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    cursor = json.loads(base64.urlsafe_b64decode(token + "=" * (-len(token) % 4)))
    assert list(cursor) == ["room", "at"] and cursor["room"] == "self:" + d.owner
    status, second = listing(d, limit="2", after=" " + token + "\n")
    assert status == 200 and ids(second) == d.family_files[::-1]
    # A token whose room is the family's is refused by a listing of the self room only.
    status, family_page = listing(d, limit="3")
    assert ids(family_page) == every[:3]
    family_token = family_page["resume"]
    assert json.loads(base64.urlsafe_b64decode(family_token + "==="))["room"] == \
        "family:" + d.family
    status, refused = listing(d, cohort="self", after=family_token)
    assert (status, refused["reason_id"]) == (400, "drive.bad_cursor")
    status, same = listing(d, cohort="family", room_id=d.family, after=family_token)
    assert status == 200 and ids(same) == d.family_files[:1]


def token(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def test_tokens_the_drive_did_not_issue_are_refused(two_rooms):
    d = two_rooms
    room = '"self:%s"' % d.owner
    good = '{"room":%s,"at":null}' % room
    before = file_rows(d)
    cases = [
        "", "   ",
        base64.urlsafe_b64encode((good + " ").encode()).decode(),  # padded
        token(good).replace("-", "+").replace("_", "/") + "+/",
        token(good + "x"),
        token('{"at":null}'),
        token('{"room":%s,"room":%s}' % (room, room)),
        token('{"room":%s,"at":{"version":"v1"}}' % room),
        token('{"room":"self:someone-else","at":null}'),
        token('{"room":"family:%s","at":null}' % d.family) + "!",
    ]
    for after in cases:
        status, reply = listing(d, after=after)
        assert (status, list(reply), reply["reason_id"]) == \
            (400, ["detail", "error", "reason_id"], "drive.bad_cursor"), after
        assert reply["detail"] == ("`after` is not a cursor this drive issued \u2014 pass back a "
                                   "page's `resume` verbatim")
    # Both forms of a cursor the drive writes are read, unknown members skipped.
    for after in [token('{"x":1,"room":%s}' % room), token('[%s, null]' % room), token(good)]:
        status, page = listing(d, after=after)
        assert status == 200 and ids(page)[:2] == d.self_files[::-1], after
    assert file_rows(d) == before


def withdraw(node, *withdrawals):
    """withdraws rows, each (file attestation id, issuer), written into the stopped node's
    store."""
    node.stop()
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        for attestation_id, issuer in withdrawals:
            envelope = json.dumps({"kind": "withdraws", "references_attestation_id": attestation_id,
                                   "references_attestation_type": "scores"})
            db.execute(
                "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
                "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
                "original_content_hash, scrub_signature_classical, scrub_key_id, "
                "scrub_timestamp, persist_row_hash, subject_key_ids, admitted_at) VALUES (?, ?, "
                "?, 'withdraws', '2027-01-01T00:00:00+00:00', ?, X'00ff', 'sig', ?, "
                "'2027-01-01T00:00:00+00:00', ?, '[]', '2027-01-01T00:00:00+00:00')",
                ("wd-" + attestation_id, issuer, issuer, envelope, issuer, "h-" + attestation_id))
    node.start()
    node.root = sign_in(node, "wa-root", "pw")


def test_withdrawn_files_are_left_out_unless_asked_for(two_rooms):
    d = two_rooms
    gone = d.family_files[0]
    # The author's withdrawal applies; one by a key in no relation to the file is not admitted
    # when it is derived again, so that file stands.
    withdraw(d, (gone, d.owner), (d.self_files[0], "stranger-key"))
    status, page = listing(d)
    assert status == 200 and gone not in ids(page) and len(ids(page)) == 3
    [stands] = [e for e in page["entries"] if e["attestation_id"] == d.self_files[0]]
    assert stands["withdrawn"] is False and stands["bytes"] == "here"
    for word in ["true", "yes", "1"]:
        status, page = listing(d, include_withdrawn=word)
        [entry] = [e for e in page["entries"] if e["attestation_id"] == gone]
        assert entry["withdrawn"] is True and entry["bytes"] == "withdrawn", word
        assert entry["detail"] == ("withdrawn by its author \u2014 the bytes are no longer "
                                   "served anywhere")
        assert entry["size"] is None and entry["custody"] is None
        # After the room's live rows, and not counted against the page.
        assert ids(page)[-1] == gone and len(ids(page)) == 4
    for word in ["TRUE", "on", "", "0"]:
        assert gone not in ids(listing(d, include_withdrawn=word)[1]), word
    # Its bytes are no longer served; the file whose withdrawal was not admitted still reads.
    reply = requests.get(d.url + "/v1/files/" + gone,
                         params={"cohort": "family", "room_id": d.family}, headers=auth(d.root))
    assert (reply.status_code, reply.json()["reason_id"]) == (410, "drive.withdrawn")
    # The refusal names the withdrawal that stands, not the file it withdraws.
    assert reply.json()["detail"].endswith("(wd-" + gone + ")"), reply.json()
    reply = requests.get(d.url + "/v1/files/" + d.self_files[0], headers=auth(d.root))
    assert reply.status_code == 200 and base64.b64decode(reply.json()["bytes_base64"]) == b"self 0"
    # A page filled by its live rows still carries the room's withdrawn ones; the room's next
    # page holds no live row, so only those again.
    status, page = listing(d, limit="3", include_withdrawn="1")
    assert len(ids(page)) == 4 and ids(page)[-1] == gone and page["resume"] is not None
    status, rest = listing(d, limit="3", include_withdrawn="1", after=page["resume"])
    assert ids(rest) == [gone] and rest["resume"] is None
    assert ids(listing(d, limit="3", after=page["resume"])[1]) == []


def blob_accesses(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return dict(db.execute("SELECT sha256, access_count FROM federation_blob_access"))


def test_a_listing_reads_each_file_once_and_many_at_once_answer_as_one(two_rooms):
    d = two_rooms
    status, alone = listing(d)
    assert status == 200 and len(alone["entries"]) == 4
    assert {(e["bytes"], e["description"]) for e in alone["entries"]} == {("here", "opened")}
    # Each read of a file's bytes counts one access, which weighs in what is evicted first: a
    # listing reads each listed file once (its descriptor's opening is its probe), not twice.
    before = blob_accesses(d)
    assert listing(d)[0] == 200
    after = blob_accesses(d)
    risen = {sha: after[sha] - before.get(sha, 0) for sha in after
             if after[sha] != before.get(sha, 0)}
    assert sorted(risen.values()) == [1, 1, 1, 1], risen
    # Listings running side by side on the blocking pool answer exactly the page one alone does.
    with ThreadPoolExecutor(8) as pool:
        pages = list(pool.map(lambda _: listing(d), range(16)))
    for status, page in pages:
        assert status == 200 and page == alone
