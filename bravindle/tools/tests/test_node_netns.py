"""Nodes in three network namespaces, A and B reaching only R (scripts/with-netns): the
transport node R relays over UDP and TCP; a TCP server killed and restarted is found again by
its client. Skipped outside scripts/with-netns."""

import os
import socket
import subprocess
import time

import pytest

from node_process import open_link, stream_arrives_in_order

pytestmark = pytest.mark.skipif("NETNS_A" not in os.environ, reason="needs scripts/with-netns")


def udp(listen_ip, listen_port, forward_ip, forward_port):
    return {"type": "UDPInterface", "listen_ip": listen_ip, "listen_port": listen_port,
            "forward_ip": forward_ip, "forward_port": forward_port}


def env(name):
    return os.environ[name]


def test_a_reaches_only_r():
    probe = ("import socket,sys\n"
             "for host in sys.argv[1:]:\n"
             "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "    try:\n"
             "        s.sendto(b'x', (host, 9)); print(host, 'sent')\n"
             "    except OSError as e:\n"
             "        print(host, 'unreachable')\n")
    out = subprocess.run(["ip", "netns", "exec", "A", "/usr/bin/python3", "-c", probe,
                          env("NETNS_RA"), env("NETNS_B")], capture_output=True, text=True,
                         check=True).stdout.split("\n")
    assert out[0] == f"{env('NETNS_RA')} sent"
    assert out[1] == f"{env('NETNS_B')} unreachable"


def test_udp_relay_between_namespaces(nodes):
    a = nodes("a", [udp(env("NETNS_A"), 4201, env("NETNS_RA"), 4202)], netns="A")
    nodes("r", [udp(env("NETNS_RA"), 4202, env("NETNS_A"), 4201),
                udp(env("NETNS_RB"), 4203, env("NETNS_B"), 4204)], transport=True, netns="R")
    b = nodes("b", [udp(env("NETNS_B"), 4204, env("NETNS_RB"), 4203)], netns="B")
    b.command("announce", "announced")
    assert a.expect("path_found", lambda w: w[1] == b.dest).split()[2] == "2"
    link = open_link(a, b)
    stream_arrives_in_order(a, b, link, 100, 300)


def test_tcp_client_finds_a_restarted_server_again(nodes):
    server = {"type": "TCPServerInterface", "listen_ip": env("NETNS_RA"), "listen_port": 4301}
    client = {"type": "TCPClientInterface", "target_host": env("NETNS_RA"), "target_port": 4301,
              "reconnect_interval_secs": 1}
    a = nodes("a", [client], netns="A")
    r = nodes("r", [server, udp(env("NETNS_RB"), 4303, env("NETNS_B"), 4304)], transport=True,
              netns="R")
    b = nodes("b", [udp(env("NETNS_B"), 4304, env("NETNS_RB"), 4303)], netns="B")
    time.sleep(1.5)  # A's client connects
    b.command("announce", "announced")
    assert a.expect("path_found", lambda w: w[1] == b.dest).split()[2] == "2"
    stream_arrives_in_order(a, b, open_link(a, b), 50, 100)

    r.kill()
    time.sleep(1.0)
    started = time.monotonic()
    r.start()
    # The client's backoff brings it back; B's next announce then reaches A over the new
    # connection and a new link crosses it.
    deadline = started + 30
    while True:
        assert time.monotonic() < deadline, "A never heard B again through the restarted R"
        b.command("announce", "announced")
        try:
            a.expect("path_found", lambda w: w[1] == b.dest, timeout=2)
            break
        except AssertionError:
            continue
    stream_arrives_in_order(a, b, open_link(a, b), 20, 100)


def test_a_tcp_peer_that_stops_reading_stalls_no_other_interface(nodes):
    server = {"type": "TCPServerInterface", "listen_ip": env("NETNS_RA"), "listen_port": 4401}
    a = nodes("a", [udp(env("NETNS_A"), 4402, env("NETNS_RA"), 4403)], netns="A")
    r = nodes("r", [server, udp(env("NETNS_RA"), 4403, env("NETNS_A"), 4402),
                    udp(env("NETNS_RB"), 4404, env("NETNS_B"), 4405)], transport=True, netns="R")
    b = nodes("b", [udp(env("NETNS_B"), 4405, env("NETNS_RB"), 4404)], netns="B")
    # A peer in A's namespace connects to R's server with a tiny receive buffer and never reads.
    stall = subprocess.Popen(
        ["ip", "netns", "exec", "A", "/usr/bin/python3", "-c",
         "import socket,sys,time\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)\n"
         f"s.connect(('{env('NETNS_RA')}', 4401)); print('connected', flush=True)\n"
         "time.sleep(120)\n"], stdout=subprocess.PIPE, text=True)
    try:
        assert stall.stdout.readline().strip() == "connected"
        time.sleep(0.5)
        # Announces R rebroadcasts fill the stalled peer's buffers, yet traffic between A and B
        # keeps flowing through R.
        for _ in range(3):
            b.command("announce", "announced")
            a.command("announce", "announced")
        a.expect("path_found", lambda w: w[1] == b.dest)
        link = open_link(a, b)
        stream_arrives_in_order(a, b, link, 300, 400)
        assert r.proc.poll() is None
    finally:
        stall.kill()
        stall.wait()
