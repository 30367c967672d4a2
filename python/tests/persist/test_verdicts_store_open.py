"""Opening a PostgreSQL store from the Engine constructor: a connection string that does not
parse, one that names no database and one where nobody listens each fail with their stage's text
and leave no engine behind, so that a later construction with a good string succeeds."""

import pytest

import fenra_persist as p
import record_stores


@pytest.mark.parametrize("dsn,text", [
    ("postgresql://[bad", "dsn parse: "),
    ("postgresql://postgres@127.0.0.1:1/", 'pool create: configuration property "dbname" not found'),
    ("postgresql://postgres@127.0.0.1:1/?dbname=",
     'pool create: configuration property "dbname" contains an empty string'),
    # The migrations make the first contact with the server.
    ("postgresql://postgres@127.0.0.1:1/nowhere", "migrations: migration: dedicated connect: "),
])
def test_a_failed_open_names_its_stage_and_a_later_good_one_succeeds(data_dir, dsn, text):
    good = record_stores.scratch_postgres_dsn()
    with pytest.raises(RuntimeError) as refused:
        p.Engine(dsn, "k")
    assert str(refused.value).startswith(text), refused.value
    if text.endswith(": "):
        assert len(str(refused.value)) > len(text)
    else:
        assert str(refused.value) == text
    e = p.Engine(good, "k")
    try:
        assert e.resolve_quarantine_json("k1") == '{"key_id":"k1","state":"not_quarantined"}'
    finally:
        e.close_blocking()
