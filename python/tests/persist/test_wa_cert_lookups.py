"""The wise-authority certificate lookups of Engine (wa_cert_get_by_oauth, wa_cert_list_by_role,
wa_cert_set_active, wa_cert_update_last_login): signatures, refusals in the order they are met,
and their reads and updates on a SQLite file, SQLite in memory and PostgreSQL."""

import json
import sqlite3

import pytest

import fenra_persist as p
import record_stores
from test_ticket_doors import dsn  # noqa: F401 (a fixture)
from test_ticket_wa_cert import cert
from conftest import refused_open_and_closed

METHODS = {
    "wa_cert_get_by_oauth": "($self, oauth_provider, oauth_external_id)",
    "wa_cert_list_by_role": "($self, role, limit)",
    "wa_cert_set_active": "($self, wa_id, active)",
    "wa_cert_update_last_login": "($self, wa_id, login_time_iso)",
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_text_signatures():
    for name, signature in METHODS.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


# (method, args, exception class, text, the argument the note names)
CONVERSIONS = [
    ("wa_cert_get_by_oauth", (1, "x"), TypeError, "'int' object is not an instance of 'str'",
     "oauth_provider"),
    ("wa_cert_get_by_oauth", ("gh", None), TypeError,
     "'None' is not an instance of 'str'", "oauth_external_id"),
    ("wa_cert_list_by_role", ("root", "5"), TypeError, None, "limit"),
    ("wa_cert_list_by_role", ("root", 2 ** 63), OverflowError, None, "limit"),
    ("wa_cert_set_active", ("wa-1", 1), TypeError, None, "active"),
    ("wa_cert_update_last_login", ("wa-1", b"2024"), TypeError, None, "login_time_iso"),
]


@pytest.mark.parametrize("name,args,cls,text,note", CONVERSIONS)
def test_conversion_errors_come_before_the_engine_check(engine, name, args, cls, text, note):
    refused_open_and_closed(engine, name, args, {}, cls, text, note)


@pytest.mark.parametrize("name,args", [
    ("wa_cert_get_by_oauth", ("", "")), ("wa_cert_list_by_role", ("Root", 0)),
    ("wa_cert_set_active", ("", True)), ("wa_cert_update_last_login", ("", "nope"))])
def test_a_closed_engine_is_reported_before_the_arguments_values(engine, name, args):
    engine.close()
    with pytest.raises(p.EngineClosed):
        getattr(engine, name)(*args)


# (method, args, exception class, exact text)
REFUSALS = [
    ("wa_cert_get_by_oauth", ("", ""), p.Permanent, "invalid argument: oauth_provider required"),
    ("wa_cert_get_by_oauth", ("gh", ""), p.Permanent,
     "invalid argument: oauth_external_id required"),
    ("wa_cert_list_by_role", ("Root", 0), ValueError,
     "unknown role `Root` (expected root | authority | observer)"),
    ("wa_cert_list_by_role", ("root ", 5), ValueError,
     "unknown role `root ` (expected root | authority | observer)"),
    ("wa_cert_list_by_role", ("root", 0), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    ("wa_cert_list_by_role", ("root", -1), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got -1"),
    ("wa_cert_list_by_role", ("root", 10001), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got 10001"),
    ("wa_cert_set_active", ("", False), p.Permanent, "invalid argument: wa_id required"),
    ("wa_cert_update_last_login", ("", "2024-05-01T12:00:00Z"), p.Permanent,
     "invalid argument: wa_id required"),
]


@pytest.mark.parametrize("name,args,cls,text", REFUSALS)
def test_refusals_leave_the_certificate_as_it_was(engine, name, args, cls, text):
    engine.wa_cert_upsert(cert(oauth_provider="gh", oauth_external_id=""))
    before = engine.wa_cert_get("wa-1")
    with pytest.raises(cls) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is cls
    assert str(refused.value) == text
    assert engine.wa_cert_get("wa-1") == before


@pytest.mark.parametrize("text", ["nope", "", "2024-05-01", "2024-05-01T12:00:00"])
def test_an_unparsable_login_time_is_refused_even_for_an_empty_wa_id(engine, text):
    for wa_id in ("", "absent"):
        with pytest.raises(ValueError) as refused:
            engine.wa_cert_update_last_login(wa_id, text)
        assert type(refused.value) is ValueError
        assert str(refused.value).startswith(f"login_time_iso must be RFC 3339, got `{text}`: ")
        assert str(refused.value) != f"login_time_iso must be RFC 3339, got `{text}`: "


def test_lookups_listing_and_updates(dsn):
    e = p.Engine(dsn, "node-signer")
    assert e.wa_cert_get_by_oauth("gh", "42") is None
    assert e.wa_cert_list_by_role("root", 1) == "[]"
    assert e.wa_cert_set_active("absent", True) is False
    assert e.wa_cert_update_last_login("absent", "2024-05-01T12:00:00Z") is False

    e.wa_cert_upsert(cert("a-old", role="authority", created="2024-01-01T00:00:00Z"))
    e.wa_cert_upsert(cert("a-tie-1", role="authority", created="2024-03-01T00:00:00Z"))
    e.wa_cert_upsert(cert("a-tie-2", role="authority", created="2024-03-01T00:00:00Z"))
    e.wa_cert_upsert(cert("a-off", role="authority", created="2025-01-01T00:00:00Z",
                          active=False, oauth_provider="gh", oauth_external_id="42"))
    e.wa_cert_upsert(cert("r-1", role="root"))

    # the OAuth read finds an inactive certificate like an active one, as its JSON form
    assert e.wa_cert_get_by_oauth("gh", "42") == e.wa_cert_get("a-off")
    assert e.wa_cert_get_by_oauth("gh", "43") is None
    assert e.wa_cert_get_by_oauth("GH", "42") is None

    def ids(role, limit):
        text = e.wa_cert_list_by_role(role, limit)
        assert "\n" not in text and ", " not in text
        return [c["wa_id"] for c in json.loads(text)]

    assert ids("authority", 10000) == ["a-tie-2", "a-tie-1", "a-old"]
    assert ids("authority", 1) == ["a-tie-2"]
    assert ids("root", 5) == ["r-1"]
    assert ids("observer", 5) == []
    listed = json.loads(e.wa_cert_list_by_role("root", 5))
    assert json.dumps(listed[0], separators=(",", ":")) == e.wa_cert_get("r-1")

    # the activity switch: the same value still reports the row, nothing else changes
    row = e.wa_cert_get("a-old")
    assert e.wa_cert_set_active("a-old", True) is True
    assert e.wa_cert_get("a-old") == row
    assert e.wa_cert_set_active("a-old", False) is True
    assert json.loads(e.wa_cert_get("a-old"))["active"] is False
    assert ids("authority", 10) == ["a-tie-2", "a-tie-1"]
    assert e.wa_cert_set_active("a-off", True) is True
    assert ids("authority", 10) == ["a-off", "a-tie-2", "a-tie-1"]

    # last login: any offset, kept as the instant in UTC to the microsecond
    assert e.wa_cert_update_last_login("r-1", "2024-05-02T00:00:00.123456789+02:00") is True
    got = json.loads(e.wa_cert_get("r-1"))
    # SQLite cuts the digits past the microsecond; PostgreSQL's timestamp rounds them
    assert got["last_login"] in ("2024-05-01T22:00:00.123456Z", "2024-05-01T22:00:00.123457Z")
    assert got["active"] is True and got["created"] == "2024-05-01T12:00:00Z"
    assert e.wa_cert_update_last_login("r-1", "2024-06-01T08:00:00-01:30") is True
    assert json.loads(e.wa_cert_get("r-1"))["last_login"] == "2024-06-01T09:30:00Z"


def test_several_rows_of_one_oauth_pair(dsn):
    e = p.Engine(dsn, "node-signer")
    e.wa_cert_upsert(cert("w-1", oauth_provider="gh", oauth_external_id="7"))
    e.wa_cert_upsert(cert("w-2", oauth_provider="gh", oauth_external_id="7", active=False))
    # the pair is not unique: one of its rows (sign-in's fallback relies on an answer)
    assert json.loads(e.wa_cert_get_by_oauth("gh", "7"))["wa_id"] in ("w-1", "w-2")
    assert e.wa_cert_get_by_oauth("gh", "8") is None


def test_sqlite_keeps_last_login_as_six_digit_utc_text(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.wa_cert_upsert(cert("w-1"))
    assert e.wa_cert_update_last_login("w-1", "2024-05-01T14:00:00.5+02:00") is True
    with sqlite3.connect(tmp_path / "node.db") as db:
        (text,), = db.execute("SELECT last_login FROM fenralens_wa_cert WHERE wa_id = 'w-1'")
    assert text == "2024-05-01T12:00:00.500000Z"
    assert json.loads(e.wa_cert_get("w-1"))["last_login"] == "2024-05-01T12:00:00.500Z"


def test_a_listing_that_meets_a_row_that_does_not_decode_returns_nothing(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.wa_cert_upsert(cert("good", role="observer", created="2025-01-01T00:00:00Z"))
    e.wa_cert_upsert(cert("bad", role="observer"))
    store.run("UPDATE fenralens_wa_cert SET scopes = '[1,' WHERE wa_id = 'bad'")
    with pytest.raises(p.Transient) as refused:
        e.wa_cert_list_by_role("observer", 10)
    assert str(refused.value).startswith("backend: json decode: ")
    assert [c["wa_id"] for c in json.loads(e.wa_cert_list_by_role("observer", 1))] == ["good"]
