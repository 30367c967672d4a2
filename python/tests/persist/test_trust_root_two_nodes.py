"""The trust-root bundle carried from one node to another, one engine per process: a child
interpreter builds the response its own engine serves, and the engine under test (a SQLite file,
SQLite in memory or PostgreSQL) pins from that text alone. The built-in bundle's holder quorum
verifies against the pinning node's own accord seats, so the response is refused only for what it
lacks (the row); a byte changed anywhere in the signed bundle, or a holder short of the quorum,
is refused at the quorum, and nothing of the response is written: neither the row nor the key
records it carries."""

import base64
import json
import subprocess
import sys

import pytest

import fenra_persist as p
import record_stores
from conftest import pythonpath_env
from roster_signers import Signer

_SERVER = r"""
import sys
import fenra_persist as p
e = p.Engine(sys.argv[1], "server-node")
print(e.trust_root_bundle_response_json())
e.close_blocking(10.0)
"""


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The response text another process's engine serves, over its own SQLite file."""
    folder = tmp_path_factory.mktemp("server")
    env = pythonpath_env()
    env["FENRA_DATA_DIR"] = str(folder / "data")
    dsn = record_stores.migrated_sqlite_dsn(folder / "server.db")
    done = subprocess.run([sys.executable, "-c", _SERVER, dsn], env=env, capture_output=True,
                          text=True, timeout=120, check=True)
    return done.stdout.strip().splitlines()[-1]


@pytest.fixture(scope="module")
def member(tmp_path_factory):
    return Signer(tmp_path_factory.mktemp("member"))


@pytest.fixture
def engine(data_dir, dsn):
    e = p.Engine(dsn, "k")
    yield e
    e.close_blocking(10.0)


def flip(text):
    """The base64 text with one byte of its decoded value changed."""
    raw = bytearray(base64.b64decode(text))
    raw[len(raw) // 2] ^= 0x01
    return base64.b64encode(bytes(raw)).decode()


def test_a_served_bundle_verifies_on_another_node_and_a_changed_one_pins_nothing(engine, served,
                                                                                 member):
    response = json.loads(served)
    bundle = response["bundle"]
    assert response["community"] is None  # no node of this federation holds the row yet
    assert engine.trust_root_bundle_response_json() == served  # the same built-in bundle

    def refused(changed, kind):
        with pytest.raises(ValueError) as info:
            engine.pin_trust_from_bundle_response_json(json.dumps(changed))
        assert type(info.value) is ValueError and str(info.value) == kind
        assert engine.lookup_community_json("fenra-canonical") is None
        assert engine.lookup_public_key(member.key_id) is None

    # As served: the quorum verifies, and the missing row is what is refused.
    refused(response, "federation_invalid_argument")
    # The same response with a row and member records beside a bundle that no longer verifies.
    row = {"community": {"community_key_id": "fenra-canonical", "community_name": "x",
                         "members": [{"key_id": member.key_id,
                                      "joined_at": "2026-05-01T00:00:00Z", "role": "founder"}],
                         "founded_at": "2026-05-01T00:00:00Z", "consensus_protocol": "quorum:2/3",
                         "persist_row_hash": ""}}
    carrying = dict(response, community=row, community_member_records=[{"record": member.record}])
    first, *rest = bundle["authorizations"]
    holder = bundle["holders"][0]["record"]
    changes = [
        ("a classical signature byte", dict(bundle, authorizations=[
            dict(first, signature_classical=flip(first["signature_classical"])), *rest])),
        ("a post-quantum signature byte", dict(bundle, authorizations=[
            dict(first, signature_pqc=flip(first["signature_pqc"])), *rest])),
        ("a byte of the signed body", dict(bundle, consensus_protocol=bundle[
            "consensus_protocol"].replace("2/3", "2/4"))),
        ("a holder's key byte", dict(bundle, holders=[
            {"record": dict(holder, pubkey_ed25519_base64=flip(holder["pubkey_ed25519_base64"]))},
            *bundle["holders"][1:]])),
        ("one holder short", dict(bundle, authorizations=[first])),
        ("one holder twice", dict(bundle, authorizations=[first, first])),
    ]
    for name, changed in changes:
        assert changed != bundle, name
        refused(dict(carrying, bundle=changed), "federation_genesis_bundle_invalid")
