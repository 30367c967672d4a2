"""Two node processes linked through an I2P interface each, over a SAM bridge double of our own:
a small text-protocol server on 127.0.0.1 that creates sessions, answers name lookups and joins
an outgoing stream to a waiting accept by bridging the two sockets."""

import base64
import hashlib
import os
import re
import socket
import threading
import time

import pytest

from node_process import open_link, stream_arrives_in_order

I2P_ALPHABET = bytes.maketrans(b"+/", b"-~")


def b64(data):
    return base64.b64encode(data).translate(I2P_ALPHABET).decode()


def unb64(text):
    return base64.b64decode(text.encode().translate(bytes.maketrans(b"-~", b"+/")))


def b32(destination):
    return base64.b32encode(hashlib.sha256(destination).digest()).decode().lower().rstrip("=")


class SamDouble:
    """Records every command line; sessions map an id to (private key text, destination)."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.lock = threading.Condition()
        self.lines = []
        self.sessions = {}
        self.waiting = {}  # session id -> sockets parked in STREAM ACCEPT
        self.stopped = False
        self.session_reply = None  # a scripted SESSION reply in place of the real one
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self.stopped = True
        self.listener.close()

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._control, args=(conn,), daemon=True).start()

    @staticmethod
    def _line(conn):
        data = b""
        while not data.endswith(b"\n"):
            byte = conn.recv(1)
            if not byte:
                return None
            data += byte
        return data.decode()

    def _control(self, conn):
        own_session = None
        try:
            while True:
                line = self._line(conn)
                if line is None:
                    break
                with self.lock:
                    self.lines.append(line)
                words = line.split()
                opts = dict(w.split("=", 1) for w in words[2:] if "=" in w)
                if words[:2] == ["HELLO", "VERSION"]:
                    conn.sendall(b"HELLO REPLY RESULT=OK VERSION=3.1\n")
                elif words[:2] == ["SESSION", "CREATE"] and self.session_reply:
                    conn.sendall(self.session_reply.encode())
                elif words[:2] == ["SESSION", "CREATE"]:
                    key = opts["DESTINATION"]
                    if key == "TRANSIENT":
                        # A destination with an empty certificate, then private bytes.
                        dest = os.urandom(385) + b"\x00\x00"
                        key = b64(dest + os.urandom(32))
                    else:
                        dest = unb64(key)[:387]
                    own_session = opts["ID"]
                    with self.lock:
                        self.sessions[own_session] = (key, dest)
                        self.lock.notify_all()
                    conn.sendall(f"SESSION STATUS RESULT=OK DESTINATION={key}\n".encode())
                elif words[:2] == ["NAMING", "LOOKUP"]:
                    name = opts["NAME"]
                    with self.lock:
                        found = [d for _, d in self.sessions.values() if b32(d) + ".b32.i2p" == name]
                    if name == "novalue.i2p":
                        conn.sendall(b"NAMING REPLY RESULT=OK NAME=novalue.i2p\n")
                    elif found:
                        conn.sendall(f"NAMING REPLY RESULT=OK NAME={name} VALUE={b64(found[0])}\n"
                                     .encode())
                    else:
                        conn.sendall(f"NAMING REPLY RESULT=KEY_NOT_FOUND NAME={name}\n".encode())
                elif words[:2] == ["STREAM", "ACCEPT"]:
                    conn.sendall(b"STREAM STATUS RESULT=OK\n")
                    with self.lock:
                        self.waiting.setdefault(opts["ID"], []).append(conn)
                        self.lock.notify_all()
                    return  # the socket now waits for a connecting peer
                elif words[:2] == ["STREAM", "CONNECT"]:
                    self._connect(conn, opts)
                    return
                else:
                    conn.sendall(b"ERROR REPLY RESULT=I2P_ERROR\n")
        except OSError:
            pass
        # A control socket that closes ends its session.
        if own_session is not None:
            with self.lock:
                self.sessions.pop(own_session, None)
                for parked in self.waiting.pop(own_session, []):
                    parked.close()
        conn.close()

    def _connect(self, conn, opts):
        try:
            target = unb64(opts["DESTINATION"])
        except ValueError:
            target = None
        deadline = time.monotonic() + 10
        with self.lock:
            while True:
                ids = [i for i, (_, d) in self.sessions.items() if d == target]
                acceptor = next((self.waiting[i].pop(0) for i in ids if self.waiting.get(i)), None)
                if acceptor is not None or not ids or time.monotonic() > deadline:
                    break
                self.lock.wait(0.1)
            source = self.sessions.get(opts["ID"], ("", b"\x00" * 387))[1]
        if acceptor is None:
            conn.sendall(b"STREAM STATUS RESULT=CANT_REACH_PEER\n")
            conn.close()
            return
        conn.sendall(b"STREAM STATUS RESULT=OK\n")
        acceptor.sendall((b64(source) + "\n").encode())
        for a, b in ((conn, acceptor), (acceptor, conn)):
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(4096)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def wait_session(self, timeout=15):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not self.sessions:
                assert time.monotonic() < deadline, "no SAM session created"
                self.lock.wait(0.1)
            return next(iter(self.sessions.values()))

    def seen(self, prefix):
        with self.lock:
            return [line for line in self.lines if line.startswith(prefix)]


def wait_until(check, timeout, what):
    """Polls `check` until it answers something true; that answer, or a failure naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def key_text(path):
    return path.read_text() if path.exists() else None


