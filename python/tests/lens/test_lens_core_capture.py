"""The lens core module: its surface in both modules, LensClient's capture on the process engine
(consent, seal, persist, the local copy) and on a host engine object, the interpreter lock while
a capture waits on the engine, process_trace_batch's signed detection events, and the node
configuration classes."""

import base64
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest
from nacl.signing import VerifyKey

import fenra_lens_core as lens
import fenra_persist as p
import fenra_server

from conftest import pythonpath_env
from test_identity_doors import node_key_record, signed


def hybrid(dsn, seeds, register=True):
    """An engine with a hybrid local signer; its own key record registered unless told not to,
    so that the ingest verifies (rather than refuses) what the node signs."""
    ed, pq = seeds
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    if register:
        assert e.apply_replicated_key_record(signed(node_key_record(e, seeds))) == '"inserted"'
    return e


def event(kind, thought="th-1", **extra):
    e = {"event_type": kind, "thought_id": thought, "timestamp": "2026-01-01T00:00:00Z",
         "agent_id_hash": "agent-1"}
    e.update(extra)
    return e


def trace_row_count(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT COUNT(*) FROM trace_events").fetchone()[0]


# ---- the module ------------------------------------------------------------------------------


def test_the_surface_is_one_set_of_classes_in_both_modules():
    for name in ("LensClient", "EgressFilter", "PeerAcl", "ScoringConfig", "UxConfig"):
        assert getattr(fenra_server, name) is getattr(lens, name), name
    # Functions are bound to the module that registered them; both carry the same one.
    assert fenra_server.process_trace_batch.__text_signature__ == (
        lens.process_trace_batch.__text_signature__)
    assert (lens.PROJECTION_VERSION, lens.AXIS_CALIBRATION_VERSION) == ("crc-v1", "crc-v2")
    assert lens.VANTREL_AXIS_CALIBRATION_VERSION == 2
    assert lens.LensClient.__text_signature__.startswith("(consent_timestamp, trace_level")
    assert lens.ner_is_configured() in (True, False)
    assert lens.ner_is_configured.__text_signature__ == "()"


def test_the_module_imports_alone():
    code = ("import sys, fenra_lens_core as l; "
            "assert 'fenra_persist' not in sys.modules and 'fenra_server' not in sys.modules; "
            "print(sorted(n for n in dir(l) if not n.startswith('_')))")
    out = subprocess.run([sys.executable, "-c", code], env=pythonpath_env(), capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(sorted([
        "AXIS_CALIBRATION_VERSION", "EgressFilter", "LensClient", "LensNode", "PROJECTION_VERSION",
        "PeerAcl", "RetRelay", "ScoringConfig", "UxConfig", "VANTREL_AXIS_CALIBRATION_VERSION",
        "install_node", "install_relay", "install_ret_relay", "ner_is_configured",
        "process_trace_batch"]))


# ---- capture on the process engine -----------------------------------------------------------


CONSENT_CASES = [
    # consent_timestamp, attesting key id, outcome of the closing event, batch consent text
    ("2026-01-01T00:00:00+00:00", None, "sealed_and_persisted", "2026-01-01T00:00:00+00:00"),
    (None, None, "consent_blocked:no_consent", None),
    ("", None, "consent_blocked:no_consent", None),
    # An attesting key with no consent attestation on file: the configured consent decides.
    ("2026-02-02T00:00:00Z", "steward-aaaaaaaaaa", "sealed_and_persisted", "2026-02-02T00:00:00Z"),
    (None, "steward-aaaaaaaaaa", "consent_blocked:no_consent", None),
]


@pytest.mark.parametrize("consent,attesting,outcome,batch_consent", CONSENT_CASES)
def test_capture_consent_decides_on_the_closing_event(data_dir, seeds, tmp_path, consent,
                                                      attesting, outcome, batch_consent):
    db = tmp_path / "node.db"
    e = hybrid("sqlite:///" + str(db), seeds)
    copies = tmp_path / "copies"
    copies.mkdir()
    client = lens.LensClient(consent, "generic", consent_attesting_key_id=attesting,
                             local_copy_dir=str(copies), agent_role="helper")
    assert client.capture_event(event("THOUGHT_START")) == {"outcome": "opened"}
    assert client.capture_event(event("DMA_RESULTS", data={"x": 1})) == {"outcome": "appended"}
    got = client.capture_event(event("ReasoningEvent.ACTION_RESULT"))
    shown = got["outcome"] + (":" + got["reason"] if "reason" in got else "")
    assert shown == outcome
    files = sorted(os.listdir(copies))
    if batch_consent is None:
        assert files == [] and trace_row_count(db) == 0
        return
    assert got["trace_id"] == "th-1" and got["trace_events_inserted"] == 3
    assert files == ["lens-batch-00000000.json"]
    batch = json.loads((copies / files[0]).read_text())
    assert batch["consent_timestamp"] == batch_consent
    assert batch["correlation_metadata"] == {"agent_role": "helper"}
    trace = batch["events"][0]["trace"]
    assert trace["trace_level"] == "generic" and trace["signature_key_id"].startswith("node-")
    assert trace_row_count(db) == 3
    # The Ed25519 half covers the trace's RFC 8785 bytes (what an independent reader rebuilds).
    body = {k: v for k, v in trace.items() if k not in (
        "signature", "signature_key_id", "signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id")}
    preimage = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    VerifyKey(base64.b64decode(e.local_public_key_b64())).verify(
        preimage.encode(), base64.b64decode(trace["signature"]))


def test_a_registered_key_is_verified_and_a_missing_copy_dir_only_warns(data_dir, seeds, tmp_path):
    db = tmp_path / "node.db"
    hybrid("sqlite:///" + str(db), seeds)
    client = lens.LensClient("2026-01-01T00:00:00Z", "detailed",
                             local_copy_dir=str(tmp_path / "absent"))
    got = client.capture_event(event("ACTION_RESULT", thought="solo"))
    assert got == {"outcome": "sealed_and_persisted", "trace_id": "solo",
                   "trace_events_inserted": 1, "signatures_verified": 1}
    assert client.capture_event(event("UNKNOWN")) == {"outcome": "rejected", "raw": "UNKNOWN"}


def test_an_unregistered_signer_is_refused_by_the_ingest_and_the_trace_is_gone(data_dir, seeds,
                                                                              tmp_path):
    db = tmp_path / "node.db"
    hybrid("sqlite:///" + str(db), seeds, register=False)
    client = lens.LensClient("2026-01-01T00:00:00Z", "generic")
    client.capture_event(event("THOUGHT_START"))
    with pytest.raises(RuntimeError) as caught:
        client.capture_event(event("ACTION_RESULT"))
    assert str(caught.value) == "capture_event: persist: verify_unknown_key"
    assert trace_row_count(db) == 0
    # The trace left the store with its closing event: the thought starts afresh.
    assert client.capture_event(event("DMA_RESULTS")) == {"outcome": "opened"}


def test_a_capture_waits_on_the_engine_without_the_interpreter_lock(data_dir, seeds, tmp_path):
    hybrid("sqlite:///" + str(tmp_path / "node.db"), seeds)
    client = lens.LensClient("2026-01-01T00:00:00Z", "generic")
    stop = threading.Event()
    ticks = [0]

    def busy():
        while not stop.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=busy)
    spinner.start()
    result = {}

    def captures():
        for i in range(20):
            client.capture_event(event("THOUGHT_START", thought=f"t{i}"))
            result[i] = client.capture_event(event("ACTION_RESULT", thought=f"t{i}"))

    worker = threading.Thread(target=captures)
    start = ticks[0]
    worker.start()
    worker.join(timeout=60)  # the watchdog: a deadlock leaves the worker alive
    stop.set()
    spinner.join()
    assert not worker.is_alive(), "capture_event deadlocked"
    assert len(result) == 20 and all(r["outcome"] == "sealed_and_persisted" for r in result.values())
    assert ticks[0] > start


def test_client_construction_and_orphan_sweep(data_dir, seeds):
    with pytest.raises(RuntimeError, match="^no process Engine — host must construct"):
        lens.LensClient(None, "generic")
    hybrid("sqlite::memory:", seeds)
    for bad in ("Generic", "generic "):
        with pytest.raises(ValueError) as caught:
            lens.LensClient(None, bad)
        assert str(caught.value) == (f'invalid trace_level "{bad}"; '
                                     "expected one of: generic, detailed, full_traces")
    with pytest.raises(ValueError, match="^deployment_profile: failed to parse as JSON: "):
        lens.LensClient(None, "generic", deployment_profile={"a": float("nan")})
    with pytest.raises(TypeError):
        lens.LensClient(None, "generic", deployment_profile={1, 2})
    with pytest.raises(TypeError, match="user_latitude"):
        lens.LensClient(None, "generic", user_latitude="north")
    client = lens.LensClient(None, "generic")
    assert client.orphan_sweep() == 0
    client.capture_event(event("THOUGHT_START", thought="old"))
    client.capture_event(dict(event("THOUGHT_START", thought="bad"), timestamp="not a time"))
    client.capture_event(dict(event("THOUGHT_START", thought="new"),
                              timestamp=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())))
    assert client.orphan_sweep(3600) == 2  # "old" (2026-01-01) and the unparsable one
    with pytest.raises(OverflowError):
        client.orphan_sweep(-1)


