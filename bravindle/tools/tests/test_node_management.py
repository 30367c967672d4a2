"""The management socket of a node process that serves its instance, called the way local
programs call it: Python's multiprocessing.connection.Client with the key derived from the
node's transport identity (pickled requests; this interpreter answers challenges with
HMAC-MD5), and a client of the same protocol written here that answers with "{sha256}" and
sends python3-msgpack requests. S serves the instance "mgmt" and hears B over UDP."""

import hashlib
import hmac
import os
import pathlib
import socket
import stat
import struct
import subprocess
from multiprocessing.connection import AuthenticationError, Client

import msgpack
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

from node_process import NODE, free_udp_port


def rpc_key(node):
    """SHA-256 of the transport identity's 64 private-key bytes, as the node derives it."""
    return hashlib.sha256((node.storage / "transport_identity").read_bytes()).digest()


def identity_hash(private64):
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    x = x25519.X25519PrivateKey.from_private_bytes(private64[:32]).public_key().public_bytes(*raw)
    e = ed25519.Ed25519PrivateKey.from_private_bytes(private64[32:]).public_key().public_bytes(*raw)
    return hashlib.sha256(x + e).digest()[:16]


def rpc_path(node):
    return str(node.tmp / "bravindle-rns-mgmt-rpc")


@pytest.fixture
def served(nodes):
    ps, pb = free_udp_port(), free_udp_port()
    s = nodes("s", [(ps, pb)], serve="mgmt")
    b = nodes("b", [(pb, ps)])
    b.command("announce", "announced")
    s.expect("path_found", lambda w: w[1] == b.dest)
    return s, b


def call(node, request, key=None):
    """One pickled request through the stock client; its unpickled answer."""
    with Client(rpc_path(node), family="AF_UNIX", authkey=key or rpc_key(node)) as c:
        c.send(request)
        return c.recv()


class Raw:
    """The connection protocol by hand: 4-byte big-endian lengths, challenges both ways."""

    def __init__(self, node):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(15)
        self.s.connect(rpc_path(node))

    def send(self, payload):
        self.s.sendall(struct.pack(">i", len(payload)) + payload)

    def _exact(self, n):
        out = b""
        while len(out) < n:
            piece = self.s.recv(n - len(out))
            if not piece:
                raise EOFError
            out += piece
        return out

    def recv(self):
        return self._exact(struct.unpack(">i", self._exact(4))[0])

    def handshake(self, key, digest="sha256"):
        challenge = self.recv()
        assert challenge.startswith(b"#CHALLENGE#{sha256}") and len(challenge) == 59
        signed = challenge[11:]
        if digest == "sha256":
            self.send(b"{sha256}" + hmac.new(key, signed, "sha256").digest())
        else:
            self.send(hmac.new(key, signed, "md5").digest())
        verdict = self.recv()
        if verdict != b"#WELCOME#":
            return verdict
        mine = b"#CHALLENGE#{sha256}" + os.urandom(40)
        self.send(mine)
        assert self.recv() == b"{sha256}" + hmac.new(key, mine[11:], "sha256").digest()
        self.send(b"#WELCOME#")
        return verdict

    def close(self):
        self.s.close()


