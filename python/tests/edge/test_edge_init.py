"""init_edge_runtime up to its transports: the option checks in their order with their texts,
the intake of the engine's capsules and its refusals, the federation key id and the
de-admission gate, and the blocking bridge to the engine's runtime (threads run while it waits,
stall warnings, a task dropped unrun). Engines are real; a refusal is staged by a proxy object
in front of one, or by a capsule built here with ctypes."""

import base64
import ctypes
import json
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import fenra_edge as fe
import fenra_persist as p
from conftest import pythonpath_env, spins_while

# An identity path that cannot be created: construction gets as far as the mesh transport,
# which refuses it, so nothing binds or dials.
NO_TRANSPORT = "ReticulumTransport::new: "
UNMAKEABLE = "/dev/null/identity"  # under a file: no directory can be made there
ENGINE_FLOOR = "runtime_handle_capsule"  # in the first refusal of an object without capsules

MISSING = object()


class Proxy:
    """An engine with some methods replaced (MISSING: absent); the rest are the real engine's."""

    def __init__(self, real, **replaced):
        self._real = real
        self._replaced = replaced

    def __getattr__(self, name):
        if name in self._replaced:
            value = self._replaced[name]
            if value is MISSING:
                raise AttributeError(name)
            return value
        return getattr(self._real, name)


@pytest.fixture
def engine(data_dir, tmp_path, seeds):
    ed, pq = seeds
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
                 local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield e
    e.close_blocking()


def init(engine, tmp_path=None, **options):
    return fe.init_edge_runtime(engine, UNMAKEABLE, **options)


# ---- the checks before the engine is touched ---------------------------------------------------

HTTPS = {"https_listen_addr": "127.0.0.1:8443"}
DEV = {**HTTPS, "https_dev_self_signed": True}

EARLY = [
    ({"https_listen_addr": "nope"}, "https_listen_addr parse: invalid socket address syntax"),
    # The address is parsed before the TLS options are looked at.
    ({"https_listen_addr": "nope", "https_dev_self_signed": True, "https_tls_cert_path": "c"},
     "https_listen_addr parse: invalid socket address syntax"),
    (HTTPS, "https_listen_addr is set in non-dev mode but https_tls_cert_path and "
            "https_tls_key_path are both unset \u2014 a production HTTPS listener needs a cert+key "
            "pair (or enable https_dev_self_signed)"),
    ({**DEV, "https_tls_cert_path": "c"},
     "conflicting TLS config: dev_self_signed and cert paths cannot both be set"),
    ({**HTTPS, "https_tls_key_path": "k"},
     "https_tls_cert_path and https_tls_key_path must both be set (got only one)"),
    ({"disable_reticulum": True},
     "disable_reticulum=True requires https_listen_addr to be set (an edge with no transports "
     "cannot send or receive)"),
    ({"local_instance_role": "Auto"},
     "local_instance_role must be one of 'auto'/'server'/'client', got \"Auto\""),
    ({**DEV, "disable_reticulum": True, "local_instance_name": "shared"},
     "local_instance_name is set but disable_reticulum=True \u2014 shared-instance mode is a "
     "Reticulum-transport configuration and has no effect without Reticulum"),
    ({"agent_mode": "relay\n"},
     "agent_mode must be one of 'client'/'proxy'/'server', got \"relay\\n\""),
    ({"canonical_bootstrap_peers": [{"alias": "a"}]}, "canonical_bootstrap_peers: missing key_id"),
    ({"canonical_bootstrap_peers": [{"key_id": 7}]}, "canonical_bootstrap_peers.key_id: "),
    ({"canonical_bootstrap_peers": [{"key_id": "k", "alias": 3}]},
     "canonical_bootstrap_peers.alias: "),
    ({"canonical_bootstrap_peers": [{"key_id": "k"}]},
     "canonical_bootstrap_peers[0]: missing pubkey_ed25519_base64"),
    ({"canonical_bootstrap_peers": [{"key_id": "k", "pubkey_ed25519_base64": "AA"},
                                    {"key_id": "j", "pubkey_ed25519_base64": b"AA"}]},
     "canonical_bootstrap_peers[1].pubkey_ed25519_base64: "),
    ({"canonical_bootstrap_peers": [{"key_id": "k", "pubkey_ed25519_base64": "A",
                                     "transport_hint": 5}]},
     "canonical_bootstrap_peers[0].transport_hint: "),
    ({"canonical_bootstrap_peers": [{"key_id": "k", "pubkey_ed25519_base64": "A",
                                     "description": 5}]},
     "canonical_bootstrap_peers[0].description: "),
    ({"hybrid_policy": "STRICT"},
     'unknown hybrid_policy "STRICT"; expected one of "strict" / "soft" / "ed25519_fallback"'),
    ({"hybrid_policy": "soft-freshness"},
     'unknown hybrid_policy "soft-freshness"; expected one of "strict" / "soft" / '
     '"ed25519_fallback"'),
    ({"hybrid_policy": 'a"b\\'},
     'unknown hybrid_policy "a\\"b\\\\"; expected one of "strict" / "soft" / "ed25519_fallback"'),
    ({"transport_binding_enforcement": "Advisory"},
     'init_edge_runtime: transport_binding_enforcement must be one of "advisory" | "warn_only" | '
     '"require_transport_binding", got "Advisory"'),
    ({"bundle_save_gate": "require_bundle_for_rooted_save "},
     'init_edge_runtime: bundle_save_gate must be one of "off" | '
     '"require_bundle_for_rooted_save", got "require_bundle_for_rooted_save "'),
    # Checks run in order: the HTTPS fault is reported before a bad policy or mode.
    ({**HTTPS, "agent_mode": "x", "hybrid_policy": "x"}, "https_listen_addr is set in non-dev"),
    ({"agent_mode": "x", "hybrid_policy": "x"}, "agent_mode must be one of"),
]


