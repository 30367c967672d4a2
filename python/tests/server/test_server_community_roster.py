"""A room's roster over HTTP on a real node, as its owner changes it: the paged listing of the
owner's rooms, removal, role change, leaving and dissolution in one call, the change envelope
carried to the other signers and its assembly once enough of them signed. Other members are
real hybrid identities whose key records the node holds; their seats are widening rows written
into the stopped node's store, as replication would bring them, and their signatures are made
here with their own seeds."""

import base64
import datetime
import json
import os
import sqlite3
import urllib.parse

import fenra_persist as p
import pytest

from directory_rows import Rows
from signin_rows import bearer, sign_in
from test_server_chat import chat_call, found_room
from test_server_device_grants import signed_record_of
from test_server_households import closed, delegated_session, engine_of, owned  # noqa: F401

T0 = "2026-01-01T00:00:00+00:00"


class Identity:
    """A hybrid identity of its own seeds, able to sign as its key."""

    def __init__(self, tmp_path, name):
        folder = tmp_path / ("id-" + name)
        folder.mkdir()
        self.ed, self.pq = folder / "ed.seed", folder / "pq.seed"
        self.ed.write_bytes(os.urandom(32))
        self.pq.write_bytes(os.urandom(32))
        self.db = folder / "scratch.db"
        engine = self.engine()
        self.key = engine.register_self_federation_key("user", name)
        closed(engine)
        self.record = signed_record_of(self.db, self.key)

    def engine(self):
        return p.Engine("sqlite:///%s" % self.db, "id-signer", local_key_id="id",
                        local_key_path=str(self.ed), local_pqc_key_id="id-pqc",
                        local_pqc_key_path=str(self.pq))

    def share(self, change):
        """This identity's member signature over a change envelope's signing bytes."""
        engine = self.engine()
        pair = engine.local_sign_hybrid(base64.b64decode(change["signing_bytes_base64"]))
        closed(engine)
        return {"member_id": self.key,
                "ed25519_signature_base64": base64.b64encode(pair["classical_sig"]).decode(),
                "mldsa65_signature_base64": base64.b64encode(pair["pqc_sig"]).decode()}


    def removal_share(self, change, subject):
        """share() with this identity's signature over the revocation the change writes, so
        that the stored row carries it as a co-signature."""
        engine = self.engine()
        at = change["change_envelope"]["community_change"]["row_at"].replace(".000Z", "Z")
        row = {"community_key_id": change["community_id"], "removed_identity_key_id": subject,
               "removed_at": at, "effective_at": at, "reason": "removed"}
        text = json.dumps(row, sort_keys=True, separators=(",", ":")).encode()
        pair = engine.local_sign_hybrid(text)
        closed(engine)
        share = self.share(change)
        share["row_signatures"] = [{
            "kind": "revocation", "member_key_id": subject, "authority_key_id": self.key,
            "scrub_signature_classical": base64.b64encode(pair["classical_sig"]).decode(),
            "scrub_signature_pqc": base64.b64encode(pair["pqc_sig"]).decode()}]
        return share


def db_of(node):
    return node.home / "data" / "fenra_engine.db"


def restart(node):
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    node.authority = sign_in(node, "wa-auth", "pw")


def seat(node, room, identities, roles=None):
    """Seats each identity in `room` on the stopped node: its key record, then a widening."""
    engine = engine_of(node)
    for identity in identities:
        engine.register_federation_key(json.dumps(identity.record))
    closed(engine)
    # Each seat is co-signed by the others, so that it stands under a majority too.
    with sqlite3.connect(db_of(node)) as db:
        for identity in identities:
            cosigned = [{"authority_key_id": other.key, "scrub_signature_classical": "sig",
                         "scrub_signature_pqc": None} for other in identities
                        if other is not identity]
            db.execute(
                "INSERT INTO federation_community_membership_widenings (community_key_id, "
                "member_key_id, joined_at, effective_at, role, persist_row_hash, "
                "authority_key_id, scrub_signature_classical, admitted_at, cosignatures) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, 'sig', ?, ?)",
                (room, identity.key, T0, T0, (roles or {}).get(identity.key), "h-" + identity.key,
                 node.owner, T0, json.dumps(cosigned)))


