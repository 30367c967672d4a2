#!/usr/bin/python3
"""Regenerates bravindle/core/tests/vectors/requests.json: request and response payloads of
links, packed by python3-msgpack (the path hash and request id as bin, the timestamp as float64
or float32) with the path hashes from hashlib. Inputs are fixed; the output is deterministic.

Usage: bravindle/tools/vectors/gen_request_vectors.py   (from any directory)
"""

import hashlib
import json
import pathlib
import struct

import msgpack

OUT = pathlib.Path(__file__).resolve().parents[2] / "core" / "tests" / "vectors" / "requests.json"


def path_hash(path):
    return hashlib.sha256(path.encode()).digest()[:16]


# (path, requested_at, data value or None for nil); data is packed on its own too, as the host
# hands it over.
REQUESTS = [
    ("/status", 1767225600.25, None),
    ("/echo", 0.5, b"\x01\x02\x03"),
    ("/sum", 1767225600.0, [1, 2, 300]),
    ("/map", 2.0, {"k": "v", "n": -1}),
    ("/long", 3.0, b"\xAB" * 300),
]

RESPONSES = [
    (bytes(range(16)), None),
    (bytes(range(16, 32)), b"pong"),
    (bytes([0xEE] * 16), [True, False, 1.5]),
    (bytes([0x5A] * 16), "x" * 40),
]


def request_cases():
    out = []
    for path, at, value in REQUESTS:
        data = b"" if value is None else msgpack.packb(value, use_bin_type=True)
        payload = msgpack.packb([at, path_hash(path), value], use_bin_type=True)
        out.append({"path": path, "path_hash": path_hash(path).hex(), "requested_at": at,
                    "data": data.hex(), "payload": payload.hex(),
                    "request_id_as_resource": hashlib.sha256(payload).digest()[:16].hex()})
    return out


def float32_request():
    # A float32 timestamp (0xCA) is widened on receipt; 2.5 is exact in both widths.
    payload = b"\x93" + b"\xca" + struct.pack(">f", 2.5) + msgpack.packb(path_hash("/echo")) + \
        msgpack.packb("hi")
    return {"path": "/echo", "requested_at": 2.5, "data": msgpack.packb("hi").hex(),
            "payload": payload.hex()}


def response_cases():
    out = []
    for request_id, value in RESPONSES:
        encoded = msgpack.packb(value, use_bin_type=True)
        payload = msgpack.packb([request_id, value], use_bin_type=True)
        out.append({"request_id": request_id.hex(), "value": encoded.hex(),
                    "payload": payload.hex()})
    return out


def main():
    doc = {
        "generator": "python3-msgpack, hashlib",
        "requests": request_cases(),
        "float32_request": float32_request(),
        "responses": response_cases(),
    }
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