@pytest.mark.parametrize("options, text", EARLY)
def test_checks_before_the_engine_refuse_with_their_texts(options, text):
    # The engine is never touched: an object without a single capsule method will do.
    with pytest.raises(ValueError) as refused:
        init(object(), **options)
    assert type(refused.value) is ValueError
    assert str(refused.value).startswith(text)
    if text.endswith(": "):
        assert len(str(refused.value)) > len(text)  # the downcast failure follows


class RaisingAttribute:
    """An entry whose attribute lookup raises: the mapping item is read instead."""

    @property
    def key_id(self):
        raise RuntimeError("attribute lookup failed")

    def __getitem__(self, name):
        return {"key_id": "k", "pubkey_ed25519_base64": "AA"}[name]


ACCEPTED = [
    {},
    {"hybrid_policy": "Strict"},
    {"hybrid_policy": "SoftFreshness", "soft_freshness_window_seconds": 0},
    {"hybrid_policy": "soft_freshness"},
    {"hybrid_policy": "fallback"},
    {"hybrid_policy": "Ed25519Fallback", "agent_mode": "client"},
    {"agent_mode": "server", "local_instance_role": "client"},
    {"transport_binding_enforcement": "require_transport_binding"},
    {"transport_binding_enforcement": "warn_only", "local_instance_role": "server"},
    {**DEV},
    {**HTTPS, "https_tls_cert_path": "c", "https_tls_key_path": "k"},
    {"canonical_bootstrap_peers": []},
    {"canonical_bootstrap_peers": [{"key_id": "k", "alias": None, "pubkey_ed25519_base64": "A"}]},
    {"canonical_bootstrap_peers": [RaisingAttribute()]},
    {"trust_recursion_depth": 0},
    {"trust_recursion_depth": 255, "disk_budget_bytes": 0},
]


@pytest.mark.parametrize("options", ACCEPTED)
def test_accepted_options_go_on_to_the_engine(options):
    with pytest.raises(RuntimeError) as refused:
        init(object(), **options)
    assert ENGINE_FLOOR in str(refused.value)


CONVERSION = [
    ({"bootstrap_peers": "127.0.0.1:4242"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"canonical_bootstrap_peers": "peer"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"trust_recursion_depth": 256}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"trust_recursion_depth": -1}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"announce_interval_seconds": -1}, OverflowError, None),
    ({"local_epoch": 2 ** 64}, OverflowError, None),
    ({"https_bearer_secret": "secret"}, TypeError, "https_bearer_secret"),
    ({"https_mtls_required": 1}, TypeError, "https_mtls_required"),
    ({"transit": "yes"}, TypeError, "transit"),
    ({"ifac_size": "8"}, TypeError, "ifac_size"),
    ({"hybrid_policy": None}, TypeError, "hybrid_policy"),
]


@pytest.mark.parametrize("options, cls, text", CONVERSION)
def test_conversion_refuses_before_any_check(options, cls, text):
    # Together with a fault of the first check, which is never reached.
    with pytest.raises(cls) as refused:
        init(object(), https_listen_addr="nope", **options)
    if text is not None:
        assert text in str(refused.value)


# ---- the checks after the capsules --------------------------------------------------------------

PASS = "ifac-passphrase"
LATE = [
    ({"listen_addr": "localhost:4242"}, "listen_addr parse: invalid socket address syntax"),
    ({"listen_addr": "127.0.0.1:65536"}, "listen_addr parse: invalid socket address syntax"),
    ({"bootstrap_peers": ["127.0.0.1:4243", "[::1]:4244", "peer\t:1"]},
     'bootstrap_peers entry "peer\\t:1" parse: invalid socket address syntax'),
    ({"ifac_size": 16}, "init_edge_runtime: ifac_passphrase and ifac_size must be provided "
                        "together (IFAC needs both; ifac_netname is optional)"),
    ({"ifac_passphrase": PASS, "ifac_netname": "n"}, "init_edge_runtime: ifac_passphrase and "
                                                     "ifac_size must be provided together"),
    ({"ifac_netname": "n"}, "init_edge_runtime: ifac_netname is set without "
                            "ifac_passphrase/ifac_size \u2014 naming a network does not scope it. "
                            "Supply the passphrase + size to gate the port to members, or drop "
                            "ifac_netname."),
    ({"local_instance_name": "shared", "transit": False},
     "init_edge_runtime: node-wide transit/IFAC (scoped transit) cannot be combined with "
     "local_instance_name (shared-instance mode) \u2014 the shared rnsd owns the interfaces, so "
     "the posture would be silently ignored. Configure IFAC on the shared instance instead."),
    ({"local_instance_name": "shared", "ifac_passphrase": PASS, "ifac_size": 16},
     "init_edge_runtime: node-wide transit/IFAC (scoped transit) cannot be combined"),
    # Without Reticulum the IFAC checks still run.
    ({**DEV, "disable_reticulum": True, "ifac_netname": "n"},
     "init_edge_runtime: ifac_netname is set without"),
]


