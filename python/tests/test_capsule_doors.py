"""The engine's capsules as a separately built consumer sees them, through ctypes: the getters'
names, caching and refusals, the C tables' ABI versions, directory and outbound-queue operations
run as tasks on the engine's runtime, callbacks delivered while this thread holds the
interpreter lock, the directory trace lines, and an executor capsule that outlives the engine."""

import ctypes
import ctypes.util
import hashlib
import json
import subprocess
import sys
import textwrap
import threading

import pytest

import fenra_persist as p
from conftest import pythonpath_env
from record_stores import engine_keys, open_store

capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

RESULT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t)
BUILD_OP = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                            ctypes.c_void_p, ctypes.c_void_p)
SPAWN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


class Table(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("second", ctypes.c_void_p),
                ("drop", ctypes.c_void_p)]


class Handle(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(Table))]


def handle_of(capsule):
    """(data, table) of an ABI-stable capsule: record word 0 is the handle."""
    record = capsule_pointer(capsule, capsule_name(capsule))
    handle = ctypes.cast(ctypes.c_void_p.from_address(record).value, ctypes.POINTER(Handle))
    return handle.contents.data, handle.contents.vtable.contents


class Consumer:
    """A consumer holding one ops capsule and the executor capsule, running ops to completion."""

    def __init__(self, ops_capsule, executor_capsule):
        self.ops, self.executor = ops_capsule, executor_capsule  # kept alive while used
        self.data, table = handle_of(ops_capsule)
        self.build_op = BUILD_OP(table.second)
        self.exec_data, exec_table = handle_of(executor_capsule)
        self.spawn = SPAWN(exec_table.second)

    def run(self, op, timeout=10):
        text = op if isinstance(op, bytes) else json.dumps(op).encode()
        answers, done = [], threading.Event()

        def received(_context, data, length):
            answers.append(ctypes.string_at(data, length).decode())
            done.set()

        callback = RESULT_FN(received)
        self.spawn(self.exec_data, self.build_op(self.data, text, len(text),
                                                 ctypes.cast(callback, ctypes.c_void_p), None))
        assert done.wait(timeout), "no callback"
        assert len(answers) == 1
        return json.loads(answers[0])


@pytest.fixture(params=["memory", "postgres"])
def engine(request, data_dir, tmp_path):
    store = open_store(request.param, tmp_path / "store")
    ed, pq = engine_keys(tmp_path)
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield e
    e.close_blocking()


NAMES = [
    ("federation_directory_capsule", b"fenra_persist::federation_directory", False),
    ("directory_ops_capsule", b"fenra_persist::directory_ops_v1", True),
    ("outbound_queue_capsule", b"fenra_persist::outbound_queue", False),
    ("outbound_queue_ops_capsule", b"fenra_persist::outbound_queue_ops_v1", True),
    ("runtime_handle_capsule", b"fenra_persist::runtime_handle", False),
    ("executor_capsule", b"fenra_persist::executor_capsule_v1", True),
    ("blob_storage_capsule", b"fenra_persist::blob_storage", False),
    ("local_signer_capsule", b"fenra_persist::local_signer", False),
]


def test_getters_name_their_capsules_and_cache_only_the_abi_stable_ones(engine):
    for method, tag, cached in NAMES:
        first, second = getattr(engine, method)(), getattr(engine, method)()
        assert capsule_name(first) == tag, method
        assert (first is second) == cached, method
    versions = {m: handle_of(getattr(engine, m)())[1].abi_version
                for m in ("directory_ops_capsule", "outbound_queue_ops_capsule",
                          "executor_capsule")}
    assert versions == {"directory_ops_capsule": 7, "outbound_queue_ops_capsule": 1,
                        "executor_capsule": 1}


def test_getters_refuse_what_the_engine_lacks(data_dir, tmp_path):
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(ValueError, match="^local_signer_unavailable$"):
        e.local_signer_capsule()
    with pytest.raises(ValueError, match="^trust_scoring_unavailable$"):
        e.trust_scoring_capsule()
    e.close()
    # Over the shared objects the capsules are still handed out; the runtime ones check first.
    assert capsule_name(e.directory_ops_capsule()) == b"fenra_persist::directory_ops_v1"
    with pytest.raises(p.EngineClosed):
        e.executor_capsule()
    with pytest.raises(p.EngineClosed):
        e.runtime_handle_capsule()


