"""The node functions a host reaches in its own process: their calling shapes and argument
errors, the order of their precondition checks, file signatures checked with PyNaCl and with the
node's own verifier, the legacy trace import into a home's store, the egress scrubber's refusal
of a value JSON cannot carry, the local self-name, and bearer resolution agreeing with the HTTP
route of a node served in the same process."""

import base64
import json
import os
import subprocess
import sys
import textwrap

import nacl.exceptions
import nacl.signing
import pytest

from conftest import PYTHON_DIR, pythonpath_env, spins_while
from server_node import COMMAND, embedded_host_out, embedded_host_script, node_environment
from signin_rows import add_accounts

import fenra_edge as fe
import fenra_server as n

# name -> (text signature, a call with an argument of the wrong type, its error and text)
FUNCTIONS = [
    ("import_traces", "(dump_dir)", lambda: n.import_traces(1), TypeError,
     "import_traces() argument 'dump_dir' must be str, not int"),
    ("start_federation_delivery",
     "(cadence_seconds=None, announce_logger=True, worker_threads=None)",
     lambda: n.start_federation_delivery(cadence_seconds="5"), TypeError,
     "start_federation_delivery() argument 'cadence_seconds' must be int, not str"),
    ("sign_object", '(path, label="")', lambda: n.sign_object("p", label=3), TypeError,
     "sign_object() argument 'label' must be str, not int"),
    ("verify_object", "(path, signature_json)", lambda: n.verify_object("p", b"{}"), TypeError,
     "verify_object() argument 'signature_json' must be str, not bytes"),
    ("default_attestation_prefixes", "()", lambda: n.default_attestation_prefixes(1), TypeError,
     "default_attestation_prefixes() takes no arguments (1 given)"),
    ("resolve_bearer", "(token)", lambda: n.resolve_bearer(None), TypeError,
     "resolve_bearer() argument 'token' must be str, not NoneType"),
    ("node_identity", "()", lambda: n.node_identity(x=1), TypeError,
     "node_identity() got an unexpected keyword argument 'x'"),
    ("egress_scrub", "(envelope)", lambda: n.egress_scrub(), TypeError,
     "egress_scrub() missing required argument 'envelope' (pos 1)"),
    ("compose_status", "()", lambda: n.compose_status(1), TypeError,
     "compose_status() takes no arguments (1 given)"),
    ("analyze_consent_stance", "(attester_key_id, subject_key_id=None)",
     lambda: n.analyze_consent_stance("a", subject_key_id=b"b"), TypeError,
     "analyze_consent_stance() argument 'subject_key_id' must be str, not bytes"),
    ("consent_disclosure", "()", lambda: n.consent_disclosure(None), TypeError,
     "consent_disclosure() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("name, signature, call, error, text", FUNCTIONS,
                         ids=[f[0] for f in FUNCTIONS])
def test_calling_shapes_and_argument_errors(name, signature, call, error, text):
    function = getattr(n, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ and not function.__doc__.startswith(name)
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


def test_an_out_of_range_count_is_an_overflow_error():
    with pytest.raises(OverflowError):
        n.start_federation_delivery(worker_threads=-1)
    with pytest.raises(OverflowError):
        n.start_federation_delivery(cadence_seconds=2 ** 40)


def test_the_read_only_views_answer_before_any_serve():
    assert n.default_attestation_prefixes() == [
        "capacity:", "chat:", "ownership:", "self:delegates_to:", "trace:"]
    me = json.loads(n.node_identity())
    assert me["pid"] == os.getpid()
    assert me["bound_addr"] is None and me["home"] is None and me["key_id"] is None
    assert me["standing"] == "unresolved" and me["instance_id"]
    json.loads(n.compose_status())


def test_the_consent_disclosure_is_one_fixed_sorted_document():
    text = n.consent_disclosure()
    assert n.consent_disclosure() == text
    assert ": " not in text and "\\u2014" not in text and "\u2014" in text
    document = json.loads(text)
    assert list(document) == ["announce_requirement", "declining_analyze", "details_expandable",
                              "grants", "independent", "location", "primary_action",
                              "source_locale"]
    replication, analyze = document["grants"]
    assert list(replication)[0] == "covers" and list(analyze)[0] == "dimension"
    assert replication["covers"] == n.default_attestation_prefixes()
    assert (replication["id"], replication["required"], replication["dimension"]) == (
        "replication", True, "consent:replication:v1")
    assert (analyze["id"], analyze["required"], analyze["dimension"], analyze["scope"],
            analyze["parameter"]) == ("analyze", False, "consent:state:granted:v1", "analyze",
                                      "analyze=True")
    assert [c["id"] for c in document["declining_analyze"]["costs"]] == [
        "consent.decline_analyze.cost.no_reputation",
        "consent.decline_analyze.cost.no_capability_services",
        "consent.decline_analyze.cost.peers_may_refuse"]
    location = document["location"]
    assert (location["carrier"], location["cell_format"], location["max_resolution"]) == (
        "location_proof", "h3", 7)
    assert location["declining"]["allowed"] is True and len(location["declining"]["costs"]) == 2
    assert document["primary_action"] == {"id": "consent.mesh_participation.action",
                                          "text": "Consent to Fenra Mesh Participation"}


def test_egress_scrub_refuses_a_value_json_cannot_carry():
    with pytest.raises(ValueError) as raised:
        n.egress_scrub({"events": [object()]})
    assert str(raised.value).startswith("envelope is not JSON: ")
    assert isinstance(raised.value.__cause__, TypeError)


# A fresh process: no engine, then an engine without delivery, then delivery started. Every
# precondition is reported as a failure naming it, before any file is read; with both met, a
# missing file or a bad signature text is reported after the read.
PRECONDITIONS = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    import fenra_server as n
    import fenra_edge as fe
    work = sys.argv[2]
    ed, pq = os.path.join(work, "ed"), os.path.join(work, "pq")
    for path in (ed, pq):
        with open(path, "wb") as f:
            f.write(os.urandom(32))
    target = os.path.join(work, "file")
    with open(target, "wb") as f:
        f.write(b"payload")
    missing = os.path.join(work, "missing")

    def outcome(call):
        try:
            return ["ok", call()]
        except Exception as e:
            return [type(e).__name__, str(e)]

    calls = {
        "sign_missing": lambda: n.sign_object(missing),
        "verify_missing": lambda: n.verify_object(missing, "not json"),
        "verify_bad_json": lambda: n.verify_object(target, "not json"),
        "bearer": lambda: n.resolve_bearer("x"),
        "stance": lambda: n.analyze_consent_stance("peer-a", "subject-b"),
    }
    out = {"no_engine": {k: outcome(c) for k, c in calls.items()}}
    out["no_engine"]["start"] = outcome(lambda: n.start_federation_delivery())
    engine = n.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed,
                      local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    out["no_delivery"] = {k: outcome(c) for k, c in calls.items()}
    edge = fe.init_edge_runtime(engine, os.path.join(work, "mesh"), listen_addr="127.0.0.1:0")
    out["start"] = [outcome(lambda: n.start_federation_delivery(worker_threads=0)),
                    outcome(lambda: n.start_federation_delivery(3, False))]
    out["started"] = {k: outcome(c) for k, c in calls.items()}
    out["unregistered"] = outcome(lambda: n.verify_object(target, n.sign_object(target)))
    out["own_stance"] = outcome(lambda: n.analyze_consent_stance("peer-a"))
    print(json.dumps(out))
""")


def test_preconditions_are_failures_checked_in_order(tmp_path):
    env = dict(pythonpath_env(), FENRA_DATA_DIR=str(tmp_path / "data"),
               FENRA_PERSIST_KEYRING_PATH_OK="1")
    done = subprocess.run([sys.executable, "-c", PRECONDITIONS, str(PYTHON_DIR), str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    no_engine = "resolve_bearer: no in-process persist Engine \u2014 the node is not composed " \
        "in this process, so this CANNOT be read as 'the token is invalid'"
    assert out["no_engine"] == {
        "sign_missing": ["RuntimeError", "sign_object: no in-process persist Engine"],
        "verify_missing": ["RuntimeError", "verify_object: no in-process persist Engine"],
        "verify_bad_json": ["RuntimeError", "verify_object: no in-process persist Engine"],
        "bearer": ["RuntimeError", no_engine],
        "stance": ["RuntimeError", "analyze_consent_stance: no in-process persist Engine"],
        "start": ["RuntimeError", "federation delivery: no in-process persist Engine "
                  "(current_rust_engine() is None) \u2014 call after the embedded engine is "
                  "initialized"],
    }
    no_delivery = "resolve_bearer: federation delivery not started \u2014 cannot verify, which " \
        "is NOT the same as a bad token"
    assert out["no_delivery"] == {
        "sign_missing": ["RuntimeError", "sign_object: federation delivery not started"],
        "verify_missing": ["RuntimeError", "verify_object: federation delivery not started"],
        "verify_bad_json": ["RuntimeError", "verify_object: federation delivery not started"],
        "bearer": ["RuntimeError", no_delivery],
        "stance": ["RuntimeError", "analyze_consent_stance: federation delivery not started"],
    }
    # A second start does no new work and answers as the first.
    assert out["start"] == [["ok", 0], ["ok", 0]]
    missing = str(tmp_path / "missing")
    started = out["started"]
    assert started["sign_missing"] == [
        "RuntimeError", f"sign_object: read {missing}: No such file or directory"]
    assert started["verify_missing"] == [
        "RuntimeError", f"verify_object: read {missing}: No such file or directory"]
    assert started["verify_bad_json"][0] == "RuntimeError"
    assert started["verify_bad_json"][1].startswith("verify_object: bad signature json: ")
    # A token that is none: a plain "no", never an exception.
    assert started["bearer"] == ["ok", None]
    # No consent between the pair: no stance, answered as such.
    assert started["stance"] == ["ok", "unspecified"]
    # Without a subject the stance is asked of this node's own federation key (its local
    # Ed25519 identity, whatever its key store signs with).
    assert out["own_stance"] == ["ok", "unspecified"]
    # The signer's key is not in the directory: the check cannot be made, which is no verdict.
    kind, text = out["unregistered"]
    assert kind == "RuntimeError" and text.startswith("verify_object: signer node-")
    assert text.endswith(" is not a registered key")


# ---- file signatures ----------------------------------------------------------------------------

def jcs(value):
    """RFC 8785 bytes of an object of ASCII texts and non-negative integers."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.fixture
def signing_node(data_dir, tmp_path):
    """A host's engine with the node's hybrid identity registered in its directory, and
    federation delivery started (it stays started for the rest of this process)."""
    ed, pq = tmp_path / "ed.seed", tmp_path / "pq.seed"
    ed.write_bytes(os.urandom(32))
    pq.write_bytes(os.urandom(32))
    engine = n.Engine("sqlite::memory:", "node-signer", local_key_id="node",
                      local_key_path=str(ed), local_pqc_key_id="node-pqc",
                      local_pqc_key_path=str(pq))
    key_id = engine.register_self_federation_key("node", "ref:a")
    edge = fe.init_edge_runtime(engine, str(tmp_path / "mesh"), listen_addr="127.0.0.1:0")
    n.start_federation_delivery()
    yield engine, key_id, nacl.signing.SigningKey(ed.read_bytes()).verify_key
    engine.close_blocking()


def test_a_signature_verifies_independently_and_fails_after_one_byte_changes(signing_node,
                                                                             tmp_path):
    _, key_id, verify_key = signing_node
    target = tmp_path / "object.bin"
    target.write_bytes(bytes(range(256)) * 64)
    document = json.loads(n.sign_object(str(target), label="release \u00e9"))
    assert document["format"] == "fenra:signed-object:v1"
    manifest = document["manifest"]
    assert manifest["signer_key_id"] == key_id and manifest["label"] == "release \u00e9"
    assert manifest["sha256"] == __import__("hashlib").sha256(target.read_bytes()).hexdigest()
    # The Ed25519 half, checked with PyNaCl over the manifest's RFC 8785 bytes.
    classical = base64.b64decode(document["signatures"]["ed25519"])
    verify_key.verify(jcs(manifest), classical)
    assert n.verify_object(str(target), json.dumps(document)) is True

    data = bytearray(target.read_bytes())
    data[1000] ^= 1
    target.write_bytes(bytes(data))
    assert n.verify_object(str(target), json.dumps(document)) is False


def test_a_tampered_document_is_a_mismatch_and_a_partial_one_a_failure(signing_node, tmp_path):
    _, _, verify_key = signing_node
    target = tmp_path / "object.txt"
    target.write_bytes(b"the object")
    document = json.loads(n.sign_object(str(target)))

    relabelled = json.loads(json.dumps(document))
    relabelled["manifest"]["label"] = "other"
    with pytest.raises(nacl.exceptions.BadSignatureError):
        verify_key.verify(jcs(relabelled["manifest"]),
                          base64.b64decode(relabelled["signatures"]["ed25519"]))
    assert n.verify_object(str(target), json.dumps(relabelled)) is False
    wrong_pqc = json.loads(json.dumps(document))
    wrong_pqc["signatures"]["ml_dsa_65"] = base64.b64encode(b"\0" * 3309).decode()
    assert n.verify_object(str(target), json.dumps(wrong_pqc)) is False

    def without(path):
        doc = json.loads(json.dumps(document))
        parent = doc
        for key in path[:-1]:
            parent = parent[key]
        del parent[path[-1]]
        return json.dumps(doc)

    failures = [
        (("manifest",), "verify_object: signature document has no manifest"),
        (("manifest", "sha256"), "verify_object: manifest has no sha256"),
        (("manifest", "signer_key_id"), "verify_object: manifest has no signer_key_id"),
        (("signatures", "ed25519"), "verify_object: no classical signature"),
        (("signatures", "ml_dsa_65"), "verify_object: no pqc signature"),
    ]
    for path, text in failures:
        with pytest.raises(RuntimeError) as raised:
            n.verify_object(str(target), without(path))
        assert str(raised.value) == text
    # Keys carried in the document are never used: only the directory's count.
    stranger = json.loads(json.dumps(document))
    stranger["manifest"]["signer_key_id"] = "stranger-1"
    with pytest.raises(RuntimeError, match="^verify_object: signer stranger-1 is not a "
                                            "registered key$"):
        n.verify_object(str(target), json.dumps(stranger))


def test_signing_and_verifying_release_the_interpreter_lock(signing_node, tmp_path):
    target = tmp_path / "large.bin"
    target.write_bytes(os.urandom(1 << 20) * 96)
    document = {}
    assert spins_while(lambda: document.setdefault("d", n.sign_object(str(target)))) > 1000
    assert spins_while(lambda: n.verify_object(str(target), document["d"])) > 1000


# ---- legacy trace import ------------------------------------------------------------------------

def legacy_row(i, **extra):
    row = {"trace_id": f"legacy-{i}", "thought_id": f"thought-{i}",
           "started_at": f"2026-01-01T00:00:{i:02d}Z", "agent_id_hash": "agent-legacy",
           "trace_level": "generic", "thought_start": {"round": i},
           "action_result": {"selected_action": "speak"}}
    row.update(extra)
    return row


def import_in_home(home, dump_dir, env, command=False, script=None):
    """import_traces and `fenra-server import-traces` always use /var/lib/fenra: the child sees
    `home` there, in a mount namespace of its own, so no real home is touched."""
    if command:
        argv = [str(COMMAND), "import-traces", str(dump_dir)]
    elif script:
        argv = [sys.executable, "-c", script, str(PYTHON_DIR), str(dump_dir)]
    else:
        argv = [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                "import fenra_server as n; n.import_traces(sys.argv[2])",
                str(PYTHON_DIR), str(dump_dir)]
    return subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$0" /var/lib/fenra && '
                           'exec "$@"', str(home), *argv],
                          env=env, capture_output=True, text=True, timeout=200)


