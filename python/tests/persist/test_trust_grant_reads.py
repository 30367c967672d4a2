"""Reads of the trust-grant projection through Engine on a SQLite file, SQLite in memory and
PostgreSQL, over rows a test writes past the engine: the row's JSON form (absent members left
out), the filter's object and array forms and its refusals, the accepted UUID forms, the order of
equal grant instants, the prefix match's case rule per store, timestamps stored in the table
default's form, and a projection that cannot be read."""

import base64
import json
import uuid

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal

HASH = "ab" * 32
ROW_MEMBERS = ["grant_id", "grantee_key", "granter_key", "purpose", "scope", "granted_at",
               "expires_at", "revoked_at", "revoked_by", "chain_event_id", "chain_event_hash",
               "tenant_id"]


def engine(store, tmp_path):
    ed, pq = record_stores.engine_keys(tmp_path)
    return p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def grant_row(store, grant_id, grantee, scope, granted_at, purpose="service", expires_at=None,
              revoked_at=None, granter="granter", chain_event_id=7):
    value = lambda v: literal(v) if v is not None else "NULL"
    revoked_by = granter if revoked_at else None
    return (f"INSERT INTO {store.table('federation_trust_grants')} (grant_id, grantee_key, "
            "granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
            "chain_event_id, chain_event_hash, tenant_id) VALUES "
            f"({literal(grant_id)}, {literal(grantee)}, {literal(granter)}, {literal(purpose)}, "
            f"{literal(scope)}, {literal(granted_at)}, {value(expires_at)}, "
            f"{value(revoked_at)}, {value(revoked_by)}, {chain_event_id}, {store._bytes(HASH)}, 't')")


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


IDS = sorted(str(uuid.uuid4()) for _ in range(4))


def seed(store):
    store.run(
        grant_row(store, IDS[2], "g", "abc", "2026-01-02T03:04:05.000000Z"),
        grant_row(store, IDS[0], "g", "abc", "2026-01-02T03:04:05.000000Z", granter="other",
                  chain_event_id=8),
        grant_row(store, IDS[1], "g", "*", "2026-01-01T00:00:00.120000Z",
                  expires_at="2099-01-01T00:00:00.000000Z", chain_event_id=9),
        grant_row(store, IDS[3], "g", "Abd", "2025-12-31T00:00:00.000000Z",
                  revoked_at="2026-01-01T00:00:00.000000Z",
                  expires_at="2020-01-01T00:00:00.000000Z", chain_event_id=10))


def ids(text):
    return [r["grant_id"] for r in json.loads(text)]


def test_rows_read_back_in_their_json_form(data_dir, store, tmp_path):
    e = engine(store, tmp_path)
    seed(store)
    row = json.loads(e.get_trust_grant(IDS[2]))
    # No expiry, revocation or revoker: those members are left out, never written as null.
    assert list(row) == [m for m in ROW_MEMBERS if m not in ("expires_at", "revoked_at",
                                                             "revoked_by")]
    assert row["granted_at"] == "2026-01-02T03:04:05Z"
    assert row["chain_event_id"] == 7
    assert row["chain_event_hash"] == base64.b64encode(bytes.fromhex(HASH)).decode()
    wild = json.loads(e.get_trust_grant(IDS[1]))
    assert (wild["granted_at"], wild["expires_at"]) == ("2026-01-01T00:00:00.120Z",
                                                        "2099-01-01T00:00:00Z")
    gone = json.loads(e.get_trust_grant(IDS[3]))
    assert list(gone) == ROW_MEMBERS and gone["revoked_by"] == "granter"
    # Every accepted UUID form finds the row; a well-formed id without a row is None.
    plain = IDS[2].replace("-", "")
    for form in (IDS[2].upper(), plain, plain.upper(), "{" + IDS[2] + "}",
                 "urn:uuid:" + IDS[2]):
        assert json.loads(e.get_trust_grant(form))["grant_id"] == IDS[2], form
    assert e.get_trust_grant(str(uuid.uuid4())) is None
    for bad, reason in [
        ("abc", "invalid length: found 3"),
        ("", "invalid length: found 0"),
        ("urn:uuid:" + plain, "invalid length: found 41"),
        ("{" + plain + "}", "invalid length: found 34"),
        ("x" + IDS[2][1:], "invalid character: found `x` at 1"),
        (IDS[2].replace("-", "+"), "invalid group count: expected 5, found 1"),
        ("[" + IDS[2] + "]", "invalid character: found `[` at 1"),
        ("urn:uuix:" + IDS[2], "invalid character: found `x` at 8"),
        ("0123456-89abc-def0-1234-56789abcdef0",
         "invalid group length in group 0: expected 8, found 7"),
    ]:
        for call in (e.get_trust_grant, e.trust_grant_inclusion_proof):
            with pytest.raises(ValueError) as refused:
                call(bad)
            assert str(refused.value) == "grant_id must be UUID: " + reason, bad

    # Equal grant instants come in ascending grant_id order, after the later grant.
    assert ids(e.lookup_trust_grant("g", "service", "abc")) == [IDS[0], IDS[2], IDS[1]]
    assert ids(e.lookup_trust_grant("g", "service", "*")) == [IDS[1]]
    assert e.lookup_trust_grant("g", "technical", "abc") == "[]"
    assert ids(e.list_trust_grants("{}")) == [IDS[0], IDS[2], IDS[1]]
    assert ids(e.list_trust_grants('{"include_revoked":true,"include_expired":true}')) == \
        [IDS[0], IDS[2], IDS[1], IDS[3]]