def test_checks_after_the_capsules_refuse_with_their_texts(engine):
    for options, text in LATE:
        with pytest.raises(ValueError) as refused:
            init(engine, **options)
        assert str(refused.value).startswith(text), options
    # Valid late options reach the transports.
    for options in ({"local_instance_name": "shared", "local_instance_role": "server"},
                    {"local_instance_name": "shared", "local_instance_role": "client"},
                    {"ifac_passphrase": PASS, "ifac_size": 16, "ifac_netname": "n", "transit": True},
                    {"listen_addr": "[::1]:4242", "bootstrap_peers": ["10.0.0.1:1", "[fe80::1%lo]:2"]}):
        with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
            init(engine, **options)


def test_an_auto_role_is_elected_through_the_directory(engine):
    # The store grants the free name's lease, so the election completes and the options reach
    # the transports as a given role's do.
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(engine, local_instance_name='sha"red')


def test_a_missing_capsule_is_reported_before_a_bad_listen_address(engine):
    with pytest.raises(RuntimeError) as refused:
        init(Proxy(engine, executor_capsule=MISSING), listen_addr="bad")
    assert "executor_capsule" in str(refused.value)


# ---- the intake of the engine's capsules -------------------------------------------------------

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

SPAWN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
DROP = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class ExecutorTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("spawn", SPAWN), ("drop", DROP)]


class OpsTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("build_op", ctypes.c_void_p),
                ("drop", DROP)]


class Handle(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.c_void_p)]


class Record(ctypes.Structure):
    _fields_ = [("handle", ctypes.POINTER(Handle)), ("reserved", ctypes.c_uint64 * 2)]


def crafted_capsule(table, name, keep):
    """A capsule of `name` over a record whose handle points at `table`; `keep` holds the parts."""
    handle = Handle(None, ctypes.addressof(table))
    record = Record(ctypes.pointer(handle))
    name_bytes = name.encode()
    keep += [table, handle, record, name_bytes]
    return capsule_new(ctypes.addressof(record), name_bytes, None)


def raiser(error):
    def call():
        raise error
    return call


class LookupRaises(Proxy):
    """An engine whose attribute lookup of `local_signer_capsule` raises RuntimeError."""

    def __getattr__(self, name):
        if name == "local_signer_capsule":
            raise RuntimeError("lookup failed")
        return super().__getattr__(name)


def test_an_optional_capsule_whose_lookup_raises_counts_as_absent(engine):
    # Absent, not a TypeError: with a P-256 key store, an engine whose local signer is absent
    # has no Ed25519 key to name the node by.
    with pytest.raises(RuntimeError, match=r"^init_edge_runtime: federation pubkey is 65 bytes"):
        init(LookupRaises(engine))


