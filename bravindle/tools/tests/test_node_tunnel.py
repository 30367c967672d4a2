"""A TCP client process proves its side of each connection to a server process with a tunnel
synthesize: the server keeps the tunnel and, when the connection comes back under a new
interface id, gives back the paths it learned through it without a new announce."""

import selectors
import socket
import threading
import time

from node_process import free_udp_port


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Carries one TCP connection at a time from its own port to `upstream` on 127.0.0.1. cut()
    closes the carried connection and holds the next in the listen backlog until admit()."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.wake_r, self.wake_w = socket.socketpair()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def cut(self):
        self.wake_w.send(b"c")

    def admit(self):
        self.wake_w.send(b"a")

    def close(self):
        self.wake_w.send(b"q")
        self.thread.join(timeout=5)
        for s in (self.listener, self.wake_r, self.wake_w):
            s.close()

    def _run(self):
        pair, admitting = None, True
        while True:
            sel = selectors.DefaultSelector()
            sel.register(self.wake_r, selectors.EVENT_READ)
            if pair:
                for s in pair:
                    sel.register(s, selectors.EVENT_READ)
            elif admitting:
                sel.register(self.listener, selectors.EVENT_READ)
            ready = [key.fileobj for key, _ in sel.select()]
            sel.close()
            if self.wake_r in ready:
                word = self.wake_r.recv(1)
                if word in (b"c", b"q") and pair:
                    for s in pair:
                        s.close()
                    pair = None
                if word == b"q":
                    return
                admitting = word != b"c"
                continue
            if self.listener in ready:
                down, _ = self.listener.accept()
                pair = (down, socket.create_connection(("127.0.0.1", self.upstream)))
                continue
            for i, s in enumerate(pair or ()):
                if s in ready:
                    data = s.recv(65536)
                    if not data:
                        for t in pair:
                            t.close()
                        pair = None
                        break
                    pair[1 - i].sendall(data)


def until(node, command, reply, done, timeout=15.0):
    """Repeats `command` until its reply satisfies `done` (bounded); the last reply's words."""
    deadline = time.monotonic() + timeout
    while True:
        words = node.command(command, reply).split()
        if done(words):
            return words
        assert time.monotonic() < deadline, f"'{command}' never gave the awaited reply: {words}"


def tunnels(words):
    return dict(w.split("@") for w in words[1:])


def test_a_reaccepted_client_connection_brings_the_tunnels_paths_back(nodes):
    server_port = free_tcp_port()
    relay = Relay(server_port)
    try:
        s = nodes("s", [{"type": "TCPServerInterface", "listen_ip": "127.0.0.1",
                         "listen_port": server_port}], transport=True)
        pc, pf = free_udp_port(), free_udp_port()
        c = nodes("c", [{"type": "TCPClientInterface", "target_host": "127.0.0.1",
                         "target_port": relay.port, "reconnect_interval_secs": 0}, (pc, pf)],
                  transport=True)
        f = nodes("f", [(pf, pc)])

        # The client's connection carries its synthesize: the server holds one tunnel, on the
        # accepted connection's interface.
        held = tunnels(until(s, "tunnels", "tunnels", lambda w: len(w) == 2))
        (tunnel, first), = held.items()
        assert first != "-"

        f.command("announce", "announced")
        s.expect("path_found", lambda w: w[1] == f.dest)
        learned = until(s, f"route {f.dest}", "route", lambda w: w[1] != "none")
        assert learned[1] == "2" and learned[2] == first, learned

        relay.cut()
        until(s, f"route {f.dest}", "route", lambda w: w[1] == "none")
        assert tunnels(until(s, "tunnels", "tunnels",
                             lambda w: tunnels(w).get(tunnel) == "-")) == {tunnel: "-"}

        relay.admit()
        back = until(s, f"route {f.dest}", "route", lambda w: w[1] != "none")
        second = tunnels(s.command("tunnels", "tunnels").split())[tunnel]
        assert second not in ("-", first), "the reconnection is a new interface"
        # The remembered entry itself on the new interface: same hops, same expiry (a fresh
        # announce would set a new one).
        assert back == ["route", learned[1], second, learned[3]], (back, learned)
    finally:
        relay.close()
