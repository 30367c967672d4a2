"""An edge built from Python by `init_edge_runtime` consults the blackhole rules its engine
keeps: across two processes on 127.0.0.1, the sending node's request reaches the other node,
then a rule written through the sending engine's `blackhole_upsert` for the other node's mesh
destination (the one its transport logs as it starts listening) refuses the next sends with
the peer-blackholed error, each refusal is counted on the engine's rule, and removing the rule
lets a request through again."""

import json
import os
import re
import subprocess
import sys
import textwrap

from conftest import TESTS_PATH, pythonpath_env
from test_edge_mesh_announce import identity_folder, open_engine
from waits import wait_until

# The sending node: a first request introduces each node to the other; then the rule, the
# refused sends, the counted hits, the removal and a request that passes again, as JSON.
SENDER = textwrap.dedent("""
    import json, pathlib, sys
    import fenra_edge as fe
    from test_edge_mesh_announce import open_engine
    from waits import wait_until
    folder, port, target, destination = (pathlib.Path(sys.argv[1]), int(sys.argv[2]),
                                         sys.argv[3], bytes.fromhex(sys.argv[4]))
    engine, key = open_engine(folder, "b", "seed_files")
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    out = {"errors": []}

    # The edge reads the rule table through a cache fresh for two seconds, which a rule written
    # through the engine waits out: the sends go on until the change binds.
    def send_until(passes, limit):
        def attempt():
            try:
                status = edge.send_opaque_request(target, 41, b"ping", timeout_ms=3000)[0]
                if passes:
                    return status
            except Exception as failed:
                if not passes and "peer blackholed" in str(failed):
                    return str(failed)
                out["errors"].append(str(failed))
            return None
        return wait_until(attempt, limit, lambda: "a send %s; %s" % (
            "that passes" if passes else "refused as blackholed", json.dumps(out)))

    out["first"] = send_until(True, 60)
    engine.blackhole_upsert(destination, None, "abuse")
    out["refused"] = send_until(False, 15)
    out["refused_again"] = send_until(False, 5)
    # Each refusal is counted on the rule in the background.
    hits = lambda: json.loads(engine.blackhole_list_json())[0]["hits"]
    wait_until(lambda: hits() >= 2, 15,
               lambda: "two hits counted on the rule: " + engine.blackhole_list_json())
    out["hits"] = hits()
    engine.blackhole_remove(destination)
    out["after_removal"] = send_until(True, 15)
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


# The receiving node, in a process of its own: its transport's first start there is logged whole
# (the process's log folds repeats of a line, so an edge started in a test process that has
# started others may not log it), and it answers every request until its standard input closes.
RECEIVER = textwrap.dedent("""
    import pathlib, sys
    import fenra_edge as fe
    from test_edge_mesh_announce import open_engine
    folder = pathlib.Path(sys.argv[1])
    engine, key = open_engine(folder, "a", "seed_files")
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0")
    edge.register_opaque_handler(41, lambda sender, payload: (200, b""))
    print("KEY " + key, flush=True)
    sys.stdin.read()
    edge.close()
    engine.close_blocking()
""")


def start_receiver(tmp_path, folder, env):
    """The receiving node's process, its output in receiver.log under tmp_path: (process, log)."""
    log = tmp_path / "receiver.log"
    with open(log, "w") as out:
        receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, str(folder)],
                                    env=dict(env, FENRA_DATA_DIR=str(tmp_path / "data-a")),
                                    stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                                    text=True)
    return receiver, log


def listening(log, limit=60):
    """The key, the port and the named destination (hex) the receiving process logged as its
    mesh transport started listening: the port is the system's choice, so no other process can
    hold it."""

    def logged():
        text = log.read_text(errors="replace") if log.exists() else ""
        key = re.search(r"^KEY (\S+)$", text, re.M)
        port = re.search(r"TCP server listening on 127\.0\.0\.1:(\d+)", text)
        named = re.search(r"Reticulum transport listening named_dest=([0-9a-f]{32})", text)
        return key and port and named and (key.group(1), int(port.group(1)), named.group(1))

    return wait_until(logged, limit, lambda: "the receiver logging its port and destination: " +
                      (log.read_text(errors="replace")[-2000:] if log.exists() else "no log"))


def test_a_python_built_edge_refuses_sends_to_a_blackholed_destination(data_dir, tmp_path):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    receiver, log = start_receiver(tmp_path, a, env)
    try:
        key_a, port, destination = listening(log)
        sender = subprocess.run([sys.executable, "-c", SENDER, str(b), str(port), key_a,
                                 destination],
                                env=dict(env, FENRA_DATA_DIR=str(tmp_path / "data-b")),
                                capture_output=True, text=True, timeout=200)
        assert sender.returncode == 0, sender.stderr[-4000:]
        out = json.loads(sender.stdout.strip().splitlines()[-1])
        assert out["first"] == 200, out
        debug = "[" + ", ".join(str(byte) for byte in bytes.fromhex(destination)) + "]"
        assert out["refused"] == ("send_opaque_request: transport error: peer blackholed: "
                                  "identity_hash=" + debug + ' reason=Some("abuse") until=None'), out
        assert out["refused_again"] == out["refused"]
        assert out["hits"] >= 2, out
        assert out["after_removal"] == 200, out
    finally:
        receiver.stdin.close()
        assert receiver.wait(timeout=60) == 0
