"""The lens-derived tables through fenra_persist.Engine: the edge's detection events put and
listed, and calibration bundles admitted under a strict hybrid signature and read back, on a
SQLite file, SQLite in memory and PostgreSQL. Refusals reach Python as ValueError with the
record's decode text or the refusal's token, store failures as RuntimeError "derived_backend"."""

import json
import os
import uuid

import pytest

import fenra_persist as p
from record_stores import scratch_postgres_dsn
from test_identity_doors import node_key_record
from test_lens_core_capture import hybrid


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    """An engine on an empty store of each kind (PostgreSQL: a database of its own, so the
    current bundle starts unset) with its own hybrid key record registered; and that key id."""
    if request.param == "file":
        dsn = "sqlite:///" + str(tmp_path / "node.db")
    elif request.param == "memory":
        dsn = "sqlite::memory:"
    else:
        if not os.environ.get("FENRA_TEST_POSTGRES_URL"):
            pytest.skip("FENRA_TEST_POSTGRES_URL is not set (run under scripts/with-postgres)")
        dsn = scratch_postgres_dsn()
    e = hybrid(dsn, seeds)
    return e, node_key_record(e, seeds)["key_id"]


def edge_event(tenant, subject, **members):
    e = {"detection_id": str(uuid.uuid4()), "tenant_id": tenant,
         "detector_kind": "unconsented_external_probe", "subject_key_id": subject,
         "observed_at": "2026-05-01T10:00:00.250Z", "evidence": {"z": 1, "a": [True, None]},
         "severity": "warn", "signature": "c2ln", "signing_key_id": "edge-1",
         "signature_verified": False, "persist_row_hash": "h1"}
    e.update(members)
    return e


def test_edge_detection_events_are_kept_once_and_listed(node):
    e, key = node
    tenant = "t-" + uuid.uuid4().hex[:8]
    first = edge_event(tenant, key)
    later = edge_event(tenant, key, observed_at="2026-05-01T11:00:00Z",
                       detector_kind="consent_gate_leak", severity="block",
                       signature_verified=True)
    assert e.put_edge_detection_event(json.dumps(first)) is None
    e.put_edge_detection_event(json.dumps(later))
    e.put_edge_detection_event(json.dumps(first))  # a replay stores nothing
    listed = json.loads(e.get_edge_detection_events(json.dumps({"tenant_id": tenant})))
    assert [x["detection_id"] for x in listed] == [first["detection_id"], later["detection_id"]]
    assert listed[0]["evidence"] == {"a": [True, None], "z": 1}
    assert list(listed[0]) == list(first)
    assert json.loads(e.get_edge_detection_events(json.dumps(
        {"tenant_id": tenant, "event_type": "consent_gate_leak"}))) == [listed[1]]
    assert any(x["tenant_id"] == tenant for x in json.loads(e.get_edge_detection_events(None)))

    refusals = [
        (dict(first, persist_row_hash="h2"), "derived_conflict"),
        (dict(edge_event(tenant, key), detector_kind="guess"), "derived_invalid_argument"),
        ({k: v for k, v in first.items() if k != "severity"},
         "EdgeDetectionEvent JSON decode: missing field `severity`"),
    ]
    for event, text in refusals:
        with pytest.raises(ValueError) as caught:
            e.put_edge_detection_event(json.dumps(event))
        assert str(caught.value).startswith(text), str(caught.value)
    # The subject must be a key of the directory: the store refuses the row.
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        e.put_edge_detection_event(json.dumps(edge_event(tenant, "nobody-" + tenant)))
    with pytest.raises(ValueError, match="^EdgeEventFilter JSON decode: "):
        e.get_edge_detection_events('{"limit": "ten"}')
    assert len(json.loads(e.get_edge_detection_events(json.dumps({"tenant_id": tenant})))) == 2


