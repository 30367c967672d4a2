"""Federation delivery from an embedding host: a Python process builds its Engine and its Edge
(the mesh transport on loopback), starts delivery and authors consent through the module
functions. Delivery is set once per process, so every case runs in a child interpreter of its
own; the child reports what the calls answered as JSON and the node's log lines come back on
its standard error."""

import json
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import pythonpath_env
from waits import IMPORTABLE, Lines

# The child's preamble: one engine over a SQLite file with a freshly minted sealed identity, the
# node's own key registered, and the directory rows the case names written beside it.
PREAMBLE = IMPORTABLE + textwrap.dedent("""
    import json, os, sqlite3, sys
    import fenra_persist as p, fenra_edge as fe, fenra_server as fs
    from waits import wait_until
    home = sys.argv[1]
    out = {}
    def attempt(name, call):
        try:
            out[name] = call()
        except RuntimeError as error:
            out[name] = "RuntimeError: " + str(error)
    def engine():
        e = p.Engine("sqlite:///" + home + "/node.db", "node", identity_dir=home + "/id",
                     keystore_alias="node", create_identity_if_missing=True)
        out["node"] = e.register_self_federation_key("node", "node")
        return e
    def key_row(key_id, identity_type, envelope="{}"):
        db = sqlite3.connect(home + "/node.db")
        db.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type,"
            " identity_ref, valid_from, registration_envelope, original_content_hash,"
            " scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash,"
            " admitted_at) VALUES (?, ?, 'hybrid', ?, 'ref', ?, ?, X'00ff', ?, ?, ?, ?, ?)",
            (key_id, "pk-" + key_id, identity_type, T0, envelope, "sig-" + key_id, key_id, T0,
             "h-" + key_id, T0))
        db.commit()
        db.close()
    def root_owner():
        db = sqlite3.connect(home + "/node.db")
        db.execute(
            "INSERT INTO fenralens_wa_cert (wa_id, name, role, pubkey, jwt_kid, scopes, created,"
            " active) VALUES ('wa-root', 'owner', 'root', 'pk', 'kid', '[]', ?, 1)", (T0,))
        db.commit()
        db.close()
    def edge(e):
        return fe.init_edge_runtime(e, home + "/mesh", listen_addr="127.0.0.1:0")
    T0 = "2026-01-01T00:00:00+00:00"
""")


