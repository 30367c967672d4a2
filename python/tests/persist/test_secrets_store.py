"""The secrets store end to end, on a SQLite file, SQLite in memory and PostgreSQL: manually
keyed secrets, recall and forgetting with their access-log rows, detected secrets and their
de-duplication, detection with placeholders, refusals that leave nothing behind, plaintexts
that never reach the database or the log, and what a restart loses."""

import base64
import json
import sqlite3
import subprocess
import sys
import threading
import uuid

import pytest

import fenra_persist as p
import record_stores
from conftest import pythonpath_env
from waits import wait_until

KINDS = ["file", "memory", "postgres"]
SENTINEL = "sk-Zq8VvW3nRt7Lp2Xk"  # a plaintext no other text of the tests contains


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


@pytest.fixture
def keyed(data_dir, store):
    """An engine whose first rotation made its master key active, and that key's reference."""
    e = p.Engine(store.dsn, "node-signer")
    ref = json.loads(e.secrets_rotate_master_key(None, "operator"))
    assert list(ref) == ["kind", "value"] and ref["kind"] == "Software"
    return e, ref["value"]["handle"]


@pytest.fixture
def engine(keyed):
    return keyed[0]


def logs(engine, secret_uuid=None):
    return json.loads(engine.secrets_get_access_logs(secret_uuid, 100))


def listed(engine, filter_json="{}"):
    return json.loads(engine.secrets_list_stored(100, filter_json))


def test_rotation_activates_only_the_first_key(keyed):
    engine, key_ref = keyed
    staged = json.loads(engine.secrets_rotate_master_key(
        base64.b64encode(bytes(32)).decode(), "operator"))["value"]["handle"]
    assert staged != key_ref
    # The first key stays the one that seals: a value sealed now opens under it.
    sealed = engine.secrets_encrypt("x")
    assert engine.secrets_decrypt(sealed) == "x"
    assert [(e["operation"], e["accessor"], e["success"]) for e in logs(engine)][-2:] == [
        ("rotate", "operator", True), ("rotate", "operator", True)]
    with pytest.raises(p.Permanent) as short:
        engine.secrets_rotate_master_key(base64.b64encode(bytes(31)).decode(), "operator")
    assert str(short.value) == "invalid argument: new_master must be 32 bytes (got 31)"


def test_manual_secrets_store_retrieve_recall_and_forget(engine):
    assert engine.secrets_store_secret("api", "first", "agent") is None
    assert engine.secrets_store_secret("api", "second", "agent") is None
    assert engine.secrets_store_secret("empty", "", "agent") is None
    assert engine.secrets_retrieve_secret("api", "agent") == "second"
    assert engine.secrets_retrieve_secret("empty", "agent") == ""
    assert engine.secrets_retrieve_secret("nobody", "agent") is None

    refs = listed(engine, '{"pattern":"manual"}')
    assert [r["description"] for r in refs] == ["empty", "api", "api"]
    newest_api = refs[1]
    assert list(newest_api) == ["uuid", "description", "context_hint", "sensitivity",
                                "detected_pattern", "auto_decapsulate_actions", "created_at",
                                "last_accessed"]
    assert (newest_api["sensitivity"], newest_api["detected_pattern"],
            newest_api["context_hint"], newest_api["auto_decapsulate_actions"]) == (
        "medium", "manual", None, [])
    assert newest_api["last_accessed"] is not None  # the retrieval opened it
    oldest = refs[2]
    assert oldest["last_accessed"] is None

    # Recall by any UUID spelling; only a decrypting recall opens and touches the row.
    u = oldest["uuid"]
    spellings = [u, u.upper(), u.replace("-", ""), "{" + u + "}", "urn:uuid:" + u]
    for spelling in spellings:
        assert json.loads(engine.secrets_recall_secret(spelling, "audit", "agent", False)) == {
            "found": True, "value": None, "error": None}
    assert listed(engine)[2]["last_accessed"] is None
    recalled = engine.secrets_recall_secret(u, "use", "agent", True)
    assert recalled == '{"found":true,"value":"first","error":null}'
    assert listed(engine)[2]["last_accessed"] is not None
    unknown = str(uuid.uuid4())
    assert json.loads(engine.secrets_recall_secret(unknown, "p", "agent", True)) == {
        "found": False, "value": None, "error": None}

    assert engine.secrets_forget_secret(u, "agent") is True
    assert engine.secrets_forget_secret(u, "agent") is False
    assert engine.secrets_retrieve_secret("api", "agent") == "second"

    rows = [(e["operation"], e["secret_uuid"], e["purpose"], e["success"]) for e in
            reversed(logs(engine)) if e["operation"] != "rotate"]
    stored = [r for r in rows if r[0] == "store"]
    assert [r[2] for r in stored] == ["manual-keyed: api"] * 2 + ["manual-keyed: empty"]
    assert all(r[3] for r in stored)
    assert ("retrieve", None, "nobody", True) in rows
    assert rows.count(("recall", u, "audit", True)) == len(spellings)
    assert ("recall", unknown, "p", True) in rows
    assert rows[-3:] == [("forget", u, None, True), ("forget", u, None, False),
                         ("retrieve", newest_api["uuid"], "api", True)]
    # The forgotten secret's rows outlive it.
    assert {e["operation"] for e in logs(engine, u)} == {"store", "recall", "forget"}