def test_capsule_refusals(engine):
    keep = []
    v2 = ExecutorTable(2, SPAWN(lambda data, task: None), DROP(lambda data: None))
    dir6 = OpsTable(6, None, DROP(lambda data: None))
    empty_record = Record()  # a record whose handle is null
    cases = [
        ({"runtime_handle_capsule": MISSING}, RuntimeError,
         r"^fenra_edge needs fenra_persist 2\.8\.0 or later .*runtime_handle_capsule"),
        ({"executor_capsule": MISSING}, RuntimeError,
         r"^fenra_edge needs fenra_persist 3\.13\.0 or later .*executor_capsule"),
        ({"directory_ops_capsule": MISSING}, RuntimeError,
         r"^fenra_edge needs fenra_persist 11\.8\.2 or later .*directory_ops_capsule"),
        ({"keyring_signer_capsule": MISSING}, TypeError,
         r"^engine doesn't expose keyring_signer_capsule method \(persist 2\.7\.0\+ cohabitation "
         r"surface required\): keyring_signer_capsule$"),
        ({"outbound_queue_capsule": lambda: None}, TypeError,
         r"^engine\.outbound_queue_capsule\(\) did not return a PyCapsule \(got NoneType\); "
         r"persist 2\.7\.0\+ cohabitation contract violated$"),
        ({"outbound_queue_capsule": engine.keyring_signer_capsule}, TypeError,
         r"^engine\.outbound_queue_capsule\(\): pointer_checked: .*incorrect name"),
        ({"runtime_handle_capsule": lambda: capsule_new(ctypes.addressof(v2), None, None)},
         TypeError, r"^engine\.runtime_handle_capsule\(\): pointer_checked: "),
        ({"executor_capsule": lambda: crafted_capsule(v2, "fenra_persist::executor_capsule_v1",
                                                      keep)},
         RuntimeError,
         r"^persist executor_capsule ABI version mismatch \u2014 capsule v2, edge expects v1; "
         r"upgrade fenra-persist or pin edge to a compatible floor$"),
        ({"directory_ops_capsule": lambda: crafted_capsule(dir6, "fenra_persist::directory_ops_v1",
                                                           keep)},
         RuntimeError,
         r"^init_edge_runtime: build_ops_directory \(directory_ops_capsule\) failed: .*"
         r"directory capsule ABI version mismatch \(capsule=6, expected=7\)"),
        ({"executor_capsule": lambda: capsule_new(ctypes.addressof(empty_record),
                                                  b"fenra_persist::executor_capsule_v1", None)},
         TypeError, r"^engine\.executor_capsule\(\): pointer_checked: the capsule holds no handle$"),
        ({"trust_scoring_capsule": engine.keyring_signer_capsule}, TypeError,
         r"^trust_scoring_capsule: pointer_checked: "),
        ({"local_signer_capsule": engine.keyring_signer_capsule}, TypeError,
         r"^local_signer_capsule: pointer_checked: "),
        ({"trust_scoring_capsule": lambda: None}, TypeError,
         r"^engine\.trust_scoring_capsule\(\) did not return a PyCapsule \(got 'None' is not an "
         r"instance of 'PyCapsule'\); persist 3\.5\.1 cohabitation contract violated$"),
        ({"local_signer_capsule": lambda: 5}, TypeError,
         r"^engine\.local_signer_capsule\(\) did not return a PyCapsule \(got 'int' object is not "
         r"an instance of 'PyCapsule'\); persist 3\.1\.1 cohabitation contract violated$"),
        # Only the exact refusal word means unavailable.
        ({"local_signer_capsule": raiser(ValueError("local_signer_unavailable "))}, TypeError,
         r"^engine\.local_signer_capsule\(\) raised: ValueError: local_signer_unavailable $"),
        ({"trust_scoring_capsule": raiser(KeyError("x"))}, TypeError,
         r"^engine\.trust_scoring_capsule\(\) raised: KeyError: 'x'$"),
    ]
    for replaced, cls, pattern in cases:
        with pytest.raises(cls) as refused:
            init(Proxy(engine, **replaced))
        assert type(refused.value) is cls, replaced
        assert re.search(pattern, str(refused.value)), str(refused.value)
    # The real engine still serves a construction afterwards.
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(engine)


def test_an_engine_without_a_local_signer_and_a_p256_key_store_is_refused(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "bare.db"), "node-signer")
    try:
        with pytest.raises(RuntimeError) as refused:
            init(e)
        assert str(refused.value) == (
            "init_edge_runtime: federation pubkey is 65 bytes, not Ed25519's 32 \u2014 "
            "hardware-HSM-only keyring is unsupported for the cohabitation init surface; use a "
            "software Ed25519 local_key_path on the Engine")
    finally:
        e.close_blocking()


def test_optional_capsules_and_the_deadmission_gate_are_logged_not_fatal(engine, capfd):
    calls = []
    held = {}

    def set_self_key_id(key_id):
        calls.append(key_id)
        held["id"] = key_id

    gate = Proxy(engine, trust_scoring_capsule=MISSING, set_self_key_id=set_self_key_id,
                 self_key_id=lambda: held.get("id"))
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(gate)
    err = capfd.readouterr().err
    assert "fenra_persist.Engine does not expose trust_scoring_capsule() (persist < 3.5.1)" in err
    # The self key id is the federation key id the signers carry, read back: the gate is armed.
    assert len(calls) == 1 and calls[0].startswith("node-")
    assert "de-admission gate ARMED \u2014 engine.self_key_id set + read back" in err
    assert f"self_key_id={calls[0]}" in err
    assert f"(engine.local_signer_capsule()) key_id={calls[0]}" in err
    # A read-back of None leaves the gate dormant, and construction goes on.
    dormant = Proxy(engine, set_self_key_id=lambda key_id: None, self_key_id=lambda: None)
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(dormant)
    err = capfd.readouterr().err
    assert "engine.set_self_key_id did NOT read back" in err
    assert 'readback=""' in err
    # Without set_self_key_id at all: the dormant warning, and on.
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(Proxy(engine, set_self_key_id=MISSING))
    assert "engine.set_self_key_id unavailable (pre-v22 persist Engine?)" in capfd.readouterr().err


# ---- the blocking bridge ------------------------------------------------------------------------

