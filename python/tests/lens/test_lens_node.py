"""The lens's relay roles from Python: install_relay on the host's Edge, node mode (the relay edge
on the port above the read API, signed reads answered, shutdown twice), their refusals, and the
interpreter lock while they wait on the engine's runtime with a Python scrubber, a Python
handler and a busy Python thread about."""

import base64
import json
import os
import socket
import threading
import urllib.error
import urllib.request

import pytest

import fenra_edge as fe
import fenra_lens_core as lens
import fenra_persist as p
import fenra_server
from record_stores import scratch_postgres_dsn
from server_node import free_port_pair
from test_identity_doors import node_key_record, signed
from waits import wait_until

NO_ENGINE = "persist Engine not initialized \u2014 construct fenra_persist.Engine first"
RUNTIME_GONE = "persist runtime handle not available"
# Node mode's relay signs with the seed of this fixed directory, which must already hold one.
NODE_SEED_DIR = "/tmp/fenra-node-v0.4-seed"


@pytest.fixture
def node_seed():
    os.makedirs(NODE_SEED_DIR, mode=0o700, exist_ok=True)
    path = os.path.join(NODE_SEED_DIR, "ed25519.seed")
    if not os.path.exists(path):  # another run's seed is as good; never replaced
        with open(path, "xb") as f:
            f.write(os.urandom(32))


def open_engine(tmp_path, seeds, register=True, **extra):
    """An engine over tmp_path's store with its own key record registered (unless told not to:
    a reopened store already holds it) and its key id."""
    ed, pq = seeds
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
                 local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq, **extra)
    record = node_key_record(e, seeds)
    if register:
        assert e.apply_replicated_key_record(signed(record)) == '"inserted"'
    return e, record["key_id"]


@pytest.fixture
def host(data_dir, tmp_path, seeds):
    """The host's engine (its own key registered, so it can sign read requests), its Edge and
    the engine's key id."""
    engine, key_id = open_engine(tmp_path, seeds)
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    yield engine, edge, key_id
    edge.close()
    engine.close_blocking()


def start_node(edge, port, acl=None, upstream=()):
    return lens.install_node(edge, f"127.0.0.1:{port}", acl or lens.PeerAcl(), list(upstream),
                             None, lens.ScoringConfig(), lens.UxConfig())


