"""Link data packets and channel messages between node processes over UDP on 127.0.0.1,
A -> B and A -> R -> B, against a bare UDP loopback send and receive of frames of the same sizes
(fenra_bench's BM_BareUdpLoopbackFrame) in the same run. Prints packets or messages per second
and the ratio.

Data packets: A hands a burst of plain link data packets to its event loop; B counts what reaches
its host. A rate is the packets B received over the time from A's first hand-over to B's last
arrival (both read from the machine's steady clock); packets lost on the way count against it and
are printed.

The data ratio is the highest rate the path carries, as a share of the bare rate: A offers the
path a series of paced rates, each a fraction of the bare rate (FRACTIONS), on fresh nodes each
time, and every step is printed (offered rate, received rate, lost). The carried fraction is the
highest offered fraction up to which every step delivered at least 99 % of its packets to B; the
ratio is B's received pkt/s at that step over the bare pkt/s. A step lost above 1 % ends the
carried series even if a higher step happens to pass, so a lucky step does not stand for what the
path carries. When even the lowest step loses more, no ratio is given ("none"). The unpaced line
(A hands packets over as fast as its loop takes them, the rest is lost on the way) is printed for
information and is not the ratio. Channel messages are reliable and paced by the
link's channel (whole milliseconds between first transmissions), so their ceiling is near
1000 messages per second whatever the medium.

Resources: a 4 MiB payload of log lines sent as one resource (bzip2-compressed, four segments)
from A to B, timed from A's send command to B's report of the whole payload, against
fenra_bench's BM_BareResourceBzip2TokenSealOpen (the same bytes, segment by segment compressed,
sealed and opened as a link token and decompressed, with nothing in between). Bytes per second
and the ratio; the best of three transfers on one link.

Usage: mesh_processes.py --node build/bravindle/tools/bravindle_node --bench build/bench/fenra_bench
       [--resources-only]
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
DATA_COUNT = 100000
# Offered rates of the paced series, as fractions of the bare rate, lowest first.
FRACTIONS = (0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0)
# The share of a step's packets B must receive for the path to count as carrying that rate.
CARRIED = 0.99
# Bare frame sizes and the payload sizes whose link packets come nearest on the wire: 8 bytes
# make the smallest packet a link carries (83 bytes: header, link id, context, token IV,
# one block and MAC), 176 bytes make 259 and 420 bytes make 499. A channel message carries six
# envelope bytes more than a data packet of the same payload, which stays in the same blocks.
SIZES = {64: 8, 256: 176, 500: 420}
# Targets: the relayed path carries at least this share of the direct path's rate, and channel
# messages reach at least this share of the ceiling their link's pacing allows.
RELAYED_SHARE = 0.5
# The relayed path's own paced series, as fractions of the direct path's carried rate.
RELAYED_FRACTIONS = (0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.7, 1.0)
CHANNEL_SHARE = 0.8


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[k]


def bare_rates(bench):
    out = subprocess.run([bench, "--benchmark_filter=BM_BareUdpLoopbackFrame",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    rates = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        rates[int(b["name"].split("/")[1])] = b["items_per_second"]
    return rates


RESOURCE_BYTES = 4 << 20


def log_payload():
    """The payload BM_BareResourceBzip2TokenSealOpen works on: numbered log lines, 4 MiB."""
    lines, size, i = [], 0, 0
    while size < RESOURCE_BYTES:
        line = b"record %08d of a compressible log, state=%d\n" % (i, i % 7)
        lines.append(line)
        size += len(line)
        i += 1
    return b"".join(lines)[:RESOURCE_BYTES]


def bare_resource_rate(bench):
    # One iteration takes about half a second: a few seconds of them, so that a cold first
    # pass does not stand for the floor.
    out = subprocess.run([bench, "--benchmark_filter=BM_BareResourceBzip2TokenSealOpen",
                          "--benchmark_min_time=3", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["benchmarks"][0]["bytes_per_second"]


def run_resource(relay, tries=3):
    from node_process import open_link
    made = []
    data = log_payload()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        src = root / "payload.log"
        src.write_bytes(data)
        try:
            a, b = nodes(root, relay, made)
            b.command("announce", "announced")
            a.expect("path_found", lambda w: w[1] == b.dest)
            link = open_link(a, b)
            best = 0.0
            for _ in range(tries):
                start_ns = int(a.command(f"resource {link} {src}", "resource_sending",
                                         timeout=60).split()[2])
                got = b.expect("resource_received", timeout=120).split()
                a.expect("resource_sent", timeout=60)
                assert Path(got[6]).read_bytes() == data, "the payload arrived altered"
                best = max(best, len(data) / ((int(got[5]) - start_ns) / 1e9))
            return best
        finally:
            for n in made:
                n.close()


def nodes(root, relay, made):
    from node_process import Node, free_udp_port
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
    return a, b


def run(relay, size, count, kind, rate=0):
    from node_process import open_link
    made = []
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        try:
            a, b = nodes(root, relay, made)
            b.command("announce", "announced")
            a.expect("path_found", lambda w: w[1] == b.dest)
            link = open_link(a, b)
            if kind == "channel":
                started = time.perf_counter()
                a.send(f"stream {link} {count} {size}")
                arrivals = []
                for _ in range(count):
                    b.expect("message", timeout=60)
                    arrivals.append(time.perf_counter())
                rate = count / (arrivals[-1] - started)
                words = a.command(f"link_pacing {link}", "link_pacing").split()
                gaps = sorted((t1 - t0) * 1e3 for t0, t1 in zip(arrivals, arrivals[1:]))
                return rate, {"rtt_ms": int(words[1]), "window": int(words[2]),
                              "srtt_ms": int(words[3]), "gaps_ms": gaps}
            before = int(b.command("data", "data").split()[1])
            words = a.command(f"burst {link} {count} {size} {int(rate)}", "burst",
                              timeout=60).split()
            assert words[2] == "ok", words
            start_ns = int(words[3])
            # Quiet for 300 ms after the hand-over: whatever was coming has come.
            got, last = before, 0
            while True:
                time.sleep(0.3)
                w = b.command("data", "data").split()
                if int(w[1]) == got:
                    break
                got, last = int(w[1]), int(w[3])
            received = got - before
            assert received > 0, "no data packet arrived"
            return received / ((last - start_ns) / 1e9), count - received
        finally:
            for n in made:
                n.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--resources-only", action="store_true")
    ap.add_argument("--skip-resources", action="store_true")
    args = ap.parse_args()
    os.environ["BRAVINDLE_NODE"] = args.node
    if not args.skip_resources:
        bare_resource = bare_resource_rate(args.bench)
        for relay in (False, True):
            rate = run_resource(relay)
            print(f"mesh resource {'A->R->B' if relay else 'A->B   '} 4 MiB bzip2: "
                  f"{rate / 1e6:7.2f} MB/s, bare bzip2 + token seal/open "
                  f"{bare_resource / 1e6:7.2f} MB/s, ratio {rate / bare_resource:.3f}")
    if args.resources_only:
        return
    bare = bare_rates(args.bench)
    carried_by_path = {}
    for frame, size in SIZES.items():
        for relay in (False, True):
            path = "A->R->B" if relay else "A->B   "
            rate, lost = run(relay, size, DATA_COUNT, "data")
            print(f"mesh data    {path} frame {frame:3d} B unpaced   : "
                  f"{rate:9.0f} pkt/s ({lost} of {DATA_COUNT} lost), "
                  f"bare UDP {bare[frame]:9.0f}/s, ratio {rate / bare[frame]:.4f} (informative)")
            carried, carrying = None, True
            carried_by_path.setdefault(frame, {})
            for fraction in FRACTIONS:
                offered = fraction * bare[frame]
                rate, lost = run(relay, size, DATA_COUNT, "data", offered)
                held = DATA_COUNT - lost >= CARRIED * DATA_COUNT
                carrying = carrying and held
                if carrying:
                    carried = (fraction, rate)
                print(f"mesh data    {path} frame {frame:3d} B paced {fraction:.2f}: "
                      f"offered {offered:9.0f} pkt/s, received {rate:9.0f} pkt/s, "
                      f"{lost} of {DATA_COUNT} lost{'' if held else ' (over 1 %)'}")
            carried_by_path[frame][relay] = carried[1] if carried else None
            if carried:
                print(f"mesh data    {path} frame {frame:3d} B carried  : offered fraction "
                      f"{carried[0]:.2f}, {carried[1]:9.0f} pkt/s, bare UDP {bare[frame]:9.0f}/s, "
                      f"ratio {carried[1] / bare[frame]:.4f}")
            else:
                print(f"mesh data    {path} frame {frame:3d} B carried  : none (over 1 % lost at "
                      f"{FRACTIONS[0]:.2f}), bare UDP {bare[frame]:9.0f}/s, ratio none")
    # The relay's one loop takes every frame in and out: the relayed path's carried rate against
    # the direct path's, at least RELAYED_SHARE of it. The relayed path is offered its own series,
    # fractions of the direct path's carried rate, so that a relay carrying less than the lowest
    # share of the bare rate still has a carried rate.
    for frame, size in SIZES.items():
        direct = carried_by_path[frame].get(False)
        if not direct:
            continue
        carried, carrying = None, True
        for fraction in RELAYED_FRACTIONS:
            offered = fraction * direct
            rate, lost = run(True, size, DATA_COUNT, "data", offered)
            held = DATA_COUNT - lost >= CARRIED * DATA_COUNT
            carrying = carrying and held
            if carrying:
                carried = rate
            print(f"mesh data    A->R->B frame {frame:3d} B paced {fraction:.2f} of direct: "
                  f"offered {offered:9.0f} pkt/s, received {rate:9.0f} pkt/s, "
                  f"{lost} of {DATA_COUNT} lost{'' if held else ' (over 1 %)'}")
        if carried and not carried_by_path[frame].get(True):
            carried_by_path[frame][True] = carried
    for frame, rates in carried_by_path.items():
        direct, relayed = rates.get(False), rates.get(True)
        if direct and relayed:
            print(f"mesh data    relayed/direct frame {frame:3d} B: {relayed:9.0f} / {direct:9.0f} "
                  f"pkt/s, ratio {relayed / direct:.3f} (target {RELAYED_SHARE})")
        else:
            print(f"mesh data    relayed/direct frame {frame:3d} B: ratio none (a path carried "
                  f"no step)")
    for frame, size in SIZES.items():
        for relay in (False, True):
            path = "A->R->B" if relay else "A->B   "
            rate, pacing = run(relay, size, COUNT, "channel")
            print(f"mesh channel {path} frame {frame:3d} B: "
                  f"{rate:9.0f} msg/s, bare UDP {bare[frame]:9.0f}/s, ratio {rate / bare[frame]:.4f}")
            # One first transmission per max(1, RTT / window) whole milliseconds.
            step_ms = max(1, pacing["rtt_ms"] // pacing["window"])
            ceiling = 1000 / step_ms
            gaps = pacing["gaps_ms"]
            # A link whose proof came back within the millisecond has no measured RTT and
            # shows 500 ms; its channel paces by its own smoothed RTT.
            print(f"mesh channel {path} frame {frame:3d} B paced: RTT {pacing['rtt_ms']} ms, "
                  f"channel srtt {pacing['srtt_ms']} ms, "
                  f"window {pacing['window']}, ceiling {ceiling:7.0f} msg/s, "
                  f"ratio {rate / ceiling:.3f} (target {CHANNEL_SHARE}); arrival gaps "
                  f"p50 {percentile(gaps, 50):.3f} p95 {percentile(gaps, 95):.3f} "
                  f"p99 {percentile(gaps, 99):.3f} ms")

if __name__ == "__main__":
    main()
