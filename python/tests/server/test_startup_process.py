"""Start-up as a real process: importing the server registers its modules; from the node command
and from Python's `main` the runtime's threads carry the node's name, and a second SIGTERM during
teardown ends the process at once with 143."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import PYTHON_DIR
from server_node import COMMAND
from test_server_serve import node_env, wait_up  # noqa: F401 (the fixture)

PYTHON_MAIN = (
    "import sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "import fenra_server._native as n\n"
    "sys.argv = ['fenra-server', '--home', sys.argv[2]]\n"
    "n.main()\n")


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


@pytest.mark.parametrize("launch", [
    lambda home: [str(COMMAND), "--home", home],
    lambda home: [sys.executable, "-c", PYTHON_MAIN, str(PYTHON_DIR), home],
], ids=["command", "python_main"])
def test_the_node_runs_on_its_runtime_and_a_second_sigterm_ends_it_at_once(tmp_path, node_env,
                                                                           launch):
    proc = subprocess.Popen(launch(str(tmp_path / "home")), env=node_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        status, _, _ = wait_up(proc, node_env)
        assert status == 200
        names = thread_names(proc.pid)
        assert any(name.startswith("fenra-node") for name in names), names
        proc.send_signal(signal.SIGTERM)
        proc.send_signal(signal.SIGTERM)
        started = time.monotonic()
        _, stderr = proc.communicate(timeout=60)
        elapsed = time.monotonic() - started
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode in (143, -signal.SIGTERM), stderr
    assert elapsed < 10, elapsed


def test_importing_the_server_registers_its_persist_and_edge_modules():
    script = (
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import fenra_server\n"
        "print('fenra_server.persist' in sys.modules, 'fenra_server.edge' in sys.modules)\n"
        "import fenra_edge\n"
        "print(fenra_server.edge.ReplicationHandle is fenra_edge.ReplicationHandle,\n"
        "      fenra_server.edge.queue_depth.__name__)\n")
    out = subprocess.run([sys.executable, "-c", script, str(PYTHON_DIR)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["True True", "True queue_depth"]
