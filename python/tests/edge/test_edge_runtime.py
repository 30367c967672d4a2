"""init_edge_runtime's transport runtime: an edge with a transport gets a runtime of its own, with
the thread budget the environment gives (two workers and at most 32 blocking threads by default),
whose threads carry the name "fenra-edge-transport" as the kernel keeps it. Inbound frames are
dispatched on it, not on the engine's runtime, and it ends with the edge."""

import gc
import http.client
import os
import ssl

import pytest

import fenra_edge as fe
import fenra_persist as p
from ports import free_port
from waits import wait_until

TRANSPORT = "fenra-edge-tran"  # the first 15 bytes of "fenra-edge-transport"
BUDGET_LINE = "init_edge_runtime: edge-side transport runtime thread budget"


@pytest.fixture
def engine(data_dir, tmp_path, seeds, monkeypatch):
    ed, pq = seeds
    monkeypatch.setenv("TMPDIR", str(tmp_path))  # the development pairs land under the test's dir
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
                 local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield e
    e.close_blocking()


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended while the list was read
    return names


def transport_threads():
    return thread_names().count(TRANSPORT)


def edge_threads():
    return [name for name in thread_names() if name.startswith("fenra-edge-")]


def threads_until(condition, what):
    """Threads start and end on their own: waits for the count `condition` names."""
    wait_until(condition, 10, lambda: "%s; the threads: %s" % (what, thread_names()))


def post_frame(port, deadline=15.0):
    """POSTs one frame to the HTTPS listener (its development certificate is not checked); the
    listener starts on the edge's run loop, so a refused connection is retried."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    def attempt():
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        try:
            conn.request("POST", "/edge/inbound", body=b"\x00 not an envelope")
            return conn.getresponse().status
        finally:
            conn.close()

    return wait_until(attempt, deadline, "the HTTPS listener on port %d accepting" % port,
                      ignoring=ConnectionRefusedError)


def https_edge(engine, port=0):
    return fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                                https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True)


@pytest.mark.parametrize("workers, blocking, want_workers, want_blocking", [
    (None, None, 2, 32),
    ("3", "3", 3, 16),
    ("0", "40", 1, 40),
    ("two", None, 2, 32),  # not a count: the default, with a warning
])
def test_the_budget_sets_the_transport_workers(engine, monkeypatch, capfd, workers, blocking,
                                               want_workers, want_blocking):
    for name, value in (("FENRA_RUNTIME_WORKERS", workers),
                        ("FENRA_RUNTIME_MAX_BLOCKING_THREADS", blocking)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert transport_threads() == 0
    capfd.readouterr()
    edge = https_edge(engine)
    try:
        # Each thread names itself once it runs.
        threads_until(lambda: transport_threads() == want_workers, "the workers running")
        line = next(line for line in capfd.readouterr().err.splitlines() if BUDGET_LINE in line)
        assert f"worker_threads={want_workers}" in line
        assert f"max_blocking_threads={want_blocking}" in line
    finally:
        edge.close()
    threads_until(lambda: not edge_threads(), "the edge's threads ended")


def test_inbound_frames_are_dispatched_on_the_transport_runtime(engine, monkeypatch):
    monkeypatch.setenv("FENRA_RUNTIME_WORKERS", "2")
    port = free_port()
    edge = https_edge(engine, port)
    try:
        threads_until(lambda: transport_threads() == 2, "two workers running")
        assert post_frame(port) == 202
        # The frame's dispatch started a blocking-pool thread of the transport runtime.
        threads_until(lambda: transport_threads() > 2, "a blocking-pool thread started")
    finally:
        edge.close()
    threads_until(lambda: not edge_threads(), "the edge's threads ended")


def test_a_mesh_edge_dropped_without_close_ends_its_transport_runtime(engine, tmp_path, monkeypatch):
    monkeypatch.delenv("FENRA_RUNTIME_WORKERS", raising=False)
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    threads_until(lambda: transport_threads() == 2, "two workers running")
    del edge
    gc.collect()
    threads_until(lambda: not edge_threads(), "the edge's threads ended")