COMPONENT_REFUSALS = [
    ({"thought_id": "t", "timestamp": "x"}, ValueError,
     'component dict missing required field "event_type"'),
    (dict(event("THOUGHT_START"), agent_id_hash=None), ValueError,
     'component field "agent_id_hash" must be a str'),
    (dict(event("THOUGHT_START"), task_id=5), ValueError,
     'component field "task_id" must be a str or None'),
    (dict(event("THOUGHT_START"), data={"x": float("inf")}), ValueError,
     'component field "data" is not JSON-serializable: '),
]


@pytest.mark.parametrize("component,exc,text", COMPONENT_REFUSALS)
def test_capture_event_refuses_malformed_components(data_dir, seeds, component, exc, text):
    hybrid("sqlite::memory:", seeds)
    client = lens.LensClient(None, "generic")
    with pytest.raises(exc) as caught:
        client.capture_event(component)
    assert str(caught.value).startswith(text)
    with pytest.raises(TypeError, match="component"):
        client.capture_event([1])


# ---- capture through a host engine object ---------------------------------------------------


class HostEngine:
    """The host's engine seen only through its Python methods: a real Engine, with
    receive_and_persist wrapped to record the batches the client hands it."""

    def __init__(self, engine):
        self.engine = engine
        self.bodies = []

    def __getattr__(self, name):
        return getattr(self.engine, name)

    def receive_and_persist(self, body):
        self.bodies.append(body)
        return self.engine.receive_and_persist(body)


