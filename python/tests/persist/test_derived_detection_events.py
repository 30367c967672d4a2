"""The lens's signed detection events through fenra_persist.Engine on a SQLite file, SQLite in
memory and PostgreSQL: admitted only under a strict hybrid signature over their canonical bytes,
stored once per id, listed newest first under a filter. The store's refusals reach Python as
their token alone (ValueError derived_invalid_argument and derived_conflict, RuntimeError
derived_backend), the detail in the warning "derived error"; nothing refused is stored."""

import hashlib
import json
import uuid

import pytest

import fenra_persist as p
from test_derived_doors import node  # noqa: F401 - an engine with its key on each store


def event(e, key_id, canonical=None, **members):
    """A detection event the engine's own key signs, over `canonical` (its id's bytes unless
    given)."""
    detection_id = members.pop("detection_id", str(uuid.uuid4()))
    if canonical is None:
        canonical = json.dumps({"detection_id": detection_id}).encode()
    pair = e.local_sign_hybrid(canonical)
    out = {"detection_id": detection_id, "trace_id": "trace-1",
           "body_sha256": list(hashlib.sha256(b"body").digest()), "detector": "manifold",
           "severity": "warning", "cohort_cell": {"b": 1, "a": [2]},
           "conformity_variant": "numeric", "conformity_payload": 0.5,
           "lens_core_version": "1.0", "dozizoz_calibration_version": 3,
           "canonical_bytes": list(canonical), "ed25519_sig": list(pair["classical_sig"]),
           "ml_dsa_65_sig": list(pair["pqc_sig"]), "signing_key_id": key_id,
           "ts": "2026-05-01T12:00:00+02:00"}
    out.update(members)
    return out


def listed(e, filters=None):
    return json.loads(e.get_detection_events(None if filters is None else json.dumps(filters)))


def test_events_are_stored_once_and_listed_newest_first(node):
    e, key = node
    first = event(e, key, trace_id="t-a", cohort_cell=None)
    later = event(e, key, trace_id="t-b", detector="drift", severity="critical",
                  ts="2026-05-01T11:00:00.5Z")
    for ev in (first, later, first):
        assert e.put_detection_event(json.dumps(ev)) is None
    # The same id and bytes with another severity: accepted, the first row stands.
    e.put_detection_event(json.dumps(dict(first, severity="info")))
    rows = listed(e)
    assert [r["detection_id"] for r in rows] == [later["detection_id"], first["detection_id"]]
    stored = rows[1]
    assert list(stored) == list(first)
    assert stored["ts"] == "2026-05-01T10:00:00Z" and rows[0]["ts"] == "2026-05-01T11:00:00.500Z"
    assert stored["severity"] == "warning" and stored["cohort_cell"] is None
    assert rows[0]["cohort_cell"] == {"a": [2], "b": 1}
    assert {k: stored[k] for k in ("canonical_bytes", "ed25519_sig", "ml_dsa_65_sig")} == {
        k: first[k] for k in ("canonical_bytes", "ed25519_sig", "ml_dsa_65_sig")}
    for filters in ({}, {"trace_id": None, "detector": None, "since": None}, {"limit": 1}):
        assert listed(e, filters) == rows, filters
    cases = [({"trace_id": "t-a"}, [first]), ({"detector": "drift"}, [later]),
             ({"detector": "drift", "trace_id": "t-a"}, []),
             ({"since": "2026-05-01T11:00:00.5Z"}, [later]),  # at its ts: included
             ({"since": "2026-05-01T13:00:01+02:00"}, [])]
    for filters, expected in cases:
        assert [r["detection_id"] for r in listed(e, filters)] == [
            x["detection_id"] for x in expected], filters


def test_refused_events_store_nothing(node, capfd):
    e, key = node
    held = event(e, key)
    e.put_detection_event(json.dumps(held))
    other = b'{"other":1}'
    refusals = [
        # (event, exception, text): the verification first, then the lengths, then the insert.
        (event(e, key, canonical=other, detection_id=held["detection_id"]), ValueError,
         "derived_conflict"),
        (event(e, key, body_sha256=[1] * 31), ValueError, "derived_invalid_argument"),
        (event(e, key, body_sha256=[]), ValueError, "derived_invalid_argument"),
        (dict(event(e, key), ed25519_sig=held["ed25519_sig"][:63], body_sha256=[1]), ValueError,
         "verify_hybrid_invalid_length"),
        (dict(event(e, key), ed25519_sig=[0] * 64), ValueError, "verify_hybrid_crypto"),
        (event(e, "ghost-key"), ValueError, "verify_unknown_key"),
        (event(e, key, canonical=b""), RuntimeError, "derived_backend"),  # the table's bound
        (dict(event(e, key), severity="Warning"), ValueError, None),
        (dict(event(e, key), body_sha256=hashlib.sha256(b"x").hexdigest()), ValueError, None),
    ]
    for refused, exc, text in refusals:
        with pytest.raises(exc) as caught:
            e.put_detection_event(json.dumps(refused))
        assert type(caught.value) is exc
        if text is not None:
            assert str(caught.value) == text
        else:
            assert str(caught.value).startswith("DetectionEvent JSON decode: ")
    assert [r["detection_id"] for r in listed(e)] == [held["detection_id"]]
    assert listed(e)[0]["canonical_bytes"] == held["canonical_bytes"]
    log = capfd.readouterr().err
    assert "derived error" in log
    assert f"detection_id {held['detection_id']} already exists with different " \
           "canonical_bytes" in log
    assert "body_sha256 must be 32 bytes (got 31)" in log
    assert "put_detection_event: hybrid verify rejected" in log


def test_arguments_and_filters(node):
    e, key = node
    with pytest.raises(TypeError):
        e.put_detection_event(b"{}")
    with pytest.raises(TypeError):
        e.get_detection_events()
    with pytest.raises(TypeError):
        e.get_detection_events(1)
    for text in ("", "  ", '{"trace_id": 1}', '{"since": "yesterday"}',
                 '{"trace_id": "a", "trace_id": "b"}', "{} []"):
        with pytest.raises(ValueError) as caught:
            e.get_detection_events(text)
        assert str(caught.value).startswith("EventFilter JSON decode: "), text
    for text in ("", "[]", json.dumps(event(e, key)) + " x"):
        with pytest.raises(ValueError) as caught:
            e.put_detection_event(text)
        assert str(caught.value).startswith("DetectionEvent JSON decode: "), text
    assert e.get_detection_events(None) == "[]"
    e.close()
    with pytest.raises(p.EngineClosed):
        e.get_detection_events(None)