SPINNING_IMPORT = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import fenra_server as n
    done = threading.Event()
    def work():
        try:
            n.import_traces(sys.argv[2])
        finally:
            done.set()
    worker = threading.Thread(target=work)
    ticks = 0
    worker.start()
    time.sleep(0.001)  # the worker takes the lock and enters the import
    while not done.is_set():
        ticks += 1
    worker.join()
    print(ticks)
""")


def stored_traces(home):
    import sqlite3
    db = sqlite3.connect(f"file:{home / 'data' / 'fenra_engine.db'}?mode=ro", uri=True)
    try:
        return sorted(r[0] for r in db.execute("SELECT DISTINCT trace_id FROM trace_events"))
    finally:
        db.close()


def import_summary(home):
    lines = [line for path in (home / "logs").glob("fenra-server.log.*")
             for line in path.read_text().splitlines() if "legacy trace import complete" in line]
    fields = dict(part.split("=", 1) for part in lines[-1].split() if "=" in part)
    return {k: int(v) for k, v in fields.items()}


@pytest.fixture
def import_env(tmp_path):
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0 or not os.path.isdir("/var/lib/fenra"):
        pytest.skip("no mount namespace with a /var/lib/fenra to cover here")
    return node_environment(tmp_path / "keys")


def test_an_imported_dump_lands_in_the_store(tmp_path, import_env):
    home, dump = tmp_path / "home", tmp_path / "dump"
    home.mkdir()
    dump.mkdir()
    salvage = json.dumps(legacy_row(3)).replace('"speak"', '\\\\"speak\\\\"').replace(
        '"selected_action": \\\\"speak\\\\"', '"selected_action": "\\\\"speak\\\\""')
    lines = [
        json.dumps(legacy_row(1)),
        "",
        *json.dumps(legacy_row(2), indent=1).splitlines(),       # one row over many lines
        salvage,                                                 # over-escaped quotes
        "{\"trace_id\": oops}",                                  # beyond repair
        json.dumps({"trace_id": "no-thought", "started_at": "2026-01-01T00:00:00Z"}),
        json.dumps(legacy_row(4)) + "\r",
        "{\"trace_id\": \"unterminated",                         # the end of the file
    ]
    (dump / "accord_traces.jsonl").write_text("\n".join(lines) + "\n")
    done = import_in_home(home, dump, import_env)
    assert done.returncode == 0, done.stderr
    assert stored_traces(home) == ["legacy-1", "legacy-2", "legacy-3", "legacy-4"]
    summary = import_summary(home)
    assert {k: summary[k] for k in ("seen", "errored", "unparsed", "salvaged")} == {
        "seen": 5, "errored": 1, "unparsed": 1, "salvaged": 1}
    assert summary["inserted"] >= 4

    # The same dump again, through the command: nothing new is stored.
    again = import_in_home(home, dump, import_env, command=True)
    assert again.returncode == 0, again.stderr
    assert stored_traces(home) == ["legacy-1", "legacy-2", "legacy-3", "legacy-4"]
    assert import_summary(home)["inserted"] == 0


def test_the_import_releases_the_interpreter_lock(tmp_path, import_env):
    home, dump = tmp_path / "home", tmp_path / "dump"
    home.mkdir()
    dump.mkdir()
    (dump / "accord_traces.jsonl").write_text(
        "\n".join(json.dumps(legacy_row(i % 60, trace_id=f"spin-{i}")) for i in range(400)))
    done = import_in_home(home, dump, import_env, script=SPINNING_IMPORT)
    assert done.returncode == 0, done.stderr
    assert len(stored_traces(home)) == 400
    assert int(done.stdout.strip().splitlines()[-1]) > 1000


def test_a_dump_that_cannot_be_read_stores_nothing_and_says_why(tmp_path, import_env):
    home, dump = tmp_path / "home", tmp_path / "dump"
    home.mkdir()
    dump.mkdir()
    done = import_in_home(home, dump, import_env)
    assert done.returncode != 0
    assert f"RuntimeError: open {dump / 'accord_traces.jsonl'}: No such file or directory" \
        in done.stderr
    assert stored_traces(home) == []

    (dump / "accord_traces.jsonl").write_bytes(
        json.dumps(legacy_row(1)).encode() + b"\n\xff\xfe not text\n")
    done = import_in_home(home, dump, import_env)
    assert done.returncode != 0 and "RuntimeError: read dump line" in done.stderr


# ---- bearer resolution --------------------------------------------------------------------------

EMBEDDED_BEARER = embedded_host_script(textwrap.dedent("""
    try:
        out["before_start"] = n.resolve_bearer("anything")
    except RuntimeError as e:
        out["before_start"] = str(e)
    out["rooted"] = n.start_federation_delivery()
    tokens = {}
    for user, password in (("Ada Lovelace", "correct horse"), ("Obi", "battery staple")):
        status, body = call("POST", "/v1/auth/login", {"username": user, "password": password})
        tokens[user] = body["access_token"]
    ended = tokens["Obi"]
    call("POST", "/v1/auth/logout", token=ended)
    cases = {"root": tokens["Ada Lovelace"], "ended": ended,
             "forged": tokens["Ada Lovelace"][:-2] + "xx", "garbage": "not-a-token"}
    out["cases"] = {}
    for name, token in cases.items():
        out["cases"][name] = {"http": call("GET", "/v1/auth/me", token=token),
                              "native": n.resolve_bearer(token)}
    me = json.loads(n.node_identity())
    out["identity"] = me
    out["shutdown"] = n.shutdown_node(30)
