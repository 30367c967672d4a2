#!/usr/bin/env python3
"""Reports HDLC frames through the mesh stack's TCP and local interface pairs
(bench/mesh_tcp_bench.cpp) against the bare framed pair of the same link kind, measured in the
same run: the interface's frames per second as a share of the bare pair's (target: at least
0.5). The bare pair frames, gathers writes and hands each frame across a thread one at a time,
as the interface API does. Beside it, the bare pair reading 2000 bytes at a time (the
interface's read size) shows the ceiling that read size sets.

Every benchmark runs in rounds that alternate between the three, so that a busy machine falls
on all alike (the process CPU per frame, which a loaded machine stretches less, is given
beside); the time of one batch of 500 frames is given as p50/p95/p99 over every repetition
of every round, and the ratio is taken between the p50s. Run by scripts/bench:
  mesh_interface_ratio.py --bench BUILD/bench/fenra_bench
"""

import argparse
import json
import statistics
import subprocess
import sys

BATCH = 500
SIZES = (64, 256, 500)
PAIRS = {
    "TCP": ("BM_MeshTcpInterfacePairFramesOwnRuntimes", "BM_BareTcpFramedHandoverPair",
            "BM_BareTcpFramedHandoverPairReads2000"),
    "local": ("BM_MeshLocalInterfacePairFramesOwnRuntimes", "BM_BareLocalFramedHandoverPair",
              "BM_BareLocalFramedHandoverPairReads2000"),
}


def batch_times_us(binary, name, size, repetitions):
    out = subprocess.run(
        [binary, f"--benchmark_filter=^{name}/{size}/", "--benchmark_format=json",
         "--benchmark_min_time=0.1", f"--benchmark_repetitions={repetitions}"],
        capture_output=True, text=True, check=True).stdout
    runs = json.loads(out)["benchmarks"]
    return [(run["real_time"] / 1e3, run["cpu_ns_per_frame"]) for run in runs
            if run.get("run_type") == "iteration"]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="the fenra_bench binary")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=7)
    args = parser.parse_args()

    for kind, names in PAIRS.items():
        for size in SIZES:
            times = {name: [] for name in names}
            for _ in range(args.rounds):
                for name in names:
                    times[name] += batch_times_us(args.bench, name, size, args.repetitions)
            rate = {name: BATCH / statistics.median(w for w, _ in t) * 1e6
                    for name, t in times.items()}
            interface, bare, ceiling = names
            for name, label in ((interface, "interface"), (bare, "bare"), (ceiling, "bare, 2000-byte reads")):
                t = [w for w, _ in times[name]]
                cpu = statistics.median(c for _, c in times[name])
                print(f"{kind} {size} B {label}: batch of {BATCH} p50/p95/p99 "
                      f"{percentile(t, 50):.0f}/{percentile(t, 95):.0f}/{percentile(t, 99):.0f} us, "
                      f"{rate[name] / 1e3:.0f}k frames/s, process CPU {cpu:.0f} ns/frame")
            ratio = rate[interface] / rate[bare]
            verdict = "" if ratio >= 0.5 else "  BELOW TARGET"
            print(f"{kind} {size} B: ratio {ratio:.2f} (target >= 0.50){verdict}; of the "
                  f"2000-byte-read ceiling {rate[interface] / rate[ceiling]:.2f}")
    # A missed target is a figure, reported above; only a benchmark that fails to run fails.
    return 0


if __name__ == "__main__":
    sys.exit(main())
