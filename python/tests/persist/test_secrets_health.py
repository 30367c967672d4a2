"""The secrets service's liveness probe, its statistics and the decapsulation door, on a SQLite
file, SQLite in memory and PostgreSQL: the probe's answer with and without a usable master key,
the figures the statistics count over rows the test dates on either side of the 24-hour window,
and the decapsulation door that decodes its arguments and then always refuses, touching no key
and writing no log row."""

import json

import pytest

import fenra_persist as p
import record_stores

KINDS = ["file", "memory", "postgres"]
CTX = json.dumps({"action_type": "tool", "accessor": "agent", "purpose": "run"})
REFUSAL = {
    "sqlite": ("internal: v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches "
               "postgres v0.6.1-\u03b15 stub behavior"),
    "postgres": "internal: decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration",
}


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def table(store, name):
    prefix = "fenralens_secrets_" if store.dialect == "sqlite" else "fenralens_secrets."
    return prefix + name


def stats(engine):
    return json.loads(engine.secrets_get_service_stats())


def test_probe_and_statistics_follow_the_master_key_through_a_rotation(data_dir, store):
    e = p.Engine(store.dsn, "k")
    fresh = stats(e)
    assert list(fresh) == ["total_secrets", "active_filters", "filter_matches_today",
                           "last_filter_update", "encryption_enabled", "hardware_key_active",
                           "last_rotation", "rotation_count"]
    assert fresh == {"total_secrets": 0, "active_filters": 0, "filter_matches_today": 0,
                     "last_filter_update": None, "encryption_enabled": False,
                     "hardware_key_active": False, "last_rotation": None, "rotation_count": 0}
    # The store answers but no key is usable: False, not an exception.
    assert e.secrets_is_healthy() is False

    first = json.loads(e.secrets_rotate_master_key(None, "operator"))
    assert e.secrets_is_healthy() is True
    keyed = stats(e)
    assert (keyed["encryption_enabled"], keyed["hardware_key_active"],
            keyed["rotation_count"], keyed["last_rotation"]) == (True, False, 0, None)

    e.secrets_store_secret("k", "v", "agent")
    second = e.secrets_rotate_master_key(None, "operator")
    moved = json.loads(e.secrets_reencrypt_all(second, "operator"))
    assert moved["success"] is True, moved
    rotated = stats(e)
    assert rotated["rotation_count"] == 1 and rotated["total_secrets"] == 1
    assert rotated["encryption_enabled"] is True
    assert e.secrets_is_healthy() is True
    # The retired key's activation time, read from its own row.
    if store.kind != "memory":
        store.run(f"UPDATE {table(store, 'master_key_meta')} SET activated_at = "
                  f"'2026-03-04 05:06:07.250' WHERE key_ref = '{first['value']['handle']}'")
        assert stats(e)["last_rotation"] == "2026-03-04T05:06:07.250Z"


def test_statistics_count_the_last_24_hours_of_store_and_recall(data_dir, store):
    e = p.Engine(store.dsn, "k")
    e.secrets_update_filter_config('{"config_id":"empty","new_config":{}}', "op")
    later = json.loads(e.secrets_update_filter_config(
        '{"config_id":"global","new_config":{"patterns":[]}}', "op"))
    log = table(store, "access_log")
    if store.dialect == "sqlite":
        ago = "strftime('%Y-%m-%d %H:%M:%f', 'now', '-{} hours')".format
    else:
        ago = "NOW() - INTERVAL '{} hours'".format
    store.run(*[f"INSERT INTO {log} (accessor, operation, success, created_at) "
                f"VALUES ('t', '{op}', {'1' if store.dialect == 'sqlite' else 'true'}, {ago(h)})"
                for op, h in [("store", 23), ("recall", 1), ("store", 25), ("decrypt", 1)]])
    s = stats(e)
    assert s["filter_matches_today"] == 2
    assert s["active_filters"] == 1
    assert s["last_filter_update"] == later["updated_at"]
    # Two writes within one millisecond: the later one still is the last update.
    config = table(store, "filter_config")
    store.run(f"UPDATE {config} SET updated_at = '2026-05-01T10:00:00.000900Z' "
              "WHERE config_id = 'global'",
              f"UPDATE {config} SET updated_at = '2026-05-01T10:00:00.000400Z' "
              "WHERE config_id = 'empty'")
    assert stats(e)["last_filter_update"] == "2026-05-01T10:00:00.000900Z"