def test_each_request_answers_through_the_stock_client(served):
    s, b = served
    dest = bytes.fromhex(b.dest)
    b_identity = identity_hash((b.storage / "mesh_destination_identity").read_bytes())
    unknown = bytes(16)
    # In order: the rows after the blackhole see B's path gone.
    rows = [
        ({"get": "interface_stats"}, lambda a: isinstance(a, dict) and "interfaces" in a),
        ({"get": "link_count"}, lambda a: a == 0),
        ({"get": "active_link_count"}, lambda a: a == 0),
        ({"get": "link_table"}, lambda a: a == []),
        ({"get": "path_table"}, lambda a: [r["hash"] for r in a] == [dest]),
        ({"get": "path_table", "max_hops": 0}, lambda a: a == []),
        ({"get": "transport_tables", "rows": ["path_table", "tunnels", "path_table"]},
         lambda a: isinstance(a, dict) and "path_table" in a and "tunnels" in a),
        ({"get": "identities"}, lambda a: isinstance(a, list)),
        ({"get": "rate_table"}, lambda a: isinstance(a, list)),
        ({"get": "discovered_interfaces"}, lambda a: a == []),
        ({"get": "next_hop", "destination_hash": dest}, lambda a: a == dest),
        ({"get": "next_hop", "destination_hash": unknown}, lambda a: a is None),
        ({"get": "next_hop_if_name", "destination_hash": dest},
         lambda a: isinstance(a, str) and a != "unknown"),
        ({"get": "next_hop_if_name", "destination_hash": unknown}, lambda a: a == "unknown"),
        ({"get": "first_hop_timeout", "destination_hash": unknown}, lambda a: a == 6.0),
        ({"get": "packet_rssi", "packet_hash": dest}, lambda a: a is None),
        ({"get": "packet_snr", "packet_hash": dest}, lambda a: a is None),
        ({"get": "packet_q", "packet_hash": dest}, lambda a: a is None),
        ({"get": "lowest_interface_bitrate"}, lambda a: a is None or isinstance(a, int)),
        ({"get": "medium_path_timeout"}, lambda a: isinstance(a, float)),
        ({"get": "blackholed_identities"}, lambda a: a == {}),
        ({"get": "is_blackholed", "identity_hash": b_identity}, lambda a: a is False),
        ({"drop": "announce_queues"}, lambda a: a is True),
        ({"destination_data": "retain", "destination_hash": dest}, lambda a: a is True),
        ({"destination_data": "used", "destination_hash": dest}, lambda a: a is False),
        ({"destination_data": "unretain", "destination_hash": dest}, lambda a: a is True),
        ({"destination_data": "used", "destination_hash": unknown}, lambda a: a is False),
        ({"identity_data": "retain", "identity_hash": b_identity}, lambda a: a is True),
        ({"identity_data": "unretain", "identity_hash": b_identity}, lambda a: a is True),
        ({"blackhole_identity": b_identity, "until": 1.8e9, "reason": "spam"},
         lambda a: a is True),
        ({"get": "is_blackholed", "identity_hash": b_identity}, lambda a: a is True),
        ({"get": "next_hop", "destination_hash": dest}, lambda a: a is None),
        ({"get": "blackholed_identities"},
         lambda a: a[b_identity]["reason"] == "spam" and a[b_identity]["until"] == 1.8e9
         and a[b_identity]["source"] == bytes.fromhex(s.identity)),
        ({"unblackhole_identity": b_identity}, lambda a: a is True),
        ({"unblackhole_identity": b_identity}, lambda a: a is None),
        ({"drop": "path", "destination_hash": dest}, lambda a: a is False),
        ({"drop": "all_via", "destination_hash": unknown}, lambda a: a == 0),
    ]
    for request, good in rows:
        answer = call(s, request)
        assert good(answer), (request, answer)


def test_msgpack_requests_get_msgpack_answers_and_sha256_answers_are_welcome(served):
    s, b = served
    key = rpc_key(s)
    dest = bytes.fromhex(b.dest)
    for request, expected in [
        ({"get": "next_hop", "destination_hash": dest}, dest),
        ({"get": "next_hop_if_name", "destination_hash": bytes(3)}, "unknown"),
        ({"get": "blackholed_identities"}, {}),
        ({"unblackhole_identity": bytes(16)}, None),
    ]:
        raw = Raw(s)
        assert raw.handshake(key) == b"#WELCOME#"
        raw.send(msgpack.packb(request, use_bin_type=True))
        assert msgpack.unpackb(raw.recv(), raw=False) == expected
        raw.close()
    # A pickled answer is a protocol 3 stream.
    raw = Raw(s)
    assert raw.handshake(key, digest="md5") == b"#WELCOME#"
    raw.send(b"\x80\x02}q\x00X\x03\x00\x00\x00getq\x01X\n\x00\x00\x00link_countq\x02s.")
    assert raw.recv() == b"\x80\x03K\x00."
    raw.close()


def test_a_wrong_key_gets_failure_and_nothing_else(served):
    s, _ = served
    with pytest.raises(AuthenticationError):
        call(s, {"get": "link_count"}, key=bytes(32))
    raw = Raw(s)
    assert raw.handshake(bytes(32)) == b"#FAILURE#"
    with pytest.raises(EOFError):
        raw.recv()
    raw.close()


