"""A community blob handed from one node to another, each node a process of its own: node A on a
SQLite file, node B on PostgreSQL. A seals for community c1 and emits the epoch's key grant set;
the test carries the set and the sealed bytes to B, which believes the set only from the epoch's
minter, adopts the bytes and serves them to the member device it hosts, and to nobody else. A
member removed afterwards receives no key for what is sealed next.

Each node starts from the same directory facts (keys, the community and its members' devices),
written as rows; one device's encryption keys are B's own content keys, which B creates on first
use and which the test publishes on A from B's store.
"""

import base64
import datetime
import json
import os
import subprocess
import sys
import uuid

import pytest

from conftest import pythonpath_env
from directory_rows import Rows, device_pubkeys, postgres_row

HERE = os.path.dirname(os.path.abspath(__file__))


def b64(data):
    return base64.b64encode(data).decode()


class Node:
    """One node process, driven one request at a time over its pipes."""

    def __init__(self, tmp_path, name, dsn):
        home = tmp_path / name
        home.mkdir()
        seeds = {}
        for seed in ("ed25519_seed", "ml_dsa_65_seed"):
            path = home / seed
            path.write_bytes(os.urandom(32))
            seeds[seed] = str(path)
        env = pythonpath_env()
        env["FENRA_DATA_DIR"] = str(home / "data")
        env["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "node_process.py"),
             json.dumps(dict(seeds, dsn=dsn))],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, method, *args):
        self.process.stdin.write(json.dumps({"method": method, "args": list(args)}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, f"node process ended while answering {method}"
        return json.loads(line)

    def call(self, method, *args):
        answer = self.ask(method, *args)
        assert "ok" in answer, (method, answer)
        return answer["ok"]

    def refusal(self, method, *args):
        answer = self.ask(method, *args)
        assert "error" in answer, (method, answer)
        return tuple(answer["error"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


@pytest.fixture
def postgres_url():
    """A fresh database on the throwaway server scripts/with-postgres runs; skipped without one."""
    url = os.environ.get("FENRA_TEST_POSTGRES_URL")
    if not url:
        pytest.skip("no PostgreSQL: run under scripts/with-postgres")
    name = "two_nodes_" + uuid.uuid4().hex[:12]
    try:
        subprocess.run(["psql", url, "-X", "-q", "-c", f"CREATE DATABASE {name}"], check=True,
                       capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        pytest.skip("no PostgreSQL reachable at FENRA_TEST_POSTGRES_URL")
    return url.rsplit("/", 1)[0] + "/" + name


def epoch_sets(node, minter, epoch):
    """The minter's key grant sets of one epoch of c1, newest first, as carried between nodes."""
    return [{"attestation": row} for row in json.loads(node.call("list_attestations_by", minter))
            if row["attestation_type"] == "key_grant:epoch:v1"
            and row["attestation_envelope"]["community_key_id"] == "c1"
            and row["attestation_envelope"]["epoch"] == epoch]


def recipients(signed_set):
    return sorted(w["recipient_occurrence_key_id"]
                  for w in signed_set["attestation"]["attestation_envelope"]["wraps"])


def sealed_bytes(node, sha):
    return json.loads(node.call("get_blob_json", sha))["inline"]


def adopt(node, envelope_b64, author, epoch, disposition="local_only"):
    return json.loads(node.call("adopt_sealed_blob_json", json.dumps({
        "envelope_b64": envelope_b64, "disposition": disposition, "author_key_id": author,
        "cohort_scope": "community", "community_key_id": "c1", "epoch": epoch,
        "tier": "community_dek"})))


def test_a_community_blob_sealed_on_one_node_is_read_on_another(tmp_path, postgres_url):
    a = Node(tmp_path, "a", f"sqlite:///{tmp_path / 'a.db'}")
    b = Node(tmp_path, "b", postgres_url)
    try:
        ka, kb = a.call("self_key_id"), b.call("self_key_id")
        assert ka and kb and ka != kb

        # Both nodes know the same community: A's key founded it beside alice and bob; B is a
        # device of alice (its keys not yet published), alice has a phone elsewhere, bob a
        # laptop elsewhere; carol belongs to no community.
        phone, laptop, carol_phone = device_pubkeys(), device_pubkeys(), device_pubkeys()
        for rows in (Rows("sqlite"), Rows("postgres")):
            rows.key(kb, "agent").community("c1", [ka, "alice", "bob"])
            rows.device("alice", kb).device("alice", "alice-phone", phone)
            rows.device("bob", "bob-laptop", laptop).device("carol", "carol-phone", carol_phone)
            if rows.dialect == "sqlite":
                rows.run_sqlite(tmp_path / "a.db")
            else:
                rows.run_postgres(postgres_url)

        # A seals the first blob; epoch 0 is wrapped for the two devices with published keys.
        first = json.loads(a.call("put_blob_scoped", "community", b64(b"first post"), "c1"))
        assert first["tier"] == "community_dek" and first["epoch"] == 0
        [set0] = epoch_sets(a, ka, 0)
        assert recipients(set0) == ["alice-phone", "bob-laptop"]

        # B believes a set only from the party that speaks for its axis: the epoch's minter,
        # while an active member of the community by B's own roster.
        att = set0["attestation"]
        not_minter = {"attestation": dict(att, attesting_key_id="carol", scrub_key_id="carol")}
        envelope = dict(att["attestation_envelope"], minter_key_id="carol")
        outsider = {"attestation": dict(not_minter["attestation"],
                                        attestation_envelope=envelope)}
        for forged, reason in ((not_minter, "signer_not_minter"),
                               (outsider, "signer_not_active_member")):
            cls, text = b.refusal("apply_replicated_key_grant", json.dumps(forged))
            assert cls == "ValueError"
            assert text.startswith("federation_key_grant_refused: " + reason + ": "), text
        admitted = json.loads(b.call("apply_replicated_key_grant", json.dumps(set0)))
        assert admitted["attestation"] == "inserted"
        assert (admitted["wraps_offered"], admitted["wraps_written"]) == (2, 2)
        again = json.loads(b.call("apply_replicated_key_grant", json.dumps(set0)))
        assert (again["attestation"], again["wraps_written"]) == ("unchanged", 0)

        # B adopts the sealed bytes as they are. A stranger is refused before anything opens;
        # the phone's wrap is addressed to keys B does not hold, so B cannot serve it (and B's
        # own content keys now exist).
        blob1 = adopt(b, sealed_bytes(a, first["at_rest_sha256"]), ka, 0)
        assert blob1["sha256"] == first["at_rest_sha256"]
        assert b.refusal("read_blob_as", blob1["sha256"], "carol-phone") == \
            ("ValueError", "blob_not_granted")
        assert b.refusal("read_blob_as", blob1["sha256"], "alice-phone") == \
            ("RuntimeError", "blob_backend")

        # B's device of alice publishes its content keys; A's next write wraps epoch 0 for it.
        b_keys = postgres_row(postgres_url, "SELECT content_x25519_pubkey_b64, "
                                            "content_ml_kem_768_pubkey_b64 FROM "
                                            "federation_content_kem_identity")
        assert b_keys
        publish = Rows("sqlite").publish_keys("alice", kb, b_keys)
        publish.run_sqlite(tmp_path / "a.db")
        second = json.loads(a.call("put_blob_scoped", "community", b64(b"second post"), "c1"))
        assert second["epoch"] == 0
        set0b = epoch_sets(a, ka, 0)[0]
        assert recipients(set0b) == sorted(["alice-phone", "bob-laptop", kb])
        assert json.loads(b.call("apply_replicated_key_grant", json.dumps(set0b)))[
            "wraps_written"] == 1

        # B's member device reads both blobs of the epoch, whole and by range.
        blob2 = adopt(b, sealed_bytes(a, second["at_rest_sha256"]), ka, 0, "announce")
        assert blob2 == {"announced": True, "pending_wraps": 0,
                         "sha256": second["at_rest_sha256"]}
        for sha, text in ((blob1["sha256"], b"first post"), (blob2["sha256"], b"second post")):
            assert base64.b64decode(b.call("read_blob_as", sha, kb)) == text
        assert base64.b64decode(b.call("read_blob_range_as", blob2["sha256"], kb, 7, 99)) == \
            b"post"
        assert b.refusal("read_blob_as", blob2["sha256"], "carol-phone") == \
            ("ValueError", "blob_not_granted")

        # Bob is removed; the next seal moves to epoch 1, whose key nobody gives bob's laptop.
        now = datetime.datetime.now(datetime.timezone.utc).isoformat()
        for rows in (Rows("sqlite"), Rows("postgres")):
            rows.removal("c1", "bob", now)
            if rows.dialect == "sqlite":
                rows.run_sqlite(tmp_path / "a.db")
            else:
                rows.run_postgres(postgres_url)
        third = json.loads(a.call("put_blob_scoped", "community", b64(b"after bob"), "c1"))
        assert third["epoch"] == 1
        [set1] = epoch_sets(a, ka, 1)
        assert recipients(set1) == sorted(["alice-phone", kb])
        assert json.loads(b.call("apply_replicated_key_grant", json.dumps(set1)))[
            "wraps_written"] == 2
        blob3 = adopt(b, sealed_bytes(a, third["at_rest_sha256"]), ka, 1)
        assert base64.b64decode(b.call("read_blob_as", blob3["sha256"], kb)) == b"after bob"
        for viewer in ("bob-laptop", "carol-phone"):
            assert b.refusal("read_blob_as", blob3["sha256"], viewer) == \
                ("ValueError", "blob_not_granted")
    finally:
        a.close()
        b.close()
