"""The accord across real nodes: a quorum-signed constitutional invocation posted to one node's
/v1/accord/message reaches its peers, every node latches and leaves with status 42, and a
latched node starts again only on a release token bound to its latch and signed by a quorum of
the accord's seats, each attempt journalled. The test federation (three holders whose keys the
test holds) is written here and handed to the nodes as their accord authority."""

import datetime
import hashlib
import json
import os
import secrets
import signal
import time

import pytest

from roster_signers import Signer
from server_node import node_environment

FAMILY = "duduzavo-dizivo"


def now_text(delta_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def invocation(kind, inv_id, payload_sha256, resumes=None):
    inv = {"invocation_kind": kind, "invocation_id": inv_id}
    if resumes is not None:
        inv["resumes_halt_id"] = resumes
    inv.update({"nonce": secrets.token_urlsafe(32), "asserted_at": now_text(),
                "valid_until": now_text(3600), "payload_sha256": payload_sha256})
    return inv


def signed_text(inv):
    lifecycle = inv["invocation_kind"] == "lifecycle:active"
    lines = ["fenra.accord_lifecycle.v1" if lifecycle else "fenra.accord_invoke.v2",
             "invocation_kind=" + inv["invocation_kind"], "invocation_id=" + inv["invocation_id"]]
    if lifecycle and "resumes_halt_id" in inv:
        lines.append("resumes_halt_id=" + inv["resumes_halt_id"])
    lines += ["nonce=" + inv["nonce"], "asserted_at=" + inv["asserted_at"],
              "valid_until=" + inv["valid_until"], "payload_sha256=" + inv["payload_sha256"]]
    return "\n".join(lines).encode()


def signatures(holders, inv):
    text = signed_text(inv)
    out = []
    for holder in holders:
        ((ed, pq),) = holder.sign(text)
        out.append({"member_id": holder.key_id, "ed25519_signature_base64": ed,
                    "mldsa65_signature_base64": pq})
    return out


def accord_object(inv, sigs):
    return {"schema": "fenra.mrg.signed-object.v1", "kind": "accord_invocation",
            "key_id": FAMILY, "created_at": "2026-12-01T00:00:00+00:00",
            "body": {"family_key_id": FAMILY, "roster": [], "invocation": inv, "signatures": sigs}}


@pytest.fixture
def federation(tmp_path):
    """Three seated holders and the authority folder naming them."""
    holders = Signer.many(tmp_path / "holders", 3)
    folder = tmp_path / "authority"
    folder.mkdir()
    genesis = {"schema": "fenra.mrg.signed-object.v1", "kind": "accord_family_genesis",
               "key_id": FAMILY, "created_at": "2026-12-01T00:00:00+00:00",
               "body": {"family": {"consensus_protocol": "quorum:2/3", "family_key_id": FAMILY,
                                   "family_name": "HUMANITY_ACCORD",
                                   "members": [{"key_id": h.key_id, "role": "founder"}
                                               for h in holders]},
                        "founder_signatures": []}}
    (folder / "accord_genesis.json").write_text(json.dumps(genesis))
    (folder / "accord_holder_seed.json").write_text(json.dumps([{"record": h.record}
                                                                 for h in holders]))
    return holders, folder


def make_nodes(server_nodes, tmp_path, folder, names, **extra):
    nodes = [server_nodes(n, env=node_environment(tmp_path / n / "keys",
                                                  FENRA_TEST_ACCORD_AUTHORITY_DIR=folder, **extra),
                          start=False) for n in names]
    for node in nodes:
        peers = ["127.0.0.1:%d" % other.api_port for other in nodes if other is not node]
        node.configure("net.bootstrap_peers", peers)
        node.start()
    return nodes


def wait_exit(node, timeout=30):
    code = node.proc.wait(timeout=timeout)
    node.stop()
    return code


def refused_start(node):
    with pytest.raises(AssertionError) as info:
        node.start(deadline=60)
    node.stop()
    return str(info.value)


def journal(node):
    path = node.home / "HUMANITY_ACCORD_RELEASES.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_a_quorum_halt_latches_every_node_until_a_quorum_release(server_nodes, tmp_path,
                                                                  federation):
    holders, folder = federation
    a, b, c = make_nodes(server_nodes, tmp_path, folder, ["a", "b", "c"])
    empty = hashlib.sha256(b"").hexdigest()

    # One seat is not a quorum: accepted, gossiped, nobody halts.
    drill = invocation("constitutional", "halt-below", empty)
    status, answer = a.call_json("POST", "/v1/accord/message",
                                 accord_object(drill, signatures(holders[:1], drill)))
    assert status == 200 and answer["quorum_met"] is False and answer["halted"] is False
    # Signatures of no seat are dropped.
    stranger = Signer(tmp_path / "stranger")
    status, answer = a.call_json("POST", "/v1/accord/message",
                                 accord_object(drill, signatures([stranger], drill)))
    assert status == 401 and "no valid registered-holder signature" in answer["error"]
    status, answer = a.call_json("POST", "/v1/accord/message", {"kind": 1})
    assert status == 400 and answer["error"].startswith("bad accord object: ")

    # Two of three: the node answers halted, reaches its peers, and all three leave with 42.
    halt = invocation("constitutional", "halt-quorum", empty)
    status, answer = a.call_json("POST", "/v1/accord/message",
                                 accord_object(halt, signatures(holders[:2], halt)))
    assert status == 200, answer
    assert answer["halted"] is True and answer["valid_signers"] == [h.key_id for h in holders[:2]]
    assert [wait_exit(n) for n in (a, b, c)] == [42, 42, 42]
    for node in (a, b, c):
        latch = json.loads((node.home / "HUMANITY_ACCORD_HALT").read_text())
        assert latch["invocation_id"] == "halt-quorum" and len(latch["latch_id"]) == 64

    # Latched: a start without a token is refused with the operator's text.
    assert "HUMANITY_ACCORD HALT IN EFFECT" in refused_start(a)
    assert "TWO conformant ways back" in a.stderr()

    latch = json.loads((a.home / "HUMANITY_ACCORD_HALT").read_text())
    release = invocation("lifecycle:active", "release-1", latch["release_payload_sha256"],
                         resumes=latch["invocation_id"])
    token = a.home / "HUMANITY_ACCORD_RELEASE.json"
    # One seat: refused and journalled; the same refusal twice is journalled once.
    token.write_text(json.dumps({"invocation": release,
                                 "signatures": signatures(holders[:1], release)}))
    refused_start(a)
    refused_start(a)
    assert "release quorum NOT met (2 of 3 seats required" in a.stderr()
    assert [line["outcome"] for line in journal(a)] == ["refused"]
    # A token signed for node b's latch does not release node a.
    b_latch = json.loads((b.home / "HUMANITY_ACCORD_HALT").read_text())
    foreign = invocation("lifecycle:active", "release-b", b_latch["release_payload_sha256"],
                         resumes=b_latch["invocation_id"])
    token.write_text(json.dumps({"invocation": foreign,
                                 "signatures": signatures(holders[1:], foreign)}))
    refused_start(a)
    assert "is not bound to THIS halt latch" in a.stderr()
    # A quorum of seats over this latch's binding: the node starts and the latch is gone.
    token.write_text(json.dumps({"invocation": release,
                                 "signatures": signatures(holders[1:], release)}))
    a.start()
    assert not (a.home / "HUMANITY_ACCORD_HALT").exists() and not token.exists()
    assert [line["outcome"] for line in journal(a)] == ["refused", "refused", "honored"]
    assert journal(a)[-1]["verdict"]["valid_signers"] == 2
    assert "HUMANITY_ACCORD HALT RELEASED" in a.stderr()