def test_two_nodes_through_the_sam_double_announce_and_exchange_messages(nodes, monkeypatch):
    sam = SamDouble()
    monkeypatch.setenv("I2P_SAM_ADDRESS", sam.address)
    try:
        b = nodes("b", [{"type": "I2PInterface", "connectable": True,
                         "reconnect_interval_secs": 1}])
        key, dest = sam.wait_session()
        key_file = b.storage / "i2p" / "i2p_iface_0.i2p"
        # The file is created, then written: wait for its whole text, not for its name.
        wait_until(lambda: key_text(key_file) == key, 15, "the generated key was not written")
        assert os.stat(key_file).st_mode & 0o777 == 0o600

        a = nodes("a", [{"type": "I2PInterface", "peers": [b32(dest) + ".b32.i2p"],
                         "reconnect_interval_secs": 1}])
        # A's tunnel comes up in its own time and B registers the accepted stream after that:
        # an announce made before then reaches no one, so B announces until A hears it.
        deadline = time.monotonic() + 60
        while True:
            assert time.monotonic() < deadline, "A never heard B's announce through the tunnel"
            b.command("announce", "announced")
            try:
                a.expect("path_found", lambda w: w[1] == b.dest, timeout=3)
                break
            except AssertionError:
                continue
        stream_arrives_in_order(a, b, open_link(a, b), 10, 100)

        # A second peer becomes a second interface at B, named by its own address.
        nodes("c", [{"type": "I2PInterface", "peers": [b32(dest) + ".b32.i2p"],
                     "reconnect_interval_secs": 1}])
        # The interface logs the accept, the node its new connection a moment later: wait for
        # both lines of both peers.
        def both_registered():
            text = (b.dir / "stderr.log").read_text()
            return text.count("accepted I2P connection") >= 2 and \
                len(re.findall(r"New connection: i2p_0/", text)) >= 2
        wait_until(both_registered, 30, "the second peer was not accepted")
        log = (b.dir / "stderr.log").read_text()
        ids = re.findall(r"i2p_0: accepted I2P connection \((\d+)\)", log)
        with sam.lock:
            peers = {b32(d) for _, d in sam.sessions.values()} - {b32(dest)}
        names = set(re.findall(r"New connection: i2p_0/(\w+)\.b32\.i2p", log))
        assert len(set(ids)) == 2 and names == peers and len(names) == 2, log

        # The handshake and every command as the nodes wrote them.
        assert set(sam.seen("HELLO")) == {"HELLO VERSION MIN=3.1 MAX=3.1\n"}
        creates = sam.seen("SESSION CREATE")
        assert creates[0].startswith("SESSION CREATE STYLE=STREAM ID=reticulum-")
        assert all(c.endswith(" \n") for c in creates), "one blank before the line feed"
        assert set(sam.seen("NAMING LOOKUP")) == {f"NAMING LOOKUP NAME={b32(dest)}.b32.i2p\n"}
        assert any(c.endswith(f"DESTINATION={b64(dest)} SILENT=false\n")
                   for c in sam.seen("STREAM CONNECT"))
        assert all(c.endswith(" SILENT=false\n") for c in sam.seen("STREAM ACCEPT"))

        # A restarted B offers its stored key back: the same address. A and C lose their
        # streams with it and rebuild their tunnels (each a TRANSIENT session of its own) while
        # B starts, so B's lines are told apart by their STREAM ACCEPT, never by their place.
        def server_session(accepts_before):
            """B's new session once it accepts: its SESSION CREATE line and its private key."""
            def found():
                with sam.lock:
                    accepts = [line.split()[2] for line in sam.lines[accepts_before:]
                               if line.startswith("STREAM ACCEPT")]
                    for word in accepts:  # ID=<session id>
                        if word[3:] in sam.sessions:
                            create = next(line for line in sam.lines
                                          if line.startswith("SESSION CREATE")
                                          and line.split()[3] == word)
                            return create, sam.sessions[word[3:]][0]
                return None
            return wait_until(found, 30, "the restarted B accepted on no session")

        b.quit()
        with sam.lock:
            before = len(sam.lines)
        b.start()
        restarted, _ = server_session(before)
        assert f"DESTINATION={key} " in restarted
        assert restarted.split()[3] != creates[0].split()[3], "a restarted server takes a new id"

        # A key file of white space counts as none: a fresh key is asked for and written over it.
        b.quit()
        key_file.write_text("  \n\t")
        with sam.lock:
            before = len(sam.lines)
        b.start()
        fresh, new_key = server_session(before)
        assert "DESTINATION=TRANSIENT " in fresh
        wait_until(lambda: key_text(key_file) == new_key, 15, "the fresh key was not written")
        assert new_key != key
    finally:
        sam.close()


