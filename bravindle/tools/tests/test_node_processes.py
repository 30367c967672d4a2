"""Nodes as separate processes over UDP on 127.0.0.1: announces, paths, links through a
transport node, ordered channel messages, and the stored tables across a restart and a kill."""

import socket
import time

import pytest

from node_process import (advance, drop_counts, free_udp_port, link_state, open_link,
                          stream_arrives_in_order)

# Past any establishment wait of a one-hop link (12 s, with up to a quarter more of jitter).
ESTABLISHMENT_PASSED_MS = 16_000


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


def test_a_second_process_joins_the_shared_instance_and_streams_through_it(nodes):
    # S serves its instance and reaches B over UDP; C starts no interface of its own and
    # joins S's instance over the local socket.
    ps, pb = free_udp_port(), free_udp_port()
    s = nodes("s", [(ps, pb)], serve="fleet")
    b = nodes("b", [(pb, ps)])
    c = nodes("c", [], join="fleet", tmp=s.tmp)
    b.command("announce", "announced")
    s.expect("path_found", lambda w: w[1] == b.dest)
    # C learns B's path from B's announce, which S passes on to its local clients, or from
    # S's answer to C's path request. The announce may already have come (and its path_found
    # line gone by) when C asks, so what C knows is read, not awaited.
    for _ in range(20):
        if c.command(f"known {b.dest}", "known") == "known yes":
            break
        c.command(f"path {b.dest}", "path_requested")
        time.sleep(0.5)
    else:
        pytest.fail("C never learned B's path through S")
    link = open_link(c, b)
    stream_arrives_in_order(c, b, link, 60, 200)
    # And back: B reaches C's destination through S.
    c.command("announce", "announced")
    b.expect("path_found", lambda w: w[1] == c.dest)
    stream_arrives_in_order(b, c, open_link(b, c), 20, 100)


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
    heard_by = time.time()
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
        # Only the unflushed batch may be lost: the kill comes once a periodic flush that began
        # after the proofs were heard has written the packet hashes (a flush writes every table
        # that changed, the known destinations with them).
        hashes = a.storage / "packet_hashlist"
        deadline = time.monotonic() + 10
        while not (hashes.exists() and hashes.stat().st_mtime > heard_by + 0.1):
            assert time.monotonic() < deadline, "no flush after the proofs"
            time.sleep(0.02)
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


def test_peer_dead_during_the_handshake_ends_in_one_close_under_the_first_id(nodes):
    a, b = pair(nodes)
    b.command("announce", "announced")
    a.expect("path_found", lambda w: w[1] == b.dest)
    b.kill()
    link = a.command(f"link {b.dest} {b.sigkey}", "linking").split()[1]
    assert link_state(a, link) == (link, "Pending", "1")
    # A's clock is carried past each establishment wait. Retries go out under fresh ids, two
    # of them on one hop; the host hears of the first id only, once, when the last one gives up.
    ids = [link]
    for attempt in ("2", "3"):
        advance(a, ESTABLISHMENT_PASSED_MS)
        current, state, tried = link_state(a, link)
        assert (state, tried) == ("Pending", attempt)
        assert current not in ids, "a retry goes out under a fresh id"
        ids.append(current)
    advance(a, ESTABLISHMENT_PASSED_MS)
    line = a.expect("link_closed")
    assert line.split()[1] == link
    assert link_state(a, link) is None
    a.send("drops")
    assert a.expect("drops")  # the node still answers
    advance(a, ESTABLISHMENT_PASSED_MS)
    with pytest.raises(AssertionError):
        a.expect("link_closed", timeout=2)


def test_peer_killed_mid_stream_is_torn_down_while_the_relay_stays_reachable(nodes):
    a, r, b = chain(nodes)
    b.command("announce", "announced")
    r.command("announce", "announced")
    a.expect("path_found", lambda w: w[1] == b.dest)
    link = open_link(a, b)
    stream_arrives_in_order(a, b, link, 20, 100)
    b.kill()
    a.send(f"stream {link} 200 100")
    # A's clock is carried on in steps shorter than the link's keepalive, so the channel's
    # retries run out as they would with B silent, until the link is torn down.
    for _ in range(60):
        if link_state(a, link) is None:
            break
        advance(a, 1000)
    a.expect("link_closed", lambda w: w[1] == link)
    # The stream to B has ended with its link, short of its 200 messages; its reply is taken
    # here, not as the next stream's.
    assert a.expect("streamed").split()[2] != "ok"
    # Traffic between A and R goes on.
    to_r = open_link(a, r)
    stream_arrives_in_order(a, r, to_r, 20, 100)


def test_shutdown_with_a_dead_peer_keeps_its_bound(nodes):
    a, b = pair(nodes)
    b.command("announce", "announced")
    a.expect("path_found", lambda w: w[1] == b.dest)
    link = open_link(a, b)
    b.kill()
    a.send(f"stream {link} 40 300")
    time.sleep(0.3)
    started = time.monotonic()
    a.send("quit")
    stop_ms = int(a.expect("stopped", timeout=20).split()[1])
    assert stop_ms < 500, "the node's stop waits a bounded time with a dead peer"
    assert time.monotonic() - started < 5.0


def process_state(pid):
    """The state letter of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def test_a_pipe_interface_child_ends_when_its_node_is_killed(nodes, tmp_path):
    pid_file = tmp_path / "child.pid"
    script = tmp_path / "child.sh"
    script.write_text(f"#!/bin/sh\necho $$ > {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\n"
                      "exec sleep 600\n")
    script.chmod(0o755)
    node = nodes("p", [{"type": "PipeInterface", "command": str(script)}])
    deadline = time.monotonic() + 15
    while not pid_file.exists():
        assert time.monotonic() < deadline, "the pipe child never started"
        time.sleep(0.02)
    child = int(pid_file.read_text())
    assert process_state(child) not in (None, "Z")
    node.kill()
    # SIGKILL gives the node no chance to end its child: only the parent-death signal does.
    deadline = time.monotonic() + 10
    while process_state(child) not in (None, "Z"):
        assert time.monotonic() < deadline, "the pipe child outlived its killed node"
        time.sleep(0.02)
