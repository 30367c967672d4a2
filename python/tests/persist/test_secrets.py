"""The secrets doors on an engine whose store has no master key yet: the catalog, the log,
listing and statistics work; everything that would seal is refused by its code."""

import json

import pytest

import fenra_persist as p

NO_KEY = "crypto: no active master key. Initialize via rotate_master_key first."


@pytest.fixture
def engine(data_dir, tmp_path):
    return p.Engine(f"sqlite:///{tmp_path}/store.db", "node-signer")


def test_filter_catalog_versions_and_its_refusals(engine):
    fresh = json.loads(engine.secrets_get_filter_config())
    assert list(fresh) == ["config_id", "config_value", "version", "updated_at", "updated_by"]
    assert (fresh["config_id"], fresh["config_value"], fresh["version"],
            fresh["updated_by"]) == ("global", {}, 0, "default")
    catalog = {"patterns": [{"regex": "sk-[a-z]+", "description": "key"}], "version": 3}
    update = json.dumps({"config_id": "global", "new_config": catalog})
    assert json.loads(engine.secrets_update_filter_config(update, "op-1"))["new_version"] == 1
    assert json.loads(engine.secrets_update_filter_config(update, "op-2"))["new_version"] == 2
    held = json.loads(engine.secrets_get_filter_config())
    assert (held["config_value"], held["version"], held["updated_by"]) == (catalog, 2, "op-2")
    for bad, detail in [("{}", "missing field `config_id`"),
                        ('{"config_id":"global"}', "missing field `new_config`"),
                        ("not json", "")]:
        with pytest.raises(ValueError) as refused:
            engine.secrets_update_filter_config(bad, "op")
        assert str(refused.value).startswith("FilterUpdateRequest decode: ")
        assert detail in str(refused.value)


def test_sealing_without_a_master_key_is_a_permanent_refusal(engine):
    for call in (lambda: engine.secrets_encrypt("x"),
                 lambda: engine.secrets_decrypt("A" * 80),
                 engine.secrets_test_encryption):
        with pytest.raises(p.Permanent) as refused:
            call()
        assert str(refused.value) == NO_KEY
    # An empty catalog never reaches for the key; a catalog that matches does.
    untouched = json.loads(engine.secrets_process_incoming_text("sk-abc", "m1", "agent"))
    assert untouched == {"filtered_text": "sk-abc", "refs": []}
    engine.secrets_update_filter_config(json.dumps(
        {"config_id": "global",
         "new_config": {"patterns": [{"regex": "sk-[a-z]+", "description": "key"}]}}), "op")
    with pytest.raises(p.Permanent, match="no active master key"):
        engine.secrets_process_incoming_text("use sk-abc", "m2", "agent")
    assert json.loads(engine.secrets_get_access_logs(None, 10)) == []


def test_listing_statistics_and_log_queries(engine):
    assert json.loads(engine.secrets_list_stored(10, "{}")) == []
    with pytest.raises(ValueError, match="^SecretsListFilter JSON decode: "):
        engine.secrets_list_stored(10, '{"sensitivity":"extreme"}')
    with pytest.raises(ValueError, match="^SecretsListFilter JSON decode: "):
        engine.secrets_list_stored(10, "")
    stats = json.loads(engine.secrets_get_service_stats())
    assert list(stats) == ["total_secrets", "active_filters", "filter_matches_today",
                           "last_filter_update", "encryption_enabled", "hardware_key_active",
                           "last_rotation", "rotation_count"]
    assert stats["encryption_enabled"] is False and stats["total_secrets"] == 0
    with pytest.raises(p.Permanent, match="^invalid argument: uuid parse: "):
        engine.secrets_get_access_logs("not-a-uuid", 10)
