"""The node delivery receipt on real nodes: what this node authored set against the signed
receipts a second real node (the canonical reader) issues and this node verifies with its own
directory; the answers that must not be believed (a bad signature, another node's receipt, an
unreachable URL, a Retry-After that does not fit the deadline) from a local listener that relays
the second node's real receipts; the owner guard as a table; and that reading writes nothing."""

import http.client
import http.server
import json
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

from conftest import PYTHON_DIR
from server_node import embedded_host_out, embedded_host_script
from signin_rows import bearer, sign_in
from test_server_admin import OWNER, engine_db, node_key, owned, post  # noqa: F401
from ports import free_port as closed_port

ROUTE = "/v1/node/delivery-receipt"
SELF_RECORD = "/v1/federation/self-key-record"


def insert_traces(node, rows):
    """(agent, trace id, ts, signing key) rows written into a stopped node's trace store."""
    with sqlite3.connect(engine_db(node)) as db:
        for agent, trace, ts, signer in rows:
            db.execute("INSERT INTO trace_events (trace_id, thought_id, event_type, ts, "
                       "trace_level, payload, agent_id_hash, signing_key_id, schema_version) VALUES "
                       "(?, 'th', 'A', ?, 'generic', '{}', ?, ?, '2.7.0')", (trace, ts, agent, signer))


def table_counts(node):
    with sqlite3.connect(f"file:{engine_db(node)}?mode=ro", uri=True) as db:
        names = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")]
        return {name: db.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]
                for name in names}


def receipt(node, token, query=""):
    status, body = node.call_json("GET", ROUTE + ("?" + query if query else ""),
                                  headers=bearer(token), timeout=60)
    assert status == 200, body
    assert list(body) == ["data"]
    return body["data"]


def set_readers(node, token, entries):
    status, body = post(node, "/v1/config",
                        {"key": "federation.canonical_read_urls", "value": entries}, token)
    assert status in (200, 201), body


def register_peer(a, b, token):
    """B's signed key record admitted into A's directory (by A's peering door)."""
    record = json.loads(b.call("GET", SELF_RECORD)[2])
    status, reply = post(a, "/v1/federation/peering",
                         {"peer_key_id": record["record"]["key_id"], "peer_key_record": record,
                          "attestation_prefixes": ["trace:"]}, token)
    assert status == 200, reply
    return record["record"]["key_id"]


@pytest.fixture
def pair(owned, server_nodes):
    """A (owned, its own signed traces of two agents) and B (the canonical reader holding what
    reached it of one agent), B's key registered at A."""
    b = server_nodes("b", start=False)
    a_key = owned.key
    owned.stop()
    insert_traces(owned, [("agent-x", "t1", "2026-03-01T10:00:00Z", a_key),
                          ("agent-x", "t2", "2026-03-01T11:00:00Z", a_key),
                          ("agent-y", "t3", "2026-03-01T12:00:00Z", a_key),
                          # another signer's row: not discovered as authored here
                          ("agent-z", "t4", "2026-03-01T13:00:00Z", "someone-else")])
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")
    owned.authority = sign_in(owned, "wa-auth", "pw")
    b.start()
    b.stop()
    insert_traces(b, [("agent-x", "t1", "2026-03-01T10:00:00Z", a_key),
                      ("agent-x", "t2", "2026-03-01T11:00:00Z", a_key)])
    b.start()
    owned.b = b
    owned.b_key = register_peer(owned, b, owned.root)
    return owned


def test_an_ask_still_running_at_the_canonical_deadline_is_cancelled(pair):
    a = pair
    Relay.upstream = pair.b.api_port
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        set_readers(a, a.root, [f"{a.b_key}=http://127.0.0.1:{server.server_address[1]}/stall"])
        started = time.monotonic()
        data = receipt(a, a.root, "agent_id_hash=agent-x")
        took = time.monotonic() - started
    finally:
        server.shutdown()
    [entry] = data["canonicals"]
    # Cancelled at the deadline: no transport failure, so reachable, and not counted as held.
    assert (entry["reachable"], entry["standing"], entry["error"]) == (
        True, "unverified", "no answer within the 6 s canonical deadline")
    assert entry["agents"][0]["verification"] == "unavailable"
    assert 5.5 < took < 7.5, took


