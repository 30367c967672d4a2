"""The drive across three nodes of one person under faults: the three are claimed by one owner
and peered with one another; files of a few sizes (whole and chunked) are uploaded on two of
them while each node in turn is killed with SIGKILL and started again, once right after a large
upload, so that its pull of it may be cut off. In the end every acknowledged file is listed once
on every node and reads back byte for byte there, within the bound that the pull's timers give;
an upload that was refused appears nowhere; every blob a node stores hashes to its address (a
cut-off pull leaves no chunk that reads as whole); and each node stored each file's bytes once
(it reports holding them once). A node that was down while files were written pulls them once
it is back, before its durability pass would come round. A household of two people shares its
files' rows between the members' nodes; its bytes stay on the node that wrote them, since a
household's room has no scope group in which to ask another member's node for them, and each
upload says so."""

import hashlib
import json
import os
import sqlite3
import time

import pytest
import requests

from test_server_chat_two_nodes import hand_seeds_to
from test_server_claim import Person
from test_server_drive_two_nodes import signed_in_again
from test_server_replication import quick_loops, wait_for
from test_server_self_room_devices import claim_as
from test_two_nodes_community_blob import signed_record_of

# Three nodes' self rooms form on their own cadence, and a busy machine slows that past what
# the pull bound allows: these run after the parallel part, with the machine to themselves.
pytestmark = [pytest.mark.slow, pytest.mark.alone]

PREFIXES = ["delegates_to", "file:", "key_grant:", "delivery_receipt:"]
# The pull's tick and first retry delay: its tries fall due 2, 4, 8 and 16 s after each failure.
PULL_PERIOD_S = 2
# The durability pass, which starts again what the tries did not bring.
DURABILITY_S = 20
TIMERS = {"FENRA_PULL_PERIOD_MS": str(PULL_PERIOD_S * 1000),
          "FENRA_PULL_DURABILITY_SECS": str(DURABILITY_S),
          # Each pull's outcome in the log, for the account of a file that never arrives.
          "FENRA_LOG": "info,fenra_edge::blob_swarm=debug"}
# What a pull may take once its holder is reachable: its five tries, then two durability passes
# (one may already be walking when the row arrives), with room for the chunk requests' timeouts.
PULL_BOUND_S = PULL_PERIOD_S * (1 + 2 + 4 + 8 + 16) + 2 * DURABILITY_S + 60
# Whole blobs, and chunk DAGs above about one MiB.
SIZES = [1024, 70_000, 1536 * 1024 + 7, 3 * 1024 * 1024 + 11]


def auth(token):
    return {"Authorization": "Bearer " + token}


def url(node, path):
    return "http://127.0.0.1:%d%s" % (node.api_port, path)


def timed(server_nodes):
    """`server_nodes` whose nodes run their loops at QUICK_LOOPS and their pulls at TIMERS."""
    def make(name="node", env=None, start=True, port=None):
        node = quick_loops(server_nodes)(name, env=env, start=False, port=port)
        node.env.update(TIMERS)
        return node.start() if start else node
    return make


def owned_nodes(server_nodes, tmp_path, names, env=None):
    """Nodes of one person, each peered with every other (granting PREFIXES) and announced,
    each with the owner's session in `root`."""
    nodes = []
    for name in names:
        node = timed(server_nodes)(name, start=False)
        node.env.update(env or {})
        nodes.append(node)
    for node in nodes:
        node.configure("net.bootstrap_peers",
                       ["127.0.0.1:%d" % other.port for other in nodes if other is not node])
        node.configure("node.conformance_profiles", ["VRP", "VRC", "VRS"])
        node.start()
    folder = tmp_path / "person"
    folder.mkdir()
    person = Person(folder)
    for node in nodes:
        node.key, node.root = claim_as(node, person)
        hand_seeds_to(node, folder)
    for node in nodes:
        for other in nodes:
            if other is node:
                continue
            record = signed_record_of(other.home / "data" / "fenra_engine.db", other.key)
            status, reply = node.call_json(
                "POST", "/v1/federation/peering",
                {"peer_key_id": other.key, "peer_key_record": record,
                 "attestation_prefixes": PREFIXES}, auth(node.root), timeout=60)
            assert status == 200, reply
    for node in nodes:
        status, announced = node.call_json("POST", "/v1/federation/announce", None,
                                           auth(node.root), timeout=60)
        assert status == 200, announced
    return nodes


