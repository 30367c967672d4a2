"""put_blob_chunk, the plain append of one stream chunk at the federation scope, on a SQLite file
and on PostgreSQL: the chunk's blob row and index row land together or not at all. A writer
killed inside the append's transaction leaves neither row, a PostgreSQL connection cut there
fails the call with the store's text, and the next append of the same position is stored."""

import base64
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

import fenra_persist as p
import record_stores
from conftest import pythonpath_env
from waits import wait_until


def b64(data):
    return base64.b64encode(data).decode()


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


@pytest.fixture(params=["file", "postgres"])
def node(request, data_dir, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    yield e, store
    e.close_blocking()


def index_of(e, stream="pub"):
    return [(c["seq"], c["chunk_sha256"], c["epoch"], c["size_bytes"], c["cohort_scope"],
             c["crypto_tier"]) for c in json.loads(e.stream_chunks_json(stream))["chunks"]]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def test_text_signature():
    assert p.Engine.put_blob_chunk.__text_signature__ == "($self, stream_id, seq, body_b64, epoch)"


def test_chunks_are_stored_at_the_federation_scope_and_a_taken_seq_stores_nothing(node, capfd):
    e, _ = node
    assert e.put_blob_chunk("pub", 0, b64(b"zero"), 3) == sha(b"zero")
    assert e.put_blob_chunk(stream_id="pub", seq=1, body_b64="", epoch=3) == sha(b"")
    stored = [(0, sha(b"zero"), 3, 4, "federation", "plaintext"),
              (1, sha(b""), 3, 0, "federation", "plaintext")]
    assert index_of(e) == stored
    assert json.loads(e.stream_chunks_json("pub"))["stream"] == \
        {"cohort_scope": "federation", "community_key_id": None, "owner_key_id": None}
    assert base64.b64decode(e.read_stream_chunk_as("pub", 0, "anyone")) == b"zero"

    capfd.readouterr()
    assert refusal(lambda: e.put_blob_chunk("pub", 1, b64(b"again"), 3)) == \
        ("ValueError", "blob_invalid_argument")
    assert "stream pub seq 1 already exists" in capfd.readouterr().err
    assert refusal(lambda: e.put_blob_chunk("pub", 2**63, b64(b"wide"), 3)) == \
        ("ValueError", "blob_invalid_argument")
    cls, text = refusal(lambda: e.put_blob_chunk("pub", 2, "!!", 3))
    assert cls == "ValueError" and text.startswith("put_blob_chunk body base64 decode: "), text
    assert index_of(e) == stored
    assert not e.has_blob_json(sha(b"again"))
    with pytest.raises(OverflowError):
        e.put_blob_chunk("pub", -1, b64(b"x"), 0)


@pytest.fixture(params=["file", "memory", "postgres"])
def any_node(request, data_dir, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    yield e, store
    e.close_blocking()


MAX_CHUNKS_PER_EPOCH = 2**24


def test_the_append_edges(any_node, capfd):
    """Same bytes, same address in any stream; the epoch's signed range and its chunk cap are the
    store's, a full epoch stores nothing and the next epoch number starts a fresh count."""
    e, store = any_node
    assert e.put_blob_chunk("a", 0, b64(b"same"), 0) == e.put_blob_chunk("b", 7, b64(b"same"), 9)
    with pytest.raises(OverflowError):
        e.put_blob_chunk("a", 1, b64(b"x"), -1)
    capfd.readouterr()
    assert refusal(lambda: e.put_blob_chunk("a", 1, b64(b"wide"), 2**63)) == \
        ("ValueError", "blob_invalid_argument")
    column = "BIGINT" if store.kind == "postgres" else "INTEGER"
    assert ("put_blob_chunk: epoch exceeds i64 \u2014 federation_stream_chunks.epoch is "
            + column) in capfd.readouterr().err
    assert not e.has_blob_json(sha(b"wide"))
    if store.kind == "memory":
        return
    # An epoch already holding the cap, as MAX_CHUNKS_PER_EPOCH appends would leave it.
    store.run(f"UPDATE {store.table('federation_stream_epoch_counts')} SET chunk_count = "
              f"{MAX_CHUNKS_PER_EPOCH} WHERE stream_id = 'a' AND epoch = 0")
    capfd.readouterr()
    assert refusal(lambda: e.put_blob_chunk("a", 1, b64(b"one more"), 0)) == \
        ("ValueError", "blob_invalid_argument")
    assert ("put_blob_chunk: (stream_id=a, epoch=0) is at MAX_CHUNKS_PER_EPOCH (16777216) \u2014 "
            "roll the epoch (STREAM-nonce counter exhaustion, MRG \u00a710.5.3)") \
        in capfd.readouterr().err
    assert [row[0] for row in index_of(e, "a")] == [0] and not e.has_blob_json(sha(b"one more"))
    assert e.put_blob_chunk("a", 1, b64(b"one more"), 1) == sha(b"one more")
    assert [(row[0], row[2]) for row in index_of(e, "a")] == [(0, 0), (1, 1)]


# ---- a writer stopped inside the append's transaction ------------------------------------------

CHILD = textwrap.dedent("""
    import base64, sys
    import fenra_persist as p
    e = p.Engine(sys.argv[1], "child-signer")
    print("ready", flush=True)
    e.put_blob_chunk("pub", 1, base64.b64encode(b"half").decode(), 0)
    print("stored", flush=True)
""")


def spawn_writer(dsn, cwd):
    """A fresh interpreter that appends seq 1 of "pub", once it has said it is ready."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, dsn], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, env=pythonpath_env(), cwd=cwd)
    assert child.stdout.readline().strip() == "ready"
    return child


def nothing_half_and_the_next_append_works(e, before):
    """The stopped append of seq 1 left no row of either kind, and it is stored when asked again."""
    assert index_of(e) == before
    assert not e.has_blob_json(sha(b"half"))
    assert e.put_blob_chunk("pub", 1, b64(b"half"), 0) == sha(b"half")
    assert [row[0] for row in index_of(e)] == [0, 1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sqlite_write_locked(path):
    db = sqlite3.connect(path, timeout=0, isolation_level=None)
    try:
        db.execute("BEGIN IMMEDIATE")
        db.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError as error:
        assert "locked" in str(error), error
        return True
    finally:
        db.close()


def test_a_sqlite_writer_killed_inside_the_append_leaves_no_row(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path)
    path = store.dsn.removeprefix("sqlite://")
    e = p.Engine(store.dsn, "node-signer")
    try:
        e.put_blob_chunk("pub", 0, b64(b"zero"), 0)
        before = index_of(e)
        # The index row is written after the blob row and the epoch count: a trigger on it keeps
        # the writer inside its transaction, busy, until it is killed.
        with sqlite3.connect(path) as db:
            db.execute("CREATE TABLE stall (x INTEGER)")
            db.executemany("INSERT INTO stall VALUES (?)", [(i,) for i in range(1000)])
            db.execute("CREATE TRIGGER stall_index BEFORE INSERT ON federation_stream_chunks "
                       "BEGIN SELECT sum(a.x * b.x * c.x * d.x) FROM stall a, stall b, stall c, "
                       "stall d; END")
        child = spawn_writer(store.dsn, tmp_path)
        try:
            idle = cpu_seconds(child.pid)
            wait_until(lambda: sqlite_write_locked(path) and cpu_seconds(child.pid) > idle + 0.2,
                       30, "the writer busy inside its transaction")
        finally:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
        with sqlite3.connect(path) as db:
            db.execute("DROP TRIGGER stall_index")
            db.execute("DROP TABLE stall")
        nothing_half_and_the_next_append_works(e, before)
    finally:
        e.close_blocking()


class Blocker:
    """A psql session whose open transaction holds index row (pub, 1): an append of that
    position waits on it inside its own transaction, past its blob row."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.session = subprocess.Popen(["psql", dsn, "-q", "-X", "-v", "ON_ERROR_STOP=1"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.session.stdin.write(
            "BEGIN; INSERT INTO fenralens.federation_stream_chunks (stream_id, seq, chunk_sha, "
            "epoch, size_bytes, plaintext_size_bytes) VALUES ('pub', 1, decode(repeat('ab', 32), "
            "'hex'), 0, 1, 1);\n\\echo held\n")
        self.session.stdin.flush()
        assert self.session.stdout.readline().strip() == "held"

    def sql(self, query):
        return subprocess.run(["psql", self.dsn, "-XAt", "-c", query], capture_output=True,
                              text=True, check=True).stdout.split()

    def waiter(self):
        """The backend of the append waiting on the held row, once there is one."""
        return wait_until(lambda: self.sql(
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
            "wait_event_type = 'Lock'"), 30, "the append waiting on the held row")[0]

    def gone(self, pid):
        wait_until(lambda: not self.sql(f"SELECT pid FROM pg_stat_activity WHERE pid = {pid}"),
                   30, f"backend {pid} gone")

    def release(self):
        self.session.stdin.write("ROLLBACK;\n")
        self.session.stdin.close()
        self.session.wait(10)


def test_a_postgres_writer_killed_inside_the_append_leaves_no_row(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    try:
        e.put_blob_chunk("pub", 0, b64(b"zero"), 0)
        before = index_of(e)
        blocker = Blocker(store.dsn)
        try:
            child = spawn_writer(store.dsn, tmp_path)
            try:
                backend = blocker.waiter()
            finally:
                os.kill(child.pid, signal.SIGKILL)
                child.wait()
        finally:
            blocker.release()
        # The killed writer's session ends with its transaction unfinished: rolled back.
        blocker.gone(backend)
        nothing_half_and_the_next_append_works(e, before)
    finally:
        e.close_blocking()


def test_a_postgres_connection_cut_inside_the_append_fails_it_and_the_next_works(
        data_dir, tmp_path, capfd):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    try:
        e.put_blob_chunk("pub", 0, b64(b"zero"), 0)
        before = index_of(e)
        outcome = []

        def append():
            try:
                outcome.append(e.put_blob_chunk("pub", 1, b64(b"half"), 0))
            except Exception as error:  # handed to the assertions below
                outcome.append(error)

        blocker = Blocker(store.dsn)
        writer = threading.Thread(target=append)
        try:
            writer.start()
            backend = blocker.waiter()
            capfd.readouterr()
            blocker.sql(f"SELECT pg_terminate_backend({backend})")
            writer.join(30)
        finally:
            blocker.release()
            writer.join(30)
        [failed] = outcome
        assert isinstance(failed, RuntimeError) and str(failed) == "blob_backend", failed
        logged = capfd.readouterr().err
        assert 'error="backend: put_blob_chunk index insert: ' in logged, logged
        assert "server closed the connection unexpectedly" in logged, logged
        # The pool hands out a live connection for the next call.
        nothing_half_and_the_next_append_works(e, before)
    finally:
        e.close_blocking()