def bundle(e, key_id, version, current, canonical=None, **members):
    canonical = canonical if canonical is not None else b'{"v":%d}' % version
    pair = e.local_sign_hybrid(canonical)
    b = {"dozizoz_calibration_version": version, "projection_version": "pv1",
         "calibrated_at": "2025-01-02T04:04:05.000001+01:00",
         "calibration_corpus_sha256": "ab" * 32, "calibration_corpus_n": 10,
         "sample_size_gate": 3, "manifold_threshold_global": 0.1,
         "projection_metadata": {"b": 1, "a": 2}, "cohort_centroids": [[0.5, 1]],
         "is_current": current, "canonical_bytes": list(canonical),
         "ed25519_sig": list(pair["classical_sig"]), "ml_dsa_65_sig": list(pair["pqc_sig"]),
         "signing_key_id": key_id, "inserted_at": "2026-01-01T00:00:00Z"}
    b.update(members)
    return b


def current_version(e):
    text = e.get_current_calibration_bundle()
    return None if text is None else json.loads(text)["dozizoz_calibration_version"]


def test_calibration_bundles_are_admitted_under_a_strict_signature_and_read_back(node, capfd):
    e, key = node
    assert e.get_current_calibration_bundle() is None
    assert e.get_calibration_bundle_by_version(1) is None

    one = bundle(e, key, 1, True)
    e.put_calibration_bundle(json.dumps(one))
    read = json.loads(e.get_calibration_bundle_by_version(1))
    assert list(read) == list(one)
    assert read["calibrated_at"] == "2025-01-02T03:04:05.000001Z"
    assert read["projection_metadata"] == {"a": 2, "b": 1}
    assert read["ml_dsa_65_sig"] == one["ml_dsa_65_sig"]
    assert read["manifold_threshold_global"] == pytest.approx(0.1, rel=1e-7)
    assert current_version(e) == 1

    e.put_calibration_bundle(json.dumps(bundle(e, key, 2, True)))  # the new one is current
    e.put_calibration_bundle(json.dumps(bundle(e, key, 3, False)))  # stored, not current
    assert current_version(e) == 2
    assert json.loads(e.get_calibration_bundle_by_version(1))["is_current"] is False
    # The current bundle put again changes nothing and keeps its mark.
    e.put_calibration_bundle(json.dumps(bundle(e, key, 2, True)))
    assert current_version(e) == 2

    refusals = [
        # bundle, exception class, text
        (bundle(e, key, 1, True, canonical=b'{"v":"other"}'), ValueError, "derived_conflict"),
        (bundle(e, "ghost-key", 4, True), ValueError, "verify_unknown_key"),
        (dict(bundle(e, key, 4, True), ed25519_sig=[0] * 64), ValueError, None),
        (dict(bundle(e, key, 4, True), ml_dsa_65_sig=[0] * 3308), ValueError,
         "verify_hybrid_invalid_length"),
        (bundle(e, key, 4, True, calibration_corpus_n=0), RuntimeError, "derived_backend"),
        (dict(bundle(e, key, 4, True), canonical_bytes="AAEC"), ValueError,
         "CalibrationBundle JSON decode: invalid type"),
        ({k: v for k, v in bundle(e, key, 4, True).items() if k != "inserted_at"}, ValueError,
         "CalibrationBundle JSON decode: missing field `inserted_at`"),
        (bundle(e, key, 2147483648, True), ValueError, "CalibrationBundle JSON decode: "),
    ]
    for refused, kind, text in refusals:
        with pytest.raises(kind) as caught:
            e.put_calibration_bundle(json.dumps(refused))
        assert type(caught.value) is kind
        if text is not None:
            assert str(caught.value).startswith(text), str(caught.value)
    # Nothing refused was stored, and the refused current bundles left the mark where it was.
    assert current_version(e) == 2
    assert e.get_calibration_bundle_by_version(4) is None
    log = capfd.readouterr().err
    assert "put_calibration_bundle: hybrid verify rejected" in log
    assert "insert calibration_bundles: " in log


def test_the_derived_doors_publish_their_signatures():
    cases = {
        "put_edge_detection_event": "($self, event_json)",
        "get_edge_detection_events": "($self, filter_json)",
        "put_calibration_bundle": "($self, bundle_json)",
        "get_current_calibration_bundle": "($self)",
        "get_calibration_bundle_by_version": "($self, version)",
    }
    for name, signature in cases.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(OverflowError):
        e.get_calibration_bundle_by_version(2 ** 31)
    assert e.get_calibration_bundle_by_version(-(2 ** 31)) is None