def test_an_unwritable_latch_retries_then_aborts(server_nodes, tmp_path, federation):
    holders, folder = federation
    # The wait after the first failed write (100 ms, doubling to at most 2 s) driven to 25 ms.
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["solo"], FENRA_ACCORD_LATCH_RETRY_MS=25)
    # A directory where the latch file goes: every write fails.
    (node.home / "HUMANITY_ACCORD_HALT").mkdir()
    halt = invocation("constitutional", "halt-unwritable", hashlib.sha256(b"").hexdigest())
    started = time.monotonic()
    try:
        node.call_json("POST", "/v1/accord/message",
                       accord_object(halt, signatures(holders[1:], halt)), timeout=30)
    except OSError:
        pass  # the process aborts before it answers
    code = wait_exit(node, timeout=60)
    assert code == -signal.SIGABRT
    assert time.monotonic() - started >= 2.25
    lines = [line for p in sorted((node.home / "logs").glob("fenra-server.log.*"))
             for line in p.read_text().splitlines()]
    retries = [line for line in lines if "halt latch write failed \u2014 retrying" in line]
    aborting = [line for line in lines if "HALT LATCH WRITE FAILED after retries \u2014 ABORTING" in line]
    # The log folds a line repeated past its third time; the eight attempts show in the waits
    # between the first failure and the abort: 25 + 50 + ... + 500 ms = 2.275 s.
    assert retries[0].split(" attempt=1 ")[1].startswith("error=\"write halt latch ")
    assert len(aborting) == 1

    def at(line):
        return datetime.datetime.fromisoformat(line.split(" ")[0].replace("Z", "+00:00"))

    assert 2.25 <= (at(aborting[0]) - at(retries[0])).total_seconds() < 3.0


