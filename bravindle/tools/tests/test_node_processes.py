"""Nodes as separate processes over UDP on 127.0.0.1: announces, paths, links through a
transport node, ordered channel messages, and the stored tables across a restart and a kill."""

import os
import queue
import signal
import socket
import subprocess
import threading
import time

import pytest

NODE = os.environ.get("BRAVINDLE_NODE", "")
pytestmark = pytest.mark.skipif(not os.path.exists(NODE), reason="BRAVINDLE_NODE not built")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    """One node process; its stdout lines are read into a queue by a thread of its own."""

    def __init__(self, root, name, links, transport=False, flush=3600):
        self.dir = root / name
        self.storage = self.dir / "storage"
        home = self.dir / "home"
        tmp = self.dir / "tmp"
        for d in (self.storage, home, tmp):
            d.mkdir(parents=True, exist_ok=True)
        lines = [
            "[reticulum]",
            f"enable_transport = {'true' if transport else 'false'}",
            f'storage_path = "{self.storage}"',
            f"flush_interval_secs = {flush}",
        ]
        for i, (listen, forward) in enumerate(links):
            lines += [
                f"[interfaces.udp{i}]",
                'type = "UDPInterface"',
                'listen_ip = "127.0.0.1"',
                f"listen_port = {listen}",
                *(['forward_ip = "127.0.0.1"'] if isinstance(forward, int) else []),
                *([f"forward_port = {forward}"] if isinstance(forward, int) else
                  [f'forward_ip = "{forward}"']),
            ]
        self.config = self.dir / "config.toml"
        self.config.write_text("\n".join(lines) + "\n")
        self.env = dict(os.environ, HOME=str(home), TMPDIR=str(tmp))
        self.proc = None
        self.start()

    def start(self):
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(
            [NODE, str(self.config)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(self.dir / "stderr.log", "ab"), env=self.env, text=True, bufsize=1)
        threading.Thread(target=self._read, args=(self.proc, self.lines), daemon=True).start()
        ready = self.expect("ready").split()
        self.dest, self.sigkey, self.identity = ready[1], ready[2], ready[3]

    @staticmethod
    def _read(proc, lines):
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, match=lambda words: True, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no '{prefix}' line within {timeout} s"
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line is not None, f"process ended while waiting for '{prefix}'"
            words = line.split()
            if words and words[0] == prefix and match(words):
                return line
            assert not (words and words[0] == "error"), line

    def command(self, command, reply, timeout=15.0):
        self.send(command)
        return self.expect(reply, timeout=timeout)

    def quit(self):
        self.send("quit")
        self.expect("stopped")
        assert self.proc.wait(timeout=5) == 0

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=5)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)


@pytest.fixture
def nodes(tmp_path):
    made = []

    def make(*args, **kwargs):
        made.append(Node(tmp_path, *args, **kwargs))
        return made[-1]

    yield make
    for n in made:
        n.close()


def pair(nodes, tap=None, **kwargs):
    """A and B over one UDP hop; with a tap socket, B's datagrams reach it as well as A."""
    pa, pb = free_udp_port(), free_udp_port()
    b_targets = pa if tap is None else f"127.0.0.1:{pa},127.0.0.1:{tap.getsockname()[1]}"
    return nodes("a", [(pa, pb)], **kwargs), nodes("b", [(pb, b_targets)], **kwargs)


def chain(nodes):
    pa, pra, prb, pb = (free_udp_port() for _ in range(4))
    a = nodes("a", [(pa, pra)])
    r = nodes("r", [(pra, pa), (prb, pb)], transport=True)
    b = nodes("b", [(pb, prb)])
    return a, r, b


def open_link(a, b):
    link = a.command(f"link {b.dest} {b.sigkey}", "linking").split()[1]
    a.expect("link_up", lambda w: w[1] == link and w[2] == "initiator")
    b.expect("link_up", lambda w: w[1] == link and w[2] == "responder")
    return link


def stream_arrives_in_order(a, b, link, count, size):
    assert a.command(f"stream {link} {count} {size}", "streamed", timeout=30) == \
        f"streamed {count} ok"
    for i in range(count):
        line = b.expect("message", timeout=30).split()
        assert line[1] == link
        assert line[2] == (bytes([i & 0xFF]) * size).hex(), f"message {i} out of order or altered"


def test_two_processes_announce_link_and_stream(nodes):
    a, b = pair(nodes)
    b.command("announce", "announced")
    assert a.expect("path_found", lambda w: w[1] == b.dest).split()[2] == "1"
    link = open_link(a, b)
    stream_arrives_in_order(a, b, link, 60, 200)


def test_three_processes_relay_through_the_transport_node(nodes):
    a, r, b = chain(nodes)
    b.command("announce", "announced")
    assert a.expect("path_found", lambda w: w[1] == b.dest).split()[2] == "2"
    # The transport node learned the path too, and answers A's request for it.
    r.expect("path_found", lambda w: w[1] == b.dest)
    a.command(f"path {b.dest}", "path_requested")
    link = open_link(a, b)
    stream_arrives_in_order(a, b, link, 200, 64)
    # Closing at A reaches B through the relay.
    a.command(f"close {link}", "closing")
    b.expect("link_closed", lambda w: w[1] == link)


def drop_counts(node):
    return dict(w.split("=") for w in node.command("drops", "drops").split()[1:])


@pytest.mark.parametrize("ending", ["quit", "kill"])
def test_stored_tables_survive_a_restart_and_a_kill(nodes, ending):
    tap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tap.bind(("127.0.0.1", 0))
    a, b = pair(nodes, tap=tap, flush=1)
    b.command("announce", "announced")
    a.expect("path_found", lambda w: w[1] == b.dest)
    assert a.command(f"known {b.dest}", "known") == "known yes"
    stream_arrives_in_order(a, b, open_link(a, b), 5, 32)
    time.sleep(0.5)  # B's proofs of the messages have left
    tap.setblocking(False)
    heard = []
    while True:
        try:
            heard.append(tap.recv(2048))
        except BlockingIOError:
            break
    # Data proofs B sent to A (packet type 3, not a link-request proof, context 0xFF at the
    # direct header's byte 18): A remembers their hashes.
    proofs = [f for f in heard if f[0] & 0x03 == 0x03 and f[18] != 0xFF]
    assert proofs, "B proved the messages"

    identity = a.identity
    if ending == "quit":
        a.quit()
    else:
        time.sleep(2.5)  # past one flush interval: only the unflushed batch may be lost
        a.kill()
    a.start()
    assert a.identity == identity, "the transport identity is reloaded"
    assert a.command(f"known {b.dest}", "known") == "known yes", \
        "the known destination is reloaded"

    # The proofs heard before the restart are still known as seen: replayed, each is dropped
    # as a duplicate.
    before = int(drop_counts(a).get("duplicate", 0))
    a_port = int(a.config.read_text().split("listen_port = ")[1].split()[0])
    for f in proofs:
        tap.sendto(f, ("127.0.0.1", a_port))
    deadline = time.monotonic() + 5
    while int(drop_counts(a).get("duplicate", 0)) < before + len(proofs):
        assert time.monotonic() < deadline, drop_counts(a)
        time.sleep(0.05)
    tap.close()

    # The reloaded identity is enough to link without a new announce.
    link = open_link(a, b)
    stream_arrives_in_order(a, b, link, 5, 32)
