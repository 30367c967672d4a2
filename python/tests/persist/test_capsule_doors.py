"""The engine's capsules as a separately built consumer sees them, through ctypes: the getters'
names, caching and refusals, the C tables' ABI versions, directory and outbound-queue operations
run as tasks on the engine's runtime, callbacks delivered while this thread holds the
interpreter lock, the directory trace lines, and an executor capsule that outlives the engine.
The signer capsules are used by a C++ consumer module built apart (capsule_consumer.so); what
they sign is checked by independent implementations (the key store's ECDSA P-256, Ed25519) and
the ML-DSA-65 half by our hybrid verifier."""

import base64
import ctypes
import ctypes.util
import hashlib
import json
import subprocess
import sys
import textwrap
import threading

import nacl.signing
import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

import fenra_persist as p
from conftest import PYTHON_DIR, TESTS_PATH, pythonpath_env, refused_open_and_closed
from record_stores import engine_keys, open_store, pqc_verifying_key_b64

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
    ("keyring_signer_capsule", b"fenra_persist::keyring_signer", False),
    ("signer_ops_capsule", b"fenra_persist::signer_ops_v1", True),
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
                          "signer_ops_capsule", "executor_capsule")}
    assert versions == {"directory_ops_capsule": 7, "outbound_queue_ops_capsule": 1,
                        "signer_ops_capsule": 1, "executor_capsule": 1}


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
    # A unit variant is named by its bare word.
    assert c.run("ListAnnouncedPeers") == {"AnnouncedPeers": []}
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
    sys.path[:0] = {tests!r}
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
    child = TRACE_CHILD.format(tests=TESTS_PATH.split(os.pathsep))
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


# ---- the signer capsules, used from C++ --------------------------------------------------------

cpp = ctypes.CDLL(str(PYTHON_DIR / "capsule_consumer.so"))  # CDLL: calls release the lock
cpp.fenra_test_run_op.restype = ctypes.c_long
cpp.fenra_test_run_op.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32,
                                  ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                  ctypes.c_size_t, ctypes.c_long]
for fn in (cpp.fenra_test_keyring_sign, cpp.fenra_test_keyring_public_key,
           cpp.fenra_test_keyring_key_id):
    fn.restype = ctypes.c_long
cpp.fenra_test_keyring_sign.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                                        ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
cpp.fenra_test_keyring_public_key.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                                              ctypes.c_size_t]
cpp.fenra_test_keyring_key_id.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
MISMATCH, NO_PQC_SIGNER = -2, -5
SIGNER_TAG = b"fenra_persist::signer_ops_v1"
KEYRING_TAG = b"fenra_persist::keyring_signer"


def b64(data):
    return base64.b64encode(data).decode()


class CppSigner:
    """The C++ consumer's view of the engine's signer and executor capsules (kept alive here)."""

    def __init__(self, engine, version=1):
        self.signer, self.executor = engine.signer_ops_capsule(), engine.executor_capsule()
        self.version = version

    def raw(self, op):
        text = op if isinstance(op, bytes) else json.dumps(op).encode()
        out = ctypes.create_string_buffer(1 << 16)
        n = cpp.fenra_test_run_op(capsule_pointer(self.signer, SIGNER_TAG),
                                  capsule_pointer(self.executor, b"fenra_persist::executor_capsule_v1"),
                                  self.version, text, len(text), out, len(out), 20000)
        return n if n < 0 else json.loads(out.raw[:n])

    def run(self, op):
        answer = self.raw(op)
        assert not isinstance(answer, int), answer
        return answer

    def bytes_of(self, op, word):
        answer = self.run(op)
        assert list(answer) == [word], answer
        return None if answer[word] is None else bytes(answer[word])


class CppKeyring:
    """The C++ consumer's own view of a raw keyring-signer payload."""

    def __init__(self, capsule):
        self.capsule = capsule
        self.payload = capsule_pointer(capsule, KEYRING_TAG)

    def key_id(self):
        out = ctypes.create_string_buffer(256)
        n = cpp.fenra_test_keyring_key_id(self.payload, out, len(out))
        return out.raw[:n].decode()

    def public_key(self, pqc):
        out = ctypes.create_string_buffer(4096)
        n = cpp.fenra_test_keyring_public_key(self.payload, int(pqc), out, len(out))
        return n if n < 0 else out.raw[:n]

    def sign(self, pqc, message):
        out = ctypes.create_string_buffer(4096)
        n = cpp.fenra_test_keyring_sign(self.payload, int(pqc), message, len(message), out,
                                        len(out))
        return n if n < 0 else out.raw[:n]


def check_key_store_signature(key, message, signature):
    """The engine's key store on a machine without a hardware module is the keyring's software
    ECDSA P-256 key (SEC1 point, raw r || s over SHA-256): checked by an independent
    implementation."""
    assert (len(key), len(signature)) == (65, 64)
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), key)
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"),
                               int.from_bytes(signature[32:], "big"))
    public.verify(der, message, ec.ECDSA(hashes.SHA256()))
    with pytest.raises(InvalidSignature):
        public.verify(der, message + b"!", ec.ECDSA(hashes.SHA256()))


# The Ed25519 seed engine_keys writes for the engines' local identity.
LOCAL_ED = nacl.signing.SigningKey(bytes(range(32)))