# An executor capsule whose tasks run on Python threads: a construction step that waited with
# the interpreter lock held could never see its task run, so every wait here proves the lock was
# released. Run in a child interpreter, whose stderr holds the log.
PY_EXECUTOR = textwrap.dedent('''
    import ctypes, os, sys, threading, time
    import fenra_edge as fe, fenra_persist as p

    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    capsule_new = ctypes.pythonapi.PyCapsule_New
    capsule_new.restype = ctypes.py_object
    capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    SPAWN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
    DROP = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    POLL = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)

    class Ops(ctypes.Structure):
        _fields_ = [("release", RELEASE), ("size", ctypes.c_size_t), ("align", ctypes.c_size_t),
                    ("poll", POLL)]

    class Task(ctypes.Structure):
        _fields_ = [("state", ctypes.c_void_p), ("ops", ctypes.POINTER(Ops))]

    class Table(ctypes.Structure):
        _fields_ = [("abi_version", ctypes.c_uint32), ("spawn", SPAWN), ("drop", DROP)]

    class Handle(ctypes.Structure):
        _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.c_void_p)]

    class Record(ctypes.Structure):
        _fields_ = [("handle", ctypes.POINTER(Handle)), ("reserved", ctypes.c_uint64 * 2)]

    real = p.Engine(sys.argv[1], "node-signer", local_key_id="node", local_key_path=sys.argv[2],
                    local_pqc_key_id="node-pqc", local_pqc_key_path=sys.argv[3])
    # The engine's own spawn, for the tasks of the steps that wait holding the interpreter lock:
    # a Python thread could never run those, and they must not need to.
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    real_capsule = real.executor_capsule()
    real_record = Record.from_address(get_pointer(real_capsule, b"fenra_persist::executor_capsule_v1"))
    real_table = Table.from_address(real_record.handle.contents.vtable)
    real_data = real_record.handle.contents.data

    MODE = os.environ["EXECUTOR_MODE"]       # "delay" or "drop"
    DELAY = float(os.environ.get("EXECUTOR_DELAY", "0"))
    spawned = []

    def run(state, ops, delay):
        time.sleep(delay)
        while ops.poll(state) == 0:
            time.sleep(0.001)
        ops.release(state)

    def spawn(data, cell):
        spawned.append(threading.current_thread().name)
        if len(spawned) > 1:
            real_table.spawn(real_data, cell)
            return
        task = Task.from_address(cell)
        state, ops = task.state, task.ops.contents
        libc.free(cell)
        if MODE == "drop":
            ops.release(state)
            return
        # The first task, the federation key read, waits without the lock: a Python thread runs
        # it, late.
        threading.Thread(target=run, args=(state, ops, DELAY), daemon=True).start()

    spawn_fn, drop_fn = SPAWN(spawn), DROP(lambda data: None)
    table = Table(1, spawn_fn, drop_fn)
    handle = Handle(None, ctypes.addressof(table))
    record = Record(ctypes.pointer(handle))
    name = b"fenra_persist::executor_capsule_v1"
    capsule = capsule_new(ctypes.addressof(record), name, None)

    class Engine:
        def __init__(self, real):
            self.real = real
        def executor_capsule(self):
            return capsule
        def __getattr__(self, attr):
            return getattr(self.real, attr)

    outcome = []

    def build():
        try:
            fe.init_edge_runtime(Engine(real), "/dev/null/identity")
        except BaseException as error:
            outcome.append(error)

    worker = threading.Thread(target=build)
    ticks = 0
    worker.start()
    while worker.is_alive():
        ticks += 1
    worker.join()
    error = outcome[0]
    print("OUTCOME", type(error).__name__, isinstance(error, Exception), error)
    print("TICKS", ticks)
    print("SPAWNS", len(spawned))
    real.close_blocking()
''')


