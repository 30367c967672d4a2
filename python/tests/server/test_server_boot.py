"""The boot steps of a real `fenra-server` process that settle its keys: the first boot mints the
substrate identity and registers the node's key as a `node`, which /v1/identity then reports; a
restart on the same home rewrites no key file and serves the same key ids."""

import stat
import subprocess
import sys

from conftest import PYTHON_DIR


def key_files(identity_dir):
    """Every regular file under the identity directory: (bytes, mtime_ns, mode) by relative name."""
    out = {}
    for path in sorted(identity_dir.rglob("*")):
        if path.is_file():
            st = path.stat()
            out[str(path.relative_to(identity_dir))] = (path.read_bytes(), st.st_mtime_ns,
                                                        stat.S_IMODE(st.st_mode))
    return out


def test_the_first_boot_registers_the_node_key_and_a_restart_rewrites_nothing(server_nodes):
    node = server_nodes("a")
    status, identity = node.call_json("GET", "/v1/identity")
    assert status == 200
    # The configured key is a pure node key: it is the node key, and no actor is pinned.
    assert identity["identity_type"] == "node"
    assert identity["actor_key_id"] is None
    assert identity["node_key_id"] == identity["key_id"] == identity["key_material_key_id"]
    assert "the configured key is an ACTOR" not in node.stderr()

    identity_dir = node.home / "identity"
    files = key_files(identity_dir)
    data, _, mode = files["substrate_ml_dsa_65.seed"]
    assert len(data) == 32 and mode == 0o600

    assert node.stop() == 0
    node.start()
    log = "".join(p.read_text(errors="replace") for p in sorted((node.home / "logs").glob("fenra-server.log.*")))
    # Each boot announces itself and the random source's verdict once, before any key is touched.
    assert log.count("FENRAServer (the fabric node) starting") == 2
    assert log.count("RNG SP 800-90B startup health-check armed (#283) verdict=Healthy\n") == 2
    assert log.count("registered node substrate_persist identity") == 2
    status, again = node.call_json("GET", "/v1/identity")
    assert status == 200
    assert (again["key_id"], again["identity_type"]) == (identity["key_id"], "node")
    assert key_files(identity_dir) == files