def get(port, path, headers=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def signed_headers(engine, key_id):
    """A read request's signatures: the engine's hybrid signature over the empty message."""
    pair = engine.local_sign_hybrid(b"")
    return {"x-fenra-signing-key-id": key_id,
            "x-fenra-signature-ed25519": base64.b64encode(pair["classical_sig"]).decode(),
            "x-fenra-signature-ml-dsa-65": base64.b64encode(pair["pqc_sig"]).decode()}


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def comes_up(port):
    """The relay's listener starts on its run loop's own time: waits up to 5 s for it."""
    wait_until(lambda: listening(port), 5, "a listener on port %d" % port, interval=0.02)
    return True


# ---- install_relay ---------------------------------------------------------------------------


def test_the_relay_surface_is_the_same_through_fenra_server():
    for name in ("install_relay", "install_node", "install_ret_relay"):
        assert getattr(fenra_server, name).__text_signature__ == (
            getattr(lens, name).__text_signature__), name
    assert fenra_server.LensNode is lens.LensNode and fenra_server.RetRelay is lens.RetRelay
    assert lens.install_node.__text_signature__ == (
        "(engine, listen_addr, peer_acl, upstream, _retention, scoring, ux)")
    assert lens.install_node.__doc__.splitlines()[0] == (
        "Start lens-core in **node mode** \u2014 relay + UX read API.")


def test_install_relay_attaches_to_the_host_edge_and_refuses_what_is_not_one(host):
    engine, edge, _ = host
    assert lens.install_relay(edge) is None
    assert lens.install_relay(edge=edge) is None  # a second attachment
    with pytest.raises(TypeError, match=r"^install_relay\(\) argument 'edge' must be Edge, not "
                                        r"Engine$"):
        lens.install_relay(engine)
    with pytest.raises(TypeError):
        lens.install_relay()
    # Without the process engine the edge is left as it is.
    assert engine.close_blocking(5.0) in ("drained", "deferred")
    with pytest.raises(RuntimeError) as missing:
        lens.install_relay(edge)
    assert str(missing.value) == NO_ENGINE
    edge.close()
    with pytest.raises(RuntimeError, match="^Edge is closed$"):
        lens.install_relay(edge)


# ---- node mode -------------------------------------------------------------------------------


def test_node_mode_serves_signed_reads_and_shuts_down_twice(host, node_seed):
    engine, edge, key_id = host
    port = free_port_pair()
    node = start_node(edge, port, upstream=["peer-a", "peer-a"])
    assert repr(node) == "LensNode(<running>)"
    assert comes_up(port + 1)  # the relay's edge transport
    assert get(port, "/lens/api/v1/scores") == (
        401, {"error": "unauthorized_signature",
              "detail": "missing x-fenra-signing-key-id header"})
    assert get(port, "/lens/api/v1/scores", signed_headers(engine, key_id)) == (
        200, {"items": [], "next_cursor": None})
    assert node.shutdown() is None
    assert node.shutdown() is None  # nothing left to stop
    assert repr(node) == "LensNode(<running>)"
    assert not listening(port) and not listening(port + 1)
    with pytest.raises(TypeError):
        lens.LensNode()
    # A node let go without shutdown() takes its parts with it.
    port = free_port_pair()
    dropped = start_node(edge, port)
    assert comes_up(port + 1)
    del dropped
    assert not listening(port) and not listening(port + 1)


def test_the_allow_list_admits_only_its_keys(host, node_seed):
    engine, edge, key_id = host
    for allow, status in (([key_id], 200), (["someone-else"], 403)):
        port = free_port_pair()
        node = start_node(edge, port, acl=lens.PeerAcl(allow))
        assert get(port, "/lens/api/v1/scores", signed_headers(engine, key_id))[0] == status
        node.shutdown()


def test_node_mode_refusals(host, node_seed):
    engine, edge, _ = host
    ok = dict(engine=edge, listen_addr="127.0.0.1:0", peer_acl=lens.PeerAcl(), upstream=[],
              _retention=object(), scoring=lens.ScoringConfig(), ux=lens.UxConfig())
    cases = [
        # argument, value, exception, message prefix
        ("engine", engine, TypeError, "install_node() argument 'engine' must be Edge, not Engine"),
        ("listen_addr", "localhost:4242", ValueError, "invalid listen_addr localhost:4242: "),
        ("listen_addr", "127.0.0.1", ValueError, "invalid listen_addr 127.0.0.1: "),
        ("listen_addr", 4242, TypeError, ""),
        ("peer_acl", [], TypeError, "install_node() argument 'peer_acl' must be PeerAcl"),
        ("upstream", "peer-a", TypeError, ""),
        ("scoring", lens.UxConfig(), TypeError,
         "install_node() argument 'scoring' must be ScoringConfig"),
        ("ux", None, TypeError, "install_node() argument 'ux' must be UxConfig"),
    ]
    for name, value, exc, prefix in cases:
        with pytest.raises(exc) as refused:
            lens.install_node(**dict(ok, **{name: value}))
        assert str(refused.value).startswith(prefix), (name, refused.value)
    # A port already taken: the read API cannot start, and the relay it started goes with it.
    port = free_port_pair()
    first = start_node(edge, port)
    with pytest.raises(RuntimeError, match=r"^node mode: http server: bind 127\.0\.0\.1:"):
        start_node(edge, port)
    first.shutdown()
    # A bracketed IPv6 address is an address.
    v6 = lens.install_node(**dict(ok, listen_addr="[::1]:0"))
    v6.shutdown()


def test_a_node_outlives_a_closed_engine_until_its_shutdown_can_run(host, node_seed, tmp_path,
                                                                    seeds):
    engine, edge, _ = host
    port = free_port_pair()
    node = start_node(edge, port)
    assert engine.close_blocking(5.0) in ("drained", "deferred")
    with pytest.raises(RuntimeError) as gone:
        node.shutdown()
    assert str(gone.value) == RUNTIME_GONE
    assert listening(port)  # left as it was
    reopened, _ = open_engine(tmp_path, seeds, register=False)
    node.shutdown()
    assert not listening(port)
    reopened.close_blocking()


def test_the_relays_need_a_sqlite_engine(data_dir, seeds, tmp_path, node_seed):
    ed, pq = seeds
    engine = p.Engine(scratch_postgres_dsn(), "node-signer", local_key_id="node",
                      local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    refusal = "relay mode requires a SQLite-backed Engine; this Engine is Postgres-backed"
    try:
        with pytest.raises(RuntimeError) as refused:
            start_node(edge, free_port_pair())
        assert str(refused.value) == "node mode: relay: " + refusal
        # Refused before the seed directory is looked at: this one does not exist.
        with pytest.raises(RuntimeError) as refused:
            lens.install_ret_relay("k", str(tmp_path / "absent"), str(tmp_path / "ret"),
                                   "127.0.0.1:0")
        assert str(refused.value) == "ret_relay: " + refusal
    finally:
        edge.close()
        engine.close_blocking()


# ---- the mesh relay --------------------------------------------------------------------------


def relay_seed_dir(tmp_path):
    path = tmp_path / "relay-seed"
    path.mkdir()
    (path / "ed25519.seed").write_bytes(os.urandom(32))
    return str(path)


def test_install_ret_relay_refusals(data_dir, seeds, tmp_path):
    ret = str(tmp_path / "ret")
    # Without an engine its error comes first, even for a malformed address.
    with pytest.raises(RuntimeError) as missing:
        lens.install_ret_relay("k", str(tmp_path), ret, "localhost:4242")
    assert str(missing.value) == NO_ENGINE
    engine, _ = open_engine(tmp_path, seeds)
    cases = [
        # listen address, bootstrap peers, exception, message prefix
        ("localhost:4242", [], ValueError, "invalid ret_listen_addr localhost:4242: "),
        ("127.0.0.1:0", ["10.0.0.1:4242", "bad"], ValueError, "invalid bootstrap peer bad: "),
        ("127.0.0.1:0", "10.0.0.1:4242", TypeError, ""),
        ("127.0.0.1:0", None, TypeError, ""),
        ("127.0.0.1:0", [], RuntimeError,
         "ret_relay: load relay signer: load_local_seed: reading Ed25519 local seed from "),
    ]
    for listen, peers, exc, prefix in cases:
        with pytest.raises(exc) as refused:
            lens.install_ret_relay("k", str(tmp_path / "no-seed"), ret, listen,
                                   ret_bootstrap_peers=peers)
        assert str(refused.value).startswith(prefix), (listen, peers, refused.value)
    with pytest.raises(TypeError):
        lens.install_ret_relay(b"k", str(tmp_path), ret, "127.0.0.1:0")
    engine.close_blocking()


def test_a_ret_relay_reports_its_transport_keys_and_keeps_its_identity(data_dir, seeds,
                                                                       tmp_path):
    engine, _ = open_engine(tmp_path, seeds)
    seed_dir, ret = relay_seed_dir(tmp_path), str(tmp_path / "ret")
    relay = lens.install_ret_relay("relay-k", seed_dir, ret, "127.0.0.1:0")
    keys = relay.transport_identity_pubkeys()
    assert list(keys) == ["x25519_pub_base64", "ed25519_pub_base64"]
    assert keys["x25519_pub_base64"] == relay.transport_x25519_pubkey_b64()
    assert keys["ed25519_pub_base64"] == relay.transport_ed25519_pubkey_b64()
    for text in keys.values():
        assert len(text) == 44 and text.endswith("=") and len(base64.b64decode(text)) == 32
    assert keys["x25519_pub_base64"] != keys["ed25519_pub_base64"]
    dest = relay.reticulum_dest_hash_hex()
    assert len(dest) == 32 and all(c in "0123456789abcdef" for c in dest)
    assert relay.ret_listen_addr() == "127.0.0.1:0"
    assert repr(relay) == "RetRelay(listen=127.0.0.1:0, <running>)"
    assert relay.shutdown() is None
    assert relay.shutdown() is None
    assert repr(relay) == "RetRelay(listen=127.0.0.1:0, <running>)"
    # The identity stays in its place: a second start has the same keys and destination.
    again = lens.install_ret_relay("relay-k", seed_dir, ret, "[::1]:0", [])
    assert again.transport_identity_pubkeys() == keys
    assert again.reticulum_dest_hash_hex() == dest
    assert again.ret_listen_addr() == "[::1]:0"
    again.shutdown()
    with pytest.raises(TypeError):
        lens.RetRelay()
    engine.close_blocking()


# ---- the interpreter lock --------------------------------------------------------------------


def test_lens_calls_wait_on_the_runtime_without_the_interpreter_lock(data_dir, seeds, tmp_path,
                                                                     node_seed):
    """A Python scrubber on the engine, a Python handler on the edge and a thread that only
    spins: capture_event (the hosted one calling the scrubber from inside its wait),
    install_relay, install_node and shutdown all finish under a watchdog, and the spinning thread
    kept running meanwhile."""
    scrubbed = []

    def scrubber(envelope):
        scrubbed.append(threading.current_thread().name)
        return fenra_server.egress_scrub(envelope)

    engine, _ = open_engine(tmp_path, seeds, scrubber=scrubber)
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    edge.register_opaque_handler(0x00050001, lambda sender, payload: (200, payload))
    client = lens.LensClient("2026-01-01T00:00:00Z", "generic")
    # Through the host engine's methods at a level the scrubber treats: the capture waits on an
    # ingest that calls back into Python.
    hosted = lens.LensClient("2026-01-01T00:00:00Z", "detailed", engine=engine)
    stop = threading.Event()
    ticks = [0]

    def busy():
        while not stop.is_set():
            ticks[0] += 1

    done = []

    def lens_calls():
        base = {"thought_id": "th-1", "timestamp": "2026-01-01T00:00:00Z",
                "agent_id_hash": "agent-1"}
        client.capture_event(dict(base, event_type="THOUGHT_START"))
        done.append(client.capture_event(dict(base, event_type="ACTION_RESULT"))["outcome"])
        hosted.capture_event(dict(base, thought_id="th-2", event_type="THOUGHT_START"))
        done.append(hosted.capture_event(dict(base, thought_id="th-2",
                                              event_type="ACTION_RESULT"))["outcome"])
        lens.install_relay(edge)
        done.append("install_relay")
        node = start_node(edge, free_port_pair())
        done.append("install_node")
        node.shutdown()
        done.append("shutdown")

    spinner = threading.Thread(target=busy)
    spinner.start()
    worker = threading.Thread(target=lens_calls)
    start = ticks[0]
    try:
        worker.start()
        worker.join(timeout=60)  # the watchdog: a deadlock leaves the worker alive
        assert not worker.is_alive(), f"deadlocked after {done}"
        assert ticks[0] > start
    finally:
        stop.set()
        spinner.join()
    assert done == ["sealed_and_persisted", "sealed_and_persisted", "install_relay",
                    "install_node", "shutdown"]
    assert scrubbed == [worker.name]  # the host scrubber ran inside the hosted capture
    edge.close()
    engine.close_blocking()