def test_listing_filters_and_limits(engine):
    engine.secrets_store_secret("a", "1", "agent")
    engine.secrets_store_detected_secret(json.dumps({
        "secret_uuid": str(uuid.uuid4()), "value": "2", "description": "b",
        "sensitivity": "critical", "detected_pattern": "regex:b",
        "source_message_id": "m1"}), "agent")
    everything = listed(engine)
    assert [r["description"] for r in everything] == ["b", "a"]
    assert json.loads(engine.secrets_list_stored(0, "{}")) == []
    assert json.loads(engine.secrets_list_stored(1, "{}")) == everything[:1]
    cases = [('{"sensitivity":"critical"}', ["b"]), ('{"pattern":"regex:b"}', ["b"]),
             ('{"pattern":"regex"}', []), ('{"source_message_id":"m1"}', ["b"]),
             ('{"pattern":null,"sensitivity":null}', ["b", "a"]),
             ('[null, "manual", null, null, null]', ["a"]),
             (json.dumps({"created_after": everything[1]["created_at"]}), ["b", "a"]),
             (json.dumps({"created_before": everything[1]["created_at"]}), []),
             (json.dumps({"created_after": everything[0]["created_at"],
                          "created_before": everything[0]["created_at"]}), [])]
    for filter_json, expected in cases:
        assert [r["description"] for r in listed(engine, filter_json)] == expected, filter_json