def test_cohabitation_signs_and_persists_through_the_host_methods(data_dir, seeds, tmp_path):
    e = hybrid("sqlite:///" + str(tmp_path / "node.db"), seeds)
    host = HostEngine(e)
    client = lens.LensClient("2026-01-01T00:00:00Z", "generic", engine=host)
    client.capture_event(event("THOUGHT_START"))
    got = client.capture_event(event("ACTION_RESULT"))
    assert got == {"outcome": "sealed_and_persisted", "trace_id": "th-1",
                   "trace_events_inserted": 2, "signatures_verified": 1}
    trace = json.loads(host.bodies[0])["events"][0]["trace"]
    assert trace["pubkey_ml_dsa_65"] == e.local_pqc_public_key_b64()

    class ShortSig(HostEngine):
        def local_sign_hybrid(self, message):
            return {"classical_sig": b"x" * 63, "pqc_sig": b""}

    short = lens.LensClient("2026-01-01T00:00:00Z", "generic", engine=ShortSig(e))
    with pytest.raises(RuntimeError, match="^local_sign_hybrid classical_sig is 63 bytes, expected 64$"):
        short.capture_event(event("ACTION_RESULT"))
    blocked = lens.LensClient(None, "generic", engine=object())
    assert blocked.capture_event(event("ACTION_RESULT")) == {"outcome": "consent_blocked",
                                                             "reason": "no_consent"}


# ---- process_trace_batch ---------------------------------------------------------------------


class DetectionHost(HostEngine):
    """Signs with a real engine and keeps what put_detection_event is handed."""

    def __init__(self, engine):
        super().__init__(engine)
        self.events = []

    def put_detection_event(self, event_json):
        self.events.append(json.loads(event_json))