def run_child(tmp_path, body, env=None, timeout=120, until=None):
    """Runs `body` after the preamble in a child and answers (out, its log). With `until`, the
    child stays up after `body` until its log has a line holding that text, then ends."""
    environment = pythonpath_env()
    environment["FENRA_DATA_DIR"] = str(tmp_path / "data")
    environment["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
    environment.pop("FENRA_TESTING_MODE", None)
    environment.update(env or {})
    script = PREAMBLE + textwrap.dedent(body)
    if until is None:
        script += "\nprint(json.dumps(out))\n"
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=environment,
                              capture_output=True, text=True, timeout=timeout)
        assert done.returncode == 0, done.stderr[-4000:]
        return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr
    script += "\nprint(json.dumps(out), flush=True)\nsys.stdin.readline()\n"
    child = subprocess.Popen([sys.executable, "-c", script, str(tmp_path)], env=environment,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        log = Lines(child.stderr)
        printed = Lines(child.stdout)
        try:
            printed.wait_for("{", timeout)
        except AssertionError as missing:
            child.kill()
            raise AssertionError(f"{missing}; the child's log: {log.close()[-4000:]}") from None
        log.wait_for(until, timeout)
        child.stdin.close()
        child.wait(timeout)
        assert child.returncode == 0, log.close()[-4000:]
        return json.loads(printed.close().strip().splitlines()[-1]), log.close()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def lines_with(log, text):
    return [line for line in log.splitlines() if text in line]


def test_the_host_reads_the_consent_copy_and_the_default_prefixes(tmp_path):
    out, _ = run_child(tmp_path, """
        out["prefixes"] = fs.default_attestation_prefixes()
        out["disclosure"] = fs.consent_disclosure()
    """)
    assert out["prefixes"] == ["capacity:", "chat:", "ownership:", "self:delegates_to:", "trace:"]
    text = out["disclosure"]
    document = json.loads(text)
    # Compact, members in byte order at every level, the dashes as UTF-8.
    assert text == json.dumps(document, separators=(",", ":"), sort_keys=True,
                              ensure_ascii=False)
    assert "\u2014" in text
    replication, analyze = document["grants"]
    assert replication["covers"] == out["prefixes"]
    assert replication["dimension"] == "consent:replication:v1" and replication["required"]
    assert analyze["dimension"] == "consent:state:granted:v1"
    assert (analyze["scope"], analyze["parameter"]) == ("analyze", "analyze=True")
    assert [c["id"] for c in document["declining_analyze"]["costs"]] == [
        "consent.decline_analyze.cost.no_reputation",
        "consent.decline_analyze.cost.no_capability_services",
        "consent.decline_analyze.cost.peers_may_refuse"]
    assert document["location"]["max_resolution"] == 7


def test_calls_before_the_engine_and_the_edge_get_their_texts(tmp_path):
    out, _ = run_child(tmp_path, """
        attempt("start_no_engine", lambda: fs.start_federation_delivery())
        attempt("author_no_engine", lambda: fs.author_federation_consent("peer"))
        e = engine()
        attempt("start_no_edge", lambda: fs.start_federation_delivery())
        attempt("author_not_started", lambda: fs.author_federation_consent("peer"))
        # In testing mode the edge is looked at before delivery.
        os.environ["FENRA_TESTING_MODE"] = "true"
        attempt("author_no_edge", lambda: fs.author_federation_consent("peer"))
    """)
    assert out["start_no_engine"] == (
        "RuntimeError: federation delivery: no in-process persist Engine (current_rust_engine() "
        "is None) \u2014 call after the embedded engine is initialized")
    assert out["author_no_engine"] == (
        "RuntimeError: author_federation_consent: no in-process persist Engine")
    assert out["start_no_edge"] == (
        "RuntimeError: federation delivery: no in-process embedded Edge (current_edge() failed: "
        "edge runtime not initialized (call init_edge_runtime first)) \u2014 call after "
        "init_edge_runtime()")
    assert out["author_not_started"] == (
        "RuntimeError: author_federation_consent: federation delivery not started")
    assert out["author_no_edge"] == (
        "RuntimeError: author_federation_consent: no embedded Edge: edge runtime not initialized "
        "(call init_edge_runtime first)")


def test_delivery_starts_once_and_host_consent_drives_the_reconcile_loop(tmp_path):
    out, log = run_child(tmp_path, """
        e = engine()
        key_row("peer-b", "node")
        key_row("peer-c", "node")
        hints = json.dumps({"transport_hints": [
            {"kind": "ip", "destination": "127.0.0.1:9"},
            {"kind": "reticulum", "destination": "00" * 16}]})
        key_row("canon-1", "canonical", hints)
        ed = edge(e)
        out["first"] = fs.start_federation_delivery(cadence_seconds=1)
        out["second"] = fs.start_federation_delivery(cadence_seconds=99)
        out["reprime"] = fs.reprime_federation_delivery()
        # Unclaimed: refused unless the testing switch is exactly "true".
        attempt("unclaimed", lambda: fs.author_federation_consent("peer-b"))
        os.environ["FENRA_TESTING_MODE"] = "True"
        attempt("wrong_case", lambda: fs.author_federation_consent("peer-b"))
        os.environ["FENRA_TESTING_MODE"] = "true"
        out["stance_before"] = fs.analyze_consent_stance("peer-b")
        out["grant"] = fs.author_federation_consent("peer-b")
        out["again"] = fs.author_federation_consent("peer-b", ["trace:"])
        attempt("empty", lambda: fs.author_federation_consent("peer-c", []))
        out["with_analyze"] = fs.author_federation_consent("peer-b", analyze=True)
        out["stance_after"] = fs.analyze_consent_stance("peer-b")
        db = sqlite3.connect(home + "/node.db")
        out["bindings"] = db.execute(
            "SELECT attesting_key_id, signature IS NOT NULL FROM transport_destinations WHERE "
            "occurrence_key_id = ?", (out["node"],)).fetchall()
        db.close()
    """, until="federation delivery converged to 1 consent peers")
    # The start publishes this node's mesh destination as its signed transport binding.
    published = lines_with(log, "published SIGNED self reticulum transport-tier binding")
    assert len(published) == 1, log[-3000:]
    assert "key_id=%s " % out["node"] in published[0] and "outcome=Inserted" in published[0]
    assert out["bindings"] == [[out["node"], 1]]
    # canon-1 is the one canonical; the start counts it, a second start is a no-op and a
    # reprime primes it again.
    assert (out["first"], out["second"], out["reprime"]) == (1, 1, 1)
    assert len(lines_with(log, "federation delivery already started in this process \u2014 "
                               "no-op")) == 1
    assert len(lines_with(log, "federation delivery controller started")) == 1
    assert lines_with(log, "federation delivery REPRIMED")
    assert len(lines_with(log, "federation-delivery reconcile loop started")) == 1
    refusal = ("RuntimeError: author_federation_consent refused: this node has no ROOT owner "
               "\u2014 it has not been claimed")
    assert out["unclaimed"].startswith(refusal)
    assert out["wrong_case"].startswith(refusal)
    # One grant stands: the repeat returns it whatever its prefixes; an empty prefix set toward
    # a peer without a grant is refused and writes nothing.
    assert out["grant"] == out["again"] == out["with_analyze"]
    assert out["empty"].startswith("RuntimeError: ")
    assert (out["stance_before"], out["stance_after"]) == ("unspecified", "granted")
    authored = lines_with(log, "consent:replication authored from the embedded host")
    assert len(authored) == 3
    assert "freshly_emitted=true" in authored[0] and "freshly_emitted=false" in authored[1]
    assert all("owner_claimed=false" in line for line in authored)
    assert "analyze_grant=" in authored[2]
    assert len(lines_with(log, "authored WITHOUT the VR#46 `analyze` grant")) == 2
    # The loop converged the replication peers onto the grant's peer.
    converged = lines_with(log, "federation delivery converged to 1 consent peers")
    assert converged and 'gained="[\\"peer-b\\"]" lost=[]' in converged[0]


def test_a_claimed_node_authors_without_the_testing_switch(tmp_path):
    out, log = run_child(tmp_path, """
        e = engine()
        key_row("peer-b", "node")
        root_owner()
        ed = edge(e)  # the current edge while this name holds it
        out["count"] = fs.start_federation_delivery(cadence_seconds=1)
        out["grant"] = fs.author_federation_consent("peer-b")
    """)
    assert out["count"] == 0
    assert out["grant"]
    authored = lines_with(log, "consent:replication authored from the embedded host")
    assert len(authored) == 1 and "owner_claimed=true" in authored[0]
    assert lines_with(log, "NO canonical was admitted")


def test_the_stance_answers_revoked_and_expired_after_a_grant(tmp_path):
    # The node's own later consent row toward a peer governs the analyze stance: a revocation
    # answers "revoked", an expiry "expired", and a peer with only the grant stays "granted".
    out, _ = run_child(tmp_path, """
        from datetime import datetime, timedelta, timezone
        e = engine()
        root_owner()
        for peer in ("peer-b", "peer-c", "peer-d"):
            key_row(peer, "node")
        ed = edge(e)
        fs.start_federation_delivery(cadence_seconds=1)
        later = (datetime.now(timezone.utc) + timedelta(seconds=1)).isoformat()
        for peer, state in (("peer-b", "revoked"), ("peer-c", "expired"), ("peer-d", None)):
            fs.author_federation_consent(peer, analyze=True)
            if state:
                e.emit_attestation(json.dumps({
                    "attestation_type": "scores", "attested_key_id": peer,
                    "attestation_envelope": {"asserted_at": later, "scope": "analyze",
                                             "dimension": "consent:state:%s:v1" % state}}))
            out[peer] = fs.analyze_consent_stance(peer)
        # Another subject's stance toward the same peer is its own: none was written.
        out["other_subject"] = fs.analyze_consent_stance("peer-b", "peer-c")
    """)
    assert (out["peer-b"], out["peer-c"], out["peer-d"], out["other_subject"]) == (
        "revoked", "expired", "granted", "unspecified")


def test_an_unclaimed_node_carrying_an_agent_waits_for_its_claim(tmp_path):
    out, log = run_child(tmp_path, """
        e = engine()
        key_row("agent-1", "agent")
        out["node_key"] = fs.provision_node_identity("nodekey", home + "/node-id", "agent-1")
        ed = edge(e)
        out["count"] = fs.start_federation_delivery()
        attempt("author", lambda: fs.author_federation_consent("agent-1"))
        # The claim arrives; the next start runs the gate again and goes through.
        root_owner()
        out["after_claim"] = fs.reprime_federation_delivery()
    """)
    assert out["count"] == 0
    waiting = lines_with(log, "waiting for claim to continue startup")
    assert len(waiting) == 1 and "actor_key_id=agent-1" in waiting[0]
    assert out["author"] == ("RuntimeError: author_federation_consent: federation delivery not "
                             "started")
    assert out["after_claim"] == 0
    assert len(lines_with(log, "federation delivery controller started")) == 1


# How a host leaves with delivery running and replication rounds in flight toward peers it
# cannot reach: the end of its script (also with the shared-instance heartbeat running), an exit
# from its SIGTERM handler, an uncaught KeyboardInterrupt (which ends the process with SIGINT
# once the interpreter is finalized), and an Edge closed before the end, which leaves the rounds
# holding its transport.
EXITS = [
    ("end_of_script", "", "", 0),
    ("end_of_script_with_heartbeat", ", local_instance_name='exit-beat'", "", 0),
    ("sigterm_handler", "", "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n"
                            "os.kill(os.getpid(), signal.SIGTERM)\n"
                            "for _ in range(50):\n    time.sleep(0.1)", 0),
    # A child started from a background job inherits SIGINT ignored, and Python then installs
    # no handler of its own: the host this case stands for takes Ctrl-C as Python's default.
    # A process-directed signal may be taken by one of the node's threads; Python runs its
    # handler in the main thread at its next check, which a loop of short sleeps reaches at once.
    ("keyboard_interrupt", "",
     "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
     "os.kill(os.getpid(), signal.SIGINT)\nfor _ in range(50):\n    time.sleep(0.1)",
     -signal.SIGINT),
    ("edge_closed_first", "", "ed.close()", 0),
]


def exit_child_script(edge_options, exit_code, pause):
    return PREAMBLE + textwrap.dedent("""
        import signal, time
        e = engine()
        for peer in ("peer-b", "peer-c", "peer-d"):
            key_row(peer, "node")
        root_owner()
        ed = fe.init_edge_runtime(e, home + "/mesh", listen_addr="127.0.0.1:0"%s)
        fs.start_federation_delivery(cadence_seconds=1)
        for peer in ("peer-b", "peer-c", "peer-d"):
            fs.author_federation_consent(peer)
        time.sleep(%r)
    """) % (edge_options, pause) + textwrap.dedent(exit_code) + "\n"


@pytest.mark.parametrize("name,edge_options,exit_code,returncode", EXITS,
                         ids=[e[0] for e in EXITS])
def test_a_host_exits_cleanly_with_replication_rounds_in_flight(tmp_path, name, edge_options,
                                                                exit_code, returncode):
    # Several children at once, each leaving at another point of its rounds (the reconcile loop
    # has just converged 42 planes, or they are sending): every one ends as its exit asks, never
    # by a crash, and everything delivery runs is stopped before the edge and the engine go.
    children = []
    for i, pause in enumerate((1.2, 1.6, 2.0, 2.4, 2.8, 3.2)):
        home = tmp_path / str(i)
        home.mkdir()
        environment = pythonpath_env()
        environment["FENRA_DATA_DIR"] = str(home / "data")
        environment["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        environment.pop("FENRA_TESTING_MODE", None)
        children.append(subprocess.Popen(
            [sys.executable, "-c", exit_child_script(edge_options, exit_code, pause), str(home)],
            env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for child in children:
        _, log = child.communicate(timeout=120)
        assert child.returncode == returncode, log[-4000:]
        lines = log.splitlines()

        def first(text):
            found = [i for i, line in enumerate(lines) if text in line]
            assert found, text + " not logged:\n" + log[-4000:]
            return found[0]

        converged = first("federation delivery converged to 3 consent peers")
        runtime_end = first("fenra_edge::replication::runtime: replication runtime stopped")
        stopped = first("federation delivery stopped")
        edge_end = first("edge: transport listeners stopped; run() returning")
        assert converged < runtime_end < stopped
        if name == "edge_closed_first":
            assert edge_end < stopped
        else:
            assert stopped < edge_end
        if edge_options:
            # The edge waits for its heartbeat before its own loop stops.
            assert first("shared-instance heartbeat: shutdown signal received; exiting loop") < \
                first("edge: shutdown signal received")
        # Nothing of replication speaks once its runtime stopped.
        assert not [line for line in lines[runtime_end + 1:] if "fenra_edge::replication" in line]