def test_detected_secrets_claim_one_row_per_plaintext(engine):
    first = str(uuid.uuid4())
    payload = {"secret_uuid": first.upper(), "value": "tok-1", "description": "token",
               "sensitivity": "high", "detected_pattern": "regex:tok",
               "context_hint": "header", "auto_decapsulate_for_actions": ["http"],
               "manual_access_only": True, "unknown_member": 1}
    stored = engine.secrets_store_detected_secret(json.dumps(payload), "agent")
    envelope = json.loads(stored)
    assert stored.startswith('{"outcome":"stored","ref":{"auto_decapsulate_actions":["http"],'
                             '"context_hint":"header","created_at":')
    ref = envelope["ref"]
    assert list(ref) == sorted(ref)
    assert (ref["uuid"], ref["description"], ref["detected_pattern"], ref["sensitivity"]) == (
        first, "token", "regex:tok", "high")
    again = json.loads(engine.secrets_store_detected_secret(json.dumps(payload), "agent"))
    assert again == {"outcome": "already_claimed", "ref": ref}
    positional = [first, "tok-1", "token", "high", "regex:tok"]  # the array form
    assert json.loads(engine.secrets_store_detected_secret(json.dumps(positional), "agent")) == {
        "outcome": "already_claimed", "ref": ref}
    other_uuid = dict(payload, secret_uuid=str(uuid.uuid4()), description="another")
    assert json.loads(engine.secrets_store_detected_secret(json.dumps(other_uuid), "agent")) == {
        "outcome": "already_claimed", "ref": ref}
    taken = dict(payload, value="tok-2")
    with pytest.raises(p.Permanent) as refused:
        engine.secrets_store_detected_secret(json.dumps(taken), "agent")
    text = f"invalid argument: secret_uuid {first.upper()} already in use for a different plaintext"
    assert str(refused.value) == text
    assert [r["uuid"] for r in listed(engine)] == [first]
    assert engine.secrets_recall_secret(first, "p", "agent", True) == (
        '{"found":true,"value":"tok-1","error":null}')
    rows = [(e["purpose"], e["success"], e["error"]) for e in reversed(logs(engine, first))
            if e["operation"] == "store"]
    assert rows == [("store_detected_secret stored: regex:tok", True, None),
                    ("store_detected_secret already_claimed: regex:tok", True, None),
                    ("store_detected_secret already_claimed: regex:tok", True, None),
                    ("store_detected_secret failed: regex:tok", False, text)]
    # The caller's other UUID is the one its log row names, though no row holds it.
    assert [(e["purpose"], e["success"]) for e in logs(engine, other_uuid["secret_uuid"])] == [
        ("store_detected_secret already_claimed: regex:tok", True)]


def test_detection_replaces_each_distinct_match_by_its_placeholder(engine):
    catalog = {"version": 1, "patterns": [
        {"pattern_id": "openai", "regex": "sk-[A-Za-z0-9]{8}", "description": "API key"},
        {"regex": "ghp_[a-z]+", "description": "gh", "sensitivity": "low",
         "auto_decapsulate_for_actions": ["git"]}]}
    # The two-element array form is the object form by position.
    written = json.loads(engine.secrets_update_filter_config(json.dumps(["global", catalog]),
                                                            "operator"))
    assert written["new_version"] == 1
    text = "use sk-AAAA1111 and ghp_abc, again sk-AAAA1111"
    out = engine.secrets_process_incoming_text(text, "m1", "agent")
    assert out.startswith('{"filtered_text":')
    result = json.loads(out)
    key, gh = result["refs"]
    assert result["filtered_text"] == (f"use {{SECRET:{key['uuid']}:API key}} and "
                                       f"{{SECRET:{gh['uuid']}:gh}}, again "
                                       f"{{SECRET:{key['uuid']}:API key}}")
    assert (key["sensitivity"], key["detected_pattern"], key["auto_decapsulate_actions"]) == (
        "high", "manual", [])
    assert (gh["sensitivity"], gh["auto_decapsulate_actions"]) == ("low", ["git"])
    # A later call and a detected-secret store of the same plaintext meet the stored row.
    second = json.loads(engine.secrets_process_incoming_text("sk-AAAA1111", "m2", "agent"))
    assert second["refs"] == [key]
    assert json.loads(engine.secrets_store_detected_secret(json.dumps({
        "secret_uuid": str(uuid.uuid4()), "value": "ghp_abc", "description": "x",
        "sensitivity": "low", "detected_pattern": "agent"}), "agent"))["ref"] == gh
    assert len(listed(engine)) == 2
    purposes = [e["purpose"] for e in reversed(logs(engine)) if e["operation"] == "store"]
    assert purposes == ["try_claim_secret stored: API key", "try_claim_secret stored: gh",
                        "try_claim_secret already_claimed: API key",
                        "store_detected_secret already_claimed: agent"]
    assert engine.secrets_recall_secret(key["uuid"], "p", "a", True) == (
        '{"found":true,"value":"sk-AAAA1111","error":null}')


