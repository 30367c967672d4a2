"""The process's edge slot behind the module's plain functions: empty before any edge, naming the
most recently built edge, and empty again once that edge is gone."""

import subprocess
import sys

import pytest

import fenra_edge as fe
import fenra_persist as p
from conftest import pythonpath_env

NOT_INITIALIZED = "^edge runtime not initialized \\(call init_edge_runtime first\\)$"


def make_edge(tmp_path, seeds, name):
    ed, pq = seeds
    engine = p.Engine("sqlite:///" + str(tmp_path / (name + ".db")), "node-signer",
                      local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                      local_pqc_key_path=pq)
    return engine, fe.init_edge_runtime(engine, str(tmp_path / name), listen_addr="127.0.0.1:0")


def test_before_any_edge_the_functions_are_not_initialized():
    script = (
        "import fenra_edge, fenra_server\n"
        "for module in (fenra_edge, fenra_server.edge):\n"
        "    try:\n"
        "        module.queue_depth()\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n")
    out = subprocess.run([sys.executable, "-c", script], env=pythonpath_env(),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "edge runtime not initialized (call init_edge_runtime first)"] * 2


def test_the_slot_follows_the_latest_edge_and_never_keeps_one_alive(data_dir, tmp_path, seeds):
    engine, first = make_edge(tmp_path, seeds, "first")
    try:
        assert fe.queue_depth() == {"all": 0}
        assert fe.queue_depth(None) == {"all": 0}
        assert fe.queue_depth("peer-d") == {"peer-d": 0}
        first.close()
        with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
            fe.queue_depth("peer-d")

        # A second init names the new edge; closing an older edge leaves it in place.
        second = fe.init_edge_runtime(engine, str(tmp_path / "second"), listen_addr="127.0.0.1:0")
        assert fe.queue_depth("x") == {"x": 0}
        third = fe.init_edge_runtime(engine, str(tmp_path / "third"), listen_addr="127.0.0.1:0")
        second.close()
        assert fe.queue_depth() == {"all": 0}
        del third  # dropping the last reference ends the edge as close() does
        with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
            fe.queue_depth()
        with pytest.raises(TypeError):
            fe.queue_depth(3)
    finally:
        engine.close_blocking()