"""), call_timeout=10)


def test_bearer_resolution_in_process_agrees_with_the_http_route(server_nodes):
    node = server_nodes("bearer", start=False)
    add_accounts(node, [
        {"wa_id": "wa-ada", "name": "Ada Lovelace", "role": "root", "password": "correct horse"},
        {"wa_id": "wa-obi", "name": "Obi", "role": "observer", "password": "battery staple"},
    ])
    done = subprocess.run([sys.executable, "-c", EMBEDDED_BEARER, str(PYTHON_DIR),
                           str(node.home), str(node.api_port)],
                          env=node.env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-4000:]
    out = embedded_host_out(done.stdout)
    assert out["before_start"].startswith("resolve_bearer: federation delivery not started")
    assert out["rooted"] == 0

    root = out["cases"]["root"]
    status, me = root["http"]
    assert status == 200
    assert root["native"] == {"wa_id": me["user_id"], "name": me["username"], "role": me["role"],
                              "scopes": me["permissions"], "actor": None}
    assert me["user_id"] == "wa-ada" and me["role"] == "SYSTEM_ADMIN" and me["permissions"]
    for refused in ("ended", "forged", "garbage"):
        case = out["cases"][refused]
        assert case["http"][0] == 401, refused
        assert case["native"] is None, refused

    identity = out["identity"]
    assert identity["bound_addr"] == f"127.0.0.1:{node.api_port}"
    assert identity["home"] == str(node.home.resolve())
    assert identity["standing"] == "identified" and identity["key_id"]
    assert out["shutdown"] is True