def test_a_failing_statistics_statement_is_transient_with_its_label(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = p.Engine(store.dsn, "k")
    e.secrets_rotate_master_key(None, "operator")
    store.run("DROP TABLE fenralens_secrets_access_log")
    with pytest.raises(p.Transient) as info:
        e.secrets_get_service_stats()
    assert str(info.value) == ("backend: stats matches: no such table: "
                               "fenralens_secrets_access_log")
    # The probe runs no statement on the secrets tables: the store still answers.
    assert e.secrets_is_healthy() is True


def test_a_failing_key_lookup_is_no_usable_key_not_an_error(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path / "store")
    e = p.Engine(store.dsn, "k")
    e.secrets_rotate_master_key(None, "operator")
    assert e.secrets_is_healthy() is True
    store.run("ALTER TABLE fenralens_secrets.master_key_meta RENAME TO master_key_gone")
    # A lookup that fails is no usable key, not an error of the probe.
    assert e.secrets_is_healthy() is False
    # The statistics read the same table in their own statement, and that one fails.
    with pytest.raises(p.Transient) as info:
        e.secrets_get_service_stats()
    assert str(info.value).startswith("backend: get_service_stats: ")


@pytest.mark.parametrize("params,ctx,exc,start", [
    ("{not json", "{not json", ValueError, "action_params decode: "),
    ("[1, 2", CTX, ValueError, "action_params decode: "),
    ("{}", json.dumps({"action_type": "tool", "accessor": "a"}), ValueError,
     "DecapsulationContext decode: missing field `purpose`"),
    ("{}", json.dumps({"action_type": "tool", "accessor": "a", "purpose": 3}), ValueError,
     "DecapsulationContext decode: invalid type for `purpose`"),
    ("{}", json.dumps({"action_type": "tool", "accessor": "a", "purpose": "p", "trace_id": 1}),
     ValueError, "DecapsulationContext decode: invalid type for `trace_id`"),
    ("{}", '{"action_type":"t","action_type":"u","accessor":"a","purpose":"p"}', ValueError,
     "DecapsulationContext decode: duplicate field `action_type`"),
    ("{}", "not json", ValueError, "DecapsulationContext decode: "),
    # Well formed, with and without placeholders, null optionals and unknown members.
    ('{"cmd":"ls"}', CTX, p.Permanent, None),
    ('{"token":"{SECRET:0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d:api key}"}',
     json.dumps({"action_type": "tool", "accessor": "a", "purpose": "p", "trace_id": None,
                 "thought_id": "t", "extra": [1]}), p.Permanent, None),
    ("null", '["tool", "a", "p"]', p.Permanent, None),
])
def test_decapsulation_decodes_then_always_refuses(data_dir, store, params, ctx, exc, start):
    e = p.Engine(store.dsn, "k")
    e.secrets_rotate_master_key(None, "operator")
    e.secrets_store_secret("api key", "sk-1", "agent")
    before = (e.secrets_get_access_logs(None, 100), e.secrets_list_stored(100, "{}"))
    with pytest.raises(exc) as info:
        e.secrets_decapsulate("tool", params, ctx)
    assert type(info.value) is exc
    text = str(info.value)
    if start is None:
        assert text == REFUSAL[store.dialect]
    else:
        assert text.startswith(start), text
    # Nothing read or written: the log and the rows are as before; the engine stays usable.
    assert (e.secrets_get_access_logs(None, 100), e.secrets_list_stored(100, "{}")) == before
    assert e.secrets_retrieve_secret("api key", "agent") == "sk-1"


def test_decapsulation_refuses_without_touching_the_secrets_tables(data_dir, tmp_path):
    # No master key, and then no secrets tables at all: the refusal is still the same, so the
    # door neither looked up a key nor read a row.
    store = record_stores.open_store("file", tmp_path / "store")
    e = p.Engine(store.dsn, "k")
    for setup in [lambda: None,
                  lambda: store.run(*[f"DROP TABLE fenralens_secrets_{name}" for name in
                                      ["secrets", "access_log", "master_key_meta"]])]:
        setup()
        with pytest.raises(p.Permanent) as info:
            e.secrets_decapsulate("tool", "{}", CTX)
        assert str(info.value) == REFUSAL["sqlite"]