def roster_rows(node):
    with sqlite3.connect(db_of(node)) as db:
        return tuple(db.execute("SELECT count(*) FROM federation_community_membership_%s" % t)
                     .fetchone()[0] for t in ("widenings", "revocations"))


def members(node, room):
    status, view = chat_call(node, "GET", "/v1/communities/" + room)
    assert status == 200, view
    return [(m["key_id"], m["role"]) for m in view["members"]]


def reason(status, reply):
    return status, reply["reason_id"]


def path(room, tail=""):
    return "/v1/communities/" + urllib.parse.quote(room, safe=":") + tail


@pytest.fixture
def people(tmp_path):
    return [Identity(tmp_path, name) for name in ("bea", "cai")]


def test_the_listing_pages_the_owners_rooms_in_id_order(owned, tmp_path):
    rooms = sorted(found_room(owned, "Room %d" % i) for i in range(3))
    other = Identity(tmp_path, "other")
    # A room another person founded, where the owner holds a seat only by a widening, and one
    # the owner left: the first is listed, the second is not.
    joined, left = "chat:room:v1:" + "0" * 32, "chat:room:v1:" + "1" * 32
    owned.stop()
    engine = engine_of(owned)
    engine.register_federation_key(json.dumps(other.record))
    closed(engine)
    rows = Rows("sqlite")
    rows.keys.update({other.key, owned.owner})
    rows.community(joined, [other.key]).community(left, [other.key, owned.owner])
    rows.removal(left, owned.owner, "2026-02-01T00:00:00+00:00")
    rows.run_sqlite(db_of(owned))
    with sqlite3.connect(db_of(owned)) as db:
        db.execute("INSERT INTO federation_community_membership_widenings (community_key_id, "
                   "member_key_id, joined_at, effective_at, persist_row_hash, admitted_at) "
                   "VALUES (?, ?, ?, ?, 'h-w', ?)", (joined, owned.owner, T0, T0, T0))
    restart(owned)
    every = [joined] + rooms

    def listing(query="", token=None):
        status, reply = chat_call(owned, "GET", "/v1/communities" + query, token=token)
        assert status == 200, reply
        assert list(reply) == ["communities", "total", "resume"]
        assert reply["total"] == len(reply["communities"])
        return [r["community_id"] for r in reply["communities"]], reply["resume"]

    assert listing() == (every, None)
    status, reply = chat_call(owned, "GET", "/v1/communities")
    assert reply["communities"][0]["my_role"] == "member"
    cases = [("?limit=4", every, None), ("?limit=3", every[:3], every[2]),
             ("?after=" + every[2], every[3:], None), ("?limit=0", every[:1], every[0]),
             ("?limit=10000&after=" + every[0], every[1:], None),
             ("?after=" + every[-1], [], None), ("?after=zzz", [], None),
             ("?unknown=1", every, None)]
    for query, ids, resume in cases:
        assert listing(query) == (ids, resume), query
    # A delegate reads the listing; no session, a stranger's and a broken limit do not.
    assert listing(token=delegated_session(owned)) == (every, None)
    for query, token, status, reason_id in [("", "", 401, "auth.owner_gate.missing_bearer"),
                                            ("", owned.authority, 403,
                                             "auth.owner_gate.not_owner")]:
        assert reason(*chat_call(owned, "GET", "/v1/communities" + query, token=token)) == (
            status, reason_id)
    status, reply = chat_call(owned, "GET", "/v1/communities?limit=-1")
    assert status == 400 and reply["error"].startswith("Failed to deserialize query string"), reply
    status, _, body = owned.call("HEAD", "/v1/communities", b"", bearer(owned.root))
    assert (status, body) == (200, b"")
    status, _, _ = owned.call("PUT", "/v1/communities", b"{}", bearer(owned.root))
    assert status == 405


