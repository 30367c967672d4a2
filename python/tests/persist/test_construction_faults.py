"""Construction under bad input and faults: refused with the value in the text, before anything
is created, and never a hang."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import fenra_persist as p

from conftest import pythonpath_env
from waits import wait_until

MEM = "sqlite::memory:"


def nothing_created(data_dir, tmp_path):
    """No key store, no database file, no identity directory."""
    return not data_dir.exists() and not list(tmp_path.glob("*.db")) \
        and not (tmp_path / "id").exists()


PATH_RULE_CASES = [
    # (kwargs, exact ValueError text)
    ({"signing_key_id": ""}, "signing_key_id must not be empty"),
    ({"signing_key_id": ".."}, "signing_key_id must not be \".\" or \"..\""),
    ({"signing_key_id": "../k"},
     "signing_key_id must not hold a path separator ('/' or '\\'): \"../k\""),
    ({"signing_key_id": "k\x00x"}, "signing_key_id must not hold a NUL byte: \"k\\x00x\""),
    ({"identity_dir": "ID", "keystore_alias": "a\\b"},
     "keystore_alias must not hold a path separator ('/' or '\\'): \"a\\\\b\""),
    ({"identity_dir": "ID", "keystore_alias": "a\nb"},
     "keystore_alias must not hold a control character: \"a\\x0ab\""),
    ({"identity_dir": "ID\x00/x", "keystore_alias": "node"}, None),
    ({"local_key_id": "n\x00", "local_key_path": "SEED"},
     "local_key_id must not hold a NUL byte: \"n\\x00\""),
    ({"local_key_id": "n", "local_key_path": "SEED\x00.bak"}, None),
    ({"local_key_id": "n", "local_key_path": "SEED", "local_pqc_key_id": "q",
      "local_pqc_key_path": "SEED\x00"}, None),
    ({"dsn": "sqlite:///DIR/node.db\x00.old"}, None),
]


@pytest.mark.parametrize("kwargs,text", PATH_RULE_CASES)
def test_identifiers_and_paths_follow_the_path_rule(data_dir, tmp_path, seeds, kwargs, text):
    seed = seeds[0]
    args = {"dsn": MEM, "signing_key_id": "k"}
    for key, value in kwargs.items():
        args[key] = value.replace("SEED", seed).replace("ID", str(tmp_path / "id")) \
            .replace("DIR", str(tmp_path))
    with pytest.raises(ValueError) as info:
        p.Engine(**args)
    if text is None:
        # A path: named, shown whole with its NUL escaped, never cut short at it.
        name = next(k for k, v in args.items() if "\x00" in v)
        value = args[name].replace("\\", "\\\\").replace("\"", "\\\"").replace("\x00", "\\x00")
        text = f"{name} must not hold a NUL byte: \"{value}\""
    assert str(info.value) == text
    assert nothing_created(data_dir, tmp_path)


CLOSED_SET_CASES = [
    ({"cache_mode": "bogus"}, "invalid cache_mode \"bogus\" (expected proxy|cache|server)"),
    ({"cache_mode": ""}, "invalid cache_mode \"\" (expected proxy|cache|server)"),
    ({"max_cache_bytes": "10 XB"},
     "max_cache_bytes: invalid byte size \"10 XB\": unknown unit \"xb\""),
    ({"max_cache_bytes": "-1"}, "max_cache_bytes: invalid byte size \"-1\": no numeric component"),
    ({"max_cache_bytes": "1.2.3"},
     "max_cache_bytes: invalid byte size \"1.2.3\": numeric component not a number"),
    ({"max_cache_bytes": " "}, "max_cache_bytes: invalid byte size \" \": empty"),
    ({"cache_mode": "server", "max_cache_bytes": "x"},
     "max_cache_bytes: invalid byte size \"x\": no numeric component"),
    ({"disk_pressure": 5}, "disk_pressure must be a dict of overrides"),
    ({"disk_pressure": [("warn_free_bytes", 1)]}, "disk_pressure must be a dict of overrides"),
    ({"disk_pressure": {"stop_free_bytes": None}},
     "disk_pressure.stop_free_bytes must be a byte string or int"),
    ({"disk_pressure": {"crit_free_bytes": -1}},
     "disk_pressure.crit_free_bytes must be a byte string or int"),
    ({"disk_pressure": {"host_at_risk_bytes": 2**64}},
     "disk_pressure.host_at_risk_bytes must be a byte string or int"),
    ({"disk_pressure": {"warn_free_bytes": "3 qq"}},
     "disk_pressure.warn_free_bytes: invalid byte size \"3 qq\": unknown unit \"qq\""),
]


@pytest.mark.parametrize("kwargs,text", CLOSED_SET_CASES)
def test_closed_set_options_are_refused_before_anything_is_created(data_dir, tmp_path, kwargs,
                                                                   text):
    dsn = f"sqlite://{tmp_path / 'node.db'}"
    with pytest.raises(ValueError) as info:
        p.Engine(dsn, "k", **kwargs)
    assert str(info.value) == text
    assert nothing_created(data_dir, tmp_path)


@pytest.mark.parametrize("kwargs", [
    {"cache_mode": " Cache "},
    {"cache_mode": "PROXY", "cache_ttl_seconds": 0},
    {"max_cache_bytes": "1.5kb"},
    {"disk_pressure": {"warn_free_bytes": "3 GiB", "crit_free_bytes": 5,
                       "poll_interval": "not a number", "monitor_path": 7, "other": None}},
])
def test_valid_options_are_accepted(data_dir, kwargs):
    assert p.Engine(MEM, "k", **kwargs).self_key_id() is None


def test_a_live_engine_ignores_the_options_of_an_equal_construction(data_dir):
    e = p.Engine(MEM, "k")
    # Nothing but the fingerprint is looked at: a handle on the same engine.
    again = p.Engine(MEM, "k", cache_mode="bogus", disk_pressure=5)
    assert again.self_key_id() is None
    e.close_blocking()


def test_seed_faults_carry_the_path_and_never_hang(data_dir, tmp_path):
    fifo = tmp_path / "fifo.seed"
    os.mkfifo(fifo)
    huge = tmp_path / "huge.seed"
    with open(huge, "wb") as f:
        f.truncate(1 << 30)  # sparse: reading it whole would cost a gigabyte
    cases = [
        (str(fifo), RuntimeError, f"seed read ({fifo}): not a regular file"),
        (str(tmp_path), RuntimeError, f"seed read ({tmp_path}): Is a directory (os error 21)"),
        (str(huge), ValueError,
         f"seed wrong length: got 1073741824 bytes from {huge}, expected 32"),
        (str(tmp_path / "absent.seed"), RuntimeError,
         f"seed read ({tmp_path / 'absent.seed'}): No such file or directory (os error 2)"),
    ]
    dsn = f"sqlite://{tmp_path / 'node.db'}"
    for key_path, exc, text in cases:
        started = time.monotonic()
        with pytest.raises(exc) as info:
            p.Engine(dsn, "k", local_key_id="n", local_key_path=key_path)
        assert str(info.value) == text
        assert time.monotonic() - started < 10
        # Found before the database was created or a platform key minted.
        assert not (tmp_path / "node.db").exists()
        assert not data_dir.exists()


def test_unprovisioned_sealed_identity_creates_nothing(data_dir, tmp_path):
    with pytest.raises(RuntimeError):
        p.Engine(f"sqlite://{tmp_path / 'node.db'}", "k", identity_dir=str(tmp_path / "id"),
                 keystore_alias="node")
    assert nothing_created(data_dir, tmp_path)


def test_ctrl_c_interrupts_a_construction_that_waits(data_dir, tmp_path):
    """A construction waiting for the bootstrap lock ends at SIGINT with KeyboardInterrupt."""
    import fcntl
    data_dir.mkdir(parents=True)
    holder = open(data_dir / ".persist-bootstrap.lock", "w")
    fcntl.flock(holder, fcntl.LOCK_EX)
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import signal, sys, fenra_persist as p
            # A child started from a background job inherits SIGINT ignored; the host this
            # test stands for handles it.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            print("ready", flush=True)
            try:
                p.Engine("sqlite::memory:", "k")
            except KeyboardInterrupt:
                print("interrupted", flush=True)
                # The slot stayed free; the lock is still held, so only the handle-less
                # functions are tried.
                print(p.reset_engine(1.0), flush=True)
        """)],
        env=pythonpath_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        # The construction opens the lock file and then polls it: once the child holds the
        # file open, it waits for the lock.
        lock = os.path.realpath(data_dir / ".persist-bootstrap.lock")
        fds = "/proc/%d/fd" % child.pid

        def waiting():
            assert child.poll() is None, child.communicate()
            return any(os.readlink(os.path.join(fds, fd)) == lock for fd in os.listdir(fds))

        wait_until(waiting, 60, "the child opening the bootstrap lock", ignoring=OSError)
        child.send_signal(signal.SIGINT)
        # Generous for a loaded machine; the child's log is shown when it does not end.
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            _, err = child.communicate()
            pytest.fail("the interrupted construction did not end; its log:\n" + err)
    finally:
        child.kill()
        holder.close()
    assert out.splitlines() == ["interrupted", "no_engine"], err
