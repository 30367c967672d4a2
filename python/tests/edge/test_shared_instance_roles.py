"""Two processes of one shared-instance name: the one the election makes the server serves the
instance on its local socket, the other joins it there instead of opening interfaces of its own."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import fenra_persist as p
from conftest import pythonpath_env
from waits import wait_for_line, wait_until

MEMBER = textwrap.dedent('''
    import sys
    import fenra_edge as fe
    import fenra_persist as p
    dsn, name, ed, pq, identity = sys.argv[1:6]
    engine = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                      local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    edge = fe.init_edge_runtime(engine, identity, listen_addr="127.0.0.1:0",
                                local_instance_name=name)
    print("UP", flush=True)
    sys.stdin.readline()
    edge.close()
    del edge
    engine.close_blocking()
''')


@pytest.fixture
def socket_dir():
    # The instance's socket lies in TMPDIR, whose path must stay within a socket address.
    path = tempfile.mkdtemp(prefix="fsi", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_the_elected_process_serves_the_instance_and_the_other_joins_it(tmp_path, seeds,
                                                                        socket_dir):
    dsn = "sqlite:///" + str(tmp_path / "shared.db")
    name = "roles-%s" % os.urandom(4).hex()
    env = pythonpath_env()
    env["FENRA_DATA_DIR"] = str(tmp_path / "data")
    env["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
    env["TMPDIR"] = socket_dir
    # The first engine lays the schema; the members then open the file as it is.
    p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=seeds[0],
             local_pqc_key_id="node-pqc", local_pqc_key_path=seeds[1]).close_blocking()
    logs = [tmp_path / "first.log", tmp_path / "second.log"]
    procs = []
    try:
        for i, log in enumerate(logs):
            with open(log, "w") as err:
                procs.append(subprocess.Popen(
                    [sys.executable, "-c", MEMBER, dsn, name, *seeds, str(tmp_path / f"id{i}")],
                    env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                    text=True))
            wait_for_line(procs[-1], "UP", 120, f"member {i} of {name} up")
            if i == 0:
                # Elected first, the first member serves: its socket is there before the other
                # member starts.
                assert sorted(os.listdir(socket_dir)) == [
                    "bravindle-rns-" + name, "bravindle-rns-" + name + "-rpc"], logs[0].read_text()
        wait_until(lambda: "Local client connected" in logs[0].read_text(), 30,
                   "the second member joins the first member's instance")
        for proc in procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        for proc in procs:
            proc.communicate(timeout=120)
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    texts = [log.read_text() for log in logs]
    for proc, text in zip(procs, texts):
        assert proc.returncode == 0, text[-4000:]
    roles = [re.findall(r"shared-instance election complete.*elected_role=(\w+)", t) for t in texts]
    assert roles == [["server"], ["client"]]
