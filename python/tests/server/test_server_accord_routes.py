"""The accord's invocation routes on real `fenra-server` nodes: a holder opens a halt or a drill
with one signature, other holders concur until the core acts, the pending invocations are
listed with their tallies, and the halt status shows the latch. Every refusal is checked for
its status and text with the pending table and the event list counted before and after."""

import base64
import hashlib
import json
import sqlite3

from roster_signers import Signer
from signin_rows import add_accounts, bearer, sign_in
from test_server_accord import (FAMILY, federation, invocation, make_nodes,  # noqa: F401
                                signatures, wait_exit)

EMPTY = hashlib.sha256(b"").hexdigest()


def pending(node):
    status, body = node.call_json("GET", "/v1/accord/invocations")
    assert status == 200
    return {(p["invocation_kind"], p["invocation_id"]): p for p in body["invocations"]}


def events(node):
    status, body = node.call_json("GET", "/v1/accord/events")
    assert status == 200
    return body


def test_a_halt_opened_by_one_holder_and_concurred_by_another_halts_every_node(
        server_nodes, tmp_path, federation):
    holders, folder = federation
    a, b, c = make_nodes(server_nodes, tmp_path, folder, ["a", "b", "c"])
    halt = invocation("constitutional", "halt-concurred", EMPTY)
    (first, second, _) = signatures(holders, halt)

    status, opened = a.call_json("POST", "/v1/accord/halt",
                                 {"invocation": halt, "signature": first})
    assert status == 200, opened
    assert (opened["quorum_met"], opened["quorum_threshold"], opened["valid_signers"]) == (
        False, 2, [holders[0].key_id])
    assert opened["invocation"]["kind"] == "accord_invocation"
    assert opened["invocation"]["body"]["invocation"] == halt
    assert [m["member_id"] for m in opened["invocation"]["body"]["roster"]] == [
        h.key_id for h in holders]
    listed = pending(a)[("constitutional", "halt-concurred")]
    assert listed["valid_signers"] == [holders[0].key_id]
    assert listed["roster_member_ids"] == [h.key_id for h in holders]
    status, shown = a.call_json("GET", "/v1/accord/halt-status")
    assert status == 200 and shown["halted"] is False and shown["record"] is None
    assert shown["latch_path"] == str(a.home / "HUMANITY_ACCORD_HALT")
    assert shown["release_token_path"] == str(a.home / "HUMANITY_ACCORD_RELEASE.json")
    assert shown["releases"] == []

    # A stranger's concurrence adds nothing that counts; the entry keeps its one seat.
    stranger = Signer(tmp_path / "stranger")
    (foreign,) = signatures([stranger], halt)
    status, answer = a.call_json("POST", "/v1/accord/invocation/concur",
                                 {"invocation_kind": "constitutional",
                                  "invocation_id": "halt-concurred", "signature": foreign})
    assert status == 200 and answer["valid_signers"] == [holders[0].key_id], answer
    assert answer["quorum_met"] is False

    # The second seat: the core latches this node, reaches the peers, and all three leave.
    status, answer = a.call_json("POST", "/v1/accord/invocation/concur",
                                 {"invocation_kind": "constitutional",
                                  "invocation_id": "halt-concurred", "signature": second})
    assert status == 200, answer
    assert answer["halted"] is True and answer["quorum_met"] is True
    assert answer["valid_signers"] == [h.key_id for h in holders[:2]]
    assert [wait_exit(n) for n in (a, b, c)] == [42, 42, 42]
    for node in (a, b, c):
        latch = json.loads((node.home / "HUMANITY_ACCORD_HALT").read_text())
        assert latch["invocation_id"] == "halt-concurred"