def test_process_trace_batch_signs_one_event_per_trace_and_skips_bad_ones(data_dir, seeds, capfd):
    e = hybrid("sqlite::memory:", seeds)
    host = DetectionHost(e)
    traces = [
        '  {"trace_id": "a", "deployment_profile": {"agent_role": "r", "deployment_type": 3}}\n',
        "[1]",
        "not json",
        '{"trace_id": 7}',
        '{"trace_id": "a"}',
    ]
    result = lens.process_trace_batch(host, traces, "2026-01-01T00:00:00Z", trace_level="whatever")
    assert list(result) == ["batch_id", "traces_received", "traces_processed", "detections"]
    assert result["traces_received"] == 5 and result["traces_processed"] == 2
    assert [d["trace_id"] for d in result["detections"]] == ["a", "a"]
    assert result["detections"][0]["detection_id"] != result["detections"][1]["detection_id"]
    err = capfd.readouterr().err.splitlines()
    skipped = [line for line in err if line.startswith("fenra_lens_core.process_trace_batch")]
    assert skipped[0] == "fenra_lens_core.process_trace_batch: trace 1 skipped: ValueError: missing trace_id"
    assert skipped[1].startswith("fenra_lens_core.process_trace_batch: trace 2 skipped: "
                                 "ValueError: invalid trace JSON: ")
    assert skipped[2].endswith("trace 3 skipped: ValueError: missing trace_id")

    first = host.events[0]
    assert list(first)[0] == "detection_id" and list(first)[-1] == "ts"
    assert bytes(first["body_sha256"]) == hashlib.sha256(traces[0].strip().encode()).digest()
    assert first["cohort_cell"] == {"agent_role": "r", "agent_template": None,
                                    "deployment_domain": None, "deployment_type": None,
                                    "deployment_region": None, "deployment_trust_mode": None}
    canonical = bytes(first["canonical_bytes"])
    signed_object = json.loads(canonical)
    assert signed_object["conformity_payload"] == {"reason": "cohort_cold_start"}
    assert signed_object["signing_key_id"] == first["signing_key_id"]
    VerifyKey(base64.b64decode(e.local_public_key_b64())).verify(canonical,
                                                                 bytes(first["ed25519_sig"]))
    assert len(first["ml_dsa_65_sig"]) == 3309


def test_process_trace_batch_refusals(data_dir, seeds, capfd):
    class NoKey:
        def local_key_id(self):
            raise ValueError("no local signing key configured")

    with pytest.raises(RuntimeError) as caught:
        lens.process_trace_batch(NoKey(), [], "t")
    assert str(caught.value) == "engine.local_key_id(): ValueError: no local signing key configured"
    with pytest.raises(TypeError, match="events"):
        lens.process_trace_batch(NoKey(), "abc", "t")

    class Short(DetectionHost):
        def local_public_key_b64(self):
            return " " + base64.b64encode(b"k" * 31).decode() + "\n"

    e = hybrid("sqlite::memory:", seeds)
    with pytest.raises(RuntimeError, match="is not usable: .* got 31 bytes"):
        lens.process_trace_batch(Short(e), [], "t")

    class Refusing(DetectionHost):
        def put_detection_event(self, event_json):
            raise ValueError("verify_unknown_key")

    result = lens.process_trace_batch(Refusing(e), ['{"trace_id":"x"}'], "t")
    assert result["traces_processed"] == 0
    assert capfd.readouterr().err.strip().endswith(
        "trace 0 skipped: RuntimeError: engine.put_detection_event: ValueError: verify_unknown_key")


@pytest.mark.parametrize("classical, pqc, text", [
    (63, 3309, "signature shape: ed25519_sig length is 63, expected 64"),
    (64, 3293, "signature shape: ml_dsa_65_sig length is 3293, expected 3309"),
    (63, 3293, "signature shape: ed25519_sig length is 63, expected 64"),  # the first check decides
])
def test_process_trace_batch_skips_a_trace_whose_signatures_cannot_be_assembled(
        data_dir, seeds, capfd, classical, pqc, text):
    class Misshapen(DetectionHost):
        def local_sign_hybrid(self, message):
            signed = self.engine.local_sign_hybrid(message)
            return {"classical_sig": bytes(signed["classical_sig"])[:classical].ljust(classical, b"\0"),
                    "pqc_sig": bytes(signed["pqc_sig"])[:pqc]}

    host = Misshapen(hybrid("sqlite::memory:", seeds))
    capfd.readouterr()
    result = lens.process_trace_batch(host, ['{"trace_id":"x"}'], "t")
    assert (result["traces_received"], result["traces_processed"], result["detections"]) == (1, 0, [])
    assert host.events == []
    assert capfd.readouterr().err.splitlines()[-1] == (
        "fenra_lens_core.process_trace_batch: trace 0 skipped: RuntimeError: assemble: " + text)


# ---- configuration classes -------------------------------------------------------------------