def test_clients_are_served_at_once(served):
    s, _ = served
    key = rpc_key(s)
    # One connects and says nothing, a second fails its handshake midway; a third is served
    # while both are still open.
    silent = Raw(s)
    failing = Raw(s)
    assert failing.recv().startswith(b"#CHALLENGE#")
    assert call(s, {"get": "link_count"}) == 0
    failing.send(b"\x00" * 16)
    assert failing.recv() == b"#FAILURE#"
    second = Raw(s)
    assert second.handshake(key) == b"#WELCOME#"
    assert call(s, {"drop": "announce_queues"}) is True
    second.send(msgpack.packb({"get": "link_count"}))
    assert msgpack.unpackb(second.recv()) == 0
    for c in (silent, failing, second):
        c.close()


def test_both_local_sockets_are_owner_only_and_the_server_says_where_it_listens(served):
    s, _ = served
    for name in ("bravindle-rns-mgmt", "bravindle-rns-mgmt-rpc"):
        mode = os.stat(s.tmp / name).st_mode
        assert stat.S_ISSOCK(mode)
        assert stat.S_IMODE(mode) == 0o600, (name, oct(mode))
    log = (s.dir / "stderr.log").read_text()
    assert "RPC server listening on socket rns/mgmt/rpc" in log


def test_a_server_killed_with_its_socket_files_left_serves_again_after_a_restart(nodes):
    s = nodes("s", [], serve="mgmt")
    assert call(s, {"get": "link_count"}) == 0
    s.kill()
    assert os.path.exists(rpc_path(s))
    with pytest.raises(ConnectionRefusedError):
        Raw(s)
    s.start()
    assert call(s, {"drop": "announce_queues"}) is True


def test_an_rpc_socket_path_too_long_leaves_the_data_socket_serving(nodes, tmp_path):
    # A temporary folder whose data socket path fits a Unix socket address (107 bytes at
    # most) and whose management socket path, 4 bytes longer, does not.
    data_name = "bravindle-rns-mgmt"
    room = 107 - len(data_name) - 1
    tmp = tmp_path / "t"
    tmp = pathlib.Path(str(tmp) + "x" * (room - len(str(tmp))))
    assert len(str(tmp / data_name)) == 107
    s = nodes("s", [], serve="mgmt", tmp=tmp)
    assert stat.S_ISSOCK(os.stat(tmp / data_name).st_mode)
    assert not os.path.exists(rpc_path(s))
    assert "Failed to start RPC server: " in (s.dir / "stderr.log").read_text()


def test_a_data_socket_path_too_long_fails_the_start_with_its_io_error(tmp_path):
    if not os.path.exists(NODE):
        pytest.skip("BRAVINDLE_NODE not built")
    tmp = pathlib.Path(str(tmp_path / "t") + "x" * 100)
    tmp.mkdir()
    storage = tmp_path / "storage"
    config = tmp_path / "config.toml"
    config.write_text(f'[reticulum]\nstorage_path = "{storage}"\n'
                      'shared_instance = true\ninstance_name = "mgmt"\n')
    done = subprocess.run([NODE, str(config)], env=dict(os.environ, TMPDIR=str(tmp)),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert "bravindle_node: start: " in done.stderr and "File name too long" in done.stderr


def test_the_node_logs_each_request_and_each_failed_connection(nodes):
    s = nodes("s", [], serve="mgmt", test={"debug_log": "true"})
    key = rpc_key(s)
    assert call(s, {"get": "path_table", "max_hops": 2}) == []
    with pytest.raises(AuthenticationError):
        call(s, {"get": "link_count"}, key=bytes(32))
    for payload in (msgpack.packb({"get": "nope"}), None, b"\x80\x02cos\nsystem\n."):
        raw = Raw(s)
        assert raw.handshake(key) == b"#WELCOME#"
        if payload is None:
            raw.s.shutdown(socket.SHUT_WR)
        else:
            raw.send(payload)
        with pytest.raises(EOFError):
            raw.recv()
        raw.close()
    # The lines land before the stream closes; the last close is read once its line is there.
    s.quit()
    log = (s.dir / "stderr.log").read_text()
    for line in ("bravindle_std::rpc: RPC request: GetPathTable { max_hops: Some(2) } (Pickle)",
                 "bravindle_std::rpc: RPC connection error: authentication failed",
                 "bravindle_std::rpc: RPC connection error: invalid message format: unknown get "
                 "command: nope",
                 "bravindle_std::rpc: RPC connection error: I/O error: early eof",
                 "bravindle_std::rpc: RPC connection error: pickle error: deserialize: "):
        assert line in log, line
