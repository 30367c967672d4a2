"""The community key doors: a community blob sealed as this node, the viewer read, and the
key-state move of this node's epochs."""

import base64
import json
import sqlite3

import pytest

import fenra_persist as p


def hybrid_engine(seeds, dsn="sqlite::memory:"):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def seed_community(db_path, community_key_id):
    """A community with no members, as the directory stores it."""
    with sqlite3.connect(db_path) as db:
        db.execute(
            "INSERT INTO federation_communities (community_key_id, community_name, members, "
            "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES (?, ?, '[]', "
            "'2026-01-01T00:00:00+00:00', 'founder_only', 'h', '2026-01-01T00:00:00+00:00')",
            (community_key_id, community_key_id))


def test_a_sealed_community_blob_and_its_epoch(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    seed_community(db_path, "c1")

    outcome = json.loads(e.put_blob_encrypted_community(
        "c1", base64.b64encode(b"for the community").decode(), "text/plain"))
    assert outcome["epoch"] == 0
    assert len(outcome["at_rest_sha256"]) == 64
    assert outcome["granted"] == [] and outcome["excluded"] == []
    assert outcome["roster"] == {"granted": [], "excluded": [], "absent": []}
    assert outcome["readable_by_nobody"] is True
    with sqlite3.connect(db_path) as db:
        tier, size = db.execute(
            "SELECT crypto_tier, size_bytes FROM federation_blobs").fetchone()
    assert (tier, size) == ("community_dek", len(b"for the community") + 36)

    # Nobody holds a grant on the blob's epoch.
    with pytest.raises(ValueError) as refused:
        e.read_blob_for_community_viewer(outcome["at_rest_sha256"], "stranger")
    assert str(refused.value) == "blob_not_granted"

    # The current epoch cannot be disabled; re-enabling it is allowed.
    with pytest.raises(ValueError) as current:
        e.community_dek_set_key_state("c1", 0, "disabled")
    assert str(current.value) == "blob_invalid_argument"
    assert e.community_dek_set_key_state("c1", 0, "enabled") is None


def test_refusals_of_the_doors(data_dir, seeds):
    e = hybrid_engine(seeds)
    # A blob refusal raises its kind token; the explanation goes to the warning event only.
    with pytest.raises(ValueError) as unknown:
        e.put_blob_encrypted_community("nowhere", base64.b64encode(b"x").decode())
    assert str(unknown.value) == "blob_invalid_argument"
    with pytest.raises(ValueError) as unbound:
        e.read_blob_for_community_viewer("ab" * 32, "viewer")
    assert str(unbound.value) == "blob_invalid_argument"
    with pytest.raises(ValueError):
        e.read_blob_for_community_viewer("ab", "viewer")
    # A state word is parsed strictly: a capitalised one is never read as enabled.
    with pytest.raises(RuntimeError) as word:
        e.community_dek_set_key_state("c1", 0, "Enabled")
    assert str(word.value) == "blob_backend"
    with pytest.raises(ValueError) as missing:
        e.community_dek_set_key_state("c1", 7, "disabled")
    assert str(missing.value) == "blob_invalid_argument"
    with pytest.raises(OverflowError):
        e.community_dek_set_key_state("c1", -1, "disabled")


def test_an_engine_without_a_local_signer_cannot_seal(data_dir):
    # Its node signer is a P-256 key, from which no node key id (the epoch's minter) derives.
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(ValueError) as refused:
        e.put_blob_encrypted_community("c1", base64.b64encode(b"x").decode())
    assert str(refused.value).startswith("local derived key id: ")


def test_the_epoch_sweep_retires_a_rotated_past_epoch(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    seed_community(db_path, "c1")
    outcome = json.loads(e.put_blob_encrypted_community(
        "c1", base64.b64encode(b"kept until swept").decode(), "text/plain"))
    with sqlite3.connect(db_path) as db:  # a rotation, as a membership removal makes one
        db.execute(
            "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch) "
            "SELECT community_key_id, minter_key_id, 1 FROM federation_community_dek")

    # Without a policy the past epoch is disabled and kept while its object lives.
    assert e.sweep_community_epochs("c1") == (
        '{"blocked":[[0,1]],"destroyed":[],"disabled":[0],"evicted_objects":0,"failed":[]}')
    assert e.community_dek_set_retain_past_epochs("c1", 0) is None
    assert json.loads(e.sweep_all_communities()) == [{"community": "c1", "ok": {
        "blocked": [], "destroyed": [0], "disabled": [], "evicted_objects": 1, "failed": []}}]
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM federation_blobs").fetchone() == (0,)
        evicted_at, = db.execute(
            "SELECT evicted_at FROM federation_community_blob_epoch WHERE at_rest_sha256 = ?",
            (bytes.fromhex(outcome["at_rest_sha256"]),)).fetchone()
    assert evicted_at.endswith("+00:00")

    # No value clears the policy.
    e.community_dek_set_retain_past_epochs("c1")
    with sqlite3.connect(db_path) as db:
        assert db.execute(
            "SELECT retain_past_epochs FROM federation_community_dek_epoch").fetchone() == (None,)
    with pytest.raises(OverflowError):
        e.community_dek_set_retain_past_epochs("c1", -1)


def test_the_epoch_sweeps_need_a_local_signer(data_dir):
    e = p.Engine("sqlite::memory:", "node-signer")
    for sweep in (lambda: e.sweep_community_epochs("c1"), e.sweep_all_communities):
        with pytest.raises(RuntimeError) as refused:
            sweep()
        assert str(refused.value) == "blob_backend"


def test_the_key_state_machine_of_this_nodes_epochs(data_dir, seeds, tmp_path, capfd):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    seed_community(db_path, "c1")
    sealed = json.loads(e.put_blob_encrypted_community("c1", base64.b64encode(b"x").decode()))
    assert sealed["epoch"] == 0

    def refused(epoch, state):
        capfd.readouterr()
        with pytest.raises(ValueError) as caught:
            e.community_dek_set_key_state("c1", epoch, state)
        assert str(caught.value) == "blob_invalid_argument"
        return capfd.readouterr().err

    # The current epoch may be enabled, never disabled or destroyed.
    assert e.community_dek_set_key_state("c1", 0, "enabled") is None
    for state in ("disabled", "destroyed"):
        assert f"epoch 0 to {state.capitalize()}: it is the CURRENT epoch" in refused(0, state)
    with sqlite3.connect(db_path) as db:  # a rotation, as a membership removal makes one
        db.execute(
            "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch) "
            "SELECT community_key_id, minter_key_id, 1 FROM federation_community_dek")
    # A past epoch is disabled as often as asked; its live object keeps its key.
    assert e.community_dek_set_key_state("c1", 0, "disabled") is None
    assert e.community_dek_set_key_state("c1", 0, "disabled") is None
    assert "epoch 0: 1 object(s) are still sealed under it" in refused(0, "destroyed")
    with sqlite3.connect(db_path) as db:
        db.execute("UPDATE federation_community_blob_epoch SET evicted_at = "
                   "'2026-01-02T00:00:00+00:00'")
    assert e.community_dek_set_key_state("c1", 0, "destroyed") is None
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT key_state FROM federation_community_dek WHERE epoch = 0"
                          ).fetchone() == ("destroyed",)
    # Destroyed is final, for every word.
    for state in ("enabled", "disabled", "destroyed"):
        assert "epoch 0 is destroyed; the key material is gone" in refused(0, state)
    # An epoch never minted here has no key.
    assert "has no DEK at epoch 5 (minter " in refused(5, "enabled")


def test_without_a_local_signer_the_minter_is_the_node_signers_key(data_dir, capfd):
    # A P-256 node signer derives no node key id: the epochs' minter cannot be named.
    e = p.Engine("sqlite::memory:", "node-signer")
    for call in (lambda: e.community_dek_set_key_state("c1", 0, "disabled"),
                 lambda: e.community_dek_set_retain_past_epochs("c1", 3)):
        capfd.readouterr()
        with pytest.raises(RuntimeError) as refused:
            call()
        assert str(refused.value) == "blob_backend"
        assert 'error="backend: local derived key id: ' in capfd.readouterr().err
    # The state word is judged before the minter.
    with pytest.raises(RuntimeError):
        e.community_dek_set_key_state("c1", 0, " enabled")
    assert "unknown community DEK key_state" in capfd.readouterr().err
