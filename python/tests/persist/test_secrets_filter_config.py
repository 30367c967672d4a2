"""The filter catalogue document on a SQLite file, SQLite in memory and PostgreSQL: whatever
order the caller sends, every object of the document comes back with its members in byte order
of their keys; other JSON values come back unchanged."""

import json

import pytest

import fenra_persist as p
import record_stores


@pytest.fixture(params=["file", "memory", "postgres"])
def engine(request, data_dir, tmp_path):
    return p.Engine(record_stores.open_store(request.param, tmp_path / "store").dsn, "k")


@pytest.mark.parametrize("document,returned", [
    # PostgreSQL's jsonb keeps shorter keys first; the document still comes back in byte order.
    ('{"b":1,"aa":{"z":[{"y":1,"x":2}],"B":null},"A":true}',
     '{"A":true,"aa":{"B":null,"z":[{"x":2,"y":1}]},"b":1}'),
    ('[3,"x",{"b":1,"a":2}]', '[3,"x",{"a":2,"b":1}]'),
    ('"text"', '"text"'),
    ("1.5", "1.5"),
    ("{}", "{}"),
])
def test_the_document_comes_back_with_its_keys_in_byte_order(engine, document, returned):
    update = json.dumps({"config_id": "global", "new_config": json.loads(document)},
                        separators=(",", ":"))
    # Written as the caller wrote it, member order included.
    update = update.replace(json.dumps(json.loads(document), separators=(",", ":")), document)
    assert json.loads(engine.secrets_update_filter_config(update, "op"))["new_version"] == 1
    text = engine.secrets_get_filter_config()
    assert text.startswith('{"config_id":"global","config_value":' + returned + ',"version":1,')
    active = json.loads(engine.secrets_get_service_stats())["active_filters"]
    assert active == (0 if document == "{}" else 1)