def test_importing_the_module_registers_its_persist_submodule():
    probe = ("import sys; sys.path.insert(0, sys.argv[1]); import fenra_server; "
             "import fenra_server.persist as p; "
             "assert sys.modules['fenra_server.persist'] is fenra_server.persist is p; "
             "assert callable(fenra_server.main)")
    done = subprocess.run([sys.executable, "-c", probe, str(PYTHON_DIR)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_the_memory_report_is_mounted_only_with_diagnostics_on(server_nodes, tmp_path):
    from server_node import node_environment

    plain = server_nodes("plain")
    assert plain.call("GET", "/v1/node/diagnostics/memory")[0] == 404
    diag = server_nodes("diag", env=node_environment(tmp_path / "diag" / "keys", FENRA_DIAGNOSTICS="yes"))
    status, report = diag.call_json("GET", "/v1/node/diagnostics/memory")
    assert status == 200
    assert report["mallinfo2"] is None and "VmRSS" in report["proc"]
    assert report["node"]["key_id"] == diag.call_json("GET", "/v1/identity")[1]["key_id"]
    assert diag.call("POST", "/v1/node/diagnostics/memory/trim")[0] == 200


PROVISION = """
import json, os, stat, sys
sys.path.insert(0, sys.argv[1])
import fenra_server as n
home = sys.argv[2]
ident = os.path.join(home, "identity")
try:
    n.provision_node_identity("fenra-server", ident)
    before = "provisioned"
except RuntimeError as e:
    before = str(e)
engine = n.Engine("sqlite:///" + os.path.join(home, "host.db"), "host-signer")
first = n.provision_node_identity("fenra-server", ident)
seed = os.path.join(ident, "node_ml_dsa_65.seed")
st = os.stat(seed)
with open(seed, "rb") as f:
    data = f.read()
second = n.provision_node_identity("fenra-server", ident)
record = json.loads(engine.lookup_public_key(first))
try:
    n.provision_node_identity("fenra-server", ident, "no-such-actor")
    actor = "accepted"
except RuntimeError as e:
    actor = str(e)
print(json.dumps({"before": before, "first": first, "second": second, "len": len(data),
                  "mode": stat.S_IMODE(st.st_mode), "unchanged": open(seed, "rb").read() == data,
                  "mtime_same": os.stat(seed).st_mtime_ns == st.st_mtime_ns,
                  "identity_type": record["identity_type"], "algorithm": record["algorithm"],
                  "actor": actor}))
"""


def test_a_host_provisions_the_node_identity_on_its_engine_idempotently(tmp_path):
    from server_node import node_environment

    script = tmp_path / "provision.py"
    script.write_text(PROVISION)
    home = tmp_path / "home"
    home.mkdir()
    done = subprocess.run([sys.executable, str(script), str(PYTHON_DIR), str(home)],
                          env=node_environment(tmp_path / "keys"), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    out = __import__("json").loads(done.stdout.strip().splitlines()[-1])
    assert out["before"] == "provision_node_identity: no Engine is open in this process"
    assert out["first"].startswith("fenra-node-bootstrap-") and out["second"] == out["first"]
    assert (out["len"], out["mode"]) == (32, 0o600)
    assert out["unchanged"] and out["mtime_same"]
    assert (out["identity_type"], out["algorithm"]) == ("node", "hybrid")
    assert out["actor"].startswith("node identity NOT provisioned: the actor key no-such-actor ")


FUSED = """
import json, os, sqlite3, sys
sys.path.insert(0, sys.argv[1])
import fenra_server as n
home = sys.argv[2]
ident, db = os.path.join(home, "identity"), os.path.join(home, "host.db")
engine = n.Engine("sqlite:///" + db, "host-signer")
node = n.provision_node_identity("fenra-server", ident)
out = {}
# The directory's write refuses a row that mixes the roles; one laid in the file by other means
# (an older release, a hand edit) is what the start-up check stands behind.
with sqlite3.connect(db) as conn:
    cols = [r[1] for r in conn.execute("PRAGMA table_info(federation_keys)")]
    row = dict(zip(cols, conn.execute("SELECT * FROM federation_keys WHERE key_id = ?",
                                      (node,)).fetchone()))
    row.update(key_id="fused-actor", identity_type="node, agent")
    conn.execute("INSERT INTO federation_keys (%s) VALUES (%s)" % (
        ", ".join(row), ", ".join("?" * len(row))), list(row.values()))
try:
    n.provision_node_identity("fenra-server", ident, "fused-actor")
    out["actor"] = "accepted"
except RuntimeError as e:
    out["actor"] = str(e)
with sqlite3.connect(db) as conn:
    conn.execute("UPDATE federation_keys SET identity_type = 'node, agent' WHERE key_id = ?", (node,))
try:
    n.provision_node_identity("fenra-server", ident)
    out["node"] = "accepted"
except RuntimeError as e:
    out["node"] = str(e)
out["node_key_id"] = node
print(json.dumps(out))
"""


def test_a_key_that_mixes_the_node_and_actor_roles_stops_the_provisioning(tmp_path):
    from server_node import node_environment

    script = tmp_path / "fused.py"
    script.write_text(FUSED)
    home = tmp_path / "home"
    home.mkdir()
    done = subprocess.run([sys.executable, str(script), str(PYTHON_DIR), str(home)],
                          env=node_environment(tmp_path / "keys"), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    out = __import__("json").loads(done.stdout.strip().splitlines()[-1])
    fused = 'Fused { roles: ["node", "agent"] }'
    assert out["actor"].startswith(
        "node identity NOT provisioned: the actor key fused-actor classifies as " + fused + "."), out
    assert out["node"].startswith("node identity NOT provisioned: %s classifies as %s, not a pure "
                                  "`node`. Edge must not start on this" % (out["node_key_id"], fused)), out