def test_the_receipt_sets_what_this_node_authored_against_a_second_nodes_signed_receipts(pair):
    a, b = pair, pair.b
    set_readers(a, a.root, ["  ", "http://bare.example", f"{a.b_key}=http://127.0.0.1:{b.api_port}/"])
    before, before_b = table_counts(a), table_counts(b)
    data = receipt(a, a.root, "verbose=1")  # another parameter is ignored
    assert data["authored_as"] == {"signing_key": "this node's own federation key"}
    assert data["discovery"] == {"mode": "signing_key", "rows_scanned": 4, "truncated": False,
                                 "agents_truncated": False}
    # Newest own-signed first; agent-z's trace was signed by someone else.
    assert [(g["agent_id_hash"], g["authored"], g["newest_authored"]["trace_id"])
            for g in data["agents"]] == [("agent-y", 1, "t3"), ("agent-x", 2, "t2")]
    assert data["canonical_roster"] == {"error": None, "refused": [
        "`http://bare.example`: no key id \u2014 entries are `key_id=url`, because a URL alone "
        "says nothing about whose signature to accept"]}
    [canonical] = data["canonicals"]
    assert (canonical["key_id"], canonical["url"], canonical["url_source"],
            canonical["reachable"], canonical["standing"], canonical["error"]) == (
        a.b_key, f"http://127.0.0.1:{b.api_port}", "config", True, "answered", None)
    y, x = canonical["agents"]
    assert (x["verification"], x["held"], x["count_gap"], x["shipped_any"],
            x["newest_authored_held"], x["newest_matches"]) == ("verified", 2, 0, True, True, True)
    assert x["newest_held"] == x["newest_authored"]
    assert x["newest_held"]["started_at"] == "2026-03-01T11:00:00Z"
    assert (y["verification"], y["held"], y["count_gap"], y["shipped_any"],
            y["newest_authored_held"], y["newest_matches"], y["newest_held"]) == (
        "verified", 0, 1, False, False, False, None)
    assert data["verdict"] == {
        "canonicals_answered": 1, "canonicals_partial": 0, "canonicals_unverified": 0,
        "canonicals_unreachable": 0, "discovery_incomplete": False,
        "identity_unavailable": False,
        "newest_authored_held_by_every_answering_canonical": False}
    assert data["hint"].startswith("a canonical that answered does NOT hold the newest trace")
    assert "(`count_gap` up to 1 is context" in data["hint"]

    # Named agent (spaces trimmed for the ask, kept in authored_as): the plane delivered.
    data = receipt(a, a.root, "agent_id_hash=%20agent-x%20")
    assert data["authored_as"] == {"agent_id_hash": " agent-x "}
    assert data["discovery"]["mode"] == "explicit" and data["discovery"]["rows_scanned"] == 0
    assert data["verdict"]["newest_authored_held_by_every_answering_canonical"] is True
    assert data["hint"] == ("the newest trace this node authored is held by every canonical "
                            "that answered \u2014 the plane delivered.")
    # Reading asks and reports: neither node stored anything.
    assert table_counts(a) == before and table_counts(b) == before_b


