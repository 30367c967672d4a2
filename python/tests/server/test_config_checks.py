"""Settings are checked before they are kept, on a real node and through the real command line:
a value a setting's readers cannot use is refused over HTTP and by `fenra-server config set` with
one text naming the key, the value and what is expected, and nothing is stored; a value that got
into the store past the check stops the next start with that text instead of a fallback to every
interface; the command line's answer is alone on standard output; and a start names where it
listens."""

import json
import os
import sqlite3
import subprocess

import pytest

from conftest import PYTHON_DIR, ROOT
from signin_rows import bearer
from test_server_mesh_config import listing, owned  # noqa: F401 (the fixture)

COMMAND = ROOT / "scripts" / "fenra-server"
LISTEN = ('expected an IP address and port as one string, "host:port" with port 1 to 65534 '
          '(e.g. "127.0.0.1:4242" or "[::1]:4242"; the read API takes the next port)')

# key, the value (as JSON holds it), what the refusal says after "refused: ".
BAD = [
    ("net.listen_addr", 12, LISTEN),
    ("net.listen_addr", "garbage:99999", LISTEN + " \u2014 port 99999 is outside 1 to 65534"),
    ("net.listen_addr", "127.0.0.1:99999", LISTEN + " \u2014 port 99999 is outside 1 to 65534"),
    ("net.listen_addr", "localhost:4242", LISTEN + ' \u2014 "localhost" is not an IP address'),
    ("net.listen_addr", "127.0.0.1", LISTEN + ' \u2014 "127.0.0.1" has no :port'),
    ("net.bootstrap_peers", "203.0.113.7:4242",
     'expected a list of "host:port" strings, each an IP address with port 1 to 65535 (e.g. '
     '["203.0.113.7:4242"])'),
    ("net.bootstrap_peers", ["203.0.113.7:70000"],
     'expected a list of "host:port" strings, each an IP address with port 1 to 65535 (e.g. '
     '["203.0.113.7:4242"]) \u2014 port 70000 is outside 1 to 65535'),
    ("scorer.window", 10001, "expected an integer from 1 to 10000 \u2014 out of range"),
    ("scorer.window", "600", "expected an integer from 1 to 10000"),
    ("scorer.window", 6.5, "expected an integer from 1 to 10000"),
    ("scorer.target_n_eff", 0, "expected a number above 0"),
    ("net.announce_ownership", "yes", "expected true or false"),
    ("retention.max_age_days", -1, "expected an integer from 0 to 4294967295 \u2014 out of range"),
    ("mode", "   ", "expected a string that is not blank"),
    ("node.conformance_profiles", ["VRX"],
     "expected a list of conformance profile tokens (VRP, VRC, VRS; or MCP, MCC, MCS) \u2014 "
     '"VRX" is not a profile token'),
]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def refusal(key, value, expected):
    return f"config {key} = {compact(value)} refused: {expected}"


@pytest.fixture
def env(tmp_path):
    # No FENRA_LOG: the command's log is on, and must stay off standard output.
    return dict(os.environ, FENRA_DATA_DIR=str(tmp_path / "keys"), FENRA_PERSIST_KEYRING_PATH_OK="1",
                FENRA_PYTHON_DIR=str(PYTHON_DIR), NO_COLOR="1")