def entries(node, params=None):
    """The drive's entries on `node` as listed, duplicates kept."""
    reply = requests.get(url(node, "/v1/drive"), params=params, headers=auth(node.root),
                         timeout=30)
    assert reply.status_code == 200, reply.text
    return reply.json()["entries"]


def raw_digest(node, attestation_id, params=None):
    """The SHA-256 of the file's bytes as `node` serves them, or None while it does not."""
    with requests.get(url(node, "/v1/files/" + attestation_id),
                      params={"raw": "1", **(params or {})}, headers=auth(node.root),
                      stream=True, timeout=60) as reply:
        if reply.status_code != 200:
            return None
        digest = hashlib.sha256()
        for piece in reply.iter_content(1 << 20):
            digest.update(piece)
        return digest.hexdigest()


class Uploads:
    """What was uploaded: the acknowledged files (id: content digest) and the names of the
    refused ones."""

    def __init__(self, form):
        self.form = form  # extra form fields of every upload
        self.acknowledged = {}
        self.answers = {}  # id: the upload's answer
        self.writers = {}  # id: the node that acknowledged it
        self.refused = set()
        self.count = 0

    def upload(self, node, size):
        self.count += 1
        name = "file-%02d-%d.bin" % (self.count, size)
        content = os.urandom(size)
        try:
            reply = requests.post(
                url(node, "/v1/files"), headers=auth(node.root), timeout=120,
                files={**{k: (None, v) for k, v in self.form.items()},
                       "size": (None, str(size)),
                       "file": (name, content, "application/octet-stream")})
        except requests.ConnectionError:
            reply = None
        if reply is not None and reply.status_code == 200:
            answer = reply.json()
            self.acknowledged[answer["attestation_id"]] = hashlib.sha256(content).hexdigest()
            self.answers[answer["attestation_id"]] = answer
            self.writers[answer["attestation_id"]] = node
        else:
            self.refused.add(name)
        return name


def restart(node):
    node.start()
    node.root = signed_in_again(node)


def listed_once(node, uploads, params=None):
    listed = [e["attestation_id"] for e in entries(node, params)]
    return all(listed.count(i) == 1 for i in uploads.acknowledged)


def delivered_everywhere(nodes, uploads, params=None):
    """Whether every acknowledged file is listed once on every node and reads back whole there
    (a read that answers must be the file's bytes: a partial pull never reads as whole)."""
    for node in nodes:
        if not listed_once(node, uploads, params):
            return False
        # The node holds the bytes itself: a read it could answer from another holder's copy
        # would not show that they followed the row.
        here = {e["attestation_id"] for e in entries(node, params) if e["bytes"] == "here"}
        for attestation_id, digest in uploads.acknowledged.items():
            if attestation_id not in here:
                return False
            served = raw_digest(node, attestation_id, params)
            assert served in (None, digest), (node.home, attestation_id)
            if served is None:
                return False
    return True


