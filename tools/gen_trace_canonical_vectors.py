#!/usr/bin/env python3
"""Writes engine/tests/trace/python_canonical_vectors.json: the bytes the system Python's own
json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True) gives for a set of
JSON texts, and for the two signed layouts of older traces (the two-field layout with its
pruning, and the nine-field layout) built here independently from a sample trace.

Agents below schema major version 3 sign and hash exactly these bytes, so the node's writer must
reproduce them. Run with --check to fail when the committed file differs from what this script
writes.
"""

import argparse
import json
import pathlib
import sys

OUT = pathlib.Path(__file__).resolve().parent.parent / "engine/tests/trace/python_canonical_vectors.json"

VALUES = [
    '{"b":1,"a":[true,false,null],"c":{"z":"","y":{}}}',
    '{"Z":1,"a":2,"\\u00e9":3,"z":4,"_":5,"\\ud83d\\ude00":6}',
    '"caf\\u00e9 \\ud83d\\ude00 tab\\t nl\\n cr\\r bs\\b ff\\f quote\\" back\\\\ slash\\/ del\\u007f nul\\u0000 us\\u001f"',
    '[1,-0,0,-1,123456789012345678901234567890,9007199254740993]',
    '[1.0,1.50,-0.0,0.1,2.5e-7,1e2,1E+2,1e15,1e16,1.5e16,1e-5,0.0001,0.00012]',
    '[12345.6789e3,1.7976931348623157e308,5e-324,1e400,-1e400,1e-400,3.141592653589793238]',
    '{"nested":{"deep":[{"k":[[],{}]},"x"]},"n":0.5,"s":"\\u4e2d\\u6587"}',
    '[]',
    '{}',
]

SAMPLE_TRACE = {
    "trace_id": "trace-py-1",
    "thought_id": "thought-py-1",
    "agent_id_hash": "agent-hash-py",
    "started_at": "2026-03-01T10:00:00Z",
    "completed_at": "2026-03-01T10:00:01.250+00:00",
    "trace_level": "detailed",
    "trace_schema_version": "2.7.0",
    "components": [
        {
            "component_type": "observation",
            "event_type": "THOUGHT_START",
            "timestamp": "2026-03-01T10:00:00.100Z",
            "data": {"attempt_index": 0, "note": "caf\u00e9", "empty": "", "gone": None,
                     "kept": False, "zero": 0, "ratio": 1.50, "inner": {"a": [], "b": {"c": None}}},
        },
        {
            "component_type": "action",
            "event_type": "ACTION_RESULT",
            "timestamp": "2026-03-01T10:00:01Z",
            "data": {},
            "agent_id_hash": "component-agent",
        },
    ],
    "signature": "c2ln",
    "signature_key_id": "agent-py",
}


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def prune(value):
    if isinstance(value, dict):
        out = {}
        for key, member in value.items():
            kept = prune(member)
            if not empty(kept):
                out[key] = kept
        return out
    if isinstance(value, list):
        return [kept for kept in (prune(v) for v in value) if not empty(kept)]
    return value


def empty(value):
    return value is None or value == "" or value == [] or value == {}


def two_field(trace):
    return {"components": [prune(c) for c in trace["components"]],
            "trace_level": trace["trace_level"]}


def nine_field(trace):
    return {
        "trace_id": trace["trace_id"],
        "thought_id": trace["thought_id"],
        "task_id": trace.get("task_id"),
        "agent_id_hash": trace["agent_id_hash"],
        "started_at": trace["started_at"],
        "completed_at": trace["completed_at"],
        "trace_level": trace["trace_level"],
        "trace_schema_version": trace["trace_schema_version"],
        "components": [{"component_type": c["component_type"], "data": c["data"],
                        "event_type": c["event_type"], "timestamp": c["timestamp"]}
                       for c in trace["components"]],
    }


def document():
    values = [{"input": text, "expected": dumps(json.loads(text))} for text in VALUES]
    trace_text = json.dumps(SAMPLE_TRACE)
    return {
        "generator": "tools/gen_trace_canonical_vectors.py",
        "values": values,
        "trace": {
            "input": trace_text,
            "two_field": dumps(two_field(json.loads(trace_text))),
            "nine_field": dumps(nine_field(json.loads(trace_text))),
        },
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    text = json.dumps(document(), indent=1, ensure_ascii=True) + "\n"
    if args.check:
        if not OUT.exists() or OUT.read_text() != text:
            print(f"{OUT} is not what {__file__} writes; run it without --check", file=sys.stderr)
            return 1
        return 0
    OUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