def test_filter_forms_and_the_prefix_case_rule(data_dir, store, tmp_path):
    e = engine(store, tmp_path)
    seed(store)
    every = ',"include_revoked":true,"include_expired":true}'
    cases = [
        # (filter, grant ids)
        ('[null, null, "service", null]', [IDS[0], IDS[2], IDS[1]]),
        ('[null, null, "technical", null]', []),
        ('[null, null, null, "ab", true, true]', [IDS[0], IDS[2]]
         + ([IDS[3]] if store.kind != "postgres" else [])),
        ('{"scope_prefix":"a_c"' + every, [IDS[0], IDS[2]]),
        ('{"scope_prefix":""' + every, [IDS[0], IDS[2], IDS[1], IDS[3]]),
        # SQLite's LIKE folds ASCII case; PostgreSQL's does not.
        ('{"scope_prefix":"A"' + every, [IDS[0], IDS[2], IDS[3]] if store.kind != "postgres"
         else [IDS[3]]),
        ('{"granter_key":"other","unknown":[1]}', [IDS[0]]),
        ('{"grantee_key":"G"}', []),
    ]
    for text, expected in cases:
        assert ids(e.list_trust_grants(text)) == expected, text


@pytest.mark.parametrize("text,fragment", [
    ('{"include_revoked": null}', None),
    ('{"include_expired": 1}', None),
    ('{"purpose": "Service"}', "technical"),
    ('{"purpose": "owner"}', "technical"),
    ('{"grantee_key": "a", "grantee_key": "b"}', "duplicate field `grantee_key`"),
    ('[null, null]', "struct TrustGrantFilter with 6 elements"),
    ('[null, null, null]', "struct TrustGrantFilter with 6 elements"),
    ('{} x', None),
    ("not json", None),
])
def test_a_bad_filter_is_refused_with_the_decoder_message(data_dir, tmp_path, text, fragment):
    e = engine(record_stores.open_store("memory", tmp_path / "store"), tmp_path)
    with pytest.raises(ValueError) as refused:
        e.list_trust_grants(text)
    message = str(refused.value)
    assert message.startswith("TrustGrantFilter JSON decode: ") and len(message) > 30, message
    if fragment:
        assert fragment in message
    assert e.list_trust_grants("{}") == "[]"


def test_the_table_defaults_form_of_a_timestamp_is_read_as_utc(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = engine(store, tmp_path)
    store.run(grant_row(store, IDS[0], "g", "s", "2026-01-02 03:04:05"))
    assert json.loads(e.get_trust_grant(IDS[0]))["granted_at"] == "2026-01-02T03:04:05Z"
    store.run(f"UPDATE federation_trust_grants SET granted_at = 'yesterday'")
    for read in (lambda: e.get_trust_grant(IDS[0]), lambda: e.list_trust_grants("{}"),
                 lambda: e.lookup_trust_grant("g", "service", "s")):
        with pytest.raises(RuntimeError, match="^audit_backend$"):
            read()
    store.run("DELETE FROM federation_trust_grants")
    assert e.list_trust_grants("{}") == "[]"
