"""A real `fenra-server` process for tests: its own home, its own free ports on 127.0.0.1 (set
with `fenra-server config set net.listen_addr`, so tests running side by side never share a
port), started, spoken to over HTTP, stopped and restarted on the same home."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from conftest import PYTHON_DIR, ROOT
from ports import free_port_pair  # noqa: F401 (re-exported)

COMMAND = ROOT / "scripts" / "fenra-server"


def namespace_prefix():
    """The command that gives a child a network namespace of its own, or a reason why none."""
    probe = None
    for prefix in (["unshare", "--net", "--map-root-user"], ["unshare", "--net"]):
        if shutil.which(prefix[0]) is None:
            return None, "unshare is not installed"
        probe = subprocess.run([*prefix, "true"], capture_output=True, text=True)
        if probe.returncode == 0:
            return prefix, None
    return None, f"unshare refused a network namespace here: {probe.stderr.strip()}"


# Runs argv[1] as a Python script with the remaining arguments once loopback is up: the child
# of `unshare --net` starts with every link down.
_LOOPBACK_UP = (
    "import subprocess, sys; subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True); "
    "sys.argv = sys.argv[1:]; exec(compile(open(sys.argv[0]).read(), sys.argv[0], 'exec'))")


def run_alone_on_loopback(script_path, *args, env=None, timeout=240):
    """Runs a Python script in a network namespace of its own with only loopback up, so the
    node it starts may take the default ports without meeting any other process. Answers the
    completed process, or (None, reason) where no namespace can be made here."""
    prefix, reason = namespace_prefix()
    if prefix is None:
        return None, reason
    done = subprocess.run([*prefix, sys.executable, "-c", _LOOPBACK_UP, str(script_path),
                           *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    return done, None


def preloading(env, library):
    """The variables that preload `library`, a library that replaces the clock, into a process
    started with `env`, beside what `env` preloads already. Under the memory checker that is its
    runtime, and the clock library goes before it: behind the runtime, the runtime's allocator
    reads the clock while it holds its own lock, the clock library starts up on that first call
    and allocates, and the process deadlocks there. The clock library passes every call on to
    the runtime's, so the runtime's check that it is loaded first is turned off."""
    preloaded = env.get("LD_PRELOAD", "").split()
    changes = {"LD_PRELOAD": " ".join([str(library), *preloaded])}
    if any("libasan" in os.path.basename(path) for path in preloaded):
        changes["ASAN_OPTIONS"] = ":".join(
            part for part in (env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if part)
    return changes


def node_environment(keys_dir, **extra):
    env = dict(os.environ, FENRA_DATA_DIR=str(keys_dir), FENRA_PERSIST_KEYRING_PATH_OK="1",
               FENRA_PYTHON_DIR=str(PYTHON_DIR), NO_COLOR="1")
    env.update({k: str(v) for k, v in extra.items()})
    return env


class ServerNode:
    """One node's home and process. `call` answers (status, headers with lower-case names, body
    bytes); `stop` sends SIGINT and waits; `start` again serves the same home and ports."""

    def __init__(self, root, name="node", env=None, port=None):
        self.home = root / name / "home"
        self.env = env or node_environment(root / name / "keys")
        self.port = port or free_port_pair()
        self.api_port = self.port + 1
        self.proc = None
        self.stderr_path = root / name / "stderr.log"
        # Set before `start` to serve through a wrapper, e.g. `ip netns exec NS`; the wrapper
        # must exec the node, so that the signals `stop` sends reach it.
        self.serve_prefix = []
        self.configure("net.listen_addr", "127.0.0.1:%d" % self.port)

    def command(self, *args, timeout=120, check=True):
        done = subprocess.run([str(COMMAND), *args, "--home", str(self.home)], env=self.env,
                              capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"fenra-server {' '.join(args)} failed {done.returncode}: "
                                 f"{done.stderr}")
        return done

    def configure(self, key, value):
        return self.command("config", "set", key, json.dumps(value))

    def start(self, deadline=90.0):
        self.stderr_path.parent.mkdir(parents=True, exist_ok=True)
        self._stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([*self.serve_prefix, str(COMMAND), "--home", str(self.home)],
                                     env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError(f"the node exited early with {self.proc.returncode}: "
                                     f"{self.stderr()}")
            try:
                status, _, _ = self.call("GET", "/health", timeout=2)
                if status == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("the node did not answer /health in time: " + self.stderr())

    def stderr(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def call(self, method, path, body=None, headers=None, timeout=10):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers = {"Content-Type": "application/json", **(headers or {})}
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)
        try:
            conn.request(method, path, body, headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def call_json(self, method, path, body=None, headers=None, timeout=10):
        status, headers, data = self.call(method, path, body, headers, timeout)
        return status, (json.loads(data) if data else None)

    def stop(self, sig=signal.SIGINT, timeout=60):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        code = self.proc.returncode
        self.proc = None
        self._stderr.close()
        return code

    def kill(self):
        return self.stop(sig=signal.SIGKILL)


# The head and tail of a script that serves a node in its own process through the Python
# adapter (argv: PYTHON_DIR, home, API port, then the script's own). Its `host()` runs on a thread
# of its own once the node has called the adapter's start hook and answers /health; it speaks to
# the node with `call`, leaves its findings in `out`, and ends the serve with n.shutdown_node.
_EMBEDDED_HEAD = '''import http.client, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import fenra_server as n
home, port = sys.argv[2], int(sys.argv[3])

def call(method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=%(timeout)r)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, json.loads(data) if data else None

out = {}
started = threading.Event()

def host():
    # The node calls the adapter's start hook once its loops (the edge among them) run.
    started.wait(90)
    for _ in range(900):
        try:
            if call("GET", "/health")[0] == 200:
                break
        except OSError:
            time.sleep(0.1)
'''

_EMBEDDED_TAIL = '''
class Host:
    def start(self):
        started.set()
t = threading.Thread(target=host)
t.start()
n.serve_with_python_adapter(Host(), home=home)
t.join()
print(json.dumps(out))
'''


def embedded_host_script(host_body, call_timeout=10):
    """The script text of a host serving a node in-process whose `host()` goes on with
    `host_body` (dedented statements) once the node answers /health; `call_timeout` bounds each
    HTTP call in seconds. It prints `out` as one JSON line; read it with `embedded_host_out`."""
    body = "".join(("    " + line if line.strip() else line)
                   for line in host_body.strip("\n").splitlines(keepends=True))
    return _EMBEDDED_HEAD % {"timeout": call_timeout} + body + "\n" + _EMBEDDED_TAIL


def embedded_host_out(stdout):
    """`out` of an embedded host script's run. The node's log shares the host's stdout and goes
    on after the script's print (its teardown at interpreter exit logs too), so the JSON line is
    the last one that opens an object rather than the last line."""
    return json.loads([line for line in stdout.splitlines() if line.startswith("{")][-1])
