#!/usr/bin/env python3
"""Reports a hit of the admission verdict cache on 8 threads against a bare mutex-guarded
hash-map lookup of the same key ids (bench/admission_verdict_cache_bench.cpp), measured in the
same run: the hit's throughput as a share of the bare lookup's (target: at least 0.8).

The two benchmarks alternate, three rounds each, and the best round of each counts, so that a
busy machine falls on both alike. Run by scripts/bench:
  verdict_cache_ratio.py --bench BUILD/bench/fenra_bench
"""

import argparse
import json
import subprocess
import sys

NAMES = ("BM_AdmissionVerdictCacheHit", "BM_BareLockedVerdictLookup")


def items_per_second(binary, name):
    out = subprocess.run(
        [binary, f"--benchmark_filter=^{name}/", "--benchmark_format=json",
         "--benchmark_min_time=0.5"],
        capture_output=True, text=True, check=True).stdout
    runs = [run for run in json.loads(out)["benchmarks"] if run["name"].startswith(name)]
    return max(run["items_per_second"] for run in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="the fenra_bench binary")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    best = {name: 0.0 for name in NAMES}
    for _ in range(args.rounds):
        for name in NAMES:
            best[name] = max(best[name], items_per_second(args.bench, name))
    hit, bare = best[NAMES[0]], best[NAMES[1]]
    ratio = hit / bare if bare else 0.0
    verdict = "" if ratio >= 0.8 else "  BELOW TARGET"
    print(f"verdict cache hit, 8 threads: {hit / 1e6:.2f} M/s; bare locked lookup: "
          f"{bare / 1e6:.2f} M/s; ratio {ratio:.2f} (target >= 0.80){verdict}")
    # A missed target is a figure, reported above; only a benchmark that fails to run fails.
    return 0


if __name__ == "__main__":
    sys.exit(main())