class Relay(http.server.BaseHTTPRequestHandler):
    """Relays each ask to the real canonical and answers by path: /tamper changes the signed
    count, /plain passes the receipt on unchanged, /renonce asks with another nonce (a replayed
    receipt), /notrace asks without the trace, /flaky answers 429 with Retry-After 1 three times
    before relaying, /stall answers 429 with Retry-After 4 and then too late for the deadline, /busy answers
    429 with Retry-After 30, /huge a declared body over the
    receipt limit, /stream one over it without a length, /at-limit one exactly at it."""
    upstream = None
    flaky_left = 3
    stalls = 0

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path.startswith("/busy"):
            return self.answer(429, b'{"error":"slow down"}', {"Retry-After": "30"})
        if path.startswith("/huge"):
            return self.answer(200, b" " * 65537)
        if path.startswith("/at-limit"):
            return self.answer(200, b" " * 65536)
        if path.startswith("/stream"):  # no length: the body ends when the connection closes
            self.send_response(200)
            self.end_headers()
            return self.wfile.write(b" " * 65537)
        if path.startswith("/stall"):  # 429 first; then an answer that comes too late
            Relay.stalls += 1
            if Relay.stalls == 1:
                return self.answer(429, b"{}", {"Retry-After": "4"})
            time.sleep(2.9)
            return self.answer(429, b"{}")
        if path.startswith("/flaky") and Relay.flaky_left > 0:
            Relay.flaky_left -= 1
            # The last refusal gives its wait as an HTTP date, which reads as 1 s.
            wait = "Wed, 21 Oct 2015 07:28:00 GMT" if Relay.flaky_left == 0 else "1"
            return self.answer(429, b"{}", {"Retry-After": wait})
        params = urllib.parse.parse_qsl(query)
        if path.startswith("/renonce"):
            params = [(k, "an-older-nonce" if k == "nonce" else v) for k, v in params]
        if path.startswith("/notrace"):
            params = [(k, v) for k, v in params if k != "trace_id"]
        query = urllib.parse.urlencode(params)
        conn = http.client.HTTPConnection("127.0.0.1", self.upstream, timeout=10)
        conn.request("GET", "/v1/traces/receipt?" + query)
        reply = conn.getresponse()
        body = json.loads(reply.read())
        conn.close()
        if path.startswith("/tamper"):
            body["data"]["traces"] += 1
        self.answer(reply.status, json.dumps(body).encode())

    def answer(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the asker gave up (its deadline passed)


def test_answers_that_cannot_be_believed_are_not_counted(pair, server_nodes):
    a, b = pair, pair.b
    # A real reader whose key this node has never registered: its receipt cannot be checked,
    # which is not a bad signature.
    c = server_nodes("c")
    c_key = node_key(c)
    c_url = f"http://127.0.0.1:{c.api_port}"
    Relay.upstream = b.api_port
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    relay = f"http://127.0.0.1:{server.server_address[1]}"
    dead = f"http://127.0.0.1:{closed_port()}"
    try:
        # Each reader is believed only under its own key: the ones relaying B's receipts under
        # another key id are checked as that key.
        set_readers(a, a.root, [f"{a.b_key}={relay}/tamper", f"{a.key}={relay}/plain",
                                f"busy-key={relay}/busy", f"huge-key={relay}/huge",
                                f"stream-key={relay}/stream", f"limit-key={relay}/at-limit",
                                f"{c_key}={c_url}", f"dead-key={dead}"])
        data = receipt(a, a.root, "agent_id_hash=agent-x")
    finally:
        server.shutdown()
    got = {c["key_id"]: c for c in data["canonicals"]}
    cases = [
        (a.b_key, "unverified", True, "failed",
         f"{relay}/tamper/v1/traces/receipt: receipt signature does not verify against "
         f"`{a.b_key}`'s registered keys"),
        (a.key, "unverified", True, "failed",
         f"{relay}/plain/v1/traces/receipt: receipt signed by `{a.b_key}`, but this canonical "
         f"is `{a.key}` \u2014 not its receipt"),
        ("busy-key", "unverified", True, "unavailable",
         f"{relay}/busy/v1/traces/receipt: HTTP 429 Too Many Requests: {{\"error\":\"slow down\"}}"
         " retry-after=30 (Retry-After does not fit the canonical deadline)"),
        ("huge-key", "unverified", True, "unavailable",
         f"{relay}/huge/v1/traces/receipt: declared body of 65537 bytes exceeds the 65536-byte "
         "receipt limit \u2014 not a receipt"),
        ("stream-key", "unverified", True, "unavailable",
         f"{relay}/stream/v1/traces/receipt: body exceeds the 65536-byte receipt limit \u2014 "
         "not a receipt"),
        ("limit-key", "unverified", True, "unavailable",
         f"{relay}/at-limit/v1/traces/receipt: not JSON: "),
        (c_key, "unverified", True, "unavailable",
         f"{c_url}/v1/traces/receipt: could not verify the receipt (signer `{c_key}`): "
         f"verify_object: signer {c_key} is not a registered key"),
        ("dead-key", "unreachable", False, "unavailable",
         f"{dead}/v1/traces/receipt: error sending request: "),
    ]
    for key, standing, reachable, verification, error in cases:
        entry = got[key]
        assert (entry["standing"], entry["reachable"]) == (standing, reachable), key
        assert entry["error"].startswith(error), (key, entry["error"])
        [answer] = entry["agents"]
        assert (answer["verification"], answer["held"], answer["count_gap"],
                answer["shipped_any"], answer["newest_authored_held"]) == (
            verification, None, None, None, None), key
    assert data["verdict"]["canonicals_answered"] == 0
    assert data["verdict"]["canonicals_unverified"] == 7
    assert data["verdict"]["canonicals_unreachable"] == 1
    assert data["verdict"]["newest_authored_held_by_every_answering_canonical"] is None
    assert data["hint"].endswith(
        " 1 canonical(s) were unreachable and are not counted. 7 canonical(s) answered but "
        "could not be verified and are not counted.")


def test_a_receipt_for_another_ask_is_a_replay_and_a_429_is_asked_again(pair):
    a, b = pair, pair.b
    Relay.upstream = b.api_port
    Relay.flaky_left = 3
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    relay = f"http://127.0.0.1:{server.server_address[1]}"
    url = f"{relay}/v1/traces/receipt"
    replay = (f"{url}: a valid receipt, but not for this ask (agent `agent-x`, trace "
              "{trace}, nonce echoed: {echoed}) \u2014 replayed")
    cases = [
        ("/renonce", "failed", replay.format(trace='Some("t2")', echoed="false")),
        ("/notrace", "failed", replay.format(trace="None", echoed="true")),
        ("/flaky", "verified", None),
    ]
    try:
        for path, verification, error in cases:
            relay_url = f"{relay}{path}"
            set_readers(a, a.root, [f"{a.b_key}={relay_url}"])
            data = receipt(a, a.root, "agent_id_hash=agent-x")
            [entry] = data["canonicals"]
            [answer] = entry["agents"]
            assert answer["verification"] == verification, (path, entry)
            want = error.replace(url, f"{relay_url}/v1/traces/receipt") if error else None
            assert entry["error"] == want, path
    finally:
        server.shutdown()
    # Three 429 answers each waited out, then the fourth ask's receipt verified.
    assert Relay.flaky_left == 0
    assert (answer["held"], answer["newest_authored_held"]) == (2, True)
    assert data["hint"].startswith("the newest trace this node authored is held by every "
                                   "canonical that answered")


def test_only_the_owner_reads_the_receipt(owned, server_nodes):
    for token, want in [
            (None, (401, {"error": "missing bearer session token"})),
            ("sess:forged", (401, {"error": "invalid or expired session"})),
            (owned.authority, (403, {"error": "the node operator surface requires the owner "
                                              "(SYSTEM_ADMIN) role"}))]:
        headers = bearer(token) if token else {}
        assert owned.call_json("GET", ROUTE, headers=headers) == want, token
    unowned = server_nodes("c")
    assert unowned.call_json("GET", ROUTE + "?verbose=1") == (403, {"error": (
        "this node has no responsible party (owner-binding) \u2014 the operator surface is "
        "refused. Claim ownership first via POST /v1/setup/root.")})
    # The query reader still refuses a repeated parameter first.
    status, body = unowned.call_json("GET", ROUTE + "?agent_id_hash=a&agent_id_hash=b")
    assert status == 400 and "duplicate field `agent_id_hash`" in body["error"], body
    # With no reader configured and no canonical record there is nothing to ask.
    data = receipt(owned, owned.root)
    assert data["canonicals"] == [] and data["agents"] == []
    assert data["hint"].startswith("no canonical read URL: the baked record carries no "
                                   "transport hint")


NO_ENGINE = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import fenra_server as n
    print(json.dumps([n.delivery_receipt.__text_signature__, n.delivery_receipt(),
                      n.delivery_receipt(None), n.delivery_receipt(agent_id_hash="a")]))
""")


def test_the_module_function_without_an_engine():
    done = subprocess.run([sys.executable, "-c", NO_ENGINE, str(PYTHON_DIR)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    signature, *answers = json.loads(done.stdout.strip().splitlines()[-1])
    assert signature == "(agent_id_hash=None)"
    assert answers == ['{"error":"no engine handle \u2014 this node\'s own trace store is not '
                       'readable here"}'] * 3


NO_EDGE = ("edge runtime not initialized (call init_edge_runtime first)")


def test_delivery_status_reads_the_edge_the_engine_and_the_rounds(tmp_path):
    from test_federation_delivery import run_child

    out, _ = run_child(tmp_path, """
        out["no_edge"] = fs.delivery_status()
        e = engine()
        key_row("peer-b", "node")
        hints = json.dumps({"transport_hints": [{"kind": "ip", "destination": "127.0.0.1:9"}]})
        key_row("canon-1", "canonical", hints)
        ed = edge(e)
        out["before"] = json.loads(fs.delivery_status())
        out["started"] = fs.start_federation_delivery(cadence_seconds=1)
        os.environ["FENRA_TESTING_MODE"] = "true"
        plane = lambda: json.loads(fs.delivery_status())["trace_plane"]
        out["planes"] = [plane()]
        key_row("peer-c", "node")
        fs.author_federation_consent("peer-c", ["capacity:"])
        out["planes"].append(plane())
        fs.author_federation_consent("peer-b", ["trace:"])
        out["planes"].append(plane())
        node = out["node"]
        db = sqlite3.connect(home + "/node.db")
        rows = [("own-self", node, "trace:complete:v1", "self"),
                ("own-fed", node, "trace:complete:v1", "federation"),
                ("cap", node, "capacity:score:v1", "federation"),
                ("blank", node, "", "federation")]
        for aid, attester, dimension, scope in rows:
            db.execute(
                "INSERT INTO federation_attestations (attestation_id, attesting_key_id,"
                " attested_key_id, attestation_type, asserted_at, attestation_envelope,"
                " original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp,"
                " persist_row_hash, subject_key_ids, admitted_at, cohort_scope) VALUES"
                " (?, ?, ?, 'holds', ?, ?, X'00ff', 'sig', ?, ?, ?, '[]', ?, ?)",
                (aid, attester, attester, T0, json.dumps({"dimension": dimension}), attester, T0,
                 "h-" + aid, T0, scope))
        db.commit()
        counts = lambda: [db.execute("SELECT count(*) FROM " + t).fetchone()[0]
                          for t in ("federation_attestations", "federation_keys")]
        # The reconcile pass converges on the consent peers and a round runs toward them.
        rounds = lambda: json.loads(fs.delivery_status())["round_diagnostics"][
            "replication_plane"]["carriage"]["rounds_total"]
        wait_until(lambda: rounds() >= 1, 60, "a replication round toward the consent peers")
        before = counts()
        out["after"] = json.loads(fs.delivery_status())
        out["text"] = fs.delivery_status()
        out["unchanged"] = counts() == before
    """)
    assert out["no_edge"] == ('{"delivery_started":false,"edge_up":false,"error":"' + NO_EDGE +
                              '","waiting_for_claim":false}')

    before = out["before"]
    assert list(before) == sorted(before)
    assert (before["delivery_started"], before["edge_up"], before["waiting_for_claim"],
            before["transport_present"], before["node_key_id"]) == (
        False, True, False, True, out["node"])
    # Not started: the targets come from the canonical records.
    assert before["canonical_targets"] == ["canon-1"]
    [peer] = before["peers"]
    assert (peer["key_id"], peer["knows_peer"], peer["kex_present"], peer["deliverable"]) == (
        "canon-1", False, False, False)
    assert peer["rooting"]["verdict"] == "rejected"
    assert before["trace_plane"]["hint"].startswith("NO live self-authored consent:replication")
    assert before["round_diagnostics"]["hint"] == (
        "delivery not started \u2014 call start_federation_delivery / reprime_federation_delivery")
    assert before["owner_key_record"] == "unknown"
    assert before["consent_grantor_key_ids"][0] == out["node"]
    assert before["note"] == ("frames-dropped surfaces as an edge WARN/NodeEvent; see "
                              "Bravindle#25")

    # The trace plane's diagnosis as the grants arrive: none, one that misses `trace:`, then one
    # that covers it while no row is held yet.
    hints = [p["hint"] for p in out["planes"]]
    assert hints[0].startswith("NO live self-authored consent:replication grant")
    assert hints[1].startswith("grant(s) present but NONE cover `trace:`")
    assert '["capacity:"]' in hints[1]
    assert hints[2].startswith("trace plane armed, but this node holds NO rows")
    assert [p["live_self_grants"] for p in out["planes"]] == [0, 1, 2]

    after = out["after"]
    assert out["text"] == json.dumps(json.loads(out["text"]), separators=(",", ":"),
                                     sort_keys=True, ensure_ascii=False)
    assert out["unchanged"]
    assert after["delivery_started"] is True and after["canonical_targets"] == ["canon-1"]
    plane = after["trace_plane"]
    assert (plane["live_self_grants"], sorted(plane["covered_prefixes"]), plane["covers_trace"],
            plane["promotion_audiences"]) == (2, ["capacity:", "trace:"], True, ["federation"])
    # The blank dimension is not counted, nor a dimension the namespace grammar refuses (the
    # capacity row's); a self-scoped row this node
    # authored is its own to publish, not stranded.
    assert (plane["covered_rows"], plane["stranded_covered_rows"]) == (2, 0)
    assert plane["rows_by_projection"] == {
        "SelfOwn/self/offered": 1,
        "Capability(InfraServe)/federation/offered_pending_recipient_serve_gate": 1}
    assert plane["capability_gated_rows"] == 1
    assert plane["hint"].startswith("PLACED AND CAPABILITY-GATED")

    diagnostics = after["round_diagnostics"]
    replication = diagnostics["replication_plane"]
    assert set(diagnostics) == {"application_plane", "hint", "replication_plane"}
    carriage, receive = replication["carriage"], replication["receive"]
    assert carriage["rounds_total"] == sum(replication["round_outcomes"].values())
    assert receive["rounds_total"] == carriage["rounds_total"]
    assert receive["decided_total"] == (receive["applied_total"] + receive["duplicate_total"] +
                                        receive["apply_refusals_total"])
    assert set(replication["round_outcomes"]) <= {"completed", "refused", "timed_out", "error"}
    # Rounds ran toward the consent peer (unreachable here), and nothing moved.
    assert carriage["rounds_total"] >= 1
    assert (carriage["standing"], carriage["envelopes_served_total"]) == ("idle", 0)
    assert receive["standing"] == "idle"
    # The canonical was never reached on the mesh.
    assert diagnostics["hint"].startswith("no peer rooted (knows_peer all false)")
    assert diagnostics["application_plane"]["note"].startswith("APPLICATION plane only")


def test_delivery_status_without_an_edge_tells_a_start_that_waits_for_its_claim(tmp_path):
    from test_federation_delivery import run_child

    out, _ = run_child(tmp_path, """
        e = engine()
        key_row("agent-1", "agent")
        fs.provision_node_identity("nodekey", home + "/node-id", "agent-1")
        ed = edge(e)
        out["count"] = fs.start_federation_delivery()
        del ed  # the edge slot holds its edge weakly: dropping it empties the slot
        import gc; gc.collect()
        out["status"] = fs.delivery_status()
        out["receipt"] = json.loads(fs.delivery_receipt())
    """)
    assert out["count"] == 0
    assert out["status"] == ('{"delivery_started":false,"edge_up":false,"error":"' + NO_EDGE +
                             '","waiting_for_claim":true}')
    # The receipt needs no edge: run on a one-call runtime, nothing to ask here.
    assert out["receipt"]["canonicals"] == [] and out["receipt"]["agents"] == []


EMBEDDED = embedded_host_script(textwrap.dedent("""
    n.start_federation_delivery()
    token = call("POST", "/v1/auth/login", {"username": "Root", "password": "pw"})[1]
    out["http"] = call("GET", "/v1/node/delivery-receipt?agent_id_hash=agent-x",
                       token=token["access_token"])
    out["native"] = json.loads(n.delivery_receipt("agent-x"))
    out["status"] = json.loads(n.delivery_status())
    out["shutdown"] = n.shutdown_node(30)
"""), call_timeout=60)


def test_the_module_function_in_a_serving_host_answers_what_the_route_answers(pair):
    a, b = pair, pair.b
    set_readers(a, a.root, [f"{a.b_key}=http://127.0.0.1:{b.api_port}"])
    a.stop()
    done = subprocess.run([sys.executable, "-c", EMBEDDED, str(PYTHON_DIR), str(a.home),
                           str(a.api_port)],
                          env=a.env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-4000:]
    out = embedded_host_out(done.stdout)
    status, body = out["http"]
    assert status == 200, body

    def steady(receipt):
        receipt = dict(receipt)
        receipt.pop("read_at")
        return receipt

    assert steady(out["native"]) == steady(body["data"])
    assert out["native"]["verdict"]["canonicals_answered"] == 1
    assert out["native"]["hint"].startswith("the newest trace this node authored is held")
    # The same host's status: started, and the grant the peering door wrote toward B arms the
    # trace plane.
    status = out["status"]
    assert (status["delivery_started"], status["node_key_id"]) == (True, a.key)
    assert status["consent_grantor_key_ids"][0] == a.key
    assert status["trace_plane"]["covers_trace"] is True
    assert status["trace_plane"]["live_self_grants"] >= 1
    assert out["shutdown"] is True
