"""The owner's read of how a node is doing: GET /v1/node/state on a real node (its query reader,
its owner guard, the composed view, and that polling it writes nothing), and the module
function `node_state` of a host that serves the node in its own process, which answers the same
view for the same instant."""

import json
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR
from server_node import embedded_host_out, embedded_host_script
from signin_rows import bearer
from test_server_admin import OWNER, engine_db, owned  # noqa: F401

import fenra_server as n

PINNED = "2027-03-01T12:00:00Z"
UNOWNED = ("this node has no responsible party (owner-binding) \u2014 the operator surface is "
           "refused. Claim ownership first via POST /v1/setup/root.")
EXTRA = ("Failed to deserialize query string: unknown field `verbose`, expected one of "
         "`self_key_id`, `root_key_id`, `now`, `sla_seconds`")
# The members that are gauges of the process, not node state: they may move between two reads.
PROCESS_LOCAL = ("carriage", "receive", "ingest")


def node_state(node, query="", token=None):
    path = "/v1/node/state" + ("?" + query if query else "")
    return node.call_json("GET", path, headers=bearer(token) if token else {})


def table_counts(node):
    with sqlite3.connect(f"file:{engine_db(node)}?mode=ro", uri=True) as db:
        names = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")]
        return {name: db.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]
                for name in names}


def node_half(view):
    """The view without its process-local gauges."""
    out = {k: v for k, v in view.items() if k not in PROCESS_LOCAL}
    node = dict(out["node"])
    node["peer_quota"] = {k: v for k, v in node["peer_quota"].items() if k != "observation"}
    out["node"] = node
    return out


def test_an_unreadable_query_is_refused_before_the_owner_is_looked_at(server_nodes):
    unowned = server_nodes("a")
    for query, error in [("verbose=1", EXTRA),
                         ("sla_seconds=-5", "Failed to deserialize query string: sla_seconds: "
                          "invalid digit found in string"),
                         ("now=a&now=b",
                          "Failed to deserialize query string: duplicate field `now`")]:
        assert node_state(unowned, query) == (400, {"error": error}), query
    # A readable query meets the guard; a bad instant is not looked at before it.
    assert node_state(unowned, "now=2027-13-01T00:00:00Z") == (403, {"error": UNOWNED})
    assert node_state(unowned) == (403, {"error": UNOWNED})


def test_only_the_owner_reads_the_view_and_polling_it_writes_nothing(owned):
    for token, want in [
            (None, (401, {"error": "missing bearer session token"})),
            ("sess:forged", (401, {"error": "invalid or expired session"})),
            (owned.authority, (403, {"error": "the node operator surface requires the owner "
                                              "(SYSTEM_ADMIN) role"}))]:
        assert node_state(owned, "now=2027-13-01T00:00:00Z", token) == want, token
    status, body = node_state(owned, "now=2027-13-01T00:00:00Z", owned.root)
    assert (status, body) == (400, {"error": "bad `now` (RFC 3339): input is out of range"})

    before = table_counts(owned)
    query = f"now={PINNED}&sla_seconds=600"
    status, body = node_state(owned, query, owned.root)
    assert status == 200 and list(body) == ["data"], body
    view = body["data"]
    assert list(view) == sorted(view)
    assert view["as_of"] == PINNED and view["source_locale"] == "en"
    assert view["band"] in ("green", "yellow", "red", "unknown")
    node = view["node"]
    assert node["as_of"] == PINNED and node["self_key_id"] == owned.key
    assert node["consent_sla"]["sla_seconds"] == 600
    assert [e["signal"] for e in view["node_explains"]] == [
        "trust_root", "trust_root.drill", "key_statements", "quarantine", "consent_sla",
        "peer_quota"]
    # The served node's store and ingest ledger are read; its trace corpus holds nothing yet.
    assert view["composed_from"][:1] == ["node_state"]
    for source in ("trace_corpus", "store_footprint", "ingest_refusals"):
        assert view["sources"][source]["present"] is True, source
    assert view["store"]["total_disk_bytes"] > 0
    assert view["trace_plane"]["standing"] == "never_admitted"

    for _ in range(20):
        status, again = node_state(owned, query, owned.root)
        assert status == 200
        assert node_half(again["data"]) == node_half(view)
    assert table_counts(owned) == before

    # HEAD is served by GET; another method is not allowed.
    status, headers, data = owned.call("HEAD", "/v1/node/state", headers=bearer(owned.root))
    assert (status, data) == (200, b"")
    status, headers, _ = owned.call("POST", "/v1/node/state", "{}", bearer(owned.root))
    assert status == 405 and sorted(headers["allow"].split(",")) == ["GET", "HEAD"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"now": "2027-13-01T00:00:00Z"}, ValueError,
     "node_state: bad `now` (RFC 3339): input is out of range"),
    ({"sla_seconds": "5"}, TypeError, "sla_seconds"),
    ({"sla_seconds": -1}, OverflowError, None),
    ({"self_key_id": 7}, TypeError, "self_key_id"),
    ({}, RuntimeError, "node_state: no in-process persist Engine"),
])
def test_the_module_function_checks_its_arguments_before_looking_for_an_engine(kwargs, error,
                                                                               text):
    assert n.node_state.__text_signature__ == (
        "(self_key_id=None, root_key_id=None, now=None, sla_seconds=None)")
    with pytest.raises(error) as raised:
        n.node_state(**kwargs)
    if text:
        assert text in str(raised.value)


EMBEDDED = embedded_host_script(textwrap.dedent("""
    pinned = sys.argv[4]
    try:
        n.node_state()
    except RuntimeError as e:
        out["before_start"] = str(e)
    n.start_federation_delivery()
    token = call("POST", "/v1/auth/login", {"username": "Root", "password": "pw"})[1]
    token = token["access_token"]
    key = call("GET", "/v1/identity")[1]["key_id"]
    out["key"] = key
    out["http"] = call("GET", "/v1/node/state?now=" + pinned + "&self_key_id=" + key,
                       token=token)
    out["native"] = json.loads(n.node_state(self_key_id=key, now=pinned))
    out["native_default"] = json.loads(n.node_state(now=pinned))
    out["shutdown"] = n.shutdown_node(30)
"""), call_timeout=30)


def test_the_module_function_and_the_route_answer_one_view_for_one_instant(owned):
    owned.stop()
    done = subprocess.run([sys.executable, "-c", EMBEDDED, str(PYTHON_DIR), str(owned.home),
                           str(owned.api_port), PINNED],
                          env=owned.env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-4000:]
    out = embedded_host_out(done.stdout)
    assert out["before_start"] == "node_state: federation delivery not started"
    status, body = out["http"]
    assert status == 200, body
    assert node_half(out["native"]) == node_half(body["data"])
    assert out["native"]["node"]["self_key_id"] == out["key"]
    # This process serves the node, so both read its live edge and its ingest ledger.
    for view in (out["native"], body["data"]):
        assert view["sources"]["edge_metrics"]["present"] is True
        assert view["sources"]["ingest_refusals"]["present"] is True
    assert out["native_default"]["as_of"] == PINNED
    assert out["shutdown"] is True
