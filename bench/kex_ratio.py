#!/usr/bin/env python3
"""Reports one hybrid exchange (initiate_hybrid_kex_b64 and respond_hybrid_kex_b64) through the
Engine, called from Python, against the bare X25519, ML-KEM-768 and HKDF of the same exchange
(BM_BareHybridKexInitiateRespond in bench/kex_exchange_bench.cpp), measured in the same run:
the Engine's exchange rate as a share of the bare one's (target: at least 0.8).

Both sides alternate, three rounds each, and the best round of each counts. Run by scripts/bench:
  kex_ratio.py --bench BUILD/bench/fenra_bench --python-dir BUILD/python
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

NAME = "BM_BareHybridKexInitiateRespond"


def b64(data):
    return base64.b64encode(data).decode()


def engine_round(engine, keys, calls):
    x_priv, x_pub, seed, ek = keys
    start = time.perf_counter_ns()
    for _ in range(calls):
        started = json.loads(engine.initiate_hybrid_kex_b64(x_pub, ek))
        del started["session_key_b64"]
        engine.respond_hybrid_kex_b64(x_priv, seed, ek, json.dumps(started))
    return calls / ((time.perf_counter_ns() - start) / 1e9)


def bare_round(binary):
    out = subprocess.run([binary, f"--benchmark_filter=^{NAME}$", "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], capture_output=True, text=True,
                         check=True).stdout
    [run] = json.loads(out)["benchmarks"]
    seconds = run["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return 1.0 / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="the fenra_bench binary")
    parser.add_argument("--python-dir", required=True, help="the folder of fenra_persist")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="fenra-kex-bench-") as tmp:
        os.environ["HOME"] = tmp
        os.environ["FENRA_DATA_DIR"] = os.path.join(tmp, "data")
        os.environ["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        sys.path.insert(0, args.python_dir)
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                        "python", "tests", "persist"))
        import fenra_persist
        import mlkem768_oracle
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

        x_priv = bytes(range(1, 33))
        x_pub = X25519PrivateKey.from_private_bytes(x_priv).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        seed = bytes([9] * 64)
        ek, _ = mlkem768_oracle.keygen(seed)
        keys = (b64(x_priv), b64(x_pub), b64(seed), b64(ek))
        engine = fenra_persist.Engine("sqlite::memory:", "node-signer")
        best_engine = best_bare = 0.0
        for _ in range(args.rounds):
            best_engine = max(best_engine, engine_round(engine, keys, args.calls))
            best_bare = max(best_bare, bare_round(args.bench))
        engine.close_blocking()

    ratio = best_engine / best_bare if best_bare else 0.0
    verdict = "" if ratio >= 0.8 else "  BELOW TARGET"
    print(f"hybrid exchange through the Engine: {best_engine:.0f}/s; bare X25519 + ML-KEM-768 + "
          f"HKDF: {best_bare:.0f}/s; ratio {ratio:.2f} (target >= 0.80){verdict}")
    # A missed target is a figure, reported above; only a benchmark that fails to run fails.
    return 0


if __name__ == "__main__":
    sys.exit(main())
