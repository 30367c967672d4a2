"""A node served on PostgreSQL the README's way (scripts/serve-postgres over a scratch database of
the scripts/with-postgres server): claimed, signed in to, a file kept and read back; the home then
keeps to that database, so a plain `fenra-server` serve and the config command open it (never a
SQLite file beside it), and neither that home nor a SQLite one is served on another store.

The node takes the default ports, so each serve runs alone in a network namespace of its own and
reaches the database through the server's Unix socket."""

import json
import re
import shlex
import subprocess
import textwrap
import urllib.parse
import uuid

import pytest

import record_stores
from conftest import ROOT
from server_node import COMMAND, namespace_prefix, node_environment, run_alone_on_loopback
from waits import IMPORTABLE

PASSWORD = "pw-never-shown-7f3a"


def readme_command():
    """The README's one PostgreSQL command, as a user pastes it."""
    [line] = re.findall(r"`(scripts/serve-postgres [^`]+)`", (ROOT / "README.md").read_text())
    return line


def socket_url(tcp_url, password=PASSWORD):
    """The scratch database's URL over the server's Unix socket, with a password (the server
    trusts every local connection, so none is asked for)."""
    directory = subprocess.run(["psql", tcp_url, "-AtXc", "SHOW unix_socket_directories"],
                               check=True, capture_output=True, text=True).stdout.split(",")[0]
    parts = urllib.parse.urlsplit(tcp_url)
    query = urllib.parse.urlencode({"host": directory.strip(), "port": parts.port})
    return f"postgresql://{parts.username}:{password}@{parts.path}?{query}"


def pasted(url, home):
    """The README command with its URL and home replaced by the test's."""
    command = readme_command()
    command = re.sub(r"postgresql://\S+", lambda _: shlex.quote(url), command)
    return command.replace("~/fenra-pg", shlex.quote(str(home)))


@pytest.fixture
def pg_env(tmp_path):
    if namespace_prefix()[0] is None:
        pytest.fail("these tests serve alone in a network namespace: " + namespace_prefix()[1])
    return node_environment(tmp_path / "keys")


