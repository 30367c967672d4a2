"""A node process driven through its line commands, for the process-level tests."""

import os
import queue
import signal
import socket
import subprocess
import threading
import time

NODE = os.environ.get("BRAVINDLE_NODE", "")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ini_config(storage, links, transport, flush):
    """A node's configuration in the INI layout, UDP links only, with the comments, indents and
    quotes that files in this layout carry."""
    lines = [
        "# written by the process tests",
        "[reticulum]",
        f"  enable_transport = {'Yes' if transport else 'No'}  # a leaf unless asked",
        f'  storage_path = "{storage}"',
        f"  flush_interval = {flush}",
        "",
        "[interfaces]",
    ]
    for i, (listen, forward) in enumerate(links):
        lines += [
            f"  [[UDP link {i}]]   # one hop",
            "    type = UDPInterface",
            "    enabled = yes",
            "    listen_ip = 127.0.0.1",
            f"    listen_port = {listen}",
            "    forward_ip = '127.0.0.1'",
            f"    forward_port = {forward}",
        ]
    return "\n".join(lines) + "\n"


class Node:
    """One node process; its stdout lines are read into a queue by a thread of its own."""

    def __init__(self, root, name, links, transport=False, flush=3600, netns=None, ini=None,
                 serve=None, join=None, tmp=None, test=None):
        """`serve` names the shared instance this node serves, `join` one it joins; the
        instance's socket lies in the temporary folder, so a joining node takes the serving
        one's `tmp`. `test` holds the keys of the tool's `test` table."""
        self.dir = root / name
        self.storage = self.dir / "storage"
        home = self.dir / "home"
        self.tmp = tmp or self.dir / "tmp"
        for d in (self.storage, home, self.tmp):
            d.mkdir(parents=True, exist_ok=True)
        lines = [
            "[reticulum]",
            f"enable_transport = {'true' if transport else 'false'}",
            f'storage_path = "{self.storage}"',
            f"flush_interval_secs = {flush}",
            *([f'shared_instance = true', f'instance_name = "{serve}"'] if serve else []),
            *([f'connect_to_shared_instance = "{join}"'] if join else []),
        ]
        if test:
            lines.append("[test]")
            lines += [f"{k} = {v}" for k, v in test.items()]
        for i, link in enumerate(links):
            if isinstance(link, dict):  # a section given key by key
                lines.append(f"[interfaces.if{i}]")
                lines += [f"{k} = {v!r}".replace("'", '"') if isinstance(v, str) else
                          f"{k} = {str(v).lower() if isinstance(v, bool) else v}"
                          for k, v in link.items()]
                continue
            listen, forward = link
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
        if ini is not None:  # the same node in the INI layout, under the file name `ini`
            self.config = self.dir / ini
            self.config.write_text(ini_config(self.storage, links, transport, flush))
        self.env = dict(os.environ, HOME=str(home), TMPDIR=str(self.tmp))
        self.prefix = ["ip", "netns", "exec", netns] if netns else []
        self.proc = None
        self.start()

    def start(self):
        self.lines = queue.Queue()
        self.passed_over = []
        self.proc = subprocess.Popen(
            self.prefix + [NODE, str(self.config)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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
        """The first line not yet taken that begins with `prefix` and satisfies `match`. Lines
        passed over stay for a later expect: the node writes command replies and events from
        different threads, so an event a command causes (link_up after link) can come before
        the command's own reply."""
        for i, line in enumerate(self.passed_over):
            words = line.split()
            if words[0] == prefix and match(words):
                del self.passed_over[i]
                return line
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
            if words:
                self.passed_over.append(line)

    def command(self, command, reply, timeout=15.0):
        # A reply passed over is an earlier command's (one sent without waiting), not this one's.
        self.passed_over = [line for line in self.passed_over if line.split()[0] != reply]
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


def advance(node, ms):
    """Moves the node's clock `ms` milliseconds on; the node has run its upkeep at the new time
    when this returns."""
    node.command(f"advance {ms}", "advanced")


def link_state(node, link):
    """(current id, state, establishment attempt) of the link `link` names, or None."""
    words = node.command(f"link_state {link}", "link_state").split()
    return None if words[1] == "none" else (words[1], words[2], words[3])


def drop_counts(node):
    return dict(w.split("=") for w in node.command("drops", "drops").split()[1:])