def test_configuration_values_and_text_forms():
    assert repr(lens.ScoringConfig()) == (
        "ScoringConfig(sample_size_gate=500, vantrel_calibration_version=0)")
    assert lens.ScoringConfig(4294967295, -1).vantrel_calibration_version == -1
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            lens.ScoringConfig(bad)
    assert repr(lens.UxConfig(web_root="/w")) == 'UxConfig(api_root="/lens/api/v1", web_root=Some("/w"))'
    assert lens.UxConfig().web_root is None
    assert repr(lens.PeerAcl()) == repr(lens.PeerAcl.from_directory(object())) == "PeerAcl(AllowAll)"
    assert repr(lens.PeerAcl(())) == "PeerAcl(AllowList(...))"
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        lens.PeerAcl("abc")
    f = lens.EgressFilter("detailed", "critical")
    assert (f.trace_level, f.min_severity, f.redact_completions) == ("detailed", "critical", True)
    assert repr(lens.EgressFilter("generic")) == (
        "EgressFilter(trace_level=generic, min_severity=None, include_detection_events=true, "
        "include_scores=true, redact_user_prompts=true, redact_completions=true)")
    with pytest.raises(ValueError, match="invalid severity"):
        lens.EgressFilter("generic", "Warning")
    with pytest.raises(TypeError):
        lens.EgressFilter("generic", include_scores=1)
    with pytest.raises(AttributeError):
        f.trace_level = "generic"


# ---- detection events stored by the engine --------------------------------------------------


@pytest.mark.parametrize("dsn", ["file", "postgres"], indirect=True)
def test_the_engine_verifies_and_stores_the_batch_detection_events(data_dir, seeds, dsn):
    e = hybrid(dsn, seeds)
    result = lens.process_trace_batch(e, ['{"trace_id": "a"}', '{"trace_id": "b"}'], "t")
    assert result["traces_processed"] == 2
    stored = json.loads(e.get_detection_events('{"trace_id": "a"}'))
    assert [s["detection_id"] for s in stored] == [result["detections"][0]["detection_id"]]
    event = stored[0]
    assert event["conformity_payload"] == {"reason": "cohort_cold_start"}
    assert len(json.loads(e.get_detection_events("{}"))) == 2
    again = json.dumps(event)
    e.put_detection_event(again)  # the same event twice is stored once
    # Its words also read as one-member objects naming them with null.
    e.put_detection_event(json.dumps(dict(event, severity={event["severity"]: None},
                                          conformity_variant={event["conformity_variant"]: None})))
    assert len(json.loads(e.get_detection_events('{"detector": "manifold_conformity"}'))) == 2

    # A different event under a held id is refused even though its signatures verify.
    forged = dict(event)
    body = json.loads(bytes(event["canonical_bytes"]))
    body["trace_id"] = "other"
    forged["canonical_bytes"] = list(json.dumps(body, sort_keys=True, separators=(",", ":")).encode())
    pair = e.local_sign_hybrid(bytes(forged["canonical_bytes"]))
    forged["ed25519_sig"] = list(pair["classical_sig"])
    forged["ml_dsa_65_sig"] = list(pair["pqc_sig"])
    with pytest.raises(ValueError) as caught:
        e.put_detection_event(json.dumps(forged))
    assert str(caught.value) == "derived_conflict"  # the detail goes to the "derived error" log

    refusals = [
        (dict(event, body_sha256="ab" * 32), "DetectionEvent JSON decode: "),
        (dict(event, severity="Warning"), "DetectionEvent JSON decode: "),
        (dict(event, severity={"Warning": None}),
         "DetectionEvent JSON decode: unknown variant `Warning`, expected one of `info`, "
         "`warning`, `critical`"),
        (dict(event, conformity_variant={event["conformity_variant"]: 1}),
         "DetectionEvent JSON decode: invalid type for `conformity_variant`, expected a string"),
        (dict(event, severity={"info": None, "warning": None}),
         "DetectionEvent JSON decode: invalid type for `severity`, expected a string"),
        (dict(event, dozizoz_calibration_version=2147483648), "DetectionEvent JSON decode: "),
        (dict(event, signing_key_id="ghost-aaaaaaaaaa"), "verify_unknown_key"),
        (dict(event, ed25519_sig=[0] * 64), None),
        (dict(forged, detection_id="00000000-0000-4000-8000-000000000001",
              body_sha256=[1] * 31), "derived_invalid_argument"),
    ]
    for changed, text in refusals:
        with pytest.raises(ValueError) as caught:
            e.put_detection_event(json.dumps(changed))
        if text is not None:
            assert str(caught.value).startswith(text), str(caught.value)
    assert len(json.loads(e.get_detection_events("{}"))) == 2