def check_pqc_signature(engine, message, pqc_key, pqc_sign):
    """The ML-DSA-65 half, signed over the message and an Ed25519 signature of it (made here,
    independently) as the hybrid rule binds them, checked by the engine's hybrid verifier."""
    ed_sig = LOCAL_ED.sign(message).signature
    args = (b64(ed_sig), b64(pqc_sign(message + ed_sig)), b64(LOCAL_ED.verify_key.encode()),
            b64(pqc_key), "strict")
    assert engine.verify_hybrid(message, *args) == {"outcome": "hybrid_verified",
                                                    "row_age_seconds": None}
    # The signer adds no binding of its own: its signature over the message alone is not one.
    with pytest.raises(ValueError):
        engine.verify_hybrid(message, args[0], b64(pqc_sign(message)), *args[2:])


def test_the_signer_capsule_signs_with_the_engines_keys(engine):
    c = CppSigner(engine)
    assert c.run("KeyId") == {"KeyId": "node-signer"}
    key = c.bytes_of("PublicKey", "PublicKey")
    signature = c.bytes_of({"Sign": {"data": [1, 2, 3]}}, "Signature")
    check_key_store_signature(key, bytes([1, 2, 3]), signature)
    check_key_store_signature(key, b"x", c.bytes_of({"Sign": [list(b"x")]}, "Signature"))

    pqc_key = c.bytes_of("PqcPublicKey", "MaybePublicKey")
    # The key an independent implementation derives from the engine's ML-DSA-65 seed.
    assert pqc_key == base64.b64decode(pqc_verifying_key_b64())
    pqc_sign = lambda m: c.bytes_of({"PqcSign": {"data": list(m)}}, "MaybeSignature")
    assert len(pqc_sign(b"x")) == 3309
    check_pqc_signature(engine, b"a record to sign", pqc_key, pqc_sign)

    for bad in (b'"Sign"', b'{"Sign":{}}', b'{"Sign":{"data":"AQID"}}', b'"KeyId" x'):
        assert c.run(bad)["Err"].startswith("signer op parse failure: "), bad
    # A consumer built for another version refuses before any operation.
    assert CppSigner(engine, version=2).raw("KeyId") == MISMATCH


def test_the_keyring_signer_capsule_carries_the_same_signers(engine):
    first, second = engine.keyring_signer_capsule(), engine.keyring_signer_capsule()
    assert first is not second
    k = CppKeyring(first)
    c = CppSigner(engine)
    assert k.key_id() == "node-signer"
    key = k.public_key(pqc=False)
    assert key == c.bytes_of("PublicKey", "PublicKey")
    pqc_key = k.public_key(pqc=True)
    assert pqc_key == c.bytes_of("PqcPublicKey", "MaybePublicKey")
    message = b"signed through the raw handle"
    check_key_store_signature(key, message, k.sign(False, message))
    check_pqc_signature(engine, message, pqc_key, lambda m: k.sign(True, m))
    # The payload holds its own references: it outlives the engine's close.
    engine.close_blocking()
    assert k.key_id() == CppKeyring(second).key_id() == "node-signer"
    check_key_store_signature(key, b"late", k.sign(False, b"late"))


@pytest.mark.parametrize("local", ["none", "classical_only"])
def test_without_a_post_quantum_key_both_capsules_lack_it(data_dir, tmp_path, local):
    ed, _ = engine_keys(tmp_path)
    kwargs = {} if local == "none" else {"local_key_id": "node", "local_key_path": ed}
    e = p.Engine("sqlite::memory:", "node-signer", **kwargs)
    c = CppSigner(e)
    assert c.run("PqcPublicKey") == {"MaybePublicKey": None}
    assert c.run({"PqcSign": {"data": [1]}}) == {"MaybeSignature": None}
    # The classical key is the key store's, there in either case.
    key = c.bytes_of("PublicKey", "PublicKey")
    check_key_store_signature(key, b"\x01", c.bytes_of({"Sign": {"data": [1]}}, "Signature"))
    k = CppKeyring(e.keyring_signer_capsule())
    assert (k.public_key(pqc=True), k.sign(True, b"m")) == (NO_PQC_SIGNER, NO_PQC_SIGNER)
    assert k.public_key(pqc=False) == key
    e.close_blocking()


@pytest.mark.parametrize("name", ["keyring_signer_capsule", "signer_ops_capsule"])
def test_the_signer_getters_take_no_arguments_and_still_answer_once_closed(engine, name):
    c = CppSigner(engine)
    refused_open_and_closed(engine, name, (1,), {}, TypeError,
                            f"{name}() takes no arguments (1 given)", "")
    # Closed: the getters still hand out their capsules over the shared signers (the cached one
    # for the signer capsule), and a task spawned on an executor taken before still signs.
    assert engine.signer_ops_capsule() is c.signer
    assert capsule_name(engine.keyring_signer_capsule()) == KEYRING_TAG
    with pytest.raises(p.EngineClosed):
        engine.executor_capsule()
    key = c.bytes_of("PublicKey", "PublicKey")
    check_key_store_signature(key, b"\x07", c.bytes_of({"Sign": {"data": [7]}}, "Signature"))