def test_invocation_routes_refuse_and_keep_nothing(server_nodes, tmp_path, federation):
    holders, folder = federation
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["routes"])
    drill = invocation("drill", "drill-1", EMPTY)
    notify = invocation("notify", "notify-1", EMPTY)
    halt = invocation("constitutional", "halt-1", EMPTY)
    stranger = Signer(tmp_path / "stranger")
    (by_stranger,) = signatures([stranger], drill)
    (by_holder, by_second, _) = signatures(holders, drill)
    (halt_signed, _, _) = signatures(holders, halt)
    provide = ("provide either a `signature` (from a holder app) or `key_id` + `mldsa_usb_path` "
               "to hardware-sign the invocation on this node")
    not_opened = "invocation carries no valid registered-holder signature \u2014 not opened"
    duplicate = json.dumps({"invocation": drill, "signature": by_holder})[:-1] + \
        ', "signature": null}'
    cases = [
        # path, body, status, error (prefix)
        ("invocation", b"", 400, "bad request: "),
        ("invocation", b"{}", 400, "bad request: missing field `invocation`"),
        ("invocation", b"[]", 400, "bad request: "),
        ("invocation", b"7", 400, "bad request: "),
        ("invocation", duplicate.encode(), 400, "bad request: duplicate field `signature`"),
        ("invocation", {"invocation": dict(drill, invocation_kind="Drill")}, 400,
         "bad request: unknown variant `Drill`"),
        ("invocation", {"invocation": drill, "key_id": 7}, 400, "bad request: invalid type"),
        ("invocation", {"invocation": drill, "signature": by_holder, "pkcs11": None}, 400,
         "bad request: invalid type: null"),
        ("invocation", {"invocation": drill}, 400, provide),
        ("invocation", {"invocation": drill, "key_id": None, "mldsa_usb_path": "/tmp"}, 400,
         provide),
        ("invocation", {"invocation": drill, "key_id": "   ", "mldsa_usb_path": "/tmp"}, 400,
         provide),
        ("invocation", {"invocation": drill, "signature": by_stranger}, 401, not_opened),
        ("invocation", [drill, dict(by_holder, ed25519_signature_base64="AAAA")], 401,
         not_opened),
        ("drill", {}, 400,
         "provide a full drill `invocation`, or an `invocation_id` to synthesize one"),
        ("drill", {"invocation_id": "   ", "signature": by_holder}, 400,
         "provide a full drill `invocation`, or an `invocation_id` to synthesize one"),
        ("drill", {"invocation": notify, "signature": by_holder}, 400,
         "the drill endpoint requires invocation_kind \"drill\""),
        ("drill", {"invocation_id": 3}, 400, "bad request: "),
        ("halt", {"invocation": notify, "signature": by_holder}, 400,
         "the halt endpoint requires invocation_kind \"constitutional\""),
        # Minted here: a signature made elsewhere is over another invocation.
        ("halt", {"signature": halt_signed}, 401, not_opened),
        ("halt", {"invocation_id": "halt-1", "signature": halt_signed}, 401, not_opened),
        ("halt", b"{", 400, "bad request: "),
        # Minted and signed here: token work is the owner's, asked for before the holder's USB
        # folder is looked at.
        ("halt", {"key_id": holders[0].key_id, "mldsa_usb_path": str(tmp_path / "no-usb")}, 401,
         "missing bearer session token"),
        ("drill", {"invocation_id": "d-hw", "key_id": holders[0].key_id,
                   "mldsa_usb_path": str(tmp_path / "no-usb")}, 401,
         "missing bearer session token"),
        ("invocation/concur", {}, 400, "bad request: missing field `invocation_kind`"),
        ("invocation/concur", {"invocation_kind": "drill", "invocation_id": 1}, 400,
         "bad request: invalid type"),
        ("invocation/concur", [drill], 400, "bad request: "),
        ("invocation/concur", {"invocation_kind": "drill", "invocation_id": "nope",
                               "signature": by_holder}, 404, "unknown pending invocation"),
    ]
    for path, body, status, error in cases:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        got, _, answer = node.call("POST", "/v1/accord/" + path, raw,
                                   {"Content-Type": "application/json"})
        assert got == status, (path, body, answer)
        assert list(json.loads(answer)) == ["error"], answer
        assert json.loads(answer)["error"].startswith(error), (path, answer)
    assert pending(node) == {} and events(node) == []
    assert node.call("POST", "/v1/accord/halt-status", b"{}")[0] == 405
    assert node.call("GET", "/v1/accord/halt")[0] == 405
    assert node.call("GET", "/v1/accord/invocation/concur")[0] == 405
    status, _, text = node.call("POST", "/v1/accord/invocation", b"x" * (3 << 20))
    assert status == 413 and text.startswith(b"Failed to buffer the request body: ")

    # A drill opened with one seat waits; the same id under another kind is another entry.
    status, opened = node.call_json("POST", "/v1/accord/drill",
                                    {"invocation": drill, "invocation_id": "ignored",
                                     "signature": by_holder, "unknown": True})
    assert status == 200 and opened["valid_signers"] == [holders[0].key_id], opened
    assert list(pending(node)) == [("drill", "drill-1")]
    status, _ = node.call_json("POST", "/v1/accord/invocation/concur",
                               {"invocation_kind": "Drill", "invocation_id": "drill-1",
                                "signature": by_second})
    assert status == 404
    # The second seat completes the drill: surfaced once, never a halt; the entry stays.
    status, acted = node.call_json("POST", "/v1/accord/invocation/concur",
                                   {"invocation_kind": "drill", "invocation_id": "drill-1",
                                    "signature": by_second})
    assert status == 200, acted
    assert (acted["quorum_met"], acted["halted"], acted["invocation_kind"]) == (
        True, False, "drill")
    drills = events(node)
    assert [(e["event_type"], e["invocation_id"]) for e in drills] == [("drill", "drill-1")]
    assert ("drill", "drill-1") in pending(node)
    assert not (node.home / "HUMANITY_ACCORD_HALT").exists()

    # A latch that does not read shows as halted with no record.
    (node.home / "HUMANITY_ACCORD_HALT").write_text("not a record")
    status, shown = node.call_json("GET", "/v1/accord/halt-status")
    assert status == 200 and (shown["halted"], shown["record"]) == (True, None)


