"""The Engine's self and family read on a SQLite file and on PostgreSQL: a viewer that holds a
grant on the blob reads it through this node's own retention row, whichever device the grant
was wrapped to; the refusals are the kind tokens, in the read's order."""

import base64
import json

import pytest

import record_stores
from directory_rows import Rows, device_pubkeys
from test_send_set_doors import hybrid, run


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def test_a_granted_viewer_reads_through_the_nodes_retention_row(store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    e.register_self_federation_key("user", "ref:node")  # so the key-grant sets it signs admit
    # Two devices of the owner, each with keys of its own: this node holds neither private half,
    # so only its retention row can yield the key.
    rows = (Rows(store.dialect).device("owner", "owner-laptop", device_pubkeys(), "laptop")
            .device("owner", "owner-phone", device_pubkeys(), "phone"))
    run(store, rows)
    written = json.loads(e.put_blob_encrypted_self_family("self", "owner", b64(b"my notes")))
    assert written["granted"] == ["owner-laptop", "owner-phone"]
    sha = written["at_rest_sha256"]
    for viewer in ("owner-laptop", "owner-phone"):
        assert base64.b64decode(e.get_blob_for_viewer(sha, viewer)) == b"my notes"

    # Sealed under associated data: the plain read passes none, so the tag does not verify.
    bound = json.loads(e.put_blob_scoped("self", b64(b"bound"), community_key_id="owner",
                                         aad_b64=b64(b"row-7")))["at_rest_sha256"]
    cases = [
        # Authorized, but the bytes do not open: the blob's address names the refusal.
        (bound, "owner-phone", RuntimeError, "blob_seal_did_not_open: " + bound),
        (sha, "owner", ValueError, "blob_not_granted"),  # the owner's key is no device here
        (sha, "stranger", ValueError, "blob_not_granted"),
        ("00" * 32, "owner-phone", ValueError, "blob_not_granted"),  # no grant, nothing held
    ]
    for address, viewer, cls, text in cases:
        with pytest.raises(cls) as refused:
            e.get_blob_for_viewer(address, viewer)
        assert str(refused.value) == text, (address, viewer)
    # A refusal changed nothing: the granted read still answers.
    assert base64.b64decode(e.get_blob_for_viewer(sha, "owner-laptop")) == b"my notes"
