"""Two nodes as two processes exchange a community blob: node A on a SQLite file, node B on
PostgreSQL. A seals a community blob; its key grant set and its bytes go to B; B admits the set
only once the key it is signed with, A's own registered hybrid key, is in B's directory; B
adopts the bytes and B's member device reads them; a non-member is refused before anything
opens; a member removed after the epoch gets no key for the next seal.

Each step runs in a fresh interpreter (an engine is one per process) over the node's own store
and key store; steps hand each other JSON files. What no engine door carries between nodes (the
community's roster, the devices' published keys, the node's own key record as stored) is copied
as the rows the other store holds, as the other tests of these doors do.
"""

import base64
import datetime
import json
import os
import pathlib
import sqlite3
import subprocess
import sys
import urllib.parse

import pytest

from directory_rows import Rows, device_pubkeys

HERE = pathlib.Path(__file__).resolve().parent
COMMUNITY = "c1"


def b64(data):
    return base64.b64encode(data).decode()


def signed_record_of(db_path, key_id):
    """The key record a SQLite node holds under `key_id`, in its SignedKeyRecord JSON form: what
    the node signed, for another node's registration gate to verify."""
    with sqlite3.connect(db_path) as db:
        db.row_factory = sqlite3.Row
        row = dict(db.execute("SELECT * FROM federation_keys WHERE key_id = ?",
                              (key_id,)).fetchone())
    record = {k: row[k] for k in (
        "key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm",
        "identity_type", "identity_ref", "valid_from", "valid_until", "scrub_signature_classical",
        "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp", "pqc_completed_at")}
    record["registration_envelope"] = json.loads(row["registration_envelope"])
    digest = row["original_content_hash"]
    record["original_content_hash"] = digest.hex() if isinstance(digest, bytes) else digest
    record["persist_row_hash"] = ""
    record["roles"] = json.loads(row["roles"]) if row["roles"] else []
    return {"record": record}


# ---- the node processes -------------------------------------------------------------------------

def engine(work, node):
    import fenra_persist as p
    cfg = json.loads((work / f"{node}.cfg").read_text())
    return p.Engine(cfg["dsn"], f"{node}-signer", local_key_id=node,
                    local_key_path=cfg["ed"], local_pqc_key_id=f"{node}-pqc",
                    local_pqc_key_path=cfg["pq"])


def refusal(call):
    try:
        call()
    except (ValueError, RuntimeError) as e:
        return str(e)
    return None


def b_join(work):
    """B registers its own key and publishes itself, as a device of its own, with its content
    keys."""
    b = engine(work, "b")
    key_id = b.register_self_federation_key("agent", "node-b")
    occurrence = json.loads(b.publish_self_occurrence(key_id, "server"))
    return {"key_id": key_id, "occurrence": occurrence}


def a_join(work):
    """A registers its own key: what its key grant sets are verified with."""
    return {"key_id": engine(work, "a").register_self_federation_key("agent", "node-a")}


def a_seal(work, plaintext):
    """A seals one community blob and emits its set; hands over its key record, the set and the
    bytes."""
    a = engine(work, "a")
    cfg = json.loads((work / "a.cfg").read_text())
    me = json.loads((work / "a.json").read_text())["key_id"]
    sealed = json.loads(a.put_blob_encrypted_community(COMMUNITY, b64(plaintext)))
    emitted = a.emit_pending_key_grants()
    sets = [att for att in json.loads(a.list_attestations_by(me))
            if att["attestation_type"] == "key_grant:epoch:v1"
            and att["attestation_envelope"]["epoch"] == sealed["epoch"]]
    blob = json.loads(a.get_blob_json(sealed["at_rest_sha256"]))
    return {"key_id": me, "sealed": sealed, "emitted": emitted, "sets": sets,
            "envelope_b64": blob["inline"],
            "key_record": signed_record_of(cfg["db"], me)}


def b_receive(work, handed, viewers, register=True):
    """B applies A's set (refused while A's key is unknown to B), adopts the bytes and reads them
    as each viewer."""
    b = engine(work, "b")
    out = {}
    set_json = json.dumps(handed["sets"])
    if register:
        out["before_registration"] = refusal(lambda: b.apply_replicated_key_grant(set_json))
        out["register"] = b.register_federation_key(json.dumps(handed["key_record"]))
    out["admission"] = json.loads(b.apply_replicated_key_grant(set_json))
    sealed = handed["sealed"]
    out["adopt"] = json.loads(b.adopt_sealed_blob_json(json.dumps({
        "envelope_b64": handed["envelope_b64"], "disposition": "local_only",
        "author_key_id": handed["key_id"], "minter_key_id": handed["key_id"],
        "cohort_scope": "community", "community_key_id": COMMUNITY, "epoch": sealed["epoch"],
        "tier": "community_dek"})))
    out["reads"] = {}
    for viewer in viewers:
        try:
            out["reads"][viewer] = base64.b64decode(
                b.read_blob_as(sealed["at_rest_sha256"], viewer)).decode()
        except (ValueError, RuntimeError) as e:
            out["reads"][viewer] = "refused: " + str(e)
    return out


def main():
    step, work = sys.argv[1], pathlib.Path(sys.argv[2])
    args = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    if step == "b_join":
        result = b_join(work)
    elif step == "a_join":
        result = a_join(work)
    elif step == "a_seal":
        result = a_seal(work, args["plaintext"].encode())
    else:
        handed = json.loads((work / args["handed"]).read_text())
        result = b_receive(work, handed, args["viewers"], args.get("register", True))
    print(json.dumps(result))


# ---- the test ------------------------------------------------------------------------------------