# A bad argument gets its text, stores nothing, and the engine stays usable.
def refusals(engine):
    good = {"secret_uuid": str(uuid.uuid4()), "value": "v", "description": "d",
            "sensitivity": "low", "detected_pattern": "p"}
    detected = lambda **c: engine.secrets_store_detected_secret(json.dumps({**good, **c}), "a")
    return [
        (lambda: engine.secrets_recall_secret("", "p", "a", True), p.Permanent,
         "invalid argument: uuid parse: "),
        (lambda: engine.secrets_recall_secret("not-a-uuid", "p", "a", False), p.Permanent,
         "invalid argument: uuid parse: "),
        (lambda: engine.secrets_forget_secret("1234", "a"), p.Permanent,
         "invalid argument: uuid parse: "),
        (lambda: engine.secrets_get_access_logs("zz", 5), p.Permanent,
         "invalid argument: uuid parse: "),
        (lambda: detected(secret_uuid=""), p.Permanent, "invalid argument: secret_uuid required"),
        (lambda: detected(secret_uuid="nope"), p.Permanent,
         "invalid argument: secret_uuid is not a valid UUID: "),
        (lambda: detected(value="", description=""), p.Permanent,
         "invalid argument: value required"),
        (lambda: detected(detected_pattern=""), p.Permanent,
         "invalid argument: detected_pattern required"),
        (lambda: detected(description=""), p.Permanent, "invalid argument: description required"),
        (lambda: engine.secrets_decrypt("%%%"), p.Permanent, "invalid argument: base64 decode: "),
        (lambda: engine.secrets_decrypt("AAAA"), p.Permanent,
         "invalid argument: ciphertext too short: 3 bytes"),
        (lambda: engine.secrets_list_stored(5, "[]"), ValueError, "SecretsListFilter JSON decode"),
    ]


def test_refusals_store_nothing_and_leave_the_engine_usable(engine):
    before = logs(engine)
    for call, exc, prefix in refusals(engine):
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        assert str(info.value).startswith(prefix), (prefix, str(info.value))
    assert listed(engine) == []
    assert logs(engine) == before
    assert engine.secrets_test_encryption() is True


def test_a_row_that_does_not_open_is_reported_not_raised(engine, store):
    engine.secrets_store_secret("k", "v", "agent")
    u = listed(engine)[0]["uuid"]
    # Damage the ciphertext past the engine; a memory store is reached through it only.
    # A ciphertext and tag of zeros, the one-byte value's length: no key opens it.
    if store.dialect == "sqlite":
        store.run(f"UPDATE fenralens_secrets_secrets SET encrypted_value = zeroblob(17) "
                  f"WHERE secret_uuid = '{u}'")
    else:
        store.run(f"UPDATE fenralens_secrets.secrets SET encrypted_value = "
                  f"decode(repeat('00', 17), 'hex') WHERE secret_uuid = '{u}'")
    result = json.loads(engine.secrets_recall_secret(u, "p", "agent", True))
    assert result["found"] is True and result["value"] is None
    assert result["error"].startswith("crypto: aes-gcm decrypt: ")
    assert listed(engine)[0]["last_accessed"] is None
    with pytest.raises(p.Permanent, match="^crypto: aes-gcm decrypt: "):
        engine.secrets_retrieve_secret("k", "agent")


