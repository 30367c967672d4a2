"""The service-token revocation list of Engine (service_token_revocation_record, _list, _check):
signatures, refusals in the order they are met, one record per token hash, on a SQLite file,
SQLite in memory and PostgreSQL."""

import json
import sqlite3

import pytest

import fenra_persist as p
import record_stores
from test_ticket_doors import dsn  # noqa: F401 (a fixture)
from conftest import refused_open_and_closed

REVOKED_AT = "2025-03-04T05:06:07Z"


def revocation(token_hash="h-1", **fields):
    doc = {"token_hash": token_hash, "revoked_at": REVOKED_AT, "revoked_by": "ops",
           "reason": "leaked"}
    doc.update(fields)
    return json.dumps(doc)


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_text_signatures():
    for name, signature in {
            "service_token_revocation_record": "($self, revocation_json)",
            "service_token_revocation_list": "($self)",
            "service_token_revocation_check": "($self, token_hash)"}.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


@pytest.mark.parametrize("name,param", [("service_token_revocation_record", "revocation_json"),
                                        ("service_token_revocation_check", "token_hash")])
def test_a_non_str_argument_is_refused_before_the_engine_check(engine, name, param):
    refused_open_and_closed(engine, name, (b"x",), {}, TypeError, None, param)


def test_a_closed_engine(engine):
    engine.close()
    for call in (lambda: engine.service_token_revocation_record("{"),
                 engine.service_token_revocation_list,
                 lambda: engine.service_token_revocation_check("")):
        with pytest.raises(p.EngineClosed):
            call()


# (method, argument, exception class, exact text or a prefix ending in "...")
REFUSALS = [
    ("service_token_revocation_record", json.dumps({"token_hash": "h", "revoked_at": REVOKED_AT,
                                                    "revoked_by": "ops"}), ValueError,
     "RevokedServiceToken decode: missing field `reason` ..."),
    ("service_token_revocation_record", '{"token_hash":"a","token_hash":"b"}', ValueError,
     "RevokedServiceToken decode: duplicate field `token_hash` ..."),
    ("service_token_revocation_record", revocation(revoked_at="2025-03-04"), ValueError,
     "RevokedServiceToken decode: ..."),
    ("service_token_revocation_record", revocation() + " x", ValueError,
     "RevokedServiceToken decode: ..."),
    ("service_token_revocation_record", revocation(token_hash="", revoked_by="", reason=""),
     p.Permanent, "invalid argument: token_hash required"),
    ("service_token_revocation_record", revocation(revoked_by="", reason=""), p.Permanent,
     "invalid argument: revoked_by required"),
    ("service_token_revocation_record", revocation(reason=""), p.Permanent,
     "invalid argument: reason required"),
    ("service_token_revocation_check", "", p.Permanent, "invalid argument: token_hash required"),
]


@pytest.mark.parametrize("name,argument,cls,text", REFUSALS)
def test_refusals_record_nothing(engine, name, argument, cls, text):
    with pytest.raises(cls) as refused:
        getattr(engine, name)(argument)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text
    assert engine.service_token_revocation_list() == "[]"
    engine.service_token_revocation_record(revocation())
    assert engine.service_token_revocation_check("h-1") is not None


def test_recorded_once_listed_and_checked(dsn):
    e = p.Engine(dsn, "node-signer")
    assert e.service_token_revocation_list() == "[]"
    assert e.service_token_revocation_check("h-1") is None
    e.service_token_revocation_record(
        revocation(revoked_at="2025-03-04T07:06:07.123456789+02:00", reason=" "))
    first = ('{"token_hash":"h-1","revoked_at":"2025-03-04T05:06:07.123456Z",'
             '"revoked_by":"ops","reason":" "}')
    rounded = first.replace(".123456Z", ".123457Z")  # PostgreSQL rounds past the microsecond
    assert e.service_token_revocation_check("h-1") in (first, rounded)
    kept = e.service_token_revocation_check("h-1")
    # the first record wins: a second revocation of the hash succeeds and changes nothing
    assert e.service_token_revocation_record(revocation(revoked_by="other", reason="again")) is None
    assert e.service_token_revocation_check("h-1") == kept
    e.service_token_revocation_record(revocation("h-2"))
    listed = json.loads(e.service_token_revocation_list())
    assert sorted(r["token_hash"] for r in listed) == ["h-1", "h-2"]
    assert json.loads(kept) in listed
    assert {"token_hash": "h-2", "revoked_at": REVOKED_AT, "revoked_by": "ops",
            "reason": "leaked"} in listed
    assert e.service_token_revocation_check("h-3") is None
    assert e.service_token_revocation_check("h-2 ") is None


def test_sqlite_text_form_and_a_row_that_does_not_decode(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.service_token_revocation_record(revocation())
    with sqlite3.connect(tmp_path / "node.db") as db:
        (text,), = db.execute("SELECT revoked_at FROM fenralens_revoked_service_tokens")
    assert text == "2025-03-04T05:06:07.000000Z"
    store.run("UPDATE fenralens_revoked_service_tokens SET revoked_at = 'soon'")
    for call in (e.service_token_revocation_list,
                 lambda: e.service_token_revocation_check("h-1")):
        with pytest.raises(p.Transient) as refused:
            call()
        assert str(refused.value).startswith("backend: datetime parse: ")
        assert str(refused.value).endswith("(raw=soon)")