def test_a_founder_changes_a_founder_only_room_in_one_call(owned, people):
    bea, cai = people
    room = found_room(owned, "Club")
    owned.stop()
    seat(owned, room, people)
    restart(owned)
    me = owned.owner

    before = roster_rows(owned)
    refusals = [
        ("POST", "/leave", None, None, 409, "community.last_founder"),
        ("DELETE", "/members/%20" + me + "%20", None, None, 409, "community.last_founder"),
        ("POST", "/members/%s/role" % me, {"role": "member"}, None, 409,
         "community.last_founder"),
        ("DELETE", "/members/nobody", None, None, 409, "community.not_a_member"),
        ("POST", "/members/nobody/role", {"role": "founder"}, None, 409,
         "community.not_a_member"),
        ("POST", "/members/%s/role" % bea.key, {"role": "  "}, None, 400,
         "community.malformed_body"),
        ("POST", "/members/%s/role" % bea.key, {"role": 5}, None, 400,
         "community.malformed_body"),
        ("POST", "/members/%s/role" % bea.key, None, b'{"role": "a", "role": "b"}', 400,
         "community.malformed_body"),
    ]
    for method, tail, body, raw, status, reason_id in refusals:
        got, reply = chat_call(owned, method, path(room, tail), body, raw=raw)
        assert reason(got, reply) == (status, reason_id), (tail, reply)
    got, reply = chat_call(owned, "POST", path(room, "/leave"))
    assert reply["error"] == (
        me + " is the room's last founder and the room has other members \u2014 appoint another "
        "founder first (POST \u2026/members/{key_id}/role), or dissolve the room")
    got, reply = chat_call(owned, "POST", path(room, "/members/%s/role" % bea.key), {"role": " "})
    assert reply["error"] == ("the request body is not what this route takes: role must be a "
                              "non-empty word (founder, member, \u2026)")
    got, reply = chat_call(owned, "POST", path(room, "/members/%s/role" % bea.key), {"role": 5})
    assert reply["error"].startswith(
        "the request body is not what this route takes: expected {\"role\": \"\u2026\"}: "), reply
    got, reply = chat_call(owned, "DELETE", path(room, "/members/nobody"))
    assert reply["error"] == "nobody is not an active member of this room"
    assert roster_rows(owned) == before

    # The founder role for the last founder's own key passes; a founder's changes apply at once.
    status, applied = chat_call(owned, "POST", path(room, "/members/%s/role" % me),
                                {"role": "founder"})
    assert status == 200, applied
    status, applied = chat_call(owned, "POST", path(room, "/members/%s/role" % bea.key),
                                {"role": " founder "})
    assert status == 200, applied
    assert list(applied) == ["community_id", "op", "applied", "members"]
    assert (applied["community_id"], applied["op"], applied["applied"]) == (room, "role", True)
    assert {m["key_id"]: m["role"] for m in applied["members"]}[bea.key] == "founder"
    status, applied = chat_call(owned, "POST", path(room, "/members/%s/role" % cai.key),
                                {"role": " member "})
    assert status == 200 and {m["key_id"]: m["role"] for m in applied["members"]}[cai.key] == (
        "member"), applied
    with sqlite3.connect(db_of(owned)) as db:
        written = db.execute("SELECT role, authority_key_id FROM "
                             "federation_community_membership_widenings WHERE member_key_id = ? "
                             "ORDER BY effective_at DESC", (cai.key,)).fetchone()
    assert written == (None, me)
    status, removed = chat_call(owned, "DELETE", path(room, "/members/" + cai.key))
    assert (status, removed["op"]) == (200, "remove"), removed
    assert sorted(k for k, _ in members(owned, room)) == sorted([me, bea.key])

    # Another founder stands: the owner may leave, by either route, and the room is gone for
    # them.
    status, gone = chat_call(owned, "DELETE", path(room, "/members/%20" + me))
    assert (status, gone) == (200, {"community_id": room, "op": "leave", "applied": True,
                                    "key_id": me}), gone
    with sqlite3.connect(db_of(owned)) as db:
        assert db.execute("SELECT reason, authority_key_id FROM "
                          "federation_community_membership_revocations WHERE "
                          "removed_identity_key_id = ?", (me,)).fetchone() == ("left", me)
    assert reason(*chat_call(owned, "GET", path(room))) == (404, "community.not_found")
    assert reason(*chat_call(owned, "POST", path(room, "/leave"))) == (404, "community.not_found")

    # The only founder who is the only member leaves; a founder dissolves at once.
    alone = found_room(owned, "Alone")
    status, gone = chat_call(owned, "POST", path(alone, "/leave"))
    assert (status, gone["op"]) == (200, "leave"), gone
    mine = found_room(owned, "Mine")
    owned.stop()
    seat(owned, mine, people)
    restart(owned)
    order = [k for k, _ in members(owned, mine) if k != me] + [me]
    status, dissolved = chat_call(owned, "DELETE", path(mine))
    assert (status, dissolved["op"], dissolved["members"]) == (200, "dissolve", []), dissolved
    with sqlite3.connect(db_of(owned)) as db:
        revoked = db.execute("SELECT removed_identity_key_id, reason, effective_at FROM "
                             "federation_community_membership_revocations WHERE "
                             "community_key_id = ? ORDER BY effective_at", (mine,)).fetchall()
    # The others first, the author last, each strictly after the one before.
    assert [(k, r) for k, r, _ in revoked] == [(k, "dissolved") for k in order]
    assert len({at for _, _, at in revoked}) == 3
    assert listing_ids(owned) == []

    # A roster event dated ahead of this clock (a peer's clock runs fast): the change waits for
    # it a little, then refuses without writing.
    late = found_room(owned, "Late")
    owned.stop()
    seat(owned, late, [bea])
    ahead = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=60))
    with sqlite3.connect(db_of(owned)) as db:
        db.execute("UPDATE federation_community_membership_widenings SET effective_at = ? "
                   "WHERE community_key_id = ?", (ahead.isoformat(timespec="milliseconds"), late))
    restart(owned)
    before = roster_rows(owned)
    status, reply = chat_call(owned, "DELETE", path(late))
    assert reason(status, reply) == (500, "community.write_failed"), reply
    assert reply["error"].startswith("the roster change could not be written: the room's latest "
                                     "roster event ("), reply
    assert "is dated in the future" in reply["error"]
    assert roster_rows(owned) == before


