"""Construction on SQLite, the process singleton, closing, teardown and fork."""

import fcntl
import hashlib
import json
import os
import threading
import time

import pytest

import fenra_persist as p

MISMATCH = ("Engine already constructed in this process with a different config (DSN / "
            "signing-key-id). A process hosts exactly one persist engine \u2014 attach to the "
            "existing one, or close() it before constructing a differently-configured engine.")
CLOSED = "engine has been closed \u2014 construct a new Engine(...)"


def local_identity(seeds):
    ed, pq = seeds
    return dict(local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                local_pqc_key_path=pq)


@pytest.mark.parametrize("dsn_form", ["sqlite::memory:", "sqlite://:memory:",
                                      "sqlite:///:memory:", "file"])
def test_construction_on_sqlite(data_dir, tmp_path, seeds, dsn_form):
    dsn = f"sqlite:///{tmp_path}/store.db" if dsn_form == "file" else dsn_form
    e = p.Engine(dsn, "node-signer", **local_identity(seeds))
    assert e.keyring_storage_kind() == "software_file"
    assert e.keyring_path() == str(data_dir / "node-signer.p256.key")
    assert e.self_key_id() is None
    if dsn_form == "file":
        assert (tmp_path / "store.db").exists()
    assert (data_dir / ".persist-bootstrap.lock").exists()


def test_declared_self_key_id_is_the_live_engines(data_dir, seeds):
    a = p.Engine("sqlite::memory:", "k", **local_identity(seeds))
    b = p.Engine("sqlite::memory:", "k", **local_identity(seeds))
    a.set_self_key_id("node-self")
    assert b.self_key_id() == "node-self"
    b.set_self_key_id(None)
    assert a.self_key_id() is None
    a.set_trust_threshold(1)  # any number the interpreter turns into a float
    with pytest.raises(TypeError):
        a.set_self_key_id(7)
    with pytest.raises(TypeError):
        a.set_trust_threshold("high")
    a.close()
    with pytest.raises(p.EngineClosed):
        b.set_self_key_id("node-self")


def test_same_configuration_shares_one_engine(data_dir, seeds):
    ident = local_identity(seeds)
    a = p.Engine("sqlite::memory:", "k", **ident)
    # Arguments outside the fingerprint are ignored on the second construction.
    b = p.Engine("sqlite::memory:", "k", local_key_id="node", local_pqc_key_id="node-pqc",
                 cache_mode="server", scrubber=object(), local_key_path="/nonexistent",
                 disk_pressure={"warn": "1 GB"})
    assert a is not b
    a.close()
    with pytest.raises(p.EngineClosed):
        b.self_key_id()


@pytest.mark.parametrize("change", [
    {"dsn": "sqlite:///:memory:"},
    {"signing_key_id": "other"},
    {"local_key_id": "other"},
    {"local_pqc_key_id": "other"},
])
def test_a_different_configuration_is_refused(data_dir, seeds, change):
    ident = local_identity(seeds)
    config = dict(dsn="sqlite::memory:", signing_key_id="k", **ident)
    live = p.Engine(**config)
    with pytest.raises(p.EngineConfigMismatch) as info:
        p.Engine(**{**config, **change})
    assert str(info.value) == MISMATCH
    assert live.self_key_id() is None  # the live engine is untouched


@pytest.mark.parametrize("dsn", ["mysql://db", "SQLITE::memory:", "sqlite:/x", "",
                                 "bad\n\"dsn\""])
def test_unknown_scheme(data_dir, dsn):
    with pytest.raises(ValueError) as info:
        p.Engine(dsn, "k")
    quoted = '"' + dsn.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    assert str(info.value) == (
        f"unrecognized dsn scheme: {quoted} (expected `postgresql://\u2026`, `postgres://\u2026`, "
        "`sqlite:///\u2026`, or `sqlite::memory:`)")
    # A failed construction leaves the slot free for a correct one.
    assert p.Engine("sqlite://", "k").self_key_id() is None


def test_closing_is_per_engine_and_final(data_dir):
    a = p.Engine("sqlite::memory:", "k")
    b = a.engine_handle()
    assert a.close() is None
    assert a.close() is None  # a second close changes nothing
    for handle in (a, b):
        with pytest.raises(p.EngineClosed) as info:
            handle.self_key_id()
        assert str(info.value) == CLOSED
        with pytest.raises(p.EngineClosed):
            handle.engine_handle()
        # Key-store introspection answers on a closed engine.
        assert handle.keyring_storage_kind() == "software_file"
    # The slot is free: any configuration builds a new engine.
    c = p.Engine("sqlite:///:memory:", "other")
    assert c.self_key_id() is None
    # Closing an old handle again does not touch the new engine.
    a.close()
    assert c.self_key_id() is None


