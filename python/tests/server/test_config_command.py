"""`fenra-server config get|set` on a real home: what an operator writes is what the command reads
back and where the next serve listens; refusals print the command's exact texts."""

import json
import os
import signal
import subprocess
import urllib.request

import pytest

from conftest import PYTHON_DIR, ROOT
from ports import free_port_pair
from waits import wait_until

COMMAND = ROOT / "scripts" / "fenra-server"


@pytest.fixture
def env(tmp_path):
    # The log stays on: it goes to standard error, and standard output is the answer alone.
    return dict(os.environ, FENRA_DATA_DIR=str(tmp_path / "keys"), FENRA_PERSIST_KEYRING_PATH_OK="1",
                FENRA_PYTHON_DIR=str(PYTHON_DIR), NO_COLOR="1")


def run(env, *args):
    return subprocess.run([str(COMMAND), *args], env=env, capture_output=True, text=True, timeout=60)


def refusal(proc):
    """The RuntimeError text the command ended with."""
    assert proc.returncode != 0, proc.stdout
    return proc.stderr.strip().splitlines()[-1]


def test_listen_addr_set_is_read_back_and_is_where_the_next_serve_listens(tmp_path, env):
    home = tmp_path / "home"
    port = free_port_pair()
    addr = f"127.0.0.1:{port}"

    written = run(env, "config", "set", "net.listen_addr", json.dumps(addr), "--home", str(home))
    assert written.returncode == 0, written.stderr
    assert written.stdout == (f"\u2705 config set net.listen_addr (version 1, authored by console-cli)\n"
                              f"\"{addr}\"\n")
    # The post-quantum seed the command minted is the one a boot would have used.
    assert (home / "identity" / "ml_dsa_65.seed").exists()

    read = run(env, "config", "get", "--home", str(home), "net.listen_addr")
    assert read.returncode == 0, read.stderr
    assert read.stdout == f"\"{addr}\"\n"

    proc = subprocess.Popen([str(COMMAND), "--home", str(home)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        def health():
            if proc.poll() is not None:
                pytest.fail(f"the node exited early with {proc.returncode}: {proc.stderr.read()}")
            with urllib.request.urlopen(f"http://127.0.0.1:{port + 1}/health", timeout=2) as resp:
                return resp.status, json.loads(resp.read())

        status, body = wait_until(health, 60, "/health answering on the configured port + 1",
                                  ignoring=OSError)
        assert status == 200 and body["status"] == "ok"
        marker = json.loads((home / "data" / "serving.json").read_text())
        assert str(port + 1) in json.dumps(marker)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert proc.returncode in (-signal.SIGTERM, 143)


def test_values_are_stored_by_their_json_form_and_printed_indented(tmp_path, env):
    home = str(tmp_path / "home")
    cases = [
        ("flag", "true", "true"),
        ("count", "42", "42"),
        ("peers", '["203.0.113.7:4242", 5]', '[\n  "203.0.113.7:4242",\n  5\n]'),
        ("quoted", '"x"', '"x"'),
        ("bare", "hello", '"hello"'),
        ("broken", "{not json", '"{not json"'),
        ("nested", '{"b": {}, "a": []}', '{\n  "a": [],\n  "b": {}\n}'),
    ]
    for key, text, printed in cases:
        written = run(env, "config", "set", key, text, "--home", home, "--reason", "")
        assert written.returncode == 0, (key, written.stderr)
        assert written.stdout == f"\u2705 config set {key} (version 1, authored by )\n{printed}\n", key
        read = run(env, "config", "get", key, "--home", home)
        assert read.stdout == printed + "\n", key

    missing = run(env, "config", "get", "never.written", "--home", home)
    assert missing.returncode == 0 and missing.stdout == ""
    assert "(no config for key never.written)\n" in missing.stderr


def test_refusals_print_the_commands_texts(tmp_path, env):
    home = str(tmp_path / "home")
    usage = ("usage: fenra-server config set <key> <json-value> [--home <path>] [--key-id <name>]")
    cases = [
        (["config"], None),
        (["config", "get"], "config get requires <key> (e.g. net.announce_ownership)"),
        (["config", "set"], "config set requires <key> (e.g. net.announce_ownership)"),
        (["config", "set", "k"], "config set requires <json-value> (e.g. true or '[\"203.0.113.7:4242\"]')"),
        (["config", "get", "a", "b"], "unexpected extra config-get arg: b"),
        (["config", "get", "--reason", "x"], "unknown config-get arg: --reason"),
        (["config", "set", "k", "1", "--home"], "--home needs a path"),
        (["config", "set", "Net:Addr", "1", "--home", home],
         "config key \"Net:Addr\" cannot name a leaf: a key is one `vocab` segment of `config:{key}:v1` "
         "(VR 3.1.7 R3 \u2014 lowercase ASCII letters, digits, `_`, `.`, `-`, starting with a letter or "
         "digit; no `:`), because persist v42 keys the config live set by the leaf (FenraPersist#814 part 3)"),
    ]
    for args, text in cases:
        proc = run(env, *args)
        if text is None:
            assert usage in proc.stderr and proc.stderr.rstrip().endswith("(got None)")
            assert proc.returncode != 0
        else:
            assert refusal(proc) == "RuntimeError: " + text, args
    # The refused key left nothing behind.
    assert run(env, "config", "get", "net.addr", "--home", home).stdout == ""


def test_a_second_set_of_a_key_is_its_next_version(tmp_path, env):
    home = str(tmp_path / "home")
    first = run(env, "config", "set", "net.announce_ownership", "true", "--home", home)
    assert "(version 1, authored by console-cli)" in first.stdout
    second = run(env, "config", "set", "net.announce_ownership", "false", "--home", home)
    assert second.returncode == 0, second.stderr
    assert "(version 2, authored by console-cli)" in second.stdout
    assert run(env, "config", "get", "net.announce_ownership", "--home", home).stdout == "false\n"