# One process stores the sentinel every way the store takes it; the next process, on the same
# store, has lost the in-memory master key.
WRITER = """
import json, os, sys, uuid
import fenra_persist as p
dsn, secret = sys.argv[1], sys.argv[2]
e = p.Engine(dsn, "node-signer")
ref = json.loads(e.secrets_rotate_master_key(None, "operator"))["value"]["handle"]
e.secrets_store_secret("manual", secret, "agent")
e.secrets_store_detected_secret(json.dumps({"secret_uuid": str(uuid.uuid4()),
    "value": secret + "-d", "description": "d", "sensitivity": "high",
    "detected_pattern": "agent"}), "agent")
e.secrets_update_filter_config(json.dumps({"config_id": "global", "new_config": {
    "patterns": [{"regex": "sk-Zq8[A-Za-z0-9]+-t", "description": "t"}]}}), "op")
e.secrets_process_incoming_text("text " + secret + "-t", "m", "agent")
assert e.secrets_retrieve_secret("manual", "agent") == secret
print(ref)
"""

READER = """
import json, sys
import fenra_persist as p
e = p.Engine(sys.argv[1], "node-signer")
out = {}
for name, call in [("retrieve", lambda: e.secrets_retrieve_secret("manual", "agent")),
                   ("store", lambda: e.secrets_store_secret("k", "v", "agent")),
                   ("test_encryption", e.secrets_test_encryption)]:
    try:
        out[name] = ["ok", call()]
    except Exception as error:
        out[name] = [type(error).__name__, str(error)]
refs = json.loads(e.secrets_list_stored(10, "{}"))
out["listed"] = len(refs)
out["recall"] = json.loads(e.secrets_recall_secret(refs[0]["uuid"], "p", "a", False))
out["stats"] = json.loads(e.secrets_get_service_stats())["encryption_enabled"]
out["healthy"] = e.secrets_is_healthy()
print(json.dumps(out))
"""


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_plaintexts_stay_out_of_storage_and_logs_and_a_restart_loses_the_key(
        data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    env = dict(pythonpath_env(), FENRA_DATA_DIR=str(data_dir))
    written = subprocess.run([sys.executable, "-c", WRITER, store.dsn, SENTINEL], env=env,
                             capture_output=True, text=True, timeout=120)
    assert written.returncode == 0, written.stderr
    key_ref = written.stdout.strip()
    assert SENTINEL not in written.stderr
    for path in data_dir.rglob("*"):
        if path.is_file():
            assert SENTINEL.encode() not in path.read_bytes(), path
    if kind == "file":
        files = list((tmp_path / "store").glob("node.db*"))
        assert files
        for path in files:
            assert SENTINEL.encode() not in path.read_bytes(), path
    else:
        dump = subprocess.run(["pg_dump", "--data-only", "--schema=fenralens_secrets", store.dsn],
                              capture_output=True, text=True, check=True).stdout
        assert "fenralens_secrets" in dump and key_ref in dump
        assert SENTINEL not in dump

    read = subprocess.run([sys.executable, "-c", READER, store.dsn], env=env,
                          capture_output=True, text=True, timeout=120)
    assert read.returncode == 0, read.stderr
    out = json.loads(read.stdout)
    no_bytes = (f"crypto: active master key {key_ref} has no in-memory bytes \u2014 restart "
                "cleared the in-process key store")
    assert out["retrieve"] == ["Permanent", f"crypto: master key {key_ref} unavailable in-process"]
    assert out["store"] == ["Permanent", no_bytes]
    assert out["test_encryption"] == ["Permanent", no_bytes]
    # Metadata survives the restart; only the values are lost with the key.
    assert out["listed"] == 3
    assert out["recall"] == {"found": True, "value": None, "error": None}
    assert out["stats"] is False
    # The database answers, but the key's bytes went with the process.
    assert out["healthy"] is False


NO_HARDWARE = ("hardware key path unavailable: no hardware-backed secure storage on this platform "
               "(no TPM / Keystore / Secure Enclave) \u2014 keeping the software master key")
NO_DATA_DIR = ("hardware key path unavailable: FENRA_DATA_DIR is not set \u2014 refusing to place "
               "hardware-key storage under a world-writable /tmp path; set FENRA_DATA_DIR to a "
               "process-private directory to enable hardware-backed secrets \u2014 keeping the "
               "software master key")


def test_a_hardware_master_is_refused_on_this_host(data_dir, tmp_path):
    path = tmp_path / "hw.db"
    e = p.Engine(f"sqlite:///{path}", "node-signer")
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO fenralens_secrets_master_key_meta (key_ref, key_kind, descriptor, "
                   "activated_at) VALUES ('hw-1', 'hardware', 'hardware-blob-storage "
                   "seed=fenralens-secrets-seed context=secrets-store-master-v1', "
                   "'2026-01-01T00:00:00.000000Z')")
    for call in (lambda: e.secrets_encrypt("x"),
                 lambda: e.secrets_store_secret("k", "v", "a")):
        with pytest.raises(p.Permanent) as refused:
            call()
        assert str(refused.value) == NO_HARDWARE
    stats = json.loads(e.secrets_get_service_stats())
    assert (stats["encryption_enabled"], stats["hardware_key_active"]) == (False, False)
    assert not any(f.name.endswith(".blob") for f in data_dir.rglob("*"))
    assert json.loads(e.secrets_list_stored(5, "{}")) == []

    env = {k: v for k, v in pythonpath_env().items() if k != "FENRA_DATA_DIR"}
    script = ("import sys, fenra_persist as p\n"
              "e = p.Engine(sys.argv[1], 'node-signer')\n"
              "try:\n    e.secrets_encrypt('x')\nexcept p.Permanent as error:\n"
              "    print(error)\n")
    e.close()
    out = subprocess.run([sys.executable, "-c", script, f"sqlite:///{path}"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == NO_DATA_DIR, out.stderr


def lock_waiters(dsn):
    """How many sessions of the database wait on a lock another one holds."""
    return int(subprocess.run(
        ["psql", dsn, "-XAt", "-c", "SELECT count(*) FROM pg_stat_activity WHERE datname = "
         "current_database() AND wait_event_type = 'Lock'"],
        capture_output=True, text=True, check=True).stdout)


def test_a_rotation_that_loses_the_first_activation_converges_on_the_winner(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path / "store")
    e = p.Engine(store.dsn, "node-signer")
    e.secrets_get_filter_config()  # migrated before the other session starts
    # Another node activates its first key while this rotation still counts none active: its
    # row stays uncommitted until the rotation waits on it.
    winner = subprocess.Popen(["psql", store.dsn, "-q", "-X", "-v", "ON_ERROR_STOP=1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    outcome = []

    def rotate():
        try:
            outcome.append(e.secrets_rotate_master_key(None, "operator"))
        except Exception as error:  # handed to the assertions below
            outcome.append(error)

    rotation = threading.Thread(target=rotate)
    try:
        winner.stdin.write(
            "BEGIN; INSERT INTO fenralens_secrets.master_key_meta (key_ref, key_kind, "
            "activated_at) VALUES ('winner', 'software', NOW());\n\\echo inserted\n")
        winner.stdin.flush()
        assert winner.stdout.readline().strip() == "inserted"
        rotation.start()
        wait_until(lambda: not rotation.is_alive() or lock_waiters(store.dsn), 60,
                   "the rotation waiting on the winner's uncommitted row")
    finally:
        winner.stdin.write("COMMIT;\n")
        winner.stdin.close()
        winner.wait(10)
        if rotation.ident is not None:
            rotation.join(60)
    converged = outcome[0]
    assert isinstance(converged, p.Permanent), converged
    # The winner's bytes live in the other process only: this one reads the winner's row and
    # says so, and its own staged row was rolled back.
    assert str(converged) == ("crypto: active master key winner has no in-memory bytes "
                              "\u2014 restart cleared the in-process key store")
    rows = subprocess.run(["psql", store.dsn, "-At", "-c",
                           "SELECT key_ref FROM fenralens_secrets.master_key_meta"],
                          capture_output=True, text=True, check=True).stdout.split()
    assert rows == ["winner"]