def alone(argv, env, timeout=60):
    """Runs argv with loopback alone up in a network namespace of its own."""
    prefix, _ = namespace_prefix()
    return subprocess.run([*prefix, "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *argv],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=timeout)


# What the scripts run in a namespace share: argv is the tree, the home and the README command
# with the test's URL and home, then the script's own.
CHILD = IMPORTABLE + textwrap.dedent("""
    import http.client, json, os, signal, subprocess, sys, uuid
    from waits import wait_until
    root, home, readme = sys.argv[1:4]
    API = ("127.0.0.1", 4243)

    def call(method, path, body=None, token=None, content_type="application/json"):
        conn = http.client.HTTPConnection(*API, timeout=30)
        headers = {"content-type": content_type}
        if token:
            headers["authorization"] = "Bearer " + token
        if isinstance(body, dict):
            body = json.dumps(body)
        conn.request(method, path, body, headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, data

    def serve(argv, log):
        out = open(log, "wb")
        proc = subprocess.Popen(argv, cwd=root, stdout=out, stderr=out)
        def up():
            if proc.poll() is not None:
                raise AssertionError("the node exited with %d: %s" % (
                    proc.returncode, open(log, errors="replace").read()))
            return call("GET", "/health")[0] == 200
        wait_until(up, 120, "the node answering /health", ignoring=(OSError,))
        return proc

    def stop(proc):
        proc.send_signal(signal.SIGINT)
        return proc.wait(60)

    def upload(token, data):
        boundary = uuid.uuid4().hex
        fields = [("cohort", b"self"), ("size", str(len(data)).encode())]
        body = b"".join(b"--%s\\r\\ncontent-disposition: form-data; name=\\"%s\\"\\r\\n\\r\\n%s\\r\\n"
                        % (boundary.encode(), k.encode(), v) for k, v in fields)
        body += (b"--%s\\r\\ncontent-disposition: form-data; name=\\"file\\"; filename=\\"hello.txt\\"\\r\\n"
                 b"content-type: text/plain\\r\\n\\r\\n%s\\r\\n--%s--\\r\\n"
                 % (boundary.encode(), data, boundary.encode()))
        return call("POST", "/v1/files", body, token, "multipart/form-data; boundary=" + boundary)
""")

SERVED = CHILD + textwrap.dedent("""
    command = sys.argv[4]
    out = {}
    # The README's command, pasted into a shell; claimed as the First run steps claim a node.
    node = serve(["bash", "-c", readme], home + ".readme.log")
    pin = open(os.path.join(home, "claim_pin")).read().strip()
    code = call("GET", "/v1/federation/node-code")[1]["code"]
    assert call("POST", "/v1/self/identity", {"label": "me"})[0] == 200
    claim = call("POST", "/v1/setup/claim-remote", {
        "node_code": code, "claim_pin": pin, "cohort_scope": "self", "owner_username": "me",
        "owner_password": "a long password"})
    out["claim"] = claim[0]
    status, session = call("POST", "/v1/auth/login", {"username": "me", "password": "a long password"})
    out["login"] = status
    status, kept = upload(session["access_token"], b"hello\\n")
    out["kept"] = status
    file_id = kept["attestation_id"]
    out["read_back"] = call("GET", "/v1/files/%s?raw=1" % file_id, token=session["access_token"])[1].decode()
    out["readme_stop"] = stop(node)

    # The same home served plainly: the node it finds is the claimed one, with its file.
    node = serve([command, "--home", home], home + ".plain.log")
    status, session = call("POST", "/v1/auth/login", {"username": "me", "password": "a long password"})
    out["plain_login"] = status
    if status == 200:
        out["plain_read_back"] = call("GET", "/v1/files/%s?raw=1" % file_id,
                                      token=session["access_token"])[1].decode()
    out["plain_stop"] = stop(node)
    print(json.dumps(out))
""")

# The README command again on a home whose net.listen_addr was set: the mesh and the read API
# both take it.
RESERVED = CHILD + textwrap.dedent("""
    API = ("127.0.0.1", 5001)
    print(stop(serve(["bash", "-c", readme], home + ".again.log")))
""")


def home_text(home):
    """Every file the home holds, as text: where a password must never be found."""
    return "".join(p.read_bytes().decode(errors="replace") for p in home.rglob("*") if p.is_file())


def test_the_readme_command_serves_a_claimable_node_and_the_home_keeps_to_its_database(
        tmp_path, pg_env):
    tcp_url = record_stores.scratch_postgres_dsn()
    url = socket_url(tcp_url)
    home = tmp_path / "home"
    script = tmp_path / "served.py"
    script.write_text(SERVED)
    done, _ = run_alone_on_loopback(script, ROOT, home, pasted(url, home), COMMAND, env=pg_env,
                                    timeout=300)
    logs = lambda: "\n".join(p.read_text(errors="replace") for p in tmp_path.glob("home.*.log"))
    assert done.returncode == 0, done.stderr + logs()
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out == {"claim": 200, "login": 200, "kept": 200, "read_back": "hello\n",
                   "readme_stop": 0, "plain_login": 200, "plain_read_back": "hello\n",
                   "plain_stop": 0}, logs()
    # The home names its database without the password, and shows the password nowhere.
    recorded = url.replace(":" + PASSWORD, "")
    assert (home / "data" / "store_url").read_text() == recorded + "\n"
    assert (home / "data" / "store_url").stat().st_mode & 0o777 == 0o600
    assert "serving %s on %s" % (home, url.replace(PASSWORD, "****")) in logs()
    assert PASSWORD not in home_text(home) + logs() + done.stdout + done.stderr
    assert not (home / "data" / "fenra_engine.db").exists()

    # The config command reads and writes the same database.
    env = dict(pg_env)
    set_done = subprocess.run([str(COMMAND), "config", "set", "net.announce_ownership", "true",
                               "--home", str(home)], env=env, capture_output=True, text=True,
                              timeout=120)
    assert set_done.returncode == 0, set_done.stderr
    got = subprocess.run([str(COMMAND), "config", "get", "net.announce_ownership", "--home",
                          str(home)], env=env, capture_output=True, text=True, timeout=120)
    assert (got.returncode, got.stdout) == (0, "true\n"), got.stderr
    assert not (home / "data" / "fenra_engine.db").exists()

    # The next serve the README's way listens where the home's settings say.
    subprocess.run([str(COMMAND), "config", "set", "net.listen_addr", '"127.0.0.1:5000"',
                    "--home", str(home)], env=env, check=True, capture_output=True, timeout=120)
    script.write_text(RESERVED)
    again, _ = run_alone_on_loopback(script, ROOT, home, pasted(url, home), env=pg_env,
                                     timeout=300)
    assert again.returncode == 0 and again.stdout.strip().splitlines()[-1] == "0", (
        again.stderr + logs())
    assert "TCP server listening on 127.0.0.1:5000" in (tmp_path / "home.again.log").read_text()
    assert not (home / "data" / "fenra_engine.db").exists()

    # Another database is refused, naming the home's.
    other = socket_url(record_stores.scratch_postgres_dsn())
    refused = alone(["bash", "-c", pasted(other, home)], pg_env)
    assert refused.returncode != 0
    assert ("this home's store is %s (recorded in %s); refusing to serve it on %s"
            % (recorded, home / "data" / "store_url", other.replace(":" + PASSWORD, ""))
            in refused.stderr), refused.stderr
    assert PASSWORD not in refused.stdout + refused.stderr
    assert (home / "data" / "store_url").read_text() == recorded + "\n"


def test_a_home_made_on_sqlite_is_not_served_on_postgresql(tmp_path, pg_env):
    home = tmp_path / "home"
    made = subprocess.run([str(COMMAND), "config", "set", "net.announce_ownership", "true",
                           "--home", str(home)], env=pg_env, capture_output=True, text=True,
                          timeout=120)
    assert made.returncode == 0, made.stderr
    url = socket_url(record_stores.scratch_postgres_dsn())
    refused = alone(["bash", "-c", pasted(url, home)], pg_env)
    assert refused.returncode != 0
    assert ("this home was made on its embedded SQLite store %s; refusing to serve it on %s"
            % (home / "data" / "fenra_engine.db", url.replace(":" + PASSWORD, ""))
            in refused.stderr), refused.stderr
    assert PASSWORD not in refused.stdout + refused.stderr
    assert not (home / "data" / "store_url").exists()
    # The home still opens its own store.
    got = subprocess.run([str(COMMAND), "config", "get", "net.announce_ownership", "--home",
                          str(home)], env=pg_env, capture_output=True, text=True, timeout=120)
    assert (got.returncode, got.stdout) == (0, "true\n"), got.stderr


def test_a_home_whose_database_is_gone_names_it_and_opens_nothing_else(tmp_path, pg_env):
    # A home recorded on a database that no longer exists: the command fails naming it.
    home = tmp_path / "home"
    (home / "data").mkdir(parents=True)
    tcp_url = record_stores.postgres_url()
    gone = tcp_url.rsplit("/", 1)[0] + "/gone_" + uuid.uuid4().hex[:12]
    (home / "data" / "store_url").write_text(gone + "\n")
    got = subprocess.run([str(COMMAND), "config", "get", "net.listen_addr", "--home", str(home)],
                         env=pg_env, capture_output=True, text=True, timeout=120)
    assert got.returncode != 0
    assert ("build shared persist Engine (hybrid hardware signer) on this home's store %s "
            "(recorded in %s); the home keeps no password: give it through PGPASSWORD or "
            "~/.pgpass" % (gone, home / "data" / "store_url")) in got.stderr, got.stderr
    assert not (home / "data" / "fenra_engine.db").exists()