def test_the_holder_roster_shows_seats_beside_registered_keys(server_nodes, tmp_path, federation):
    holders, folder = federation
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["roster"])
    status, view = node.call_json("GET", "/v1/accord-holders")
    assert status == 200, view
    assert (view["family_established"], view["seat_count"], view["threshold"]) == (True, 3, 2)
    assert [h["key_id"] for h in view["holders"]] == [h.key_id for h in holders]
    assert all(h["pubkey_ml_dsa_65_base64"] for h in view["holders"])
    # The registered keys are the directory's own accord-holder keys (here the build's pinned
    # holder seed, not the test authority's seats): listed, not seated.
    assert view["registered_total"] == len(view["registered"]) > 0
    assert all(list(h) == ["key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64"]
               for h in view["registered"])
    assert node.call("POST", "/v1/accord-holders", b"{}")[0] == 405
    assert node.call("GET", "/v1/accord/holders")[0] == 404


def test_verify_invocation_answers_each_invocation_once_and_acts_on_nothing(
        server_nodes, tmp_path, federation):
    holders, folder = federation
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["verify"])
    halt = invocation("constitutional", "halt-asked", EMPTY)
    both = signatures(holders[:2], halt)
    now = halt["asserted_at"]

    status, answer = node.call_json("POST", "/v1/accord/verify-invocation",
                                    {"invocation": halt, "signatures": both, "now": now})
    assert (status, answer) == (200, {"invocation_id": "halt-asked", "kind": "constitutional",
                                      "roster_size": 3, "threshold": 2, "valid_signatures": 2,
                                      "verified": True})
    status, answer = node.call_json("POST", "/v1/accord/verify-invocation",
                                    [halt, both, now])
    assert (status, answer) == (409, {
        "detail": "\u00a79.2.1: duplicate invocation_id halt-asked within valid_until window "
                  "(kind constitutional)",
        "reason": "duplicate_invocation", "verified": False})
    # At the invocation's valid_until the entry has lapsed: answered afresh.
    status, answer = node.call_json("POST", "/v1/accord/verify-invocation",
                                    {"invocation": halt, "signatures": both,
                                     "now": halt["valid_until"]})
    assert status == 200 and answer["verified"] is True

    # One seat twice, a corrupt share before a good one, and an Ed25519-only share: one counts.
    drill = invocation("drill", "drill-asked", EMPTY)
    (first, second, third) = signatures(holders, drill)
    corrupt = dict(second, ed25519_signature_base64=first["ed25519_signature_base64"])
    shares = [first, first, corrupt, dict(third, mldsa65_signature_base64=None)]
    status, answer = node.call_json("POST", "/v1/accord/verify-invocation",
                                    {"invocation": drill, "signatures": shares, "now": now,
                                     "extra": 1})
    assert (status, answer) == (200, {
        "detail": "insufficient distinct valid signatures: 1 < threshold 2",
        "reason": "quorum_not_met", "roster_size": 3, "threshold": 2, "verified": False})
    # A failed verification still spends the id.
    again = invocation("drill", "drill-asked", EMPTY)
    status, answer = node.call_json("POST", "/v1/accord/verify-invocation",
                                    {"invocation": again, "signatures": [first, second],
                                     "now": now})
    assert status == 409 and answer["reason"] == "duplicate_invocation"

    for body, error in [(b"", "bad request: "), (b"[]", "bad request: "),
                        (json.dumps({"invocation": halt, "signatures": both}).encode(),
                         "bad request: missing field `now`"),
                        (json.dumps({"invocation": halt, "signatures": {}, "now": now}).encode(),
                         "bad request: "),
                        (json.dumps({"invocation": halt, "signatures": both, "now": 1}).encode(),
                         "bad request: "),
                        (json.dumps({"invocation": halt, "signatures": both,
                                     "now": now}).encode()[:-1] + b', "now": "x"}',
                         "bad request: duplicate field `now`")]:
        status, answer = node.call_json("POST", "/v1/accord/verify-invocation", body)
        assert status == 400 and answer["error"].startswith(error), (body, answer)
    # Nothing was acted on: no event, no pending invocation, no latch.
    assert events(node) == [] and pending(node) == {}
    assert not (node.home / "HUMANITY_ACCORD_HALT").exists()
    assert node.call("GET", "/v1/accord/verify-invocation")[0] == 405