def missing(nodes, uploads, params=None):
    """For a failed wait: per node, the acknowledged files it does not list once or serve, with
    the read's answer."""
    out = {}
    for node in nodes:
        listed = [e["attestation_id"] for e in entries(node, params)]
        held = {e["attestation_id"]: e["bytes"] for e in entries(node, params)}
        for attestation_id in uploads.acknowledged:
            reply = requests.get(url(node, "/v1/files/" + attestation_id),
                                 params={"raw": "1", **(params or {})}, headers=auth(node.root),
                                 stream=True, timeout=60)
            if (listed.count(attestation_id) != 1 or reply.status_code != 200
                    or held[attestation_id] != "here"):
                out.setdefault(str(node.home), []).append(
                    (attestation_id, listed.count(attestation_id), held.get(attestation_id),
                     reply.status_code,
                     reply.text[:200] if reply.status_code != 200 else ""))
            reply.close()
    # The assertion's message is cut short in the report: the whole account, with what each
    # node's log says of the files that are missing, goes to the captured output, shown in full.
    print(json.dumps(out, indent=1))
    ids = {entry[0] for entries_of_node in out.values() for entry in entries_of_node}
    for node in nodes:
        log = "".join(path.read_text(errors="replace")
                      for path in sorted((node.home / "logs").glob("fenra-server.log.*")))
        lines = [line for line in log.splitlines() if any(i in line for i in ids)]
        print("== %s: %d log lines name a missing file; the last 40:" % (node.home, len(lines)))
        print("\n".join(lines[-40:]))
        # Bytes cross only between devices of one self room, and its membership steps run on
        # the device that holds the person's session claim: how each node's room and claim stood
        # (the room's own lines, the drive's outcomes and the membership exchange's claims).
        rooms = [line for line in log.splitlines()
                 if "self_room" in line or "self room drive" in line]
        print("== %s: the last 20 of its %d self room lines:" % (node.home, len(rooms)))
        print("\n".join(rooms[-20:]))
    return out


def check_stores(nodes):
    """Once the nodes have stopped: what was refused is listed nowhere, every stored blob hashes
    to its address, and each node reported holding each file's bytes at most once."""
    for node in nodes:
        with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
            for sha, data, size in db.execute(
                    "SELECT sha256, bytes_inline, size_bytes FROM federation_blobs "
                    "WHERE storage_kind = 'inline'"):
                assert hashlib.sha256(data).digest() == sha, (node.home, sha.hex())
                assert len(data) == size, (node.home, sha.hex())
            reports = {}
            for (envelope,) in db.execute(
                    "SELECT attestation_envelope FROM federation_attestations "
                    "WHERE attesting_key_id = ?", (node.key,)):
                body = json.loads(envelope)
                if (body.get("dimension"), body.get("custody_state")) == (
                        "custody:ack:v1", "here"):
                    for blob in body["evidence_refs"]:
                        reports[blob] = reports.get(blob, 0) + 1
            assert all(count == 1 for count in reports.values()), (node.home, reports)


def refused_nowhere(nodes, uploads, params=None):
    for node in nodes:
        names = {e["filename"] for e in entries(node, params)}
        assert not names & uploads.refused, (node.home, names & uploads.refused)


def test_files_reach_every_node_of_the_owner_while_each_node_in_turn_is_killed(server_nodes,
                                                                                tmp_path):
    a, b, c = nodes = owned_nodes(server_nodes, tmp_path, ("kill-a", "kill-b", "kill-c"))
    uploads = Uploads({"cohort": "self"})
    sizes = iter(SIZES * 4)
    for victim in (c, a, b):
        writers = [n for n in (a, b) if n is not victim]
        # A large file first, and the victim killed at once: its pull of it may be cut off.
        uploads.upload(writers[0], SIZES[-1])
        victim.kill()
        for writer in writers:
            uploads.upload(writer, next(sizes))
        # An upload to the node that is down is refused.
        if victim in (a, b):
            uploads.upload(victim, SIZES[0])
        # The nodes that are up list every file they wrote before the victim comes back to catch
        # up (their bytes may wait for it: the victim may be the only node that can grant their
        # key). A file the victim acknowledged just before it was killed may not have left it:
        # that one is asked of every node once the victim is back.
        live = [n for n in nodes if n is not victim]
        written_live = Uploads(uploads.form)
        written_live.acknowledged = {i: digest for i, digest in uploads.acknowledged.items()
                                     if uploads.writers[i] is not victim}
        assert wait_for(lambda: all(listed_once(n, written_live) for n in live),
                        limit=PULL_BOUND_S), (victim.home, missing(live, written_live))
        restart(victim)
        for writer in (a, b):
            uploads.upload(writer, next(sizes))
    assert len(uploads.acknowledged) >= 10 and len(uploads.refused) == 2, uploads.__dict__
    started = time.monotonic()
    assert wait_for(lambda: delivered_everywhere(nodes, uploads), limit=PULL_BOUND_S), (
        missing(nodes, uploads))
    print("delivered %d files in %.0f s" % (len(uploads.acknowledged),
                                            time.monotonic() - started))
    refused_nowhere(nodes, uploads)
    for node in nodes:
        node.stop()
    check_stores(nodes)


