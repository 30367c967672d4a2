"""The envelope canonical forms on the Engine: the RFC 8785 bytes of an envelope (checked against
the pinned independent generator's vectors), the opt-in canonical-form rules, and the two
canonical signing shapes of the traces of a batch body. All three run on the calling thread and
touch no store."""

import base64
import hashlib
import inspect
import json
import pathlib

import pytest

import fenra_persist as p
import test_lens_doors as lens
from test_identity_doors import hybrid

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
VECTORS = pathlib.Path(__file__).resolve().parents[3] / "base/tests/vectors/jcs_vectors.json"

METHODS = [
    ("canonicalize_envelope", "($self, envelope_json)", ("{}",)),
    ("validate_envelope_canonical_form", "($self, envelope_json, now_iso=None)", ("{}",)),
    ("debug_canonicalize", "($self, body)", (b"{}",)),
]

BAD_ARGUMENTS = [
    ("canonicalize_envelope", (b"{}",), {}, "envelope_json"),
    ("canonicalize_envelope", (), {}, "envelope_json"),
    ("validate_envelope_canonical_form", ("{}", 5), {}, "now_iso"),
    ("validate_envelope_canonical_form", ("{}",), {"now": None}, "now"),
    ("debug_canonicalize", ("{}",), {}, "body"),
    ("debug_canonicalize", (bytearray(b"{}"),), {}, "body"),
]