def test_an_announcement_is_surfaced_on_one_seat_and_refused_unbound(server_nodes, tmp_path,
                                                                    federation):
    holders, folder = federation
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["announce"])
    text = "maintenance at noon"
    notice = invocation("notify", "notice-1", hashlib.sha256(text.encode()).hexdigest())
    (by_holder,) = signatures(holders[:1], notice)
    stranger = Signer(tmp_path / "stranger")
    (by_stranger,) = signatures([stranger], notice)
    upper = dict(notice, payload_sha256=notice["payload_sha256"].upper())
    cases = [
        ({"message": text, "invocation": dict(notice, invocation_kind="drill"),
          "signature": by_holder}, 400, "the announce endpoint requires invocation_kind \"notify\""),
        ({"message": "other", "invocation": notice, "signature": by_holder}, 400,
         "message does not match invocation.payload_sha256 (unbound announcement text)"),
        ({"message": text, "invocation": upper, "signature": by_holder}, 400,
         "message does not match invocation.payload_sha256"),
        ({"message": text, "invocation": notice, "signature": by_stranger}, 401,
         "announcement carries no valid registered-holder signature \u2014 not posted"),
        # Composed here: a signature made elsewhere is over another invocation.
        ({"message": text, "invocation_id": "  ", "signature": by_holder}, 401,
         "announcement carries no valid registered-holder signature"),
        ({"message": text, "invocation": notice}, 400, "provide either a `signature`"),
        ({"message": 5}, 400, "bad request: "),
        (b"nope", 400, "bad request: "),
    ]
    for body, status, error in cases:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        got, answer = node.call_json("POST", "/v1/accord/announce", raw)
        assert got == status and answer["error"].startswith(error), (body, answer)
    assert events(node) == []

    status, answer = node.call_json("POST", "/v1/accord/announce",
                                    {"message": text, "invocation": notice,
                                     "invocation_id": "ignored", "signature": by_holder})
    assert (status, answer) == (200, {"posted": True, "invocation_id": "notice-1",
                                      "from": [holders[0].key_id], "message": text})
    (event,) = events(node)
    assert (event["event_type"], event["invocation_id"], event["message"]) == (
        "announce", "notice-1", text)
    assert event["quorum_threshold"] == 1 and event["signers"] == [holders[0].key_id]
    assert pending(node) == {}


def test_the_family_reads_need_no_caller(server_nodes):
    node = server_nodes("family")
    status, family = node.call_json("GET", "/v1/accord/family")
    assert status == 200, family
    assert list(family) == ["consensus_protocol", "entrenched", "family_key_id", "family_name",
                            "founded_at", "members"]
    assert family["family_key_id"] == FAMILY and family["family_name"] == "HUMANITY_ACCORD"
    assert family["members"] and all(set(m) <= {"joined_at", "key_id", "role"}
                                     for m in family["members"])
    status, history = node.call_json("GET", "/v1/accord/family/history")
    assert status == 200 and [v["is_current"] for v in history["versions"]][-1] is True
    assert all(v["cohort"] == "family" and v["group_key_id"] == FAMILY
               for v in history["versions"])
    assert node.call("POST", "/v1/accord/family", b"{}")[0] == 405
    assert node.call("POST", "/v1/accord/family/history", b"{}")[0] == 405


