"""Engine.register_public_key on a SQLite file, an in-memory SQLite store and PostgreSQL (under
scripts/with-postgres): a key id is registered once, a repeat is harmless, another key under a
known id is reported and never stored, and an expiry that does not read is refused before
anything is written."""

import hashlib
import sqlite3
import subprocess

import pytest

import fenra_persist as p
from test_lens_doors import engine

KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
# The same 32 bytes without the padding: another text, so a collision.
UNPADDED = KEY.rstrip("=")


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    if request.param == "file":
        return "sqlite:///" + str(tmp_path / "node.db")
    if request.param == "memory":
        return "sqlite::memory:"
    from record_stores import scratch_postgres_dsn
    return scratch_postgres_dsn()


def stored(dsn, key_id):
    """(key text, algorithm, description, expires_at in UTC without offset, added_by) of the row,
    or None; None for a store that cannot be read from outside the engine."""
    if dsn == "sqlite::memory:":
        return None
    if dsn.startswith("sqlite:///"):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
            row = db.execute("SELECT public_key_base64, algorithm, description, expires_at, "
                             "added_by FROM accord_public_keys WHERE key_id = ?",
                             (key_id,)).fetchone()
        if row and row[3] is not None:
            assert row[3].endswith("+00:00"), row
            row = row[:3] + (row[3][:-len("+00:00")],) + row[4:]
        return row
    sql = ("SELECT public_key_base64, algorithm, coalesce(description, '<null>'), "
           "coalesce(to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS'), "
           "'<null>'), coalesce(added_by, '<null>') FROM fenralens.accord_public_keys "
           f"WHERE key_id = '{key_id}'")
    out = subprocess.run(["psql", dsn, "-At", "-F", "|", "-c", sql], text=True,
                         capture_output=True, check=True).stdout.strip()
    if not out:
        return None
    return tuple(None if v == "<null>" else v for v in out.split("|"))


def holds(dsn, key_id, row):
    """The stored row is `row`, where the store can be read from outside."""
    if dsn != "sqlite::memory:":
        assert stored(dsn, key_id) == row


def test_the_method_publishes_its_signature(data_dir, seeds):
    assert p.Engine.register_public_key.__text_signature__ == (
        "($self, signature_key_id, public_key_b64, algorithm=None, description=None, "
        "expires_at=None, added_by=None)")


def test_a_key_id_registers_once_and_is_never_rotated(data_dir, seeds, store):
    e = engine(store, seeds)
    first = e.register_public_key("agent-key", KEY, description="first",
                                  expires_at="2030-01-01T00:00:00+02:00", added_by="ops")
    assert first == {"status": "registered", "key_id": "agent-key"}
    assert list(first) == ["status", "key_id"]
    row = (KEY, "Ed25519", "first", "2029-12-31T22:00:00", "ops")
    holds(store, "agent-key", row)
    # A repeat with other columns changes nothing.
    again = e.register_public_key("agent-key", KEY, algorithm="MlDsa65", description="second",
                                  expires_at=None, added_by="boot")
    assert again == {"status": "already_registered", "key_id": "agent-key"}
    for other in (UNPADDED, "not base64 at all"):
        collision = e.register_public_key(signature_key_id="agent-key", public_key_b64=other)
        assert collision == {
            "status": "rotation_collision", "key_id": "agent-key",
            "existing_key_sha256_of_pubkey_base64_text": hashlib.sha256(KEY.encode()).hexdigest()}
    holds(store, "agent-key", row)
    # Any algorithm text and any key text are stored as given.
    assert e.register_public_key("pq-key", "not base64 at all", "MlDsa65")["status"] == \
        "registered"
    holds(store, "pq-key", ("not base64 at all", "MlDsa65", None, None, None))


@pytest.mark.parametrize("expires_at,quoted", [
    ("tomorrow", '"tomorrow"'),
    ('2030-01-01 "x"', '"2030-01-01 \\"x\\""'),
    ("2030-13-01T00:00:00Z", '"2030-13-01T00:00:00Z"'),
])
def test_an_expiry_that_does_not_read_is_refused_before_the_write(data_dir, seeds, tmp_path,
                                                                 expires_at, quoted):
    dsn = "sqlite:///" + str(tmp_path / "node.db")
    e = engine(dsn, seeds)
    with pytest.raises(ValueError) as caught:
        e.register_public_key("agent-key", KEY, expires_at=expires_at)
    assert str(caught.value).startswith(f"expires_at must be ISO-8601 (got {quoted}): "), \
        str(caught.value)
    assert stored(dsn, "agent-key") is None
    assert e.register_public_key("agent-key", KEY)["status"] == "registered"


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((), {}, TypeError, "Engine.register_public_key() missing 2 required positional arguments"),
    (("k", None), {}, TypeError, "'None' is not an instance of 'str'"),
    (("k", KEY), {"algorithm": 1}, TypeError, "is not an instance of 'str'"),
    (("k", KEY), {"key": "x"}, TypeError, "got an unexpected keyword argument 'key'"),
])
def test_bad_arguments_are_refused(data_dir, seeds, args, kwargs, exc, text):
    e = engine("sqlite::memory:", seeds)
    with pytest.raises(exc) as caught:
        e.register_public_key(*args, **kwargs)
    assert text in str(caught.value)


def test_a_failing_store_is_a_runtime_error_naming_the_registration(data_dir, seeds, tmp_path):
    dsn = "sqlite:///" + str(tmp_path / "node.db")
    e = engine(dsn, seeds)
    with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
        db.execute("DROP TABLE accord_public_keys")
    with pytest.raises(RuntimeError) as caught:
        e.register_public_key("agent-key", KEY)
    assert str(caught.value).startswith("register: backend: register_accord_public_key: "), \
        str(caught.value)
    assert "no such table: accord_public_keys" in str(caught.value)