def listing_ids(node):
    status, reply = chat_call(node, "GET", "/v1/communities")
    assert status == 200, reply
    return [r["community_id"] for r in reply["communities"]]


def test_a_plain_member_of_a_founder_only_room_cannot_change_it(owned, people):
    bea, cai = people
    room = "chat:room:v1:" + "2" * 32
    pair = "chat:pair:v1:" + "3" * 32
    owned.stop()
    engine = engine_of(owned)
    for identity in people:
        engine.register_federation_key(json.dumps(identity.record))
    closed(engine)
    rows = Rows("sqlite")
    rows.keys.update({bea.key, cai.key, owned.owner})
    rows.community(room, [bea.key, owned.owner, cai.key]).community(pair, [owned.owner, bea.key])
    rows.run_sqlite(db_of(owned))
    restart(owned)
    before = roster_rows(owned)
    eligible = "the eligible signers are {\"%s\"}" % bea.key
    for method, tail, body in [("DELETE", "/members/" + cai.key, None), ("DELETE", "", None),
                               ("POST", "/members/%s/role" % cai.key, {"role": "founder"})]:
        status, reply = chat_call(owned, method, path(room, tail), body)
        assert reason(status, reply) == (403, "community.not_authorized"), (tail, reply)
        op = {"DELETE": "remove", "POST": "role"}[method] if tail else "dissolve"
        assert reply["error"] == ("this room's consensus protocol (founder_only) is not "
                                  "satisfied: %s cannot authorize a %s here \u2014 %s"
                                  % (owned.owner, op, eligible)), reply
    # The last founder is refused before the protocol is asked.
    assert reason(*chat_call(owned, "DELETE", path(room, "/members/" + bea.key))) == (
        409, "community.last_founder")
    # A pair room's roster is its identity: every change is refused.
    for method, tail, body in [("DELETE", "/members/" + bea.key, None), ("DELETE", "", None),
                               ("POST", "/members/%s/role" % bea.key, {"role": "x"}),
                               ("POST", "/leave", None),
                               ("DELETE", "/members/" + owned.owner, None),
                               ("POST", "/changes/envelope", {"op": "dissolve"})]:
        status, reply = chat_call(owned, method, path(pair, tail), body)
        assert reason(status, reply) == (409, "community.pair_room_fixed"), (tail, reply)
    assert reply["error"].startswith(pair + " is a two-person room whose id is derived")
    # The member may still leave.
    status, gone = chat_call(owned, "POST", path(room, "/leave"))
    assert (status, gone["op"]) == (200, "leave"), gone
    assert roster_rows(owned) == (before[0], before[1] + 1)