def test_each_tunnel_refusal_is_logged_and_the_client_rebuilds_with_its_session_id(nodes,
                                                                                  monkeypatch):
    sam = SamDouble()
    monkeypatch.setenv("I2P_SAM_ADDRESS", sam.address)
    # peer text -> what the bridge refuses; only lowercase names ending in .i2p are looked up.
    table = {
        "gone.i2p": "SAM returned RESULT=KEY_NOT_FOUND",
        "novalue.i2p": "SAM protocol error: NAMING REPLY missing VALUE",
        "Shout.I2P": "SAM returned RESULT=CANT_REACH_PEER",
        "i2p": "SAM returned RESULT=CANT_REACH_PEER",
    }
    try:
        a = nodes("a", [{"type": "I2PInterface", "peers": list(table),
                         "reconnect_interval_secs": 1}])
        log = a.dir / "stderr.log"
        deadline = time.monotonic() + 40
        for peer, error in table.items():
            want = f"I2P tunnel setup to {peer} failed: {error}"
            while log.read_text().count(want) < 2:
                assert time.monotonic() < deadline, f"no two failures '{want}'"
                time.sleep(0.05)
        assert set(sam.seen("NAMING LOOKUP")) == {
            "NAMING LOOKUP NAME=gone.i2p\n", "NAMING LOOKUP NAME=novalue.i2p\n"}
        connects = {line.split()[3] for line in sam.seen("STREAM CONNECT")}
        assert connects == {"DESTINATION=Shout.I2P", "DESTINATION=i2p"}
        # Four clients, each keeping one session id across its rebuilds.
        ids = [line.split()[3] for line in sam.seen("SESSION CREATE")]
        assert len(ids) >= 8 and len(set(ids)) == 4
    finally:
        sam.close()


@pytest.mark.parametrize("reply, error", [
    ("SESSION STATUS RESULT=DUPLICATED_DEST\n", "SAM returned RESULT=DUPLICATED_DEST"),
    ("SESSION STATUS RESULT=OK\n",
     "SAM protocol error: SESSION STATUS missing generated DESTINATION"),
    ("SESSION STATUS RESULT=OK DESTINATION=AAAA\n",
     "SAM encoding error: private key too short: 3 bytes"),
    ("SESSION STATUS RESULT=OK DESTINATION=" + b64(bytes(385) + b"\x00\x10" + bytes(8)) + "\n",
     "SAM encoding error: private key shorter than declared destination: 395 < 403"),
])
def test_each_server_session_refusal_is_logged_and_the_session_restarted(nodes, monkeypatch,
                                                                         reply, error):
    sam = SamDouble()
    sam.session_reply = reply
    monkeypatch.setenv("I2P_SAM_ADDRESS", sam.address)
    try:
        b = nodes("b", [{"type": "I2PInterface", "connectable": True,
                         "reconnect_interval_secs": 1}])
        want = (f"i2p_0: I2P server session error: {error} "
                "(check that i2pd is running with SAM enabled)")
        log = b.dir / "stderr.log"
        deadline = time.monotonic() + 15
        while log.read_text().count(want) < 2:
            assert time.monotonic() < deadline, f"no two '{want}' lines:\n{log.read_text()}"
            time.sleep(0.05)
        ids = [line.split()[3] for line in sam.seen("SESSION CREATE")]
        assert len(set(ids)) == len(ids) >= 2, "every restart takes a new session id"
        assert not sam.seen("STREAM ACCEPT")
    finally:
        sam.close()