def run(env, *args, timeout=90):
    return subprocess.run([str(COMMAND), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def last_error(proc):
    assert proc.returncode != 0, proc.stdout
    return proc.stderr.strip().splitlines()[-1]


def test_the_routes_refuse_what_a_setting_cannot_hold_and_keep_what_it_can(owned):  # noqa: F811
    token = bearer(owned.tokens["owner"])
    before = listing(owned)
    for key, value, expected in BAD:
        for method, path, body in (("PUT", f"/v1/config/{key}", {"value": value}),
                                   ("POST", "/v1/config", {"key": key, "value": value})):
            status, answer = owned.call_json(method, path, body, token)
            assert (status, answer) == (400, {"error": refusal(key, value, expected)}), (method, key)
    assert listing(owned) == before

    good = [("scorer.window", 600), ("net.listen_addr", f"127.0.0.1:{owned.port}"),
            ("net.bootstrap_peers", ["203.0.113.7:4242", "[2001:db8::1]:4242"]),
            ("ui.layout", {"b": [1], "a": 2.5})]
    for key, value in good:
        status, row = owned.call_json("PUT", f"/v1/config/{key}", {"value": value}, token)
        assert status == 200 and row["value"] == value, (key, row)
    # Null ends a key whatever its rule.
    assert owned.call_json("DELETE", "/v1/config/scorer.window", None, token)[0] == 200


def test_the_command_line_refuses_the_same_values_and_opens_nothing(tmp_path, env):
    home = tmp_path / "home"
    cases = [(key, json.dumps(value), value, expected) for key, value, expected in BAD]
    # Text that is not JSON is taken as a string, and then judged like one.
    cases.append(("net.listen_addr", "not-json", "not-json", LISTEN + ' \u2014 "not-json" has no :port'))
    for key, text, value, expected in cases:
        proc = run(env, "config", "set", key, text, "--home", str(home))
        assert last_error(proc) == "RuntimeError: " + refusal(key, value, expected), (key, text)
        assert proc.stdout == "", key
    # Refused before the node was opened: no store, no seeds, only the command's own log.
    assert [path.name for path in home.iterdir()] == ["logs"]

    written = run(env, "config", "set", "scorer.window", "600", "--home", str(home))
    assert written.returncode == 0, written.stderr
    assert written.stdout == "\u2705 config set scorer.window (version 1, authored by console-cli)\n600\n"
    for key, _, _ in BAD:
        if key != "scorer.window":
            assert run(env, "config", "get", key, "--home", str(home)).stdout == "", key


def test_config_get_in_a_command_substitution_is_the_value_alone(tmp_path, env):
    home = str(tmp_path / "home")
    peers = '["203.0.113.7:4242", "198.51.100.2:4242"]'
    assert run(env, "config", "set", "net.bootstrap_peers", peers, "--home", home).returncode == 0
    shell = subprocess.run(
        ["sh", "-c", 'v=$("$0" config get net.bootstrap_peers --home "$1") && printf %s "$v"',
         str(COMMAND), home], env=env, capture_output=True, text=True, timeout=90)
    assert shell.returncode == 0, shell.stderr
    assert shell.stdout == '[\n  "203.0.113.7:4242",\n  "198.51.100.2:4242"\n]'
    # The log was written all the same, to standard error.
    assert "INFO" in shell.stderr and "fenra_keyring" in shell.stderr


def store_value(node, key, value):
    """Puts `value` into the live row of `key` past every check, straight into the stopped
    node's store."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        changed = db.execute(
            "UPDATE federation_attestations SET attestation_envelope = "
            "json_set(attestation_envelope, '$.value', json(?)) "
            "WHERE json_extract(attestation_envelope, '$.dimension') = ?",
            (json.dumps(value), f"config:{key}:v1")).rowcount
    assert changed == 1, key


@pytest.mark.parametrize("key,good,bad,expected", [
    ("net.listen_addr", None, 12, LISTEN),
    ("net.listen_addr", None, "garbage:99999", LISTEN + " \u2014 port 99999 is outside 1 to 65534"),
    ("scorer.window", 500, {"a": 1}, "expected an integer from 1 to 10000"),
], ids=["listen-not-a-string", "listen-port-past-range", "scorer-window-an-object"])
def test_a_stored_value_that_does_not_fit_stops_the_start(server_nodes, key, good, bad, expected):
    node = server_nodes("a", start=False)
    if good is not None:
        node.configure(key, good)
    store_value(node, key, bad)
    proc = subprocess.run([str(COMMAND), "--home", str(node.home)], env=node.env,
                          capture_output=True, text=True, timeout=120)
    assert last_error(proc) == (
        f"RuntimeError: config {key} = {compact(bad)} as stored cannot be used: {expected}; the "
        f"node does not start on it (write a good value with `fenra-server config set {key} "
        f"<json-value> --home {node.home}`)")
    # Stopped before it bound anything, on every interface or any other.
    assert "TCP server listening" not in proc.stdout
    assert "read API up" not in proc.stdout


def test_a_start_names_the_addresses_it_listens_on_before_it_binds(server_nodes):
    node = server_nodes("a")
    port = node.port
    line = (f"fenra-server: listen addresses: 127.0.0.1:{port} (mesh transport, TCP), "
            f"http://127.0.0.1:{port + 1} (read API)")
    stderr = node.stderr().splitlines()
    # Among the first things the node says on standard error, after where its log goes.
    assert line in stderr[:3], stderr[:5]

    logs = sorted((node.home / "logs").glob("fenra-server.log.*"))
    log = [text for path in logs for text in path.read_text().splitlines()]
    resolved = next(i for i, text in enumerate(log) if "listen addresses resolved" in text)
    assert (f"mesh_transport=127.0.0.1:{port}" in log[resolved]
            and f"read_api=127.0.0.1:{port + 1}" in log[resolved]
            and "every_interface=false" in log[resolved]), log[resolved]
    bound = [i for i, text in enumerate(log) if "TCP server listening" in text or "read API up" in text]
    assert bound and resolved < min(bound)
    # Nothing before it claims another address.
    assert not any("listen=0.0.0.0" in text or "listen_addr=0.0.0.0" in text
                   for text in log[:resolved]), log[:resolved]
