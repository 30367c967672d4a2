"""The wise-authority certificate methods of Engine (wa_cert_upsert, wa_cert_get,
wa_cert_get_by_kid): signatures, refusals in the order they are met, the certificate's JSON form
and its table on a SQLite file, SQLite in memory and PostgreSQL."""

import json
import threading

import pytest

import fenra_persist as p
import record_stores
from test_ticket_doors import dsn, lens_table  # noqa: F401 (a fixture)
from conftest import refused_open_and_closed

CREATED = "2024-05-01T12:00:00Z"


def cert(wa_id="wa-1", **fields):
    doc = {"wa_id": wa_id, "name": "Ada", "role": "authority", "pubkey": "pk",
           "jwt_kid": "kid-" + wa_id, "scopes": ["read"], "created": CREATED}
    doc.update(fields)
    return json.dumps(doc)


METHODS = {
    "wa_cert_upsert": "($self, cert_json)",
    "wa_cert_get": "($self, wa_id)",
    "wa_cert_get_by_kid": "($self, jwt_kid)",
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_text_signatures():
    for name, signature in METHODS.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


@pytest.mark.parametrize("name,param", [("wa_cert_upsert", "cert_json"), ("wa_cert_get", "wa_id"),
                                        ("wa_cert_get_by_kid", "jwt_kid")])
def test_a_non_str_argument_is_refused_first_even_on_a_closed_engine(engine, name, param):
    refused_open_and_closed(engine, name, (1,), {}, TypeError,
                            "'int' object is not an instance of 'str'", param)
    with pytest.raises(p.EngineClosed):
        getattr(engine, name)("{")


# (method, argument, exception class, exact text or a prefix ending in "...")
REFUSALS = [
    ("wa_cert_upsert", json.dumps({"wa_id": "w", "name": "n", "role": "root", "pubkey": "p",
                                   "jwt_kid": "k", "created": CREATED}), ValueError,
     "WaCert decode: missing field `scopes` ..."),
    ("wa_cert_upsert", cert(created=None), ValueError, "WaCert decode: ..."),
    ("wa_cert_upsert", cert(role="Root"), ValueError, "WaCert decode: unknown variant `Root`..."),
    ("wa_cert_upsert", cert(token_type="bearer"), ValueError, "WaCert decode: unknown variant ..."),
    ("wa_cert_upsert", cert(role={"Root": None}), ValueError,
     "WaCert decode: unknown variant `Root`, expected one of `root`, `authority`, `observer` ..."),
    ("wa_cert_upsert", cert(token_type={"oauth": "x"}), ValueError,
     "WaCert decode: invalid type: string \"x\", expected unit variant ..."),
    ("wa_cert_upsert", cert(role={"root": None, "observer": None}), ValueError,
     "WaCert decode: invalid length 2, expected map with a single key ..."),
    ("wa_cert_upsert", cert(created="2024-05-01"), ValueError, "WaCert decode: ..."),
    ("wa_cert_upsert", cert() + "x", ValueError, "WaCert decode: trailing characters ..."),
    ("wa_cert_upsert", '{"wa_id":"a","wa_id":"b"}', ValueError,
     "WaCert decode: duplicate field `wa_id` ..."),
    ("wa_cert_upsert", '["w"]', ValueError,
     "WaCert decode: invalid length 1, expected struct WaCert with 23 elements ..."),
    ("wa_cert_upsert", cert(wa_id=""), p.Permanent, "invalid argument: wa_id required"),
    ("wa_cert_upsert", cert(name="", jwt_kid=""), p.Permanent, "invalid argument: name required"),
    ("wa_cert_upsert", cert(pubkey=""), p.Permanent, "invalid argument: pubkey required"),
    ("wa_cert_upsert", cert(jwt_kid=""), p.Permanent, "invalid argument: jwt_kid required"),
    ("wa_cert_get", "", p.Permanent, "invalid argument: wa_id required"),
    ("wa_cert_get_by_kid", "", p.Permanent, "invalid argument: jwt_kid required"),
]


@pytest.mark.parametrize("name,argument,cls,text", REFUSALS)
def test_refusals_store_nothing(engine, name, argument, cls, text):
    with pytest.raises(cls) as refused:
        getattr(engine, name)(argument)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text
    assert engine.wa_cert_get("wa-1") is None and engine.wa_cert_get("w") is None


def test_a_certificate_without_optional_values_and_its_lookups(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    assert e.wa_cert_get("wa-1") is None and e.wa_cert_get_by_kid("kid-wa-1") is None
    assert e.wa_cert_upsert(cert(scopes={"b": 1, "a": [{"z": 1, "y": 2}]}) + " \n\t") is None
    expected = ('{"wa_id":"wa-1","name":"Ada","role":"authority","pubkey":"pk",'
                '"jwt_kid":"kid-wa-1","auto_minted":false,"scopes":{"a":[{"y":2,"z":1}],"b":1},'
                '"token_type":"standard","created":"2024-05-01T12:00:00Z","active":true}')
    assert e.wa_cert_get("wa-1") == expected
    assert e.wa_cert_get_by_kid("kid-wa-1") == expected


def test_role_and_token_type_read_as_the_word_or_an_object_naming_it(engine):
    roles = ["root", "authority", "observer"]
    token_types = ["standard", "session", "api_key", "oauth", "service"]
    for n, token_type in enumerate(token_types):
        role = roles[n % len(roles)]
        for form, wa_id in (((role, token_type), "s%d" % n), (({role: None}, {token_type: None}),
                                                              "o%d" % n)):
            engine.wa_cert_upsert(cert(wa_id, role=form[0], token_type=form[1]))
            got = json.loads(engine.wa_cert_get(wa_id))
            assert (got["role"], got["token_type"]) == (role, token_type)


def test_a_second_upsert_keeps_created_and_replaces_the_rest(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    full = dict(password_hash="ph", api_key_hash="ah", oauth_provider="gh",
                oauth_external_id="42", oauth_links=[{"p": "gh"}], veilid_id="v",
                auto_minted=True, parent_signature="ps", custom_permissions={"x": True},
                adapter_id="ad", adapter_name="An", adapter_metadata={"m": 1},
                token_type="service", last_login="2024-05-02T00:00:00.123456789+02:00",
                active=False, role="root")
    e.wa_cert_upsert(cert(**full))
    stored = json.loads(e.wa_cert_get("wa-1"))
    assert list(stored) == [
        "wa_id", "name", "role", "pubkey", "jwt_kid", "password_hash", "api_key_hash",
        "oauth_provider", "oauth_external_id", "oauth_links", "veilid_id", "auto_minted",
        "parent_signature", "scopes", "custom_permissions", "adapter_id", "adapter_name",
        "adapter_metadata", "token_type", "created", "last_login", "active"]
    assert stored["active"] is False and stored["token_type"] == "service"
    # six fractional digits kept on both stores (PostgreSQL holds microseconds)
    assert stored["last_login"] in ("2024-05-01T22:00:00.123456Z", "2024-05-01T22:00:00.123457Z")
    e.wa_cert_upsert(cert(name="Bea", created="2030-01-01T00:00:00Z", oauth_links=None))
    again = json.loads(e.wa_cert_get("wa-1"))
    assert again["created"] == CREATED and again["name"] == "Bea"
    assert again["active"] is True and again["token_type"] == "standard"
    for cleared in ("last_login", "oauth_links", "password_hash", "adapter_metadata"):
        assert cleared not in again, cleared


def test_conflicts_on_the_key_id_and_the_parent(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    e.wa_cert_upsert(cert("wa-1"))
    with pytest.raises(p.Conflict) as taken:
        e.wa_cert_upsert(cert("wa-2", jwt_kid="kid-wa-1"))
    assert str(taken.value).startswith("conflict: upsert_wa_cert")
    assert " UNIQUE: " in str(taken.value)
    assert e.wa_cert_get("wa-2") is None
    assert json.loads(e.wa_cert_get_by_kid("kid-wa-1"))["wa_id"] == "wa-1"
    with pytest.raises(p.Conflict) as orphan:
        e.wa_cert_upsert(cert("wa-3", parent_wa_id="nobody"))
    assert " FK: " in str(orphan.value)
    assert e.wa_cert_get("wa-3") is None
    e.wa_cert_upsert(cert("wa-4", parent_wa_id="wa-1"))
    assert json.loads(e.wa_cert_get("wa-4"))["parent_wa_id"] == "wa-1"


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_rows_that_do_not_decode(kind, data_dir, tmp_path):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.wa_cert_upsert(cert())
    table = lens_table(store, "wa_cert")
    if kind == "postgres":
        store.run("ALTER TABLE fenralens.wa_cert DROP CONSTRAINT wa_cert_role_check",
                  "UPDATE fenralens.wa_cert SET role = 'Root'")
    else:
        store.run("PRAGMA ignore_check_constraints = ON",
                  f"UPDATE {table} SET role = 'Root', created = '2024-05-01 12:00:00'")
    with pytest.raises(p.Transient) as refused:
        e.wa_cert_get("wa-1")
    assert str(refused.value) == "backend: decode role: unknown vocabulary `Root`"
    store.run(f"UPDATE {table} SET role = 'observer'")
    # SQLite: a created in the column-default form reads as UTC
    assert json.loads(e.wa_cert_get("wa-1"))["created"] == CREATED
    if kind == "file":
        store.run(f"UPDATE {table} SET scopes = '[1,'")
        with pytest.raises(p.Transient) as bad:
            e.wa_cert_get_by_kid("kid-wa-1")
        assert str(bad.value).startswith("backend: json decode: ")
        assert str(bad.value).endswith(" (raw=[1,)")


def test_postgres_reports_the_first_unreadable_column_in_table_order(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.wa_cert_upsert(cert())
    store.run("ALTER TABLE fenralens.wa_cert ALTER COLUMN name DROP NOT NULL, "
              "ALTER COLUMN auto_minted DROP NOT NULL, ALTER COLUMN active DROP NOT NULL",
              "UPDATE fenralens.wa_cert SET name = NULL, auto_minted = NULL, active = NULL")
    with pytest.raises(p.Transient) as refused:
        e.wa_cert_get("wa-1")
    assert str(refused.value).startswith("backend: decode name: ")
    store.run("UPDATE fenralens.wa_cert SET name = 'Ada'")
    with pytest.raises(p.Transient) as refused:
        e.wa_cert_get("wa-1")
    assert str(refused.value).startswith("backend: decode auto_minted: ")


def test_sqlite_reports_the_first_unreadable_column_in_table_order(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.wa_cert_upsert(cert())
    table = lens_table(store, "wa_cert")
    # scopes comes before created, which comes before active
    store.run(f"UPDATE {table} SET scopes = '[', created = 'soon', active = 'yes'")
    with pytest.raises(p.Transient) as refused:
        e.wa_cert_get("wa-1")
    assert str(refused.value).startswith("backend: json decode: ")
    store.run(f"UPDATE {table} SET scopes = '[]'")
    with pytest.raises(p.Transient) as refused:
        e.wa_cert_get("wa-1")
    assert str(refused.value).startswith("backend: datetime parse: ")
    store.run(f"UPDATE {table} SET created = '{CREATED}'")
    with pytest.raises(p.Transient) as refused:
        e.wa_cert_get("wa-1")
    assert str(refused.value).startswith("backend: decode active: ")


def test_two_writers_of_one_key_id_end_as_one_row_and_one_conflict(dsn):
    e = p.Engine(dsn, "node-signer")
    outcomes = []
    start = threading.Barrier(2)

    def writer(wa_id):
        start.wait()
        try:
            e.wa_cert_upsert(cert(wa_id, jwt_kid="shared"))
            outcomes.append("stored")
        except p.Conflict:
            outcomes.append("conflict")

    threads = [threading.Thread(target=writer, args=(w,)) for w in ("wa-a", "wa-b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["conflict", "stored"]
    winner = json.loads(e.wa_cert_get_by_kid("shared"))["wa_id"]
    loser = "wa-b" if winner == "wa-a" else "wa-a"
    assert e.wa_cert_get(loser) is None