def test_directory_operations_run_as_tasks_on_the_engines_runtime(engine):
    c = Consumer(engine.directory_ops_capsule(), engine.executor_capsule())
    assert c.run({"LookupPublicKey": {"key_id": "k-none"}}) == {"PublicKey": None}
    holders = c.run({"ListAccordHolders": {}})["KeyRecords"]
    assert {k["identity_type"] for k in holders} <= {"accord_holder"}
    # A directory failure comes back as Err carrying exactly its display text.
    assert c.run("ListAnnouncedPeers") == {
        "Err": "backend: list_announced_peers not implemented for this backend"}
    for bad in (b"", b"  ", b'"LookupPublicKey"', b'{"LookupPublicKey":{"key_id":"k"}} x'):
        answer = c.run(bad)
        assert answer["Err"].startswith("directory op parse failure: "), bad


def test_callbacks_arrive_while_this_thread_holds_the_interpreter_lock(engine):
    """The callback is plain C (sem_post); the wait is a call that keeps the interpreter lock
    (PyDLL). An engine that took the lock before calling back would time out here."""
    libc = ctypes.PyDLL(ctypes.util.find_library("c"))
    sem = ctypes.create_string_buffer(64)
    assert libc.sem_init(sem, 0, 0) == 0
    c = Consumer(engine.directory_ops_capsule(), engine.executor_capsule())
    text = b'{"LookupPublicKey":{"key_id":"k"}}'

    class Timespec(ctypes.Structure):
        _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

    now = Timespec()
    libc.clock_gettime(0, ctypes.byref(now))  # CLOCK_REALTIME, as sem_timedwait reads it
    deadline = Timespec(now.tv_sec + 10, now.tv_nsec)
    c.spawn(c.exec_data, c.build_op(c.data, text, len(text),
                                    ctypes.cast(libc.sem_post, ctypes.c_void_p),
                                    ctypes.cast(sem, ctypes.c_void_p)))
    assert libc.sem_timedwait(sem, ctypes.byref(deadline)) == 0
    libc.sem_destroy(sem)


