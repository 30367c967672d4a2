"""Channel messages between node processes over UDP on 127.0.0.1, A -> B and A -> R -> B,
against a bare UDP loopback send and receive of frames of the same sizes (fenra_bench's
BM_BareUdpLoopbackFrame) in the same run. Prints messages per second and the ratio.

Usage: mesh_processes.py --node build/bravindle/tools/bravindle_node --bench build/bench/fenra_bench
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bravindle" / "tools" / "tests"))

COUNT = 400
# Bare frame sizes and the message sizes whose link packets come nearest on the wire: 8 bytes
# make the smallest packet a link carries (83 bytes: header, link id, context, token IV,
# one block and MAC), 176 bytes make 259 and 420 bytes make 499.
SIZES = {64: 8, 256: 176, 500: 420}


def bare_rates(bench):
    out = subprocess.run([bench, "--benchmark_filter=BM_BareUdpLoopbackFrame",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    rates = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        rates[int(b["name"].split("/")[1])] = b["items_per_second"]
    return rates


def run(relay, size, count):
    from node_process import Node, free_udp_port, open_link
    made = []
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        try:
            if relay:
                pa, pra, prb, pb = (free_udp_port() for _ in range(4))
                a = Node(root, "a", [(pa, pra)])
                made.append(a)
                made.append(Node(root, "r", [(pra, pa), (prb, pb)], transport=True))
                b = Node(root, "b", [(pb, prb)])
                made.append(b)
            else:
                pa, pb = free_udp_port(), free_udp_port()
                a = Node(root, "a", [(pa, pb)])
                b = Node(root, "b", [(pb, pa)])
                made += [a, b]
            b.command("announce", "announced")
            a.expect("path_found", lambda w: w[1] == b.dest)
            link = open_link(a, b)
            started = time.perf_counter()
            a.send(f"stream {link} {count} {size}")
            for _ in range(count):
                b.expect("message", timeout=60)
            return count / (time.perf_counter() - started)
        finally:
            for n in made:
                n.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", required=True)
    ap.add_argument("--bench", required=True)
    args = ap.parse_args()
    os.environ["BRAVINDLE_NODE"] = args.node
    bare = bare_rates(args.bench)
    for frame, size in SIZES.items():
        for relay in (False, True):
            rate = run(relay, size, COUNT)
            print(f"mesh {'A->R->B' if relay else 'A->B   '} frame {frame:3d} B: "
                  f"{rate:9.0f} msg/s, bare UDP {bare[frame]:9.0f}/s, ratio {rate / bare[frame]:.4f}")


if __name__ == "__main__":
    main()