def test_a_node_that_was_down_while_files_were_written_pulls_them_when_it_is_back(
        server_nodes, tmp_path):
    # No durability pass within the test: the node must pull on its own schedule.
    a, b, c = nodes = owned_nodes(server_nodes, tmp_path, ("down-a", "down-b", "down-c"),
                                  {"FENRA_PULL_DURABILITY_SECS": "900"})
    uploads = Uploads({"cohort": "self"})
    uploads.upload(a, SIZES[0])
    assert wait_for(lambda: delivered_everywhere(nodes, uploads), limit=PULL_BOUND_S)
    c.kill()
    for size in SIZES:
        uploads.upload(a, size)
        uploads.upload(b, size)
    restart(c)
    # Well before the node's first durability pass, which comes 900 s after it started.
    assert wait_for(lambda: delivered_everywhere(nodes, uploads), limit=PULL_BOUND_S), (
        missing(nodes, uploads))


def test_household_files_reach_both_members_nodes_as_rows_while_their_bytes_stay_put(
        server_nodes, tmp_path):
    # Two people, one node each, in one household. A household's room is never keyed into the
    # scope-address table (the self room and keyed chat rooms are), so no member's node can be
    # asked for a household file's bytes: the rows reach both nodes, each file reads whole on
    # the node that wrote it, and every upload answers `addressed` false, with the writer's
    # warning, rather than promising a copy that will not be made.
    from test_server_household_invites import (acquainted_pair, admitted, answer, household,
                                               invite, listing)
    from test_server_replication import log_text

    a, b = nodes = acquainted_pair(timed(server_nodes), tmp_path, ("home-a", "home-b"))
    family = household(a)
    status, sent = invite(a, family, {"key_id": b.owner})
    assert status == 202, sent

    def offered():
        status, mine = b.call_json("GET", "/v1/self/invites", headers=auth(b.root))
        assert status == 200, mine
        return [i for i in mine["invites"] if i["proposal_id"] == sent["proposal_id"]]
    assert wait_for(offered, limit=120), "the invitation never reached the invitee's node"
    status, answered = answer(b, sent["proposal_id"], "accept")
    assert status == 200, answered
    assert wait_for(lambda: admitted(a, [answered["reply_id"]]), limit=150)
    status, seating = listing(a, family)
    assert status == 200 and [i["state"] for i in seating["invites"]] == ["joined"], seating

    room = {"cohort": "family", "room_id": family}

    def seated_on(node):
        reply = requests.get(url(node, "/v1/drive"), params=room, headers=auth(node.root),
                             timeout=30)
        return reply.status_code == 200
    # The invitee's own node places files in the household once it holds the seating.
    assert wait_for(lambda: seated_on(b), limit=PULL_BOUND_S)
    uploads = Uploads(room)
    writer_of = {}
    for writer in (a, b):
        for size in (SIZES[0], SIZES[2]):
            before = set(uploads.acknowledged)
            uploads.upload(writer, size)
            assert not uploads.refused, uploads.refused
            [attestation_id] = set(uploads.acknowledged) - before
            assert uploads.answers[attestation_id]["addressed"] is False
            writer_of[attestation_id] = writer
    assert wait_for(lambda: all(listed_once(node, uploads, room) for node in nodes),
                    limit=PULL_BOUND_S)
    for node in nodes:
        held = {e["attestation_id"]: e["bytes"] for e in entries(node, room)}
        for attestation_id, digest in uploads.acknowledged.items():
            if writer_of[attestation_id] is node:
                assert held[attestation_id] == "here"
                assert raw_digest(node, attestation_id, room) == digest
            else:
                assert held[attestation_id] != "here", (node.home, attestation_id)
        assert "drive: this room has NO derived destination in the scope-address table" in \
            log_text(node)
    for node in nodes:
        node.stop()
    check_stores(nodes)