def run_bridge(tmp_path, seeds, mode, delay=0.0, stall=None):
    env = pythonpath_env()
    env["EXECUTOR_MODE"] = mode
    env["EXECUTOR_DELAY"] = str(delay)
    env["FENRA_DATA_DIR"] = str(tmp_path / "child-data")
    env["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
    env.pop("FENRA_EDGE_RUN_ASYNC_STALL_WARN_MS", None)
    if stall is not None:
        env["FENRA_EDGE_RUN_ASYNC_STALL_WARN_MS"] = stall
    db = "sqlite:///" + str(tmp_path / f"bridge-{mode}-{stall}.db")
    done = subprocess.run([sys.executable, "-c", PY_EXECUTOR, db, *seeds], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    warnings = [line for line in done.stderr.splitlines() if "run_async stalled" in line]
    return lines, warnings


def test_construction_waits_without_the_interpreter_lock(tmp_path, seeds):
    lines, warnings = run_bridge(tmp_path, seeds, "delay", delay=0.4)
    # Every task ran on a Python thread while construction waited, and the waiting thread's
    # sibling kept running meanwhile.
    assert lines["OUTCOME"].startswith(f"RuntimeError True {NO_TRANSPORT}")
    # The key read, then the directory's waits (canonical withdrawals, the boot-load) on the
    # engine's own spawn while the lock was held.
    assert int(lines["SPAWNS"]) >= 3
    assert int(lines["TICKS"]) > 10_000
    assert warnings == []  # 0.4 s is within the default threshold of 5 s


@pytest.mark.parametrize("stall, expected", [
    # One warning per 100 ms of a wait of at least 450 ms: 4 or more, more on a loaded machine.
    ("+100", (4, 60)),
    ("100", (4, 60)),
    ("0", (0, 0)),
    ("", (0, 0)), ("abc", (0, 0)), ("-1", (0, 0)), (" 100", (0, 0)), ("100ms", (0, 0)),
    ("18446744073709551616", (0, 0)),   # beyond 64 bits: the default
    ("18446744073709551615", (0, 0)),   # accepted, and never reached
])
def test_stall_warnings_follow_the_threshold(tmp_path, seeds, stall, expected):
    lines, warnings = run_bridge(tmp_path, seeds, "delay", delay=0.45, stall=stall)
    assert lines["OUTCOME"].startswith(f"RuntimeError True {NO_TRANSPORT}")
    low, high = expected
    assert low <= len(warnings) <= high, warnings
    elapsed = [int(re.search(r"elapsed_ms=(\d+)", w).group(1)) for w in warnings]
    assert elapsed == sorted(elapsed)
    for w in warnings:
        assert "threshold_ms=100" in w
        assert "fenra_edge::ffi::" in w


@pytest.mark.parametrize("stall, text", [
    (None, "fenra_edge::run_async spawned task ended without sending (panic inside the task or "
           "runtime shutdown \u2014 check tracing logs for the underlying error)"),
    ("0", "fenra_edge::run_async spawned task ended without sending (panic inside the task or "
          "runtime shutdown \u2014 check tracing logs): RecvError"),
])
def test_a_task_dropped_unrun_is_an_internal_failure(tmp_path, seeds, stall, text):
    lines, _ = run_bridge(tmp_path, seeds, "drop", stall=stall)
    # Not an Exception: a host's `except Exception` does not swallow it.
    assert lines["OUTCOME"] == f"InternalFailure False {text}"
    assert lines["SPAWNS"] == "1"


# ---- the dial list and the operator's canonical peers -------------------------------------------

def test_canonical_hints_seed_new_ip_dials(engine, capfd):
    hints = json.dumps([
        {"key_id": "canon-a", "kind": "ip", "destination": "198.51.100.7:4242"},
        {"key_id": "canon-b", "kind": "ip", "destination": "not-an-address"},
        {"key_id": "canon-c", "kind": "dns", "destination": "mesh.example:4242"},
        # Already dialled: neither added nor counted, however the address is spelled.
        {"key_id": "canon-d", "kind": "ip", "destination": "192.0.2.1:4242"},
        {"key_id": "canon-e", "kind": "ip", "destination": "[2001:db8:0:0::1]:4242"},
    ])
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(Proxy(engine, canonical_bootstrap_hints=lambda: hints),
             bootstrap_peers=["192.0.2.1:4242", "[2001:db8::1]:4242"])
    err = capfd.readouterr().err
    seeded = [line for line in err.splitlines() if "seeded canonical TCP dial" in line]
    assert len(seeded) == 1 and "canonical_key_id=canon-a" in seeded[0]
    skipped = [line for line in err.splitlines() if "not a valid SocketAddr" in line]
    assert len(skipped) == 1 and "canonical_key_id=canon-b" in skipped[0]
    assert "canon-c" not in err and "canon-d" not in err and "canon-e" not in err
    assert "no NEW canonical ip dial seeded" not in err


@pytest.mark.parametrize("hints, warning", [
    (MISSING, "engine.canonical_bootstrap_hints() unavailable (persist < v13.6.0 / #402?)"),
    (lambda: 7, "engine.canonical_bootstrap_hints() unavailable (persist < v13.6.0 / #402?)"),
    (lambda: "{not json", "canonical_bootstrap_hints JSON parse failed"),
    (lambda: '[{"key_id": "k"}]', "canonical_bootstrap_hints JSON parse failed"),
])
def test_unusable_hints_fall_back_and_warn(engine, capfd, hints, warning):
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(Proxy(engine, canonical_bootstrap_hints=hints), baked_canonical_dials=False)
    err = capfd.readouterr().err
    assert warning in err
    assert "baked PRODUCTION canonical dials NOT seeded" in err
    assert "no NEW canonical ip dial seeded" in err


def test_canonical_peers_are_written_to_the_directory_before_the_transports(engine, tmp_path):
    peers = [
        {"key_id": "canon-one", "pubkey_ed25519_base64": "A" * 43 + "=", "alias": "first",
         "description": "the first canonical"},
        {"key_id": "canon-two", "pubkey_ed25519_base64": "B" * 43 + "=",
         "transport_hint": "reticulum"},
    ]
    # A failure after the reseed leaves the peers written.
    with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
        init(engine, canonical_bootstrap_peers=peers)
    db = sqlite3.connect(tmp_path / "node.db")
    try:
        keys = dict(db.execute("SELECT key_id, pubkey_ed25519_base64 FROM federation_keys "
                               "WHERE key_id LIKE 'canon-%'"))
        meta = {row[0]: row[1:] for row in db.execute(
            "SELECT key_id, alias, notes FROM federation_peer_metadata "
            "WHERE key_id LIKE 'canon-%'")}
    finally:
        db.close()
    assert keys == {"canon-one": "A" * 43 + "=", "canon-two": "B" * 43 + "="}
    assert meta["canon-one"] == ("first", "the first canonical")


def test_node_identity_is_opened_never_minted(engine, tmp_path):
    with pytest.raises(RuntimeError) as refused:
        init(engine, use_node_identity=True)
    assert str(refused.value).startswith(
        "use_node_identity=True but node_identity_dir was not supplied.")
    empty = tmp_path / "node-identity"
    # The keyring alias "node-signer" gives the node alias "node-signer-node".
    with pytest.raises(RuntimeError) as refused:
        init(engine, use_node_identity=True, node_identity_dir=str(empty),
             require_local_signer=True)
    assert str(refused.value).startswith(
        f"use_node_identity=True: could not open the sealed Ed25519 node identity "
        f"node-signer-node under {empty}: ")
    # Nothing was minted in its place.
    assert not [path for path in empty.rglob("*") if "ed25519" in path.name]


# ---- the built edge ------------------------------------------------------------------------------

def test_an_edge_is_built_over_the_mesh_transport_and_closed(engine, tmp_path):
    identity = tmp_path / "identity"
    with fe.init_edge_runtime(engine, str(identity), listen_addr="127.0.0.1:0") as edge:
        assert type(edge) is fe.Edge
        made = (identity / "transport_identity").read_bytes()
        assert len(made) == 64
    edge.close()  # a second close does nothing
    # The transport identity is kept across runs, and the port is free again after close.
    again = fe.init_edge_runtime(engine, str(identity), listen_addr="127.0.0.1:0",
                                 bootstrap_peers=["127.0.0.1:9"])
    assert (identity / "transport_identity").read_bytes() == made
    again.close()
    with pytest.raises(TypeError):
        fe.Edge()


def test_an_agent_occurrence_registers_its_reticulum_row_once_at_login(engine, tmp_path, capfd):
    identity = tmp_path / "identity"

    def rows():
        db = sqlite3.connect(tmp_path / "node.db")
        try:
            return db.execute(
                "SELECT transport_kind, destination, asserted_at, transport_ed25519_pubkey_base64,"
                " transport_x25519_pubkey_base64 FROM transport_destinations"
                " WHERE occurrence_key_id = 'occ-self'").fetchall()
        finally:
            db.close()

    capfd.readouterr()
    fe.init_edge_runtime(engine, str(identity), listen_addr="127.0.0.1:0",
                         agent_occurrence_key_id="occ-self").close()
    assert "transport_destination registered (self-at-login)" in capfd.readouterr().err
    [(kind, destination, asserted_at, ed25519, x25519)] = rows()
    assert kind == "reticulum" and re.fullmatch("[0-9a-f]{32}", destination)
    # The transport identity file holds the X25519 then the Ed25519 private key; the row
    # carries the public halves.
    secret = (identity / "transport_identity").read_bytes()
    raw = {"encoding": Encoding.Raw, "format": PublicFormat.Raw}
    x_public = X25519PrivateKey.from_private_bytes(secret[:32]).public_key().public_bytes(**raw)
    ed_public = Ed25519PrivateKey.from_private_bytes(secret[32:]).public_key().public_bytes(**raw)
    assert (base64.b64decode(x25519), base64.b64decode(ed25519)) == (x_public, ed_public)

    # The same identity again: the row is left as it is, asserted_at included.
    fe.init_edge_runtime(engine, str(identity), listen_addr="127.0.0.1:0",
                         agent_occurrence_key_id="occ-self").close()
    assert "transport_destination registered" not in capfd.readouterr().err
    assert rows() == [(kind, destination, asserted_at, ed25519, x25519)]


def test_a_keyring_dir_keeps_the_transport_identity_in_the_keystore(engine, tmp_path, capfd):
    identity, keys = tmp_path / "identity", tmp_path / "keys"

    def start(**options):
        fe.init_edge_runtime(engine, str(identity), listen_addr="127.0.0.1:0",
                             agent_occurrence_key_id="occ-self", **options).close()
        err = capfd.readouterr().err
        [row] = sqlite3.connect(tmp_path / "node.db").execute(
            "SELECT transport_ed25519_pubkey_base64 FROM transport_destinations"
            " WHERE occurrence_key_id = 'occ-self'").fetchall()
        return err, row

    # A file made without a keystore, then adopted into it once and moved aside: the node keeps
    # the identity its peers know.
    capfd.readouterr()
    _, from_file = start()
    made = (identity / "transport_identity").read_bytes()
    err, adopted = start(transport_identity_keyring_dir=str(keys))
    assert "adopted RNS transport identity from file into keystore" in err
    assert adopted == from_file
    assert not (identity / "transport_identity").exists()
    assert [f.read_bytes() for f in identity.glob("transport_identity.migrated-*")] == [made]
    assert any(keys.iterdir())
    # From then on the keystore's entry is the identity, and no file is written again.
    err, again = start(transport_identity_keyring_dir=str(keys))
    assert "loaded RNS transport identity from keystore" in err
    assert again == from_file
    assert not (identity / "transport_identity").exists()

    # A keystore with no entry and no file to adopt mints one.
    fresh = tmp_path / "fresh"
    fe.init_edge_runtime(engine, str(fresh), listen_addr="127.0.0.1:0",
                         transport_identity_keyring_dir=str(tmp_path / "keys2")).close()
    assert "generated fresh RNS transport identity in keystore" in capfd.readouterr().err
    assert not (fresh / "transport_identity").exists()


def test_a_keyring_dir_that_cannot_open_is_reported(engine, tmp_path):
    with pytest.raises(RuntimeError) as refused:
        fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0",
                             transport_identity_keyring_dir="/dev/null/keys")
    assert re.fullmatch(
        r"transport_identity_keyring_dir=/dev/null/keys: BlobTransportKeystore::platform\([^)]+\):"
        r" Storage failed: Failed to create storage directory: .+", str(refused.value)), \
        str(refused.value)
    assert not (tmp_path / "identity").exists()


def test_a_transport_that_cannot_start_is_reported(engine, tmp_path):
    import socket
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError, match=re.escape(NO_TRANSPORT)):
            fe.init_edge_runtime(engine, str(tmp_path / "id"), listen_addr=f"127.0.0.1:{port}")
    finally:
        taken.close()