def test_a_majority_change_is_signed_by_enough_members_and_assembled_once(owned, people):
    bea, cai = people
    status, founded = chat_call(owned, "POST", "/v1/communities",
                                {"name": "Three", "consensus_protocol": "majority"})
    assert status == 201, founded
    room = founded["community_id"]
    owned.stop()
    seat(owned, room, people)
    restart(owned)
    me = owned.owner
    signers = sorted([me, bea.key, cai.key])

    before = roster_rows(owned)
    status, pending = chat_call(owned, "DELETE", path(room, "/members/" + bea.key))
    assert reason(status, pending) == (409, "community.quorum_pending"), pending
    assert (pending["valid"], pending["required"], pending["eligible_signers"],
            pending["consensus_protocol"]) == (1, 2, signers, "majority")
    assert pending["error"] == ("1 of 2 required signature(s) under majority \u2014 collect the "
                                "rest with POST \u2026/changes/cosign on each signer's node, then "
                                "POST \u2026/changes/assemble")
    assert [s["member_id"] for s in pending["signatures"]] == [me]
    assert [(r["kind"], r["member_key_id"]) for r in pending["signatures"][0]["row_signatures"]] == [
        ("revocation", bea.key)]
    assert roster_rows(owned) == before

    # The envelope route writes nothing and dates each envelope afresh.
    status, change = chat_call(owned, "POST", path(room, "/changes/envelope"),
                               {"op": "remove", "key_id": " %s " % bea.key, "extra": 1})
    assert status == 200, change
    assert list(change) == ["community_id", "change_envelope", "signing_bytes_base64",
                            "signatures", "valid", "required", "eligible_signers",
                            "consensus_protocol"]
    envelope = change["change_envelope"]
    body = envelope["community_change"]
    assert body["op"] == {"op": "remove", "key_id": bea.key}
    assert (envelope["family_key_id"], body["tier"], change["valid"], change["required"]) == (
        room, "community", 1, 2)
    assert [m["key_id"] for m in body["new_roster"]] == [m["key_id"] for m in envelope["members"]]
    assert bea.key not in [m["key_id"] for m in body["new_roster"]]
    assert body["row_at"].endswith("Z") and len(body["row_at"].split(".")[1]) == 4
    assert body["row_at"] != pending["change_envelope"]["community_change"]["row_at"]
    assert roster_rows(owned) == before
    for bad, status, reason_id in [({"op": "rename"}, 400, "community.malformed_body"),
                                   ({"op": "role", "key_id": bea.key}, 400,
                                    "community.malformed_body"),
                                   ({"op": "remove", "key_id": "nobody"}, 409,
                                    "community.not_a_member"),
                                   ({"op": "add", "key_id": bea.key}, 409,
                                    "community.already_member"),
                                   ({"op": "add", "key_id": "stranger"}, 403,
                                    "community.not_a_contact")]:
        assert reason(*chat_call(owned, "POST", path(room, "/changes/envelope"), bad)) == (
            status, reason_id), bad
    got, reply = chat_call(owned, "POST", path(room, "/changes/envelope"),
                           raw=b'{"op": "dissolve"} x')
    assert reason(got, reply) == (400, "community.malformed_body")

    assemble = lambda env, sigs: chat_call(owned, "POST", path(room, "/changes/assemble"),
                                           {"change_envelope": env, "signatures": sigs})
    cosign = lambda env: chat_call(owned, "POST", path(room, "/changes/cosign"),
                                   {"change_envelope": env})
    other_room = dict(envelope, family_key_id="chat:room:v1:other")
    moved = json.loads(json.dumps(envelope))
    moved["community_change"]["prior_roster"][0]["role"] = "member"
    for env, sigs, status, reason_id, detail in [
            (other_room, [], 409, "community.change_stale", "it names a different room"),
            ({k: v for k, v in envelope.items() if k != "community_change"}, [], 400,
             "community.malformed_body", "change_envelope.community_change.op is missing"),
            (moved, [], 409, "community.change_stale", "the rebuilt envelope differs"),
            (envelope, [], 403, "community.not_authorized", "none of the 0 signature(s)"),
            (envelope, [cai.share(change), bea.share(change)][:1], 409,
             "community.quorum_pending", "1 of 2")]:
        got, reply = assemble(env, sigs)
        assert reason(got, reply) == (status, reason_id), reply
        assert detail in reply["error"], reply
    assert reason(*cosign(other_room)) == (409, "community.change_stale")
    assert roster_rows(owned) == before

    # The owner's own co-signature on this node, then another member's: enough.
    status, mine = cosign(envelope)
    assert (status, mine["op"], mine["community_id"]) == (200, "remove", room), mine
    status, done = assemble(envelope, [mine["signature"], cai.removal_share(change, bea.key)])
    assert (status, done["op"], done["applied"]) == (200, "remove", True), done
    assert sorted(m["key_id"] for m in done["members"]) == sorted([me, cai.key])
    with sqlite3.connect(db_of(owned)) as db:
        authority, cosigned = db.execute(
            "SELECT authority_key_id, cosignatures FROM "
            "federation_community_membership_revocations WHERE removed_identity_key_id = ?",
            (bea.key,)).fetchone()
    assert (authority, [c["authority_key_id"] for c in json.loads(cosigned)]) == (me, [cai.key])
    status, again = assemble(envelope, [mine["signature"], cai.share(change)])
    assert reason(status, again) == (409, "community.change_stale")
    assert "a roster event landed after this change was built" in again["error"]


