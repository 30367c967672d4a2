"""Resources between node processes over UDP on 127.0.0.1: several MB, compressed and not,
arriving byte for byte; a cancel reaching both ends; a part corrupted on the way."""

import os
import shutil
import socket
import subprocess
import threading

import pytest

from node_process import free_udp_port, open_link

SEGMENT = 1_048_575  # the data one resource segment carries at most


def tapped_pair(nodes, tmp_path):
    """A and B over one UDP hop; A's datagrams reach a tap socket as well as B."""
    tap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tap.bind(("127.0.0.1", 0))
    tap.settimeout(0.2)
    pa, pb = free_udp_port(), free_udp_port()
    a = nodes("a", [(pa, f"127.0.0.1:{pb},127.0.0.1:{tap.getsockname()[1]}")])
    b = nodes("b", [(pb, pa)])
    b.command("announce", "announced")
    a.expect("path_found", lambda w: w[1] == b.dest)
    return a, b, open_link(a, b), tap


class Tally(threading.Thread):
    """Adds up the bytes of A's resource part packets (context 0x01) the tap hears."""

    def __init__(self, tap):
        super().__init__(daemon=True)
        self.tap, self.part_bytes, self.stop = tap, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                f = self.tap.recv(4096)
            except socket.timeout:
                continue
            if f[0] == 0x2C and f[18] == 0x01:
                self.part_bytes += len(f) - 19


def send_file(a, b, link, path, mode=""):
    a.command(f"resource {link} {path} {mode}".strip(), "resource_sending")
    got = b.expect("resource_received", lambda w: w[1] == link, timeout=120).split()
    a.expect("resource_sent", lambda w: w[1] == link, timeout=30)
    return got


def test_several_mb_arrive_whole_compressed_as_bzip2_would(nodes, tmp_path):
    a, b, link, tap = tapped_pair(nodes, tmp_path)
    data = b"".join(b"record %08d of a compressible log, state=%d\n" % (i, i % 7)
                    for i in range(110_000))
    assert len(data) > 4 * SEGMENT
    src = tmp_path / "log.txt"
    src.write_bytes(data)
    tally = Tally(tap)
    tally.start()
    got = send_file(a, b, link, src)
    tally.stop.set()
    tally.join()
    assert int(got[3]) == len(data) and int(got[4]) == 5, got
    assert open(got[6], "rb").read() == data

    # Each segment travelled as its bzip2 stream (plus a few bytes of framing and one link
    # token): the independent bzip2 tool gives the same size to within a small margin.
    if shutil.which("bzip2") is None:
        pytest.skip("no bzip2 tool")
    expected = sum(len(subprocess.run(["bzip2", "-9", "-c"], input=data[i:i + SEGMENT],
                                      capture_output=True, check=True).stdout)
                   for i in range(0, len(data), SEGMENT))
    assert expected * 0.95 < tally.part_bytes < expected * 1.05 + 5 * 64, \
        (tally.part_bytes, expected)


def test_incompressible_and_uncompressed_payloads_arrive_whole(nodes, tmp_path):
    a, b, link, _ = tapped_pair(nodes, tmp_path)
    for name, size, mode in [("random.bin", 2 * SEGMENT + 12345, ""),
                             ("plain.bin", 300_000, "plain"),
                             ("one.bin", 1, "")]:
        data = os.urandom(size)
        (tmp_path / name).write_bytes(data)
        got = send_file(a, b, link, tmp_path / name, mode)
        assert int(got[3]) == size, (name, got)
        assert open(got[6], "rb").read() == data, name
    # The other way, towards the end that opened the link.
    data = os.urandom(70_000)
    (tmp_path / "back.bin").write_bytes(data)
    got = send_file(b, a, link, tmp_path / "back.bin")
    assert open(got[6], "rb").read() == data


def test_cancel_by_the_sender_is_reported_at_both_ends_and_the_link_goes_on(nodes, tmp_path):
    a, b, link, _ = tapped_pair(nodes, tmp_path)
    src = tmp_path / "big.bin"
    src.write_bytes(os.urandom(4 * SEGMENT))
    first = a.command(f"resource {link} {src}", "resource_sending").split()[1]
    b.expect("resource_started", lambda w: w[1] == link)
    a.command(f"cancel {link}", "cancelled")
    assert a.expect("resource_failed", timeout=10).split(maxsplit=4)[3:] == \
        ["sender", "resource transfer cancelled"]
    line = b.expect("resource_failed", timeout=10).split(maxsplit=4)
    assert line[1] == link and line[3:] == ["receiver", "resource transfer cancelled"]
    assert line[2] == first  # the first segment was still on its way
    # The slot is empty now: a second cancel has nothing to give up.
    a.send(f"cancel {link}")
    assert a.expect("error") == "error no pending resource advertisement"
    # Nothing is left half-way: the next resource on the same link arrives whole.
    small = tmp_path / "after.bin"
    small.write_bytes(os.urandom(50_000))
    got = send_file(a, b, link, small)
    assert open(got[6], "rb").read() == small.read_bytes()


def test_a_part_corrupted_on_the_way_is_not_taken_and_asked_for_again(nodes, tmp_path):
    """A relay between A and B flips one byte in the first copy of the tenth part packet."""
    pa, pb = free_udp_port(), free_udp_port()
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.1", 0))
    relay.settimeout(0.2)
    rport = relay.getsockname()[1]
    a = nodes("a", [(pa, rport)])
    b = nodes("b", [(pb, pa)])
    stop = threading.Event()
    seen = {"parts": 0, "flipped": None}

    def forward():
        while not stop.is_set():
            try:
                f = bytearray(relay.recv(4096))
            except socket.timeout:
                continue
            if f[0] == 0x2C and f[18] == 0x01:
                seen["parts"] += 1
                if seen["parts"] == 10:
                    f[-1] ^= 0x01
                    seen["flipped"] = bytes(f)
            relay.sendto(bytes(f), ("127.0.0.1", pb))

    t = threading.Thread(target=forward, daemon=True)
    t.start()
    try:
        b.command("announce", "announced")
        a.expect("path_found", lambda w: w[1] == b.dest)
        link = open_link(a, b)
        data = os.urandom(200_000)
        src = tmp_path / "data.bin"
        src.write_bytes(data)
        got = send_file(a, b, link, src, "plain")
        assert seen["flipped"] is not None
        assert open(got[6], "rb").read() == data
    finally:
        stop.set()
        t.join()
        relay.close()
