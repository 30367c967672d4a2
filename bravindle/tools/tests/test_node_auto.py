"""Two nodes on the two ends of one veth pair (namespaces A and R of scripts/with-netns) with no
interface but an AutoInterface each: they find each other by link-local multicast alone, hear
each other's announce and carry a link's channel messages. Skipped outside scripts/with-netns."""

import hashlib
import ipaddress
import os
import subprocess
import time

import pytest

from node_process import open_link, stream_arrives_in_order

pytestmark = pytest.mark.skipif("NETNS_A" not in os.environ, reason="needs scripts/with-netns")


def link_local(netns, nic, timeout=10):
    """The NIC's link-local address once duplicate address detection has passed it: a tentative
    address cannot be bound yet, and an AutoInterface that finds none usable looks again only
    10 s later."""
    deadline = time.monotonic() + timeout
    while True:
        out = subprocess.run(["ip", "-n", netns, "-6", "-o", "addr", "show", "dev", nic, "scope",
                              "link"], capture_output=True, text=True, check=True).stdout
        words = out.split()
        if len(words) > 3 and "tentative" not in words:
            return ipaddress.IPv6Address(words[3].split("/")[0])
        assert time.monotonic() < deadline, f"no settled link-local address on {nic}: {out}"
        time.sleep(0.05)


def peer_line(node, timeout=15):
    """The node's log line that registered its one peer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in (node.dir / "stderr.log").read_text(errors="replace").splitlines():
            if "AutoInterface: new peer" in line:
                return line
        time.sleep(0.1)
    raise AssertionError((node.dir / "stderr.log").read_text(errors="replace"))


@pytest.mark.parametrize("group", [None, "fenra-lab"])
def test_two_nodes_meet_by_auto_interface_alone(nodes, group):
    section = {"type": "AutoInterface", "discovery_port": 29816, "data_port": 42771}
    if group:
        section["group_id"] = group
    link_local("A", "va"), link_local("R", "vra")
    a = nodes("a", [dict(section, devices="va")], netns="A")
    r = nodes("r", [dict(section, devices="vra")], netns="R")
    tag = "#" + hashlib.sha256(group.encode()).hexdigest()[:8] if group else ""
    # Each registers the other under the name of its own NIC and the peer's address bytes 12..15.
    for node, nic, peer_ns, peer_nic in ((a, "va", "R", "vra"), (r, "vra", "A", "va")):
        peer = link_local(peer_ns, peer_nic)
        expected = f"auto/{nic}/{peer.packed[12:16].hex()}{tag}"
        assert f"new peer {peer}:42771 on {nic} " in peer_line(node)
        assert peer_line(node).endswith(f"name={expected})")
    r.command("announce", "announced")
    a.expect("path_found", lambda w: w[1] == r.dest)
    link = open_link(a, r)
    stream_arrives_in_order(a, r, link, 3, 100)


# A drops a peer silent for longer than this, judged this often (hosts: 22 s, every 4 s).
PEER_TIMEOUT_S, UPKEEP_S = 4.0, 0.5
BEACON_S = 1.6  # a peer's discovery beacons come this often


def test_a_silent_peer_times_out_and_a_node_never_peers_with_itself(nodes):
    section = {"type": "AutoInterface", "discovery_port": 29916, "data_port": 42871}
    link_local("A", "va"), link_local("R", "vra")
    timing = {"auto_peer_timeout_ms": int(PEER_TIMEOUT_S * 1000),
              "auto_upkeep_ms": int(UPKEEP_S * 1000)}
    a = nodes("a", [dict(section, devices="va")], netns="A", test=timing)
    r = nodes("r", [dict(section, devices="vra")], netns="R")
    peer = link_local("R", "vra")
    assert f"new peer {peer}:42871 on va " in peer_line(a)
    r.kill()
    killed = time.monotonic()
    gone = f"AutoInterface: peer {peer}:42871 on va timed out"
    log = a.dir / "stderr.log"
    while gone not in log.read_text(errors="replace"):
        assert time.monotonic() - killed < PEER_TIMEOUT_S + 5, log.read_text(errors="replace")
        time.sleep(0.02)
    # Silent for more than the timeout since its last beacon (at most a beacon period before
    # the kill), seen at the first upkeep tick after that.
    silent = time.monotonic() - killed
    assert silent > PEER_TIMEOUT_S - BEACON_S
    assert silent < PEER_TIMEOUT_S + UPKEEP_S + 1.0
    own = link_local("A", "va")
    assert f"new peer {own}:" not in log.read_text(errors="replace")
    assert a.proc.poll() is None
