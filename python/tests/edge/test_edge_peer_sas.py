"""The short authentication string from Python: `Edge.peer_sas` and `Edge.peer_sas_digits` on a
real edge that knows one peer's key. The words and digits are checked against an independent
derivation over Debian's mnemonic word list; then the counts' ranges (tested only once the peer
is found), the unknown peer, the argument types, and `with` binding the edge itself."""

import base64
import hashlib
import json
import os
import subprocess
import sys

import pytest
from mnemonic import Mnemonic

import fenra_edge as fe
import fenra_persist as p
from conftest import TESTS_PATH, pythonpath_env
from test_edge_mesh_announce import THIRD, identity_folder

LABEL = b"fenra-edge::peer-sas::v1\x00"
WORDS = Mnemonic("english").wordlist


def oracle_digest(a, b):
    return hashlib.sha256(bytes(sorted(a + b)) + LABEL).digest()


def oracle_words(a, b, count):
    value = int.from_bytes(oracle_digest(a, b), "big")
    return [WORDS[(value >> (256 - 11 * (i + 1))) & 0x7FF] for i in range(count)]


def oracle_digits(a, b, digits):
    value = int.from_bytes(oracle_digest(a, b)[:8], "big") % 10 ** digits
    return str(value).zfill(digits)


@pytest.fixture(scope="module")
def peer_record(tmp_path_factory):
    """The signed key record of another node, made in a process of its own."""
    tmp = tmp_path_factory.mktemp("sas-peer")
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(tmp / "data")
    made = subprocess.run([sys.executable, "-c", THIRD, str(identity_folder(tmp / "c"))],
                          env=env, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr[-4000:]
    return json.loads(made.stdout.strip().splitlines()[-1])


@pytest.fixture
def node(data_dir, tmp_path, seeds, peer_record):
    """(edge, local key bytes, peer key id, peer key bytes) of an edge that holds the peer's key."""
    ed, pq = seeds
    engine = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer",
                      local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                      local_pqc_key_path=pq)
    engine.register_self_federation_key("node", "node")
    engine.register_federation_key(json.dumps({"record": peer_record}))
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    local = base64.b64decode(engine.local_public_key_b64())
    peer = base64.b64decode(peer_record["pubkey_ed25519_base64"])
    yield edge, local, peer_record["key_id"], peer
    edge.close()
    engine.close_blocking()


def test_words_and_digits_are_the_derivation_of_both_keys(node):
    edge, local, peer_id, peer = node
    assert len(local) == 32 and len(peer) == 32
    five = edge.peer_sas(peer_id)
    assert five == oracle_words(local, peer, 5) == oracle_words(peer, local, 5)
    assert edge.peer_sas(peer_id) == five  # the same on every call
    assert edge.peer_sas(peer_id, 1) == five[:1]
    twenty_three = edge.peer_sas(peer_id, words=23)
    assert twenty_three == oracle_words(local, peer, 23) and twenty_three[:5] == five
    assert all(type(word) is str for word in twenty_three)

    six = edge.peer_sas_digits(peer_id)
    assert six == oracle_digits(local, peer, 6) == oracle_digits(peer, local, 6)
    assert len(six) == 6 and six.isdigit()
    nineteen = edge.peer_sas_digits(peer_id, digits=19)
    assert nineteen == oracle_digits(local, peer, 19) and len(nineteen) == 19
    assert edge.peer_sas_digits(peer_id, 1) == six[-1]


@pytest.mark.parametrize("method, count, text", [
    ("peer_sas", 0, "peer_sas words must be in 1..=23, got 0"),
    ("peer_sas", 24, "peer_sas words must be in 1..=23, got 24"),
    ("peer_sas_digits", 0, "peer_sas_digits digits must be in 1..=19, got 0"),
    ("peer_sas_digits", 20, "peer_sas_digits digits must be in 1..=19, got 20"),
])
def test_counts_out_of_range_are_refused_once_the_peer_is_found(node, method, count, text):
    edge, _, peer_id, _ = node
    with pytest.raises(ValueError) as refused:
        getattr(edge, method)(peer_id, count)
    assert type(refused.value) is ValueError and str(refused.value) == text


@pytest.mark.parametrize("method, count, text", [
    ("peer_sas", 5, "peer not found: no-such-peer"),
    ("peer_sas", 0, "peer not found: no-such-peer"),  # the peer first, then the count
    ("peer_sas_digits", 6, "peer key_id not found in federation directory: no-such-peer"),
    ("peer_sas_digits", 0, "peer key_id not found in federation directory: no-such-peer"),
])
def test_an_unknown_peer_is_a_value_error(node, method, count, text):
    edge = node[0]
    with pytest.raises(ValueError) as refused:
        getattr(edge, method)("no-such-peer", count)
    assert type(refused.value) is ValueError and str(refused.value) == text


def test_arguments_of_the_wrong_type_are_refused_by_name(node):
    edge, _, peer_id, _ = node
    with pytest.raises(TypeError, match="peer_key_id"):
        edge.peer_sas(5)
    with pytest.raises(TypeError, match="words"):
        edge.peer_sas(peer_id, "5")
    with pytest.raises(TypeError, match="digits"):
        edge.peer_sas_digits(peer_id, 6.0)
    # A count is a non-negative integer: a negative one is the interpreter's own refusal.
    with pytest.raises(OverflowError):
        edge.peer_sas(peer_id, -1)


def test_a_with_block_binds_the_edge_itself_and_closes_it(node):
    edge, _, peer_id, _ = node
    with edge as bound:
        assert bound is edge
        assert len(bound.peer_sas(peer_id)) == 5
    with pytest.raises(RuntimeError, match="Edge is closed"):
        edge.peer_sas(peer_id)
    with pytest.raises(RuntimeError, match="Edge is closed"):
        edge.peer_sas_digits(peer_id)