def test_outbound_queue_operations_answer_the_same_on_every_store(engine):
    c = Consumer(engine.outbound_queue_ops_capsule(), engine.executor_capsule())
    me = engine.register_self_federation_key("node", "ref:a")  # the queue names known keys
    body = b"hello"
    enqueue = {"EnqueueOutbound": {
        "sender_key_id": me, "destination_key_id": me, "message_type": "chat",
        "edge_schema_version": "1", "envelope_bytes": list(b"env"),
        "body_sha256": list(hashlib.sha256(body).digest()), "body_size_bytes": len(body),
        "requires_ack": False, "max_attempts": 1, "ttl_seconds": 3600,
        "initial_next_attempt_after": "2020-01-01T00:00:00Z", "ack_timeout_seconds": None}}
    assert c.run({"SweepTtlExpired": {}}) == {"Count": 0}
    assert c.run("SweepTtlExpired")["Err"].startswith("outbound op parse failure: ")
    enqueued = c.run(enqueue)
    assert "Enqueued" in enqueued, enqueued
    queue_id = enqueued["Enqueued"]
    row = c.run({"OutboundStatusOf": {"queue_id": queue_id}})["MaybeRow"]
    assert (row["status"], row["abandoned_reason"], row["envelope_bytes"]) == (
        "Pending", None, list(b"env"))
    assert list(row) == [
        "queue_id", "sender_key_id", "destination_key_id", "message_type",
        "edge_schema_version", "envelope_bytes", "body_sha256", "body_size_bytes", "status",
        "enqueued_at", "next_attempt_after", "last_attempt_at", "transport_delivered_at",
        "delivered_at", "abandoned_at", "abandoned_reason", "attempt_count", "max_attempts",
        "ttl_seconds", "last_error_class", "last_error_detail", "last_transport", "requires_ack",
        "ack_timeout_seconds", "ack_envelope_bytes", "ack_received_at", "claimed_until",
        "claimed_by"]
    assert c.run({"OutboundStatusOf": {"queue_id": "00000000-0000-0000-0000-000000000000"}}) == {
        "MaybeRow": None}
    assert "Err" in c.run({"MarkTransportDelivered": {"queue_id": "nope", "transport": "t"}})

    claimed = c.run({"ClaimPendingOutbound": {"batch_size": 5, "claim_duration_seconds": 60,
                                              "claimed_by": "w"}})["Rows"]
    assert [r["queue_id"] for r in claimed] == [queue_id]
    # The last attempt fails: abandoned for its attempts.
    failed = c.run({"MarkTransportFailed": {
        "queue_id": queue_id, "error_class": "io", "error_detail": "down", "transport": "t",
        "next_attempt_after": "2020-01-01T00:00:00Z"}})
    assert failed == {"FailureOutcome": "Abandoned"}
    row = c.run({"OutboundStatusOf": {"queue_id": queue_id}})["MaybeRow"]
    assert (row["status"], row["abandoned_reason"]) == ("Abandoned", "MaxAttempts")

    second = c.run({**enqueue, "EnqueueOutbound": {**enqueue["EnqueueOutbound"],
                                                   "max_attempts": 3}})["Enqueued"]
    c.run({"ClaimPendingOutbound": {"batch_size": 5, "claim_duration_seconds": 60,
                                    "claimed_by": "w"}})
    assert c.run({"MarkTransportFailed": {
        "queue_id": second, "error_class": "io", "error_detail": "down", "transport": "t",
        "next_attempt_after": "2020-01-01T00:00:00Z"}}) == {
        "FailureOutcome": {"Retrying": {"attempt": 1}}}
    assert c.run({"CancelOutbound": {"queue_id": second}}) == "Unit"
    row = c.run({"OutboundStatusOf": {"queue_id": second}})["MaybeRow"]
    assert (row["status"], row["abandoned_reason"]) == ("Abandoned", "OperatorCancel")


TRACE_CHILD = textwrap.dedent("""
    import ctypes, json, sys, threading
    sys.path.insert(0, {tests!r})
    import fenra_persist as p
    from test_capsule_doors import Consumer
    e = p.Engine("sqlite::memory:", "node-signer")
    c = Consumer(e.directory_ops_capsule(), e.executor_capsule())
    c.run({{"LookupPublicKey": {{"key_id": "k" * 200}}}})
    c.run(b"not json")
    e.close_blocking()
""")


def test_the_trace_writes_each_stage_with_the_first_90_bytes_of_the_op(tmp_path):
    import os
    env = pythonpath_env()
    env["FENRA_PERSIST_TRACE"] = ""  # present, even empty, turns it on
    env["FENRA_DATA_DIR"] = str(tmp_path / "data")
    env["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
    child = TRACE_CHILD.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = [l for l in out.stderr.splitlines() if l.startswith("[fenra_persist directory_op] ")]
    op = json.dumps({"LookupPublicKey": {"key_id": "k" * 200}})
    stages = [l.split(" ", 3)[2] for l in lines]
    assert stages == ["BUILD_OP", "EXECUTE", "COMPLETE", "CALLBACK"] * 2
    assert lines[0] == "[fenra_persist directory_op] BUILD_OP " + op[:90]
    assert lines[4] == "[fenra_persist directory_op] BUILD_OP not json"

    env.pop("FENRA_PERSIST_TRACE")
    quiet = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True,
                           text=True, timeout=120)
    assert quiet.returncode == 0, quiet.stderr
    assert "[fenra_persist directory_op]" not in quiet.stderr


def test_an_executor_capsule_keeps_the_runtime_after_the_engine_closes(data_dir):
    e = p.Engine("sqlite::memory:", "node-signer")
    c = Consumer(e.directory_ops_capsule(), e.executor_capsule())
    e.close()
    del e
    # The engine is gone; the capsules' shares keep its directory and runtime.
    assert c.run({"LookupPublicKey": {"key_id": "k"}}) == {"PublicKey": None}
    del c
    # The last share went to the teardown thread, which ends.
    assert p.engine_teardown_wait(10.0) == "drained"