def test_text_signatures_argument_checks_and_a_closed_engine(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    for name, signature, _ in METHODS:
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert str(inspect.signature(method)).replace("self, /", "$self") == signature, name
    for name, args, kwargs, word in BAD_ARGUMENTS:
        with pytest.raises(TypeError) as caught:
            getattr(e, name)(*args, **kwargs)
        assert word in str(caught.value), name
    e.close()
    for name, _, args in METHODS:
        with pytest.raises(p.EngineClosed) as caught:
            getattr(e, name)(*args)
        assert str(caught.value) == CLOSED, name
    for name, args, kwargs, _ in BAD_ARGUMENTS:  # the argument check comes first
        with pytest.raises(TypeError):
            getattr(e, name)(*args, **kwargs)


def test_canonical_bytes_match_the_independent_generator(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    vectors = json.loads(VECTORS.read_text(encoding="utf-8"))["vectors"]
    for vector in vectors:
        if vector["jcs"] is None:
            # A number beyond the double range has no RFC 8785 form.
            with pytest.raises(RuntimeError) as caught:
                e.canonicalize_envelope(vector["input"])
            assert str(caught.value).startswith("canonicalize: jcs (rfc 8785): "), vector["name"]
        else:
            assert e.canonicalize_envelope(vector["input"]) == vector["jcs"].encode(), \
                vector["name"]
    assert e.canonicalize_envelope('{"b":1,"a":"\u00e9"}') == b'{"a":"\xc3\xa9","b":1}'
    for text in ["", "{", '{"a":1} x']:
        with pytest.raises(ValueError) as caught:
            e.canonicalize_envelope(text)
        assert str(caught.value).startswith("envelope JSON decode: ")


TS = "MRG \u00a70.5 invalid datetime: "
HEX = "MRG \u00a70.6 invalid hex: "
DASH = " \u2014 "

# envelope, now_iso, refusal (None: passes)
RULES = [
    ({"created_at": "2024-01-02T03:04:05.678Z"}, None, None),
    ({"created_at": "2024-01-02T03:04:05Z"}, None,
     "canonicalization_timestamp: " + TS + "2024-01-02T03:04:05Z" + DASH +
     "length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"),
    ({"created_at": "2024-01-02T03:04:05.678z"}, None,
     "canonicalization_timestamp: " + TS + "2024-01-02T03:04:05.678z" + DASH +
     "trailing character is not literal uppercase 'Z' (MRG \u00a70.5 forbids '+00:00' and 'z')"),
    ({"valid_from": "2024-02-30T03:04:05.678Z"}, None,
     "canonicalization_timestamp: " + TS + "2024-02-30T03:04:05.678Z" + DASH +
     "RFC3339 parse failed (invalid calendar values?)"),
    ({"key_hex": "ABCD"}, None,
     "canonicalization_hex: " + HEX + "ABCD" + DASH +
     "uppercase digit 'A' at position 0 (MRG \u00a70.6: hex MUST be lowercase)"),
    ({"key_hex": "abc"}, None,
     "canonicalization_hex: " + HEX + "abc" + DASH + "odd hex length 3 (not a whole-byte sequence)"),
    ({"key_hex": ""}, None, None),
    ({"signature": "c2lnbmF0dXJlIQ=="}, None, None),
    ({"signature": "DEADBEEF"}, None,
     "canonicalization_hex: " + HEX + "DEADBEEF" + DASH +
     "uppercase digit 'D' at position 0 (MRG \u00a70.6: hex MUST be lowercase)"),
    ({"signed_at": "2024-01-01T00:05:00.000Z"}, "2024-01-01T00:00:00Z", None),
    ({"signed_at": "2024-01-01T00:05:00.001Z"}, "2024-01-01T00:00:00Z",
     "signed_at_in_future: MRG \u00a70.7 signed_at in future: 2024-01-01T00:05:00.001Z "
     "(300s ahead of now)"),
    ({"signed_at": "2024-01-01T02:05:00.000Z"}, "2024-01-01T02:00:00+02:00",
     "signed_at_in_future: MRG \u00a70.7 signed_at in future: 2024-01-01T02:05:00.000Z "
     "(7500s ahead of now)"),
    ({"rows": [{"n": 1}, {"created_at": "soon"}]}, None,
     "canonicalization_timestamp: " + TS + "soon" + DASH +
     "length 4 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"),
    ({"created_at": 17}, None, None),
    # Of two bad members, the key that sorts first.
    ({"z_hex": "XY", "a_at": "later"}, None,
     "canonicalization_timestamp: " + TS + "later" + DASH +
     "length 5 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"),
]


def test_canonical_form_rules_report_the_first_failure(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    for envelope, now_iso, refusal in RULES:
        text = json.dumps(envelope)
        if refusal is None:
            assert e.validate_envelope_canonical_form(text, now_iso) is None, envelope
            continue
        with pytest.raises(ValueError) as caught:
            e.validate_envelope_canonical_form(text, now_iso=now_iso)
        assert str(caught.value) == refusal, envelope
    with pytest.raises(ValueError) as caught:
        e.validate_envelope_canonical_form("{}", "yesterday")
    assert str(caught.value).startswith("validate_envelope_canonical_form now_iso parse: ")
    with pytest.raises(ValueError) as caught:
        e.validate_envelope_canonical_form("[", None)
    assert str(caught.value).startswith("envelope JSON decode: ")
    # Canonicalizing never validates.
    assert e.canonicalize_envelope('{"key_hex":"ABCD"}') == b'{"key_hex":"ABCD"}'


def python_dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def test_both_signing_shapes_of_every_trace_of_a_batch(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    first = lens.simple("t-1", "2026-03-01T10:00:00Z", note="caf\u00e9")
    second = lens.trace("t-2", "2026-03-01T11:00:00Z", [], task_id=None)
    shapes = e.debug_canonicalize(lens.batch(first, second))
    assert [s["trace_id"] for s in shapes] == ["t-1", "t-2"]
    assert list(shapes[0]) == [
        "trace_id", "signature_key_id", "signature", "canonical_9field_sha256",
        "canonical_9field_b64", "canonical_9field_bytes_len", "canonical_2field_sha256",
        "canonical_2field_b64", "canonical_2field_bytes_len"]
    for shape, trace in zip(shapes, (first, second)):
        assert shape["signature_key_id"] == "agent-key" and shape["signature"] == "c2ln"
        for form in ("9field", "2field"):
            raw = base64.b64decode(shape[f"canonical_{form}_b64"])
            assert shape[f"canonical_{form}_bytes_len"] == len(raw)
            assert shape[f"canonical_{form}_sha256"] == hashlib.sha256(raw).hexdigest()
        components = [{k: c[k] for k in ("component_type", "data", "event_type", "timestamp")}
                      for c in trace["components"]]
        nine = {k: trace.get(k) for k in ("trace_id", "thought_id", "task_id", "agent_id_hash",
                                          "started_at", "completed_at", "trace_level",
                                          "trace_schema_version")}
        nine["components"] = components
        assert base64.b64decode(shape["canonical_9field_b64"]) == python_dumps(nine)
    two = base64.b64decode(shapes[1]["canonical_2field_b64"])
    assert two == python_dumps({"components": [], "trace_level": "detailed"})

    assert e.debug_canonicalize(json.dumps({
        "events": [], "batch_timestamp": "2026-03-01T12:00:00Z",
        "consent_timestamp": "2026-03-01T09:00:00Z", "trace_level": "detailed",
        "trace_schema_version": "2.7.0"}).encode()) == []
    with pytest.raises(ValueError):
        e.debug_canonicalize(b"not a batch")