def postgres_url():
    url = os.environ.get("FENRA_TEST_POSTGRES_URL")
    if not url:
        pytest.skip("needs PostgreSQL: run under scripts/with-postgres")
    return url


def run_psql(url, statements):
    sql = "SET search_path TO fenralens;\n" + ";\n".join(statements) + ";\n"
    subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-q"], input=sql, text=True,
                   check=True, capture_output=True)


def fresh_database(url, name):
    subprocess.run(["psql", url, "-q", "-c", f"DROP DATABASE IF EXISTS {name}"], check=True,
                   capture_output=True)
    subprocess.run(["psql", url, "-q", "-c", f"CREATE DATABASE {name}"], check=True,
                   capture_output=True)
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


class Nodes:
    def __init__(self, tmp_path):
        from conftest import TESTS_PATH, pythonpath_env
        self.work = tmp_path
        self.env = pythonpath_env()
        self.env["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        self.env["PYTHONPATH"] += os.pathsep + TESTS_PATH

    def configure(self, node, dsn, db=None):
        ed, pq = self.work / f"{node}.ed", self.work / f"{node}.pq"
        ed.write_bytes(os.urandom(32))
        pq.write_bytes(os.urandom(32))
        (self.work / f"{node}.cfg").write_text(json.dumps(
            {"dsn": dsn, "db": str(db) if db else None, "ed": str(ed), "pq": str(pq)}))

    def run(self, node, step, **args):
        env = dict(self.env, FENRA_DATA_DIR=str(self.work / f"data-{node}"))
        done = subprocess.run([sys.executable, __file__, step, str(self.work), json.dumps(args)],
                              env=env, cwd=HERE, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    def hand(self, name, value):
        (self.work / name).write_text(json.dumps(value))
        return name


def test_a_community_blob_sealed_on_one_node_is_read_by_a_member_device_of_the_other(tmp_path):
    url = postgres_url()
    b_dsn = fresh_database(url, f"two_nodes_{os.getpid()}")
    nodes = Nodes(tmp_path)
    a_db = tmp_path / "a.db"
    nodes.configure("a", f"sqlite:///{a_db}", a_db)
    nodes.configure("b", b_dsn)

    # B joins: its own key record and its device occurrence with its content keys, both admitted
    # on its PostgreSQL store through the signed doors.
    joined = nodes.run("b", "b_join")
    b_key = joined["key_id"]
    b_keys = joined["occurrence"]["identity_occurrence"]["encryption_pubkeys"]
    assert joined["occurrence"]["attesting_key_id"] == b_key

    # A registers its own key. Both stores hold the community (A founded it; B and carol are
    # members) and the devices they know of; A knows B's device by the keys B published.
    a_key = nodes.run("a", "a_join")["key_id"]
    nodes.hand("a.json", {"key_id": a_key})
    a_rows = Rows("sqlite")
    a_rows.community(COMMUNITY, [a_key, b_key, "carol"])
    a_rows.device(b_key, b_key, (b_keys["x25519_base64"], b_keys["ml_kem_768_base64"]))
    a_rows.device("carol", "carol-phone", device_pubkeys())
    a_rows.run_sqlite(a_db)
    b_rows = Rows("postgres")
    b_rows.keys.update({a_key, b_key})  # registered through the doors, never as bare rows
    b_rows.community(COMMUNITY, [a_key, b_key, "carol"])
    b_rows.key("dave").device("dave", "dave-phone", device_pubkeys())
    run_psql(b_dsn, b_rows.statements)

    first = nodes.run("a", "a_seal", plaintext="the first note")
    sealed = first["sealed"]
    assert sealed["epoch"] == 0
    granted = {g["member_key_id"]: g["occurrence_key_ids"] for g in sealed["roster"]["granted"]}
    assert granted[b_key] == [b_key] and granted["carol"] == ["carol-phone"]
    # The write emitted the epoch's set itself: nothing is left pending.
    assert first["emitted"] == 0 and len(first["sets"]) == 1
    recipients = {w["recipient_occurrence_key_id"]
                  for w in first["sets"][0]["attestation_envelope"]["wraps"]}
    assert {b_key, "carol-phone"} <= recipients

    received = nodes.run("b", "b_receive", handed=nodes.hand("first.json", first),
                         viewers=[b_key, "dave-phone"])
    # The set names A as its minter and signer: B admits it only once A's key is registered.
    assert received["before_registration"] == "federation_invalid_argument"
    assert received["register"] is None
    admission = received["admission"]
    assert admission["attestation"] == "inserted"
    assert admission["wraps_written"] >= 1
    assert received["adopt"]["sha256"] == sealed["at_rest_sha256"]
    assert received["reads"][b_key] == "the first note"
    assert received["reads"]["dave-phone"] == "refused: blob_not_granted"

    # carol leaves after the epoch; the next seal starts an epoch she has no key to.
    removal = Rows("sqlite")
    removal.removal(COMMUNITY, "carol",
                    datetime.datetime.now(datetime.timezone.utc).isoformat())
    removal.run_sqlite(a_db)
    second = nodes.run("a", "a_seal", plaintext="after carol left")
    assert second["sealed"]["epoch"] == 1
    assert "carol" not in {g["member_key_id"] for g in second["sealed"]["roster"]["granted"]}
    recipients = {w["recipient_occurrence_key_id"]
                  for w in second["sets"][0]["attestation_envelope"]["wraps"]}
    assert b_key in recipients and "carol-phone" not in recipients

    again = nodes.run("b", "b_receive", handed=nodes.hand("second.json", second),
                      viewers=[b_key, "dave-phone"], register=False)
    assert again["reads"] == {b_key: "after carol left", "dave-phone": "refused: blob_not_granted"}


if __name__ == "__main__":
    main()
