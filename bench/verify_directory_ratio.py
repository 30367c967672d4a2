#!/usr/bin/env python3
"""Reports the Engine's verify_hybrid_via_directory, called from Python, against its bare limit
over the same keys, measured in the same run: the signer's two public keys read from the same
SQLite file with a bare sqlite3 probe plus the hybrid verification with them
(BM_BareHybridVerifyWithLookup, bench/verify_directory_bench.cpp). For each of p50, p95 and p99
of the per-call latency the ratio bare / engine is printed (target: at least 0.8).

The two sides alternate, three rounds each, and the best round of each counts, so that a busy
machine falls on both alike. Run by scripts/bench:
  verify_directory_ratio.py --bench BUILD/bench/fenra_bench --python-dir BUILD/python
"""

import argparse
import base64
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

QUANTILES = (0.50, 0.95, 0.99)


def percentiles(samples):
    samples = sorted(samples)
    return [samples[min(len(samples) - 1, int(q * len(samples)))] for q in QUANTILES]


def engine_round(engine, case, calls):
    message = base64.b64decode(case["message_b64"])
    args = (message, case["key_id"], case["ed25519_sig_b64"], case["ml_dsa_65_sig_b64"], "strict")
    micros = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        engine.verify_hybrid_via_directory(*args)
        micros.append((time.perf_counter_ns() - start) / 1000)
    return percentiles(micros)


def bare_round(binary, case_path):
    env = dict(os.environ, FENRA_BENCH_VERIFY_CASE=str(case_path))
    out = subprocess.run(
        [binary, "--benchmark_filter=^BM_BareHybridVerifyWithLookup$",
         "--benchmark_format=json", "--benchmark_min_time=0.5"],
        capture_output=True, text=True, check=True, env=env).stdout
    [run] = json.loads(out)["benchmarks"]
    return [run["p50_us"], run["p95_us"], run["p99_us"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="the fenra_bench binary")
    parser.add_argument("--python-dir", required=True, help="the folder of fenra_persist")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=3000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="fenra-verify-bench-") as tmp:
        home = pathlib.Path(tmp)
        os.environ["HOME"] = str(home)
        os.environ["FENRA_DATA_DIR"] = str(home / "data")
        os.environ["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        sys.path.insert(0, args.python_dir)
        import fenra_persist

        (home / "ed25519.seed").write_bytes(bytes(range(32)))
        (home / "ml_dsa_65.seed").write_bytes(bytes.fromhex("5a" * 32))
        db = home / "node.db"
        engine = fenra_persist.Engine(
            f"sqlite:///{db}", "node-signer", local_key_id="node",
            local_key_path=str(home / "ed25519.seed"), local_pqc_key_id="node-pqc",
            local_pqc_key_path=str(home / "ml_dsa_65.seed"))
        key_id = engine.register_self_federation_key("node", "ref:bench")
        message = bytes(range(256))
        pair = engine.local_sign_hybrid(message)
        case = {"db": str(db), "key_id": key_id,
                "message_b64": base64.b64encode(message).decode(),
                "ed25519_sig_b64": base64.b64encode(pair["classical_sig"]).decode(),
                "ml_dsa_65_sig_b64": base64.b64encode(pair["pqc_sig"]).decode()}
        case_path = home / "case.json"
        case_path.write_text(json.dumps(case))
        outcome = engine.verify_hybrid_via_directory(
            message, key_id, case["ed25519_sig_b64"], case["ml_dsa_65_sig_b64"], "strict")
        if outcome.get("outcome") != "hybrid_verified":
            sys.exit(f"the engine did not verify the case: {outcome}")

        best_engine = [float("inf")] * 3
        best_bare = [float("inf")] * 3
        for _ in range(args.rounds):
            best_engine = [min(a, b) for a, b in zip(best_engine, engine_round(engine, case,
                                                                                args.calls))]
            best_bare = [min(a, b) for a, b in zip(best_bare, bare_round(args.bench, case_path))]
        engine.close_blocking()

    for q, e, b in zip(QUANTILES, best_engine, best_bare):
        ratio = b / e if e else 0.0
        verdict = "" if ratio >= 0.8 else "  BELOW TARGET"
        print(f"verify_hybrid_via_directory p{int(q * 100)}: engine {e:.1f} us; bare lookup + "
              f"hybrid verify {b:.1f} us; ratio {ratio:.2f} (target >= 0.80){verdict}")
    # A missed target is a figure, reported above; only a benchmark that fails to run fails.
    return 0


if __name__ == "__main__":
    sys.exit(main())
