"""The community epoch sweeps on a SQLite file and on PostgreSQL: a rotated-past epoch is
disabled and kept while an object lives under it, evicted once the retention policy no longer
covers it (the node's own holds_bytes announcement of the bytes retracted first) and then
destroyed; the current epoch is never touched."""

import json

import pytest

import record_stores
from directory_rows import literal
from test_blob_custody_doors import b64

T0 = "2026-01-01T00:00:00+00:00"


@pytest.fixture(params=["file", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    e = record_stores.open_node(request.param, seeds, tmp_path)
    e.me = e.register_self_federation_key("agent", "ref:a")
    s = e.store
    s.run(f"INSERT INTO {s.table('federation_communities')} (community_key_id, community_name, "
          "members, founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES "
          f"('c1', 'c1', '[]', {literal(T0)}, 'founder_only', 'h', {literal(T0)})")
    yield e
    e.close_blocking()


def rotate(e, epoch):
    """The community's current epoch moved on, as a membership removal moves it."""
    s = e.store
    s.run(f"INSERT INTO {s.table('federation_community_dek_epoch')} (community_key_id, "
          f"minter_key_id, epoch) SELECT community_key_id, minter_key_id, {epoch} FROM "
          f"{s.table('federation_community_dek')} WHERE epoch = 0 ON CONFLICT (community_key_id, "
          f"minter_key_id) DO UPDATE SET epoch = {epoch}")


def test_a_rotated_past_epoch_is_disabled_kept_then_evicted_and_destroyed(node):
    sha = json.loads(node.put_blob_scoped("community", b64(b"kept until swept"), "c1"))[
        "at_rest_sha256"]
    # The current epoch is never swept.
    assert node.sweep_community_epochs("c1") == (
        '{"blocked":[],"destroyed":[],"disabled":[],"evicted_objects":0,"failed":[]}')
    rotate(node, 1)
    # Without a policy the past epoch is disabled and kept while its object lives.
    assert node.sweep_community_epochs("c1") == (
        '{"blocked":[[0,1]],"destroyed":[],"disabled":[0],"evicted_objects":0,"failed":[]}')
    assert node.has_blob_json(sha)
    assert node.list_holders_sized_json(sha) == '[{"key_id":"%s","size":%d}]' % (
        node.me, len(b"kept until swept") + 36)
    # One past epoch retained: epoch 0 is C - 1, still kept.
    node.community_dek_set_retain_past_epochs("c1", 1)
    assert json.loads(node.sweep_community_epochs("c1"))["blocked"] == [[0, 1]]
    # Retaining none: the object goes, then the key.
    node.community_dek_set_retain_past_epochs("c1", 0)
    assert json.loads(node.sweep_all_communities()) == [{"community": "c1", "ok": {
        "blocked": [], "destroyed": [0], "disabled": [], "evicted_objects": 1, "failed": []}}]
    assert not node.has_blob_json(sha)
    # The announcement was retracted: no holder is listed, of any age.
    assert node.list_holders_sized_json(sha) == "[]"
    # A destroyed epoch is never visited again.
    assert node.sweep_community_epochs("c1") == (
        '{"blocked":[],"destroyed":[],"disabled":[],"evicted_objects":0,"failed":[]}')
    with pytest.raises(ValueError) as refused:
        node.community_dek_set_key_state("c1", 0, "enabled")
    assert str(refused.value) == "blob_invalid_argument"