def test_close_blocking_results(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    assert e.close_blocking() == "drained"
    assert e.close_blocking() == "no_engine"
    assert p.engine_teardowns_in_flight() == 0

    e = p.Engine("sqlite::memory:", "k")
    other = e.engine_handle()
    assert e.close_blocking(timeout_seconds=5.0) == "deferred"
    del other  # the last share: the runtime goes to a teardown thread
    assert p.engine_teardown_wait(10.0) == "drained"
    assert p.engine_teardowns_in_flight() == 0


def test_reset_engine_results(data_dir):
    assert p.reset_engine() == "no_engine"
    e = p.Engine("sqlite::memory:", "k")
    assert p.reset_engine(10.0) == "deferred"  # the handle e still shares the runtime
    with pytest.raises(p.EngineClosed):
        e.self_key_id()
    assert e.keyring_storage_kind() == "software_file"
    # Right after a reset, another configuration constructs without a mismatch.
    f = p.Engine("sqlite:///:memory:", "other")
    del e
    assert p.engine_teardown_wait(10.0) == "drained"
    del f
    assert p.reset_engine(10.0) == "drained"
    assert p.engine_teardown_wait(-5) == "drained"


def test_interpreter_runs_while_construction_waits(data_dir):
    """The constructor waits on the bootstrap lock with the interpreter lock released."""
    data_dir.mkdir(parents=True)
    lock_path = data_dir / ".persist-bootstrap.lock"
    holder = open(lock_path, "w")
    fcntl.flock(holder, fcntl.LOCK_EX)
    built = {}

    def construct():
        built["engine"] = p.Engine("sqlite::memory:", "k")

    worker = threading.Thread(target=construct)
    worker.start()
    ticks = 0
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        ticks += 1  # this thread keeps running Python code meanwhile
    assert worker.is_alive()
    assert ticks > 1000
    fcntl.flock(holder, fcntl.LOCK_UN)
    holder.close()
    worker.join(30)
    assert not worker.is_alive()
    assert built["engine"].self_key_id() is None


def in_child(fn):
    """Runs fn in a forked child; returns what it wrote to the pipe."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, fn().encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as r:
        out = r.read()
    os.waitpid(pid, 0)
    return out


def describe(call):
    try:
        return repr(call())
    except Exception as e:  # the child reports what it saw
        return f"{type(e).__name__}: {e}"


def test_use_across_fork(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    parent = os.getpid()
    out = in_child(lambda: "\n".join([
        str(os.getpid()),
        describe(e.self_key_id),
        describe(lambda: p.Engine("sqlite::memory:", "k").self_key_id()),
        describe(lambda: p.Engine("sqlite::memory:", "other")),
        describe(e.keyring_storage_kind),
    ]))
    child, own, same, other, kind = out.split("\n")
    prefix = f"EngineUsedAcrossFork: engine was constructed in pid {parent} but used in pid {child} \u2014 "
    assert own.startswith(prefix)
    assert own.endswith("construct the Engine after all forking is done, or set the process "
                        "multiprocessing start method to 'spawn'")
    assert same.startswith(prefix)
    assert other == f"EngineConfigMismatch: {MISMATCH}"
    assert kind == "'software_file'"
    assert e.self_key_id() is None  # the parent's engine is unaffected


def test_closed_engine_in_a_forked_child_reports_closed(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    assert in_child(lambda: describe(e.self_key_id)) == f"EngineClosed: {CLOSED}"


def test_failed_construction_after_the_runtime_counts_its_teardown(data_dir, tmp_path):
    with pytest.raises(RuntimeError):
        p.Engine("sqlite::memory:", "k", local_key_id="n",
                 local_key_path=str(tmp_path / "missing.seed"))
    assert p.engine_teardown_wait(10.0) == "drained"
    assert p.Engine("sqlite::memory:", "k").self_key_id() is None


def test_threads_share_handles_and_constructions(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    errors = []

    def worker():
        try:
            for _ in range(200):
                mine = p.Engine("sqlite::memory:", "k")
                assert mine.self_key_id() is None
                assert e.engine_handle().keyring_storage_kind() == "software_file"
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert e.close_blocking(10.0) == "drained"
    assert p.engine_teardown_wait(10.0) == "drained"


def test_envelope_vocabulary_is_the_pinned_manifest_and_answers_on_a_closed_engine(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    first = e.envelope_vocabulary()
    e.close()
    closed = e.envelope_vocabulary()
    assert closed == first
    assert list(first) == ["manifest_json", "sha256"]
    text = first["manifest_json"]
    assert first["sha256"] == hashlib.sha256(text.encode()).hexdigest()
    manifest = json.loads(text)
    # Compact, members in key order.
    assert text == json.dumps(manifest, sort_keys=True, separators=(",", ":"))
    assert manifest["contract"] == "attestation_envelope_vocabulary"
    assert manifest["version"] == 1
    assert manifest["row_members"] == ["attestation_id", "attesting_key_id", "attestation_type",
                                       "attested_key_id", "subject_key_ids", "cohort_scope",
                                       "weight"]
    assert manifest["consent_dimension_prefixes"] == [
        "consent:state:granted", "consent:state:revoked", "consent:state:expired"]
    paths = manifest["universal_paths"]
    assert len(paths) == 22 and paths[0] == "dimension" and paths[-1] == "recovery_commitments"
    assert p.Engine.envelope_vocabulary.__text_signature__ == "($self)"
