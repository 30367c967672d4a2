"""A real node: `fenra-server --home <tmp>` and `serve_with_python_adapter` serve the read API
(on the configured listen port plus one), answer health and identity, and stop cleanly. The
command runs on free ports of its own; the embedded serves, which take the default ports, run
in a network namespace of their own."""

import base64
import contextlib
import datetime
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import pytest

from conftest import PYTHON_DIR, ROOT
from server_node import COMMAND, free_port_pair, node_environment, run_alone_on_loopback


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


class NodeEnv(dict):
    """The environment of a node under test and the read API its home was configured onto."""
    port = 0
    url = ""


@pytest.fixture
def plain_env(tmp_path):
    return node_environment(tmp_path / "keys")


@pytest.fixture
def node_env(tmp_path):
    """The environment for `fenra-server --home <tmp>/home`, whose listen port is a free one set
    with `config set net.listen_addr` (the read API answers on that port plus one)."""
    env = NodeEnv(node_environment(tmp_path / "keys"))
    listen = free_port_pair()
    done = subprocess.run([str(COMMAND), "config", "set", "net.listen_addr",
                           json.dumps("127.0.0.1:%d" % listen), "--home", str(tmp_path / "home")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    env.port = listen + 1
    env.url = "http://127.0.0.1:%d" % env.port
    return env


def request(env, method, path, timeout=2.0):
    req = urllib.request.Request(env.url + path, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def wait_up(proc, env, deadline=60.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            pytest.fail(f"the node exited early with {proc.returncode}: {proc.stderr.read()}")
        try:
            return request(env, "GET", "/health")
        except (urllib.error.URLError, ConnectionError, OSError):
            time.sleep(0.1)
    pytest.fail("the node did not answer /health in time")


@contextlib.contextmanager
def serving(argv, env):
    """A node process that answers /health; killed should the block leave it running."""
    proc = subprocess.Popen([str(a) for a in argv], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_up(proc, env)
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_command_serves_health_and_identity_then_stops_on_sigterm(tmp_path, node_env):
    home = tmp_path / "home"
    proc = subprocess.Popen([str(COMMAND), "--home", str(home)], env=node_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        status, headers, body = wait_up(proc, node_env)
        assert status == 200
        health = json.loads(body)
        assert health["status"] == "ok" and health["version"] == "0.5.220"
        assert health["node"]["standing"] == "identified"
        assert set(health["conformance"]["contract_hashes"]) == {
            "envelope_vocabulary_sha256", "trace_summary_extraction_sha256",
            "consent_grammar_sha256", "transform_algebra_sha256"}

        status, headers, first = request(node_env, "GET", "/v1/identity")
        assert status == 200 and headers["content-type"] == "application/json"
        identity = json.loads(first)
        assert list(identity) == sorted(identity)
        assert identity["key_id"] == identity["node_key_id"] == identity["key_material_key_id"]
        assert identity["key_id"] == health["node"]["key_id"]
        assert identity["instance_id"] == health["node"]["instance_id"]
        assert len(identity["identity_hash"]) == 64 and identity["did_key"] is None
        # The node's mesh transport is its Reticulum transport: both of its public keys are
        # served, 32 bytes each, and neither is the content key-exchange X25519 key.
        transport = [base64.b64decode(identity["reticulum_%s_pubkey_b64" % k], validate=True)
                     for k in ("x25519", "ed25519")]
        assert [len(k) for k in transport] == [32, 32]
        assert identity["reticulum_x25519_pubkey_b64"] != identity["content_x25519_pubkey_b64"]
        assert identity["ml_dsa_65_pubkey_b64"] and identity["content_ml_kem_768_pubkey_b64"]
        assert request(node_env, "GET", "/v1/identity")[2] == first

        status, _, data = request(node_env, "GET", "/v1/health")
        assert status == 200 and json.loads(data)["data"]["role"] == "fabric-node"

        # The router rules: HEAD for GET, 405 with Allow, 404 with an empty body.
        status, headers, body = request(node_env, "HEAD", "/health")
        assert status == 200 and body == b"" and int(headers["Content-Length"]) > 0
        status, headers, body = request(node_env, "POST", "/health")
        assert status == 405 and headers["allow"] == "GET,HEAD"
        status, _, body = request(node_env, "GET", "/v1/nowhere")
        assert status == 404 and body == b""

        marker = json.loads((home / "data" / "serving.json").read_text())
        assert marker["pid"] != os.getpid() and marker["listen_addr"] == "127.0.0.1:%d" % node_env.port
        assert marker["key_id"] == identity["key_id"] and marker["proc_start"] is None

        proc.send_signal(signal.SIGTERM)
        _, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode in (-signal.SIGTERM, 143)
    assert "fenra-server: SIGTERM honoured - terminating the process (default action)\n" in stderr
    assert not (home / "data" / "serving.json").exists()
    assert port_free(node_env.port)
    logs = "".join(p.read_text() for p in (home / "logs").glob("fenra-server.log.2*"))
    for line in ("SIGTERM \u2014 stopping the node cleanly (releasing :%d)" % node_env.port,
                 "teardown step done: adapter.stop", "node stopped \u2014 every teardown step"):
        assert line in logs
    assert (home / "logs" / "fenra-server.log.boot").read_text().startswith("boot marker ")

    # A second boot on the same home keeps the same identity.
    with serving([COMMAND, f"--home={home}"], node_env) as proc:
        again = json.loads(request(node_env, "GET", "/v1/identity")[2])
        assert again["key_id"] == identity["key_id"]
        assert again["identity_hash"] == identity["identity_hash"]
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=60)
    assert proc.returncode == 0


NATIVE = PYTHON_DIR.parent / "server" / "fenra-server"


def test_the_native_command_runs_the_same_command_line_without_python(tmp_path, plain_env):
    # The build's own executable over the core library: no interpreter is loaded, and a home it
    # configured and served is the same node under fenra_server.main().
    assert NATIVE.is_file(), "the build makes server/fenra-server"
    linked = subprocess.run(["ldd", str(NATIVE)], capture_output=True, text=True).stdout
    assert "libpython" not in linked, linked
    home = tmp_path / "home"
    listen = free_port_pair()
    env = NodeEnv(plain_env)
    env.port, env.url = listen + 1, "http://127.0.0.1:%d" % (listen + 1)

    def run(*args):
        return subprocess.run([str(NATIVE), *args], env=env, capture_output=True, text=True,
                              timeout=120)

    address = json.dumps("127.0.0.1:%d" % listen)
    done = run("config", "set", "net.listen_addr", address, "--home", str(home))
    assert done.returncode == 0, done.stderr
    done = run("config", "get", "net.listen_addr", "--home", str(home))
    assert (done.returncode, done.stdout.splitlines()[-1]) == (0, address), done.stderr
    for args, text in [
        (["--home", str(home), "--bogus=1"], "unknown serve arg: --bogus (usage: fenra-server "
                                             "[--home <path>] [--key-id <name>] [--diagnostics])"),
        (["--home", str(home), "--key-id"], "--key-id needs a value"),
        (["config", "--home", str(home)],
         "usage: fenra-server config set <key> <json-value> [--home <path>] [--key-id <name>]\n"
         "       fenra-server config get <key> [--home <path>] [--key-id <name>] "
         "(got Some(\"--home\"))"),
    ]:
        done = run(*args)
        assert (done.returncode, done.stderr) == (1, "fenra-server: " + text + "\n"), args

    with serving([NATIVE, "--home", home], env) as proc:
        identity = json.loads(request(env, "GET", "/v1/identity")[2])
        assert (home / "data" / "serving.json").exists()
        proc.send_signal(signal.SIGTERM)
        _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGTERM, stderr
    assert stderr.endswith("fenra-server: SIGTERM honoured - terminating the process (default action)\n")
    assert not (home / "data" / "serving.json").exists() and port_free(env.port)

    with serving([COMMAND, "--home", home], env) as proc:
        again = json.loads(request(env, "GET", "/v1/identity")[2])
        assert (again["key_id"], again["identity_hash"]) == (identity["key_id"], identity["identity_hash"])
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=60)
    assert proc.returncode == 0


EMBEDDED = textwrap.dedent("""
    import http.server, json, sys, threading, time, urllib.error, urllib.request
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    home, base = sys.argv[2], sys.argv[3]
    calls = []

    class Agent(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            reply = json.dumps({"path": self.path, "got": body.decode()}).encode()
            self.send_response(201)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        def log_message(self, *a):
            pass
    agent = http.server.HTTPServer(("127.0.0.1", 0), Agent)
    threading.Thread(target=agent.serve_forever, daemon=True).start()
    agent_url = "http://127.0.0.1:%d/" % agent.server_address[1]

    class Host:
        adapter_type = "agent"
        def proxy_routes(self):
            return [("/x", "http://127.0.0.1:1/"), {"prefix": "/v1/agent", "upstream": agent_url},
                    ("/health", agent_url)]
        def start(self): calls.append("start")
        def stop(self): calls.append("stop")

    def fetch(method, path, data=None):
        req = urllib.request.Request(base + path, method=method, data=data)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    out = {"before": n.shutdown_node()}
    def stopper():
        for _ in range(600):
            try:
                out["health"] = json.loads(fetch("GET", "/health")[1])["status"]
                break
            except Exception:
                time.sleep(0.1)
        out["proxied"] = fetch("POST", "/v1/agent/run?x=1", b"hello")
        out["refused"] = fetch("GET", "/x/anything")[0]
        # The listener answers before the background loops are up: composition completes after.
        for _ in range(600):
            out["status_up"] = json.loads(n.compose_status())["completed"]
            if out["status_up"]:
                break
            time.sleep(0.1)
        out["shutdown"] = n.shutdown_node(30)
    for round in range(2):
        t = threading.Thread(target=stopper)
        t.start()
        out["served"] = n.serve_with_python_adapter(Host(), home=home, worker_threads=0)
        t.join()
        out["round%d" % round] = dict(out)
    out["after"] = n.shutdown_node(-1)
    out["calls"] = calls
    # The answer goes to a file of its own: the node logs to standard output, and a line from one
    # of its threads may still come after this one.
    with open(sys.argv[4], "w") as f:
        json.dump(out, f)
""")


def test_embedded_serve_stops_through_shutdown_node_from_another_thread(tmp_path, node_env):
    home = tmp_path / "home"
    answer = tmp_path / "answer.json"
    result = subprocess.run([sys.executable, "-c", EMBEDDED, str(PYTHON_DIR), str(home), node_env.url,
                             str(answer)],
                            env=node_env,
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    out = json.loads(answer.read_text())
    assert out["before"] is True and out["after"] is True
    for round in ("round0", "round1"):
        assert out[round]["health"] == "ok"
        assert out[round]["status_up"] is True
        assert out[round]["shutdown"] is True
        assert out[round]["served"] is None
        status, body = out[round]["proxied"]
        assert status == 201 and json.loads(body) == {"path": "/v1/agent/run?x=1", "got": "hello"}
        assert out[round]["refused"] == 502
    assert out["calls"] == ["start", "stop", "start", "stop"]
    assert "fenra-server: serve_with_python_adapter entered (home=" in result.stderr
    assert not (home / "data" / "serving.json").exists()


SURFACE = textwrap.dedent("""
    import inspect, json, sys
    sys.path.insert(0, sys.argv[1])
    import fenra_server
    import fenra_server._native as n
    out = {
        "persist": "fenra_server.persist" in sys.modules,
        "main_sig": str(inspect.signature(n.main)),
        "shutdown_sig": str(inspect.signature(n.shutdown_node)),
        "none": n.init_tracing(),
        "first": n.init_tracing(log_dir=sys.argv[2]),
        "second": n.init_tracing(log_dir=sys.argv[2]),
    }
    for call in (lambda: n.main(1), lambda: n.shutdown_node("soon"), lambda: n.init_tracing(log_dir=3)):
        try:
            call()
        except TypeError as e:
            out.setdefault("type_errors", []).append(str(e))
    sys.argv = ["fenra-server", "--home", sys.argv[2], "--bogus"]
    try:
        n.main()
    except RuntimeError as e:
        out["main_error"] = str(e)
    print(json.dumps(out))
""")


def test_module_surface_and_tracing_verdicts(tmp_path, plain_env):
    logs = tmp_path / "logs"
    result = subprocess.run([sys.executable, "-c", SURFACE, str(PYTHON_DIR), str(logs)], env=plain_env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.strip().splitlines()[-1])
    assert out["persist"] is True
    assert out["main_sig"] == "()" and out["shutdown_sig"] == "(timeout_secs=30.0)"
    assert out["none"] == {"fresh_subscriber": True, "file_layer_attached": False,
                           "first_write_ok": None, "log_path": None}
    assert out["first"]["fresh_subscriber"] is False and out["first"]["file_layer_attached"] is True
    assert out["first"]["first_write_ok"] is True
    assert out["first"]["log_path"].startswith(str(logs / "fenra-server.log.2"))
    assert out["second"]["fresh_subscriber"] is False and out["second"]["file_layer_attached"] is True
    assert len(out["type_errors"]) == 3
    assert any("timeout_secs" in e for e in out["type_errors"])
    assert any("log_dir" in e for e in out["type_errors"])
    assert out["main_error"] == ("unknown serve arg: --bogus (usage: fenra-server [--home <path>] "
                                 "[--key-id <name>] [--diagnostics])")


GATED = textwrap.dedent("""
    import json, os, sys, threading, time, urllib.request
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    home, mode = sys.argv[2], sys.argv[3]
    up = os.path.dirname(home)
    ident = os.path.join(home, "identity")
    os.makedirs(ident)
    # The node's own halves, provisioned as files: the Ed25519 one as a legacy seed the boot
    # adopts into its sealed store, the ML-DSA-65 one where the boot reads it.
    node_ed, node_pq = os.urandom(32), os.urandom(32)
    with open(os.path.join(ident, "ed25519.seed"), "wb") as f:
        f.write(node_ed)
    with open(os.path.join(ident, "ml_dsa_65.seed"), "wb") as f:
        f.write(node_pq)
    # "noedge" is the same identity as "same", over a host that built no Edge.
    ed_bytes = os.urandom(32) if mode == "foreign" else node_ed
    pq_bytes = os.urandom(32) if mode == "pqc" else node_pq
    ed, pq = os.path.join(up, "host_ed.seed"), os.path.join(up, "host_pq.seed")
    for path, data in ((ed, ed_bytes), (pq, pq_bytes)):
        with open(path, "wb") as f:
            f.write(data)
    extra = {} if mode == "classical" else {"local_pqc_key_id": "fenra-server-pqc", "local_pqc_key_path": pq}
    engine = n.Engine("sqlite:///" + os.path.join(up, "host.db"), "host-signer",
                      local_key_id="fenra-server", local_key_path=ed, **extra)
    host_edge = None
    if mode == "same":
        # The host builds its Edge before it serves: the node serves over that one.
        import fenra_edge
        host_edge = fenra_edge.init_edge_runtime(engine, os.path.join(up, "host_mesh"),
                                                 listen_addr="127.0.0.1:0")
    out = {"migrated": None}
    def stopper():
        for _ in range(600):
            try:
                with urllib.request.urlopen("http://127.0.0.1:4243/v1/identity", timeout=1) as r:
                    out["identity"] = json.loads(r.read())
                    break
            except Exception:
                time.sleep(0.1)
        out["shutdown"] = n.shutdown_node(30)
    class Host:
        pass
    t = threading.Thread(target=stopper, daemon=True)
    if mode == "same":
        t.start()
    try:
        n.serve_with_python_adapter(Host(), home=home)
        out["served"] = True
    except RuntimeError as e:
        out["error"] = str(e)
    if mode == "same":
        t.join()
    import socket
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        out["port_free"] = probe.connect_ex(("127.0.0.1", 4243)) != 0
    out["migrated"] = os.path.exists(os.path.join(ident, "ed25519.seed.migrated"))
    out["legacy_left"] = os.path.exists(os.path.join(ident, "ed25519.seed"))
    if host_edge is not None:
        host_edge.close()  # the host's own stop, logged before the findings
    print(json.dumps(out))
""")


@pytest.mark.parametrize("mode, first_line", [
    ("foreign", "TWO FEDERATION IDENTITIES IN ONE NODE \u2014 refusing to start (FenraServer#380)."),
    ("pqc", "TWO POST-QUANTUM IDENTITIES IN ONE NODE \u2014 refusing to start (FenraServer#380)."),
    ("classical", "ENGINE SIGNS CLASSICAL-ONLY \u2014 refusing to start (FenraServer#380). `sign_hybrid` "
                  "produced no ML-DSA-65 half"),
    ("same", None),
    ("noedge", "FenraServer#221 fold: embedded Engine present but current_edge() is None \u2014 "
               "init_edge_runtime must run before serve_with_python_adapter"),
])
def test_identity_gate_over_a_host_engine(tmp_path, plain_env, mode, first_line):
    # The node folds onto the host's engine, whose store carries no port of the test's: it
    # serves the default port, alone in a network namespace of its own.
    home = tmp_path / "home"
    script = tmp_path / "gated.py"
    script.write_text(GATED)
    result, reason = run_alone_on_loopback(script, PYTHON_DIR, home, mode, env=plain_env, timeout=120)
    if result is None:
        pytest.skip(reason)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.strip().splitlines()[-1])
    assert out["migrated"] is True and out["legacy_left"] is False
    logs = "".join(p.read_text() for p in (home / "logs").glob("fenra-server.log.2*"))
    assert "folding onto the in-process embedded Engine" in logs
    assert "adopted existing federation seed into the sealed keystore (key_id preserved)" in logs
    assert not (tmp_path / "home" / "data" / "fenra_engine.db").exists()
    if first_line is None:
        assert out["served"] is True and out["shutdown"] is True
        assert out["identity"]["key_id"].startswith("fenra-server-")
        assert "identity gate: ONE federation identity, hybrid on both halves" in logs
        # The host's Edge served the node: the serve built no second one.
        assert "serving over the embedding host's Edge (folded Engine)" in logs
    else:
        assert out["error"].startswith(first_line)
        if mode != "noedge":
            assert "THE FIX \u2014 point the Engine at the node's ONE identity:" in out["error"]
        assert out["port_free"] is True
    assert not (home / "data" / "serving.json").exists()


def test_second_serve_on_a_held_port_names_the_prior_serve(tmp_path, node_env):
    home = tmp_path / "home"
    first = subprocess.Popen([str(COMMAND), "--home", str(home)], env=node_env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_up(first, node_env)
        marker = (home / "data" / "serving.json").read_bytes()
        pin = (home / "claim_pin").read_bytes()
        second = subprocess.run([str(COMMAND), "--home", str(home)], env=node_env,
                                capture_output=True, text=True, timeout=120)
        assert second.returncode == 1
        assert ("RuntimeError: read API could not start on port %d. Port probe verdict: " % node_env.port +
                "mismatch_same_key (the port answered as key_id=") in second.stderr
        assert "a PRIOR serve of this same node still holds the port" in second.stderr
        assert (home / "data" / "serving.json").read_bytes() == marker
        # The refused start announces no claim PIN of its own: the PIN on file stays the one the
        # serving node accepts.
        assert "claim PIN MINTED" not in second.stderr
        assert (home / "claim_pin").read_bytes() == pin
        assert request(node_env, "GET", "/health")[0] == 200
        first.send_signal(signal.SIGINT)
        first.communicate(timeout=60)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert first.returncode == 0


def held_port_refusal(env, home):
    result = subprocess.run([str(COMMAND), "--home", str(home)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert not (home / "data" / "serving.json").exists()
    return result.stderr


def test_a_port_held_by_another_program_is_unverifiable(tmp_path, node_env):
    # Whatever holds the port accepts and answers no HTTP at all.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", node_env.port))
    holder.listen(16)
    try:
        stderr = held_port_refusal(node_env, tmp_path / "home")
    finally:
        holder.close()
    assert ("RuntimeError: read API could not start on port %d. Port probe verdict: unverifiable "
            "(no FENRA `node` block answered on the port). whatever holds the port did not identify "
            "itself" % node_env.port) in stderr


def test_a_port_held_by_another_node_is_mismatch_foreign(tmp_path, node_env, server_nodes):
    other = server_nodes("other", port=node_env.port - 1)
    _, _, body = other.call("GET", "/health")
    other_key = json.loads(body)["node"]["key_id"]
    stderr = held_port_refusal(node_env, tmp_path / "home")
    assert ("Port probe verdict: mismatch_foreign (the port answered as key_id=%s instance_id="
            % other_key) in stderr
    assert "a DIFFERENT FENRA node owns this port" in stderr
    assert other.call("GET", "/health")[0] == 200


def test_a_home_whose_data_directory_cannot_be_created_fails_before_any_key(tmp_path, plain_env):
    home = tmp_path / "home"
    home.mkdir()
    (home / "data").write_text("a file where the data directory belongs")
    result = subprocess.run([str(COMMAND), "--home", str(home)], env=plain_env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert f"RuntimeError: create {home / 'data'}: " in result.stderr
    assert not (home / "identity").exists()


FILTERED = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    print(json.dumps(n.init_tracing(log_dir=sys.argv[2], filter="info,fenra_server::boot=warn")))
""")


def test_probe_reports_a_dark_file_sink_when_the_filter_hides_it(tmp_path, plain_env):
    result = subprocess.run([sys.executable, "-c", FILTERED, str(PYTHON_DIR), str(tmp_path / "logs")],
                            env=plain_env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    verdict = json.loads(result.stdout.strip().splitlines()[-1])
    assert verdict["fresh_subscriber"] is True and verdict["file_layer_attached"] is True
    assert verdict["first_write_ok"] is False
    assert "attached=true first_write_ok=false" in result.stderr
    assert "file diagnostics are dark for this boot" in result.stderr


HOST_SIGTERM = textwrap.dedent("""
    import json, os, signal, sys, threading, time, urllib.request
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    signal.signal(signal.SIGTERM, lambda *a: None)  # the host owns SIGTERM
    def terminator():
        for _ in range(600):
            try:
                urllib.request.urlopen(sys.argv[3] + "/health", timeout=1).read()
                break
            except Exception:
                time.sleep(0.1)
        os.kill(os.getpid(), signal.SIGTERM)
    class Host:
        pass
    threading.Thread(target=terminator, daemon=True).start()
    served = n.serve_with_python_adapter(Host(), home=sys.argv[2])
    with open(sys.argv[4], "w") as f:  # not stdout, where the node's threads log
        json.dump({"served": served}, f)
""")


def test_sigterm_returns_to_an_embedding_host_that_owns_it(tmp_path, node_env):
    home = tmp_path / "home"
    answer = tmp_path / "answer.json"
    result = subprocess.run([sys.executable, "-c", HOST_SIGTERM, str(PYTHON_DIR), str(home), node_env.url,
                             str(answer)],
                            env=node_env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(answer.read_text()) == {"served": None}
    assert "fenra-server: node stopped on SIGTERM; the embedding host owns SIGTERM and decides\n" in result.stderr
    assert not (home / "data" / "serving.json").exists()


SLOW_STOP = textwrap.dedent("""
    import json, sys, threading, time, urllib.request
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    class Host:
        def stop(self):
            time.sleep(3600)  # a stop hook that never returns
    out = {}
    def stopper():
        for _ in range(600):
            try:
                urllib.request.urlopen(sys.argv[3] + "/health", timeout=1).read()
                break
            except Exception:
                time.sleep(0.1)
        out["shutdown"] = n.shutdown_node(30)
    t = threading.Thread(target=stopper)
    t.start()
    started = time.monotonic()
    n.serve_with_python_adapter(Host(), home=sys.argv[2])
    out["stop_secs"] = time.monotonic() - started
    t.join()
    print(json.dumps(out), flush=True)
""")


def test_a_stop_hook_that_never_returns_is_left_behind_after_its_budget(tmp_path, node_env):
    # Each teardown step's budget (10 s) driven to 2 s.
    home = tmp_path / "home"
    proc = subprocess.Popen([sys.executable, "-c", SLOW_STOP, str(PYTHON_DIR), str(home), node_env.url],
                            env=dict(node_env, FENRA_TEARDOWN_STEP_BUDGET_MS="2000"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        while line and not line.startswith("{"):
            line = proc.stdout.readline()
        out = json.loads(line)
    finally:
        proc.kill()
        proc.wait()
    assert out["shutdown"] is True  # the port is free once the read API drained
    assert 2 <= out["stop_secs"] < 32
    logs = "".join(p.read_text() for p in (home / "logs").glob("fenra-server.log.2*"))
    left = "teardown step did NOT finish within its budget: adapter.stop \u2014 proceeding without it"
    assert left in logs
    assert "budget_ms=2000" in logs
    # The step starts as the serve marker is cleared and is left behind once its budget has run
    # out, not before and not long after.
    def at(said):
        [line] = [line for line in logs.splitlines() if said in line]
        return datetime.datetime.fromisoformat(line.split(" ")[0].replace("Z", "+00:00"))
    waited = (at(left) - at("serve marker cleared")).total_seconds()
    assert 2.0 <= waited < 5.0, waited
    assert "teardown step done: adapter lifecycle" in logs
    assert "node stopped \u2014 every teardown step" in logs


def test_a_halt_latch_stops_the_node_before_any_key_or_database(tmp_path, plain_env):
    home = tmp_path / "home"
    home.mkdir()
    (home / "HUMANITY_ACCORD_HALT").write_text('{"halt": "drill"}')
    result = subprocess.run([str(COMMAND), "--home", str(home)], env=plain_env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "RuntimeError: HUMANITY_ACCORD HALT IN EFFECT \u2014 refusing to start." in result.stderr
    assert '{"halt": "drill"}' in result.stderr
    assert not (home / "identity" / "ml_dsa_65.seed").exists()
    assert not (home / "data" / "fenra_engine.db").exists()
    assert (home / "HUMANITY_ACCORD_HALT").exists()


NESTED = textwrap.dedent("""
    import json, pathlib, sys, threading, time, urllib.request
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    home, halted, base = sys.argv[2], sys.argv[3], sys.argv[4]
    out = {}
    class Host:
        def stop(self):
            # The stop hook runs on a blocking thread of the serve's own runtime: a serve begun
            # here cannot block this thread on a runtime of its own and must hop.
            out["hook_thread"] = pathlib.Path(
                "/proc/self/task/%d/comm" % threading.get_native_id()).read_text().strip()
            try:
                n.serve_with_python_adapter(object(), home=halted)
            except RuntimeError as e:
                out["nested"] = str(e)
    def stopper():
        for _ in range(600):
            try:
                urllib.request.urlopen(base + "/health", timeout=1).read()
                break
            except Exception:
                time.sleep(0.1)
        out["shutdown"] = n.shutdown_node(30)
    t = threading.Thread(target=stopper)
    t.start()
    out["served"] = n.serve_with_python_adapter(Host(), home=home)
    t.join()
    print(json.dumps(out))
""")


def test_a_serve_begun_on_a_runtime_thread_hops_to_its_own_thread(tmp_path, node_env):
    home, halted = tmp_path / "home", tmp_path / "halted"
    halted.mkdir()
    (halted / "HUMANITY_ACCORD_HALT").write_text('{"halt": "drill"}')
    result = subprocess.run([sys.executable, "-c", NESTED, str(PYTHON_DIR), str(home), str(halted),
                             node_env.url], env=node_env, capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.strip().splitlines()[-1])
    assert out["served"] is None and out["shutdown"] is True
    assert out["hook_thread"] == "fenra-node"
    # The nested serve ran its driver (the halt gate is inside it), not a nested-block refusal.
    assert out["nested"].startswith("HUMANITY_ACCORD HALT IN EFFECT"), out["nested"]
    assert ("fenra-server: an asynchronous runtime drives the calling thread \u2014 the serve "
            "moves to a dedicated OS thread 'fenra-serve-rt'\n") in result.stderr
    # The outer serve hopped nowhere: only the nested call did.
    assert result.stderr.count("moves to a dedicated OS thread") == 1
    # The nested entry points the log file at its own home; the outer lines came before it.
    logs = "".join(p.read_text() for d in (home, halted)
                   for p in sorted((d / "logs").glob("fenra-server.log.2*")))
    hop = [l for l in logs.splitlines() if "rt_block_on_reentrant: ambient runtime detected" in l]
    assert len(hop) == 1 and "thread=fenra-node" in hop[0], hop
    created = [l for l in logs.splitlines() if "serve runtime created (embedded entry)" in l]
    assert len(created) == 2, created
    assert "thread=fenra-serve-rt" in created[1] and "thread=fenra-serve-rt" not in created[0]
    assert "rt_block_on_reentrant: NO ambient runtime" in logs
