"""A node served on PostgreSQL through the Python host adapter, whose database server stops
and comes back: while it is down the health answers say the store cannot be reached and the
owner's drive answers the store's error (503), not "sign in"; once it is back the node serves
the same session again by itself, with no restart.

The database server is one of the test's own (pg_ctl), so stopping it touches no other test."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
import requests

from conftest import PYTHON_DIR
from ports import free_port, free_port_pair
from server_node import node_environment
from test_server_claim import Person
from waits import IMPORTABLE, wait_until

PG_BIN = "/usr/lib/postgresql/15/bin"


class PrivatePostgres:
    """A PostgreSQL server of one test: its data and socket in a folder of its own, on a free
    loopback port; run as the postgres user when the test runs as root (initdb refuses root)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fenra-outage-pg.")
        os.chmod(self.dir, 0o755)
        self.as_pg = []
        user = None
        if os.geteuid() == 0:
            self.as_pg, user = ["runuser", "-u", "postgres", "--"], "postgres"
            shutil.chown(self.dir, user)
        user = user or os.environ.get("USER") or "postgres"
        self.port = free_port()
        self.url = "postgresql://%s@127.0.0.1:%d/postgres" % (user, self.port)
        self._run("initdb", "-D", self.data, "-U", user, "--auth=trust", "-E", "UTF8",
                  "--locale=C.UTF-8")
        self.start()

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def _run(self, tool, *args):
        done = subprocess.run([*self.as_pg, os.path.join(PG_BIN, tool), *args], cwd="/",
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"{tool} failed: {done.stdout}{done.stderr}"

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w",
                  "-t", "30", "-o", "-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off"
                  % (self.port, self.dir), "start")

    def stop(self):
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "30", "stop")

    def remove(self):
        subprocess.run([*self.as_pg, os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m",
                        "immediate", "-w", "stop"], cwd="/", capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def postgres():
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        pytest.fail("no PostgreSQL 15 in " + PG_BIN + " (run scripts/setup)")
    server = PrivatePostgres()
    yield server
    server.remove()


# The host: an Engine on the PostgreSQL URL over the node's own key halves, the node's listen
# address in that store's configuration, an Edge, then the serve, until its stdin closes.
HOST = IMPORTABLE + textwrap.dedent("""
    import json, os, sys, threading
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    import fenra_edge
    home, url, listen = sys.argv[2], sys.argv[3], sys.argv[4]
    up = os.path.dirname(home)
    identity = os.path.join(home, "identity")
    os.makedirs(identity)
    halves = []
    for name in ("ed25519.seed", "ml_dsa_65.seed"):
        seed = os.urandom(32)
        for path in (os.path.join(identity, name), os.path.join(up, "host_" + name)):
            with open(path, "wb") as f:
                f.write(seed)
        halves.append(os.path.join(up, "host_" + name))
    engine = n.Engine(url, "host-signer", local_key_id="fenra-server", local_key_path=halves[0],
                      local_pqc_key_id="fenra-server-pqc", local_pqc_key_path=halves[1])
    sys.argv = ["fenra-server", "config", "set", "net.listen_addr", json.dumps(listen),
                "--home", home]
    n.main()
    edge = fenra_edge.init_edge_runtime(engine, os.path.join(up, "host_mesh"),
                                        listen_addr="127.0.0.1:0")

    class Host:  # declares nothing: no proxy routes, no hooks
        pass

    def stopper():
        sys.stdin.read()
        n.shutdown_node(30)

    threading.Thread(target=stopper, daemon=True).start()
    n.serve_with_python_adapter(Host(), home=home, worker_threads=0)
    edge.close()
""")


@pytest.fixture
def served(postgres, tmp_path):
    home = tmp_path / "home"
    port = free_port_pair()
    log = open(tmp_path / "host.log", "wb")
    host = subprocess.Popen([sys.executable, "-c", HOST, str(PYTHON_DIR), str(home), postgres.url,
                             "127.0.0.1:%d" % port],
                            env=node_environment(tmp_path / "keys"), stdin=subprocess.PIPE,
                            stdout=log, stderr=subprocess.STDOUT)
    node = type("Served", (), {})()
    node.home, node.url, node.host = home, "http://127.0.0.1:%d" % (port + 1), host
    node.log = lambda: (tmp_path / "host.log").read_text(errors="replace")[-4000:]

    def answering():
        assert host.poll() is None, "the host exited: " + node.log()
        return requests.get(node.url + "/health", timeout=2).status_code == 200

    wait_until(answering, 120, lambda: "the node to answer /health: " + node.log(),
               interval=0.1, ignoring=requests.ConnectionError)
    yield node
    host.stdin.close()
    try:
        host.wait(60)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait(10)
    log.close()


def claim(node, tmp_path):
    """The first-run claim: the owner's session."""
    pin = (node.home / "claim_pin").read_text().strip()
    code = requests.get(node.url + "/v1/federation/node-code", timeout=10).json()["code"]
    key_id = requests.get(node.url + "/v1/identity", timeout=10).json()["key_id"]
    person = Person(tmp_path / "person")
    reply = requests.post(node.url + "/v1/setup/root", timeout=60, json={
        "node_code": code, "claim_pin": pin, "cohort_scope": "self",
        "owner_binding": person.owner_binding(key_id), "owner_username": "Ada",
        "owner_password": "correct horse battery"})
    assert reply.status_code == 201, reply.text
    return {"Authorization": "Bearer " + reply.json()["access_token"]}


def store_entries(body):
    return [w for w in body.get("warnings", []) if w["code"] == "store.unreachable"]


def test_a_stopped_database_reads_as_an_outage_and_the_node_recovers_by_itself(
        served, postgres, tmp_path):
    owner = claim(served, tmp_path)
    drive = requests.get(served.url + "/v1/drive", headers=owner, timeout=10)
    assert drive.status_code == 200, drive.text
    assert requests.get(served.url + "/health", timeout=10).json()["status"] == "ok"

    postgres.stop()
    live = requests.get(served.url + "/health", timeout=10)
    assert live.status_code == 200
    assert live.json()["status"] == "degraded"
    [entry] = store_entries(live.json())
    assert entry["severity"] == "error"
    assert entry["message"].startswith("the node's store cannot be reached (")
    detail = requests.get(served.url + "/v1/health", timeout=10).json()["data"]
    assert (detail["status"], detail["degraded_mode"]) == ("degraded", True)
    assert len(store_entries(detail)) == 1
    # The owner's own session, refused for the store and not for the session.
    down = requests.get(served.url + "/v1/drive", headers=owner, timeout=10)
    assert down.status_code == 503, down.text
    assert down.json()["error"].startswith("store: wa_cert: backend: "), down.text
    assert "Connection refused" in down.json()["error"]

    postgres.start()
    wait_until(lambda: requests.get(served.url + "/health", timeout=10).json()["status"] == "ok",
               30, "the node's health to read ok again")
    back = requests.get(served.url + "/health", timeout=10).json()
    assert sorted(back) == ["conformance", "node", "status", "version"]
    assert not store_entries(requests.get(served.url + "/v1/health", timeout=10).json()["data"])
    again = requests.get(served.url + "/v1/drive", headers=owner, timeout=10)
    assert again.status_code == 200, again.text
    assert again.json() == drive.json()