def test_the_genesis_envelope_is_the_owners_and_stores_nothing(server_nodes):
    node = server_nodes("genesis", start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"},
                        {"wa_id": "wa-obs", "name": "Olga", "role": "observer", "password": "pw"},
                        {"wa_id": "wa-aut", "name": "Abe", "role": "authority", "password": "pw"}])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    observer = bearer(sign_in(node, "wa-obs", "pw"))
    authority = bearer(sign_in(node, "wa-aut", "pw"))
    three = {"member_key_ids": ["k1", "k2", "k3"]}
    history = node.call_json("GET", "/v1/accord/family/history")
    missing = (401, {"error": "missing bearer session token"})
    for headers, body, want in [
            (None, b"not json", missing),
            ({"Authorization": "Bearer "}, three, missing),
            ({"Authorization": "Basic abc"}, three, missing),
            ({"Authorization": "Bearer nope"}, three,
             (401, {"error": "invalid or expired session"})),
            (observer, three, (403, {"error": "registering an accord holder requires the owner "
                                              "(SYSTEM_ADMIN) role"})),
            (authority, three, (403, {"error": "registering an accord holder requires the owner "
                                               "(SYSTEM_ADMIN) role"}))]:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        assert node.call_json("POST", "/v1/accord/genesis/envelope", raw, headers) == want

    def envelope(body):
        status, answer = node.call_json("POST", "/v1/accord/genesis/envelope", body, owner)
        assert status == 200 and list(answer) == ["envelope"], answer
        return answer["envelope"]

    got = envelope(dict(three, extra=1))
    assert got == {"consensus_protocol": "quorum:2/3", "consensus_protocol_entrenched": True,
                   "family_key_id": FAMILY, "family_name": "HUMANITY_ACCORD",
                   "members": [{"key_id": k, "role": "founder"} for k in ["k1", "k2", "k3"]]}
    assert list(got) == sorted(got)
    protocols = {n: envelope({"member_key_ids": ["k"] * n})["consensus_protocol"]
                 for n in (0, 1, 2, 4, 5)}
    assert protocols == {0: "quorum:1/0", 1: "quorum:1/1", 2: "quorum:2/2", 4: "quorum:3/4",
                         5: "quorum:3/5"}
    assert envelope([["a"], None])["family_name"] == "HUMANITY_ACCORD"
    assert envelope({"member_key_ids": ["a"], "family_name": ""})["family_name"] == ""
    for body, error in [({}, "bad request: missing field `member_key_ids`"),
                        ({"member_key_ids": "k1"}, "bad request: "),
                        ({"member_key_ids": [1]}, "bad request: "),
                        ({"member_key_ids": [], "family_name": 3}, "bad request: "),
                        (b"[]", "bad request: "), (b"{", "bad request: ")]:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        status, answer = node.call_json("POST", "/v1/accord/genesis/envelope", raw, owner)
        assert status == 400 and answer["error"].startswith(error), (body, answer)
    assert node.call_json("GET", "/v1/accord/family/history") == history