ELECTOR = textwrap.dedent('''
    import os, re, sys
    import fenra_edge as fe
    import fenra_persist as p
    dsn, name, ed, pq = sys.argv[1:5]
    engine = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                      local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    print("READY", flush=True)
    sys.stdin.readline()  # every elector has opened the store before any of them elects
    try:
        fe.init_edge_runtime(engine, "/dev/null/identity", local_instance_name=name)
    except RuntimeError as e:
        print("REFUSED", str(e).startswith("ReticulumTransport::new: "), flush=True)
    print("PID", os.getpid(), flush=True)
    engine.close_blocking()
''')


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_two_processes_with_one_instance_name_elect_one_server(tmp_path, seeds, backend):
    if backend == "sqlite":
        dsn = "sqlite:///" + str(tmp_path / "shared.db")
    else:
        from record_stores import scratch_postgres_dsn
        dsn = scratch_postgres_dsn()
    # A name of this run alone.
    name = "shared-%d-%s" % (os.getpid(), os.urandom(4).hex())
    env = pythonpath_env()
    env["FENRA_DATA_DIR"] = str(tmp_path / "data")
    env["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
    if backend == "sqlite":
        # The first engine lays the schema; the two electors then open the file as it is.
        p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=seeds[0],
                 local_pqc_key_id="node-pqc", local_pqc_key_path=seeds[1]).close_blocking()
    procs = [subprocess.Popen([sys.executable, "-c", ELECTOR, dsn, name, *seeds], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        for proc in procs:
            assert proc.stdout.readline().strip() == "READY", proc.stderr.read()
        for proc in procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        results = [proc.communicate(timeout=120) for proc in procs]
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    roles, pids = [], []
    for proc, (out, err) in zip(procs, results):
        assert proc.returncode == 0, err
        assert "REFUSED True" in out  # the election ran, and construction went on past it
        pids.append(int(re.search(r"PID (\d+)", out).group(1)))
        elected = re.findall(r"shared-instance election complete.*elected_role=(\w+)", err)
        assert len(elected) == 1, err
        assert ("instance_name=" + name) in err
        roles.append(elected[0])
    assert sorted(roles) == ["client", "server"]
    if backend == "sqlite":
        with sqlite3.connect(str(tmp_path / "shared.db")) as db:
            rows = db.execute("SELECT owner_pid, lease_version FROM shared_instance_leases "
                              "WHERE instance_name = ?", (name,)).fetchall()
        assert rows == [(pids[roles.index("server")], 1)]


def test_an_elected_server_keeps_its_lease_fresh_until_the_edge_is_closed(data_dir, tmp_path, seeds,
                                                                          capfd, monkeypatch):
    # The heartbeat's cadence (10 s) driven to 300 ms.
    monkeypatch.setenv("FENRA_EDGE_SHARED_INSTANCE_HEARTBEAT_MS", "300")
    ed, pq = seeds
    db = tmp_path / "node.db"
    engine = p.Engine("sqlite:///" + str(db), "node-signer", local_key_id="node",
                      local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    name = "beat-%s" % os.urandom(4).hex()

    def lease():
        with sqlite3.connect(str(db)) as conn:
            return conn.execute("SELECT owner_pid, last_heartbeat_at, lease_version FROM "
                                "shared_instance_leases WHERE instance_name = ?", (name,)).fetchone()
    try:
        edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0",
                                    local_instance_name=name)
        try:
            err = capfd.readouterr().err
            assert "elected_role=server" in err
            assert "Reticulum shared-instance heartbeat task spawned (300ms cadence)" in err
            first = lease()
            assert first[0] == os.getpid() and first[2] == 1
            deadline = time.monotonic() + 10
            while lease()[1] == first[1] and time.monotonic() < deadline:
                time.sleep(0.05)
            second = lease()
            assert second[1] > first[1] and second[2] == 1
        finally:
            edge.close()
            del edge
        # close() returns only once the heartbeat has ended: it reads the directory through the
        # engine's capsules the edge lets go.
        err = capfd.readouterr().err
        assert "shared-instance heartbeat: shutdown signal received; exiting loop" in err
    finally:
        engine.close_blocking()
