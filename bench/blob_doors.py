#!/usr/bin/env python3
"""Times two Python blob doors against the store-side figures of bench/blob_door_bench.cpp,
measured in the same run:

  read_blob_as of a 1 MiB sealed (self) blob, as its grantee, against the bare AES-256-GCM open
  of a 1 MiB at-rest envelope (BM_BareAtRestOpen1MiB): the ratio of the door's throughput to
  the bare open's (target: at least 0.6), with the base64 encoding of 1 MiB
  (BM_Base64Encode1MiB) beside it, since the door answers its plaintext as base64 text;

  has_blob_json of a digest with no row, against the same store call made from C++
  (BM_SqliteHasBlobMissing): the call overhead of the door (target: under 2 us).

The C++ side and the doors alternate, three rounds each, and the best round of each counts, so
that a busy machine falls on both alike. Run by scripts/bench:
  blob_doors.py --bench BUILD/bench/fenra_bench --python-dir BUILD/python
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time


def cpp_figures(binary):
    """Real time per iteration in microseconds, by benchmark name."""
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_BareAtRestOpen1MiB|BM_Base64Encode1MiB|BM_SqliteHasBlobMissing",
         "--benchmark_format=json", "--benchmark_min_time=0.5"],
        capture_output=True, text=True, check=True).stdout
    figures = {}
    for run in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[run["time_unit"]]
        figures[run["name"].split("/")[0]] = run["real_time"] * scale
    return figures


def per_call_us(call, count):
    start = time.perf_counter()
    for _ in range(count):
        call()
    return (time.perf_counter() - start) / count * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="the fenra_bench binary")
    parser.add_argument("--python-dir", required=True, help="the folder of fenra_persist")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="fenra-blob-doors-")
    os.environ["FENRA_DATA_DIR"] = os.path.join(work, "data")
    os.environ["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
    sys.path.insert(0, args.python_dir)
    import fenra_persist as p

    ed, pq = os.path.join(work, "ed25519.seed"), os.path.join(work, "ml_dsa_65.seed")
    for path in (ed, pq):
        with open(path, "wb") as f:
            f.write(os.urandom(32))
    e = p.Engine("sqlite:///" + os.path.join(work, "node.db"), "node-signer",
                 local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                 local_pqc_key_path=pq)
    me = e.register_self_federation_key("agent", "ref:bench")
    e.publish_self_occurrence(me, "server")
    plaintext = os.urandom(1 << 20)
    sha = json.loads(e.put_blob_scoped("self", base64.b64encode(plaintext).decode(),
                                       community_key_id=me))["at_rest_sha256"]
    assert base64.b64decode(e.read_blob_as(sha, me)) == plaintext
    missing = "ab" * 32
    assert e.has_blob_json(missing) is False

    best = {"open": float("inf"), "b64": float("inf"), "has": float("inf"),
            "read": float("inf"), "door": float("inf")}
    for _ in range(args.rounds):
        figures = cpp_figures(args.bench)
        best["open"] = min(best["open"], figures["BM_BareAtRestOpen1MiB"])
        best["b64"] = min(best["b64"], figures["BM_Base64Encode1MiB"])
        best["has"] = min(best["has"], figures["BM_SqliteHasBlobMissing"])
        best["read"] = min(best["read"], per_call_us(lambda: e.read_blob_as(sha, me), 200))
        best["door"] = min(best["door"], per_call_us(lambda: e.has_blob_json(missing), 50000))
    e.close_blocking()

    ratio = best["open"] / best["read"]
    floor = best["open"] / (best["open"] + best["b64"])
    overhead = best["door"] - best["has"]
    print(f"read_blob_as 1 MiB sealed: {best['read']:.1f} us per call; bare AES-256-GCM open "
          f"{best['open']:.1f} us; ratio {ratio:.2f} (target >= 0.6: "
          f"{'met' if ratio >= 0.6 else 'NOT met'}); base64 of 1 MiB {best['b64']:.1f} us, so "
          f"open + encoding alone allow at most {floor:.2f}")
    print(f"has_blob_json missing digest: {best['door']:.2f} us per call; C++ store call "
          f"{best['has']:.2f} us; overhead {overhead:.2f} us (target < 2 us: "
          f"{'met' if overhead < 2.0 else 'NOT met'})")


if __name__ == "__main__":
    main()
