"""Free loopback ports for tests that must name a port before something listens on it.

Asking the kernel for port 0 and closing the socket again hands out a port that any other process
may be handed next: with pytest's workers side by side, two of them could start nodes on one
port. Each worker therefore draws from a block of its own, below the kernel's ephemeral range
(so no outgoing connection takes one either), and checks that the port binds before handing it
out.
"""

import itertools
import os
import socket

_BASE = 20000
_BLOCK = 600  # ports per worker: 20 blocks end below 32768, where the ephemeral range starts


def _worker_index():
    # pytest-xdist names its workers gw0, gw1, ...; a run without workers takes the last block.
    name = os.environ.get("PYTEST_XDIST_WORKER", "")
    return int(name[2:]) % 19 if name.startswith("gw") else 19


_next = itertools.count()


def _bindable(port):
    # Without SO_REUSEADDR, so that a port still in TIME_WAIT from an earlier test counts as
    # taken: a listener that binds without that option would be refused it.
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _candidates(width):
    start = _BASE + _worker_index() * _BLOCK
    for _ in range(_BLOCK):
        offset = next(_next) * width % (_BLOCK - width + 1)
        yield start + offset


def free_port():
    """A port of this worker's block that nothing holds now."""
    for port in _candidates(1):
        if _bindable(port):
            return port
    raise RuntimeError("no free port left in this worker's block on 127.0.0.1")


def free_port_pair():
    """A port p with p and p + 1 both free (a node listens on p, its read API on p + 1)."""
    for port in _candidates(2):
        if _bindable(port) and _bindable(port + 1):
            return port
    raise RuntimeError("no free pair of ports left in this worker's block on 127.0.0.1")