def test_roster_routes_refuse_callers_other_than_the_owner_and_write_nothing(owned):
    room = found_room(owned, "Club")
    delegate = delegated_session(owned)
    before = roster_rows(owned)
    routes = [("DELETE", "/members/x", None), ("POST", "/members/x/role", {"role": "a"}),
              ("POST", "/leave", None), ("DELETE", "", None),
              ("POST", "/changes/envelope", {"op": "dissolve"}),
              ("POST", "/changes/cosign", {"change_envelope": {}}),
              ("POST", "/changes/assemble", {"change_envelope": {}, "signatures": []})]
    callers = [(room, "", 401, "auth.owner_gate.missing_bearer"),
               (room, "sess:nothing", 401, "auth.owner_gate.invalid_session"),
               (room, owned.authority, 403, "auth.owner_gate.not_owner"),
               (room, delegate, 403, "community.delegate_may_not_author"),
               ("chat:room:v1:none", None, 404, "community.not_found")]
    for method, tail, body in routes:
        for target, token, status, reason_id in callers:
            got, reply = chat_call(owned, method, path(target, tail), body, token=token)
            assert reason(got, reply) == (status, reason_id), (method, tail, token, reply)
    assert roster_rows(owned) == before
    assert members(owned, room) == [(owned.owner, "founder")]
    for method, tail in [("GET", "/leave"), ("GET", "/members/x/role"), ("PUT", "/members/x"),
                         ("GET", "/changes/assemble")]:
        status, _, _ = owned.call(method, path(room, tail), b"", bearer(owned.root))
        assert status == 405, (method, tail)