def test_accord_routes_refuse_bad_bodies_and_keep_nothing(server_nodes, tmp_path, federation):
    holders, folder = federation
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["table"])
    empty = hashlib.sha256(b"").hexdigest()
    drill = invocation("drill", "drill-1", empty)
    good = accord_object(drill, signatures(holders[:2], drill))
    wrong_kind = dict(good, kind="accord_family_genesis")
    duplicate = json.dumps(good)[:-1] + ', "kind": "accord_invocation"}'
    no_halves = accord_object(drill, [dict(s, mldsa65_signature_base64=None)
                                      for s in signatures(holders[:2], drill)])
    cases = [
        (b"", 400, "bad accord object: "),
        (b"{not json", 400, "bad accord object: "),
        (b"[1, 2]", 400, "bad accord object: "),
        (duplicate.encode(), 400, "bad accord object: duplicate field `kind`"),
        (json.dumps(wrong_kind).encode(), 400,
         "parse accord object: unexpected object kind accord_family_genesis"),
        (json.dumps(dict(good, body={"family_key_id": FAMILY})).encode(), 400,
         "parse accord object: missing field `roster`"),
        (json.dumps(no_halves).encode(), 401,
         "accord message carries no valid registered-holder signature"),
    ]
    for body, status, text in cases:
        got, headers, raw = node.call("POST", "/v1/accord/message", body,
                                      {"Content-Type": "application/json"})
        assert got == status, (body[:60], got, raw[:200])
        if text is not None:
            assert json.loads(raw)["error"].startswith(text), raw
    # A body past the server's limit is cut off before any handler runs.
    try:
        got = node.call("POST", "/v1/accord/message", b"x" * (3 << 20))[0]
        assert got == 413
    except (BrokenPipeError, ConnectionResetError):
        pass
    # Nothing was recorded or latched by any refused body; the routes keep their methods.
    assert node.call_json("GET", "/v1/accord/events") == (200, [])
    assert not (node.home / "HUMANITY_ACCORD_HALT").exists()
    assert node.call("GET", "/v1/accord/message")[0] == 405
    assert node.call("POST", "/v1/accord/events", b"{}")[0] == 405
    # A quorum drill is surfaced once, whatever number of times it is presented.
    for _ in range(2):
        status, answer = node.call_json("POST", "/v1/accord/message", good)
        assert status == 200 and answer["quorum_met"] is True and answer["halted"] is False
    status, events = node.call_json("GET", "/v1/accord/events")
    assert status == 200 and [(e["event_type"], e["invocation_id"]) for e in events] == [
        ("drill", "drill-1")]
    assert events[0]["signers"] == [h.key_id for h in holders[:2]]