def test_family_change_is_the_owners_and_the_accord_family_is_never_superseded(server_nodes):
    node = server_nodes("change", start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"},
                        {"wa_id": "wa-obs", "name": "Olga", "role": "observer", "password": "pw"}])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    observer = bearer(sign_in(node, "wa-obs", "pw"))
    history = node.call_json("GET", "/v1/accord/family/history")
    ask = {"new_member_key_ids": ["k1", "k2"]}
    supersede = {"change_envelope": {"consensus_protocol": "quorum:2/2", "members": []},
                 "signatures": []}
    for path, body in (("family/change/envelope", ask), ("family/supersede", supersede)):
        for headers, want in [
                (None, (401, {"error": "missing bearer session token"})),
                ({"Authorization": "Bearer forged"}, (401, {"error": "invalid or expired session"})),
                (observer, (403, {"error": "registering an accord holder requires the owner "
                                           "(SYSTEM_ADMIN) role"}))]:
            assert node.call_json("POST", "/v1/accord/" + path, body, headers) == want, path

    status, answer = node.call_json("POST", "/v1/accord/family/change/envelope", ask, owner)
    assert status == 200, answer
    change = answer["change_envelope"]
    assert change["family_key_id"] == FAMILY and change["consensus_protocol"] == "quorum:2/2"
    assert change["members"] == [{"key_id": "k1", "role": "founder"},
                                 {"key_id": "k2", "role": "founder"}]
    assert change["consensus_protocol_entrenched"] is True
    family = node.call_json("GET", "/v1/accord/family")[1]
    assert change["supersedes"]["prior_consensus_protocol"] == family["consensus_protocol"]
    canonical = json.dumps(change, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert base64.b64decode(answer["signing_bytes_base64"]) == canonical.encode()
    status, answer = node.call_json("POST", "/v1/accord/family/change/envelope",
                                    [["k1"], "quorum:1/1"], owner)
    assert status == 200 and answer["change_envelope"]["consensus_protocol"] == "quorum:1/1"

    refusal = ("the constitutional accord family cannot be superseded \u2014 it is established "
               "by the genesis ceremony and by nothing else")
    envelope = dict(change)
    no_key = {k: v for k, v in change.items() if k != "family_key_id"}
    other = dict(change, family_key_id="other-family")
    for path, body, status, error in [
            ("family/change/envelope", {}, 400, "bad request: missing field `new_member_key_ids`"),
            ("family/change/envelope", {"new_member_key_ids": [1]}, 400, "bad request: "),
            ("family/change/envelope", {"new_member_key_ids": [], "consensus_protocol": 2}, 400,
             "bad request: "),
            ("family/supersede", {"change_envelope": envelope}, 400,
             "bad request: missing field `signatures`"),
            ("family/supersede", {"change_envelope": {"members": []}, "signatures": []}, 400,
             "change envelope missing consensus_protocol"),
            ("family/supersede", {"change_envelope": {"consensus_protocol": "quorum:1/1",
                                                      "members": {}}, "signatures": []}, 400,
             "change envelope missing members[]"),
            ("family/supersede", {"change_envelope": envelope, "signatures": []}, 409, refusal),
            ("family/supersede", [no_key, []], 409, refusal),
            ("family/supersede", {"change_envelope": other, "signatures": []}, 409,
             "supersede rejected by the substrate: ")]:
        got, answer = node.call_json("POST", "/v1/accord/" + path, body, owner)
        assert got == status and answer["error"].startswith(error), (path, body, answer)
    _, answer = node.call_json("POST", "/v1/accord/family/supersede",
                               {"change_envelope": envelope, "signatures": []}, owner)
    assert len(answer["error"].encode()) == 394
    assert node.call_json("GET", "/v1/accord/family/history") == history


def destinations(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db", timeout=30) as db:
        return db.execute("SELECT occurrence_key_id, transport_kind, destination, "
                          "transport_x25519_pubkey_base64 FROM transport_destinations "
                          "ORDER BY destination").fetchall()


def test_one_seat_rebinds_a_canonical_address_and_refusals_write_nothing(
        server_nodes, tmp_path, federation):
    holders, folder = federation
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["canonical"])
    update = {"op": "canonical:address", "canonical_key_id": "root-server",
              "transport_kind": "https", "destination": "  https://root.example  ",
              "invocation_id": "move-1", "asserted_at": "2026-12-01T00:00:00Z"}

    def shares(signers, body=update):
        text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        out = []
        for holder in signers:
            ((ed, pq),) = holder.sign(text.encode())
            out.append({"member_id": holder.key_id, "ed25519_signature_base64": ed,
                        "mldsa65_signature_base64": pq})
        return out

    stranger = Signer(tmp_path / "stranger")
    (good,) = shares(holders[:1])
    before = destinations(node)
    need = "accord quorum not met for canonical address update (need 1): "
    for body, status, error in [
            (b"", 400, "bad request: "),
            ({"invocation": update}, 400, "bad request: missing field `signatures`"),
            ({"invocation": {k: v for k, v in update.items() if k != "asserted_at"},
              "signatures": [good]}, 400, "bad request: missing field `asserted_at`"),
            ({"invocation": dict(update, op="Canonical:Address"), "signatures": [good]}, 400,
             "op must be canonical:address"),
            ({"invocation": dict(update, destination="   "), "signatures": [good]}, 400,
             "canonical_key_id, transport_kind, destination, invocation_id are all required"),
            ({"invocation": dict(update, asserted_at="yesterday"), "signatures": [good]}, 400,
             "asserted_at not RFC3339: "),
            ({"invocation": update, "signatures": [dict(good, mldsa65_signature_base64=None)]},
             403, need + "insufficient distinct valid signatures: 0 < threshold 1"),
            ({"invocation": update, "signatures": shares([stranger])}, 403, need),
            # Signed over the trimmed text: not what the update carries.
            ({"invocation": update, "signatures": shares(
                holders[:1], dict(update, destination="https://root.example"))}, 403, need)]:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        got, answer = node.call_json("POST", "/v1/accord/canonical/address", raw)
        assert got == status and answer["error"].startswith(error), (body, answer)
    assert destinations(node) == before

    want = {"updated": True, "canonical_key_id": "root-server", "transport_kind": "https",
            "destination": "https://root.example", "quorum_m": 1, "valid_signatures": 1,
            "roster_size": 3}
    for _ in range(2):  # no record of ids: the same update is taken again
        status, answer = node.call_json("POST", "/v1/accord/canonical/address",
                                        [update, [good, good] + shares([stranger])])
        assert (status, answer) == (200, want)
    assert ("root-server", "https", "https://root.example", None) in destinations(node)


def write_authority(folder, records):
    """A test accord authority seating the key records given, quorum 2 of 3."""
    folder.mkdir(exist_ok=True)
    genesis = {"schema": "fenra.mrg.signed-object.v1", "kind": "accord_family_genesis",
               "key_id": FAMILY, "created_at": "2026-12-01T00:00:00+00:00",
               "body": {"family": {"consensus_protocol": "quorum:2/3", "family_key_id": FAMILY,
                                   "family_name": "HUMANITY_ACCORD",
                                   "members": [{"key_id": r["key_id"], "role": "founder"}
                                               for r in records]},
                        "founder_signatures": []}}
    (folder / "accord_genesis.json").write_text(json.dumps(genesis))
    (folder / "accord_holder_seed.json").write_text(json.dumps([{"record": r} for r in records]))


def test_a_halt_minted_and_hardware_signed_on_the_node_waits_then_halts(tmp_path, server_nodes):
    from test_server_accord_provisioning import MODULE, PIN, owner_node, token_env
    from test_server_accord_provisioning import request as provision_request

    env = token_env(tmp_path)
    others = Signer.many(tmp_path / "holders", 2)
    folder = tmp_path / "authority"
    write_authority(folder, [s.record for s in others] + [Signer(tmp_path / "spare").record])
    node, owner = owner_node(server_nodes, "hardware",
                             dict(env, FENRA_TEST_ACCORD_AUTHORITY_DIR=str(folder)))
    usb = tmp_path / "usb"
    usb.mkdir()
    status, bundle = node.call_json("POST", "/v1/accord/provision-holder",
                                    provision_request(usb, key_id="holder-hw"), owner)
    assert status == 200, bundle
    # The token's holder takes the third seat; the next start reads the new authority.
    node.stop()
    write_authority(folder, [s.record for s in others] + [bundle["holder_record"]])
    node.start()
    owner = bearer(sign_in(node, "wa-owner", "pw"))

    status, opened = node.call_json(
        "POST", "/v1/accord/halt",
        {"key_id": " holder-hw ", "mldsa_usb_path": str(usb),
         "pkcs11": {"user_pin": PIN, "module_path": MODULE}}, owner, timeout=60)
    assert status == 200, opened
    assert (opened["quorum_met"], opened["valid_signers"]) == (False, ["holder-hw"])
    minted = opened["invocation"]["body"]["invocation"]
    assert minted["invocation_id"].startswith("halt-") and len(minted["invocation_id"]) == 41
    assert minted["payload_sha256"] == EMPTY and len(minted["nonce"]) == 43
    assert PIN not in node.stderr()

    # A holder app co-signs the invocation it read back: quorum, latch, exit 42.
    (second,) = signatures(others[:1], minted)
    status, answer = node.call_json("POST", "/v1/accord/invocation/concur",
                                    {"invocation_kind": "constitutional",
                                     "invocation_id": minted["invocation_id"],
                                     "signature": second})
    assert status == 200 and answer["halted"] is True, answer
    assert sorted(answer["valid_signers"]) == sorted(["holder-hw", others[0].key_id])
    assert wait_exit(node) == 42
