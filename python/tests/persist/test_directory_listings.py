"""The read API's directory listings on the engine: key records, revocations and attestations,
paged newest first with keyset cursors, on a SQLite file and on PostgreSQL. The rows are written
past the engine (no door of these tests admits them); the in-memory store, which nothing else
reaches, is left out."""

import json

import pytest

import fenra_persist as p
import record_stores
from record_stores import ed25519_public_b64, subject_sha256

KINDS = ["file", "postgres"]
T = "2026-03-01T00:00:0{}+00:00"


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def engine(data_dir, store):
    e = p.Engine(store.dsn, "k")
    yield e
    e.close_blocking()


def pub(n):
    return ed25519_public_b64(bytes([n]) * 32)


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


def walk(fetch, limit):
    """Every item of a listing, page by page, and the sizes of the pages."""
    items, sizes, cursor = [], [], None
    while True:
        page = json.loads(fetch(cursor, limit))
        assert list(page) == ["items", "next_cursor"]
        items += page["items"]
        sizes.append(len(page["items"]))
        if page["next_cursor"] is None:
            return items, sizes
        assert page["next_cursor"]["version"] == "v1"
        cursor = json.dumps(page["next_cursor"])


def attestation(store, attestation_id, attester, subject, second, tier="federation",
                cohort="federation", attestation_type="scores", envelope="{}"):
    return (f"INSERT INTO {store.table('federation_attestations')} (attestation_id, "
            "attesting_key_id, attested_key_id, attestation_type, asserted_at, "
            "attestation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_key_id, scrub_timestamp, persist_row_hash, tier, cohort_scope, admitted_at) "
            f"VALUES ('{attestation_id}', '{attester}', '{subject}', '{attestation_type}', "
            f"'{T.format(second)}', '{envelope}', {store._bytes('00')}, 'sig', '{attester}', "
            f"'{T.format(second)}', 'h-{attestation_id}', '{tier}', '{cohort}', "
            f"'{T.format(second)}')")


def seed_attestations(store):
    for n, key_id in enumerate(("k1", "k2", "s1")):
        store.key(key_id, pub(10 + n))
    store.run(
        attestation(store, "a1", "k1", "s1", 1),
        attestation(store, "a2", "k2", "s1", 2),
        # a3 and a4 share one instant: the greater id first.
        attestation(store, "a3", "k1", "s1", 3),
        attestation(store, "a4", "k2", "s1", 3),
        attestation(store, "k1-local", "k1", "s1", 4, tier="local"),
        attestation(store, "k2-local", "k2", "s1", 5, tier="local"),
        attestation(store, "about-k2", "k1", "k2", 6),
        attestation(store, "supersedes-a1", "k1", "k2", 7, attestation_type="supersedes",
                    envelope='{"references_attestation_id":"a1"}'))


def ids(items, member="attestation_id"):
    return [item[member] for item in items]


def ours(items, built_in, member="attestation_id"):
    """The ids of `items` in listing order, the engine's built-in rows left out."""
    return [i for i in ids(items, member) if i not in built_in]


def chunks(total, limit):
    """The page sizes of a walk over `total` items: a full last page is followed by an empty one."""
    sizes = [limit] * (total // limit)
    return sizes + [total % limit] if total % limit or not sizes else sizes + [0]


# ---- attestations ---------------------------------------------------------------------------


def test_attestations_are_paged_filtered_and_narrowed_to_the_caller(engine, store):
    built_in = set(ids(json.loads(engine.list_attestations(
        '{"lifecycle":"All","tier":"Any"}', None, 10000, None))["items"]))
    seed_attestations(store)
    whole = json.loads(engine.list_attestations("{}", None, 10000, None))["items"]
    # Live rows only (a1 is superseded by its own attester), no local row for an anonymous caller.
    assert ours(whole, built_in) == ["supersedes-a1", "about-k2", "a4", "a3", "a2"]
    listed, sizes = walk(lambda c, n: engine.list_attestations("{}", c, n, None), 2)
    assert listed == whole and sizes == chunks(len(whole), 2)
    # Pages of one: a boundary falls between a4 and a3, which share their instant.
    assert walk(lambda c, n: engine.list_attestations("{}", c, n, None), 1)[0] == whole
    # Exactly a page's worth: the full page carries a cursor and the next one is empty.
    n = len(whole)
    assert walk(lambda c, k: engine.list_attestations("{}", c, k, None), n)[1] == [n, 0]

    # The caller's own local row opens to it; another key's never does.
    mine = ids(json.loads(engine.list_attestations('{"tier":"Any"}', None, 1000, "k1"))["items"])
    assert "k1-local" in mine and "k2-local" not in mine
    local = json.loads(engine.list_attestations('{"tier":"Local"}', None, 1000, "k1"))["items"]
    assert ours(local, built_in) == ["k1-local"]

    both = json.loads(engine.list_attestations(
        '{"attesting_key_id":"k2","attesting_key_ids":["k1"],"lifecycle":"All",'
        '"attested_key_id":"s1"}', None, 100, None))["items"]
    assert ids(both) == ["a4", "a3", "a2", "a1"]
    assert json.loads(engine.list_attestations(
        '{"attester_filter":{"Explicit":[]}}', None, 100, None)) == {"items": [],
                                                                    "next_cursor": None}


def test_the_subject_listing_keeps_retired_rows_and_defaults_its_page(engine, store):
    seed_attestations(store)
    listed = json.loads(engine.list_attestations_for("s1"))
    assert ids(listed["items"]) == ["a4", "a3", "a2", "a1"]
    assert listed["next_cursor"] is None
    assert ids(json.loads(engine.list_attestations_for("s1", None, 100, "k1"))["items"]) == \
        ["k1-local", "a4", "a3", "a2", "a1"]
    items, sizes = walk(lambda c, n: engine.list_attestations_for("s1", c, n), 3)
    assert ids(items) == ["a4", "a3", "a2", "a1"] and sizes == [3, 1]
    first = json.loads(engine.list_attestations_for("s1", limit=1))
    assert first["next_cursor"] == {"version": "v1", "last_asserted_at": "2026-03-01T00:00:03Z",
                                    "last_attestation_id": "a4"}


def test_attestation_listing_refusals(engine, store):
    seed_attestations(store)
    v2 = json.dumps({"version": "v2", "last_asserted_at": "2026-03-01T00:00:00Z",
                     "last_attestation_id": "x"})
    assert refusal(lambda: engine.list_attestations("{}", None, 0, None)) == \
        ("ValueError", "read_invalid_argument")
    assert refusal(lambda: engine.list_attestations("{}", v2, 10001, None)) == \
        ("ValueError", "read_invalid_argument")
    assert refusal(lambda: engine.list_attestations("{}", v2, 10, None)) == \
        ("ValueError", "read_invalid_cursor")
    assert refusal(lambda: engine.list_attestations_for("s1", v2)) == \
        ("ValueError", "read_invalid_cursor")
    kind, text = refusal(lambda: engine.list_attestations('{"tier":"Nowhere"}', v2, 0, None))
    assert kind == "ValueError" and text.startswith("AttestationFilter JSON decode: ")
    kind, text = refusal(lambda: engine.list_attestations("{}", "{}", 10, None))
    assert kind == "ValueError" and text.startswith("AttestationCursor JSON decode: ")
    kind, text = refusal(lambda: engine.list_attestations_for("s1", "null"))
    assert kind == "ValueError" and text.startswith("AttestationCursor JSON decode: ")
    with pytest.raises(TypeError):
        engine.list_attestations("{}", None, 10)
    assert json.loads(engine.list_attestations("{}", None, 10000, None))["next_cursor"] is None


# ---- key records and revocations --------------------------------------------------------------


def test_key_records_are_paged_and_filtered_by_key_material(engine, store):
    built_in = set(ids(json.loads(engine.list_federation_keys("{}", None, 10000, None))["items"],
                       "key_id"))
    store.key("issuer", pub(1), identity_type="node")
    store.key("k-a", pub(2))
    store.key("k-b", pub(3), identity_ref="agent-x")
    store.key("k-c", pub(4))
    # k-a's revocation names it by its key's digest alone.
    store.revocation("rv-1", subject_sha256(pub(2)), "issuer", "2026-02-01T00:00:00+00:00")

    whole = json.loads(engine.list_federation_keys("{}", None, 10000, None))["items"]
    assert ours(whole, built_in, "key_id") == ["k-c", "k-b", "k-a", "issuer"]
    items, sizes = walk(lambda c, n: engine.list_federation_keys("{}", c, n, None), 2)
    assert items == whole and sizes == chunks(len(whole), 2)
    listed = lambda f: ours(json.loads(engine.list_federation_keys(f, None, 1000, None))["items"],
                            built_in, "key_id")
    assert listed('{"revoked":true}') == ["k-a"]
    assert listed('{"revoked":false}') == ["k-c", "k-b", "issuer"]
    assert listed('{"revoked":null,"agent_id_hash":"agent-x","unknown":1}') == ["k-b"]
    assert listed('{"algorithm":"classical"}') == []

    assert refusal(lambda: engine.list_federation_keys("{}", None, -1, None)) == \
        ("ValueError", "read_invalid_argument")
    bad = '{"version":"V1","last_valid_from":"2026-01-01T00:00:00Z","last_key_id":"k"}'
    assert refusal(lambda: engine.list_federation_keys("{}", bad, 5, None)) == \
        ("ValueError", "read_invalid_cursor")
    kind, text = refusal(lambda: engine.list_federation_keys("null", None, 5, None))
    assert kind == "ValueError" and text.startswith("FederationKeyFilter JSON decode: ")
    kind, text = refusal(lambda: engine.list_federation_keys(
        "{}", '{"version":"v1","last_valid_from":"2026-01-01T00:00:00Z"}', 5, None))
    assert (kind, text.split(" at line")[0]) == \
        ("ValueError", "FederationKeyCursor JSON decode: missing field `last_key_id`")
    with pytest.raises(TypeError):
        engine.list_federation_keys("{}", None, 5)


def test_revocations_are_found_by_key_id_or_digest_and_paged(engine, store):
    store.key("issuer", pub(1), identity_type="node")
    store.key("k-a", pub(2))
    store.revocation("rv-1", subject_sha256(pub(2)), "issuer", "2026-02-01T00:00:01+00:00")
    store.revocation("rv-2", subject_sha256(pub(9)), "issuer", "2026-02-01T00:00:02+00:00")
    store.revocation("rv-3", subject_sha256(pub(2)), "issuer", "2026-02-01T00:00:03.500+00:00")

    items, sizes = walk(lambda c, n: engine.list_revocations("{}", c, n, None), 2)
    assert ids(items, "revocation_id") == ["rv-3", "rv-2", "rv-1"] and sizes == [2, 1]
    of_a = json.loads(engine.list_revocations('{"revoked_key_id":"k-a"}', None, 1, None))
    assert ids(of_a["items"], "revocation_id") == ["rv-3"]
    assert of_a["next_cursor"] == {"version": "v1", "last_revoked_at": "2026-02-01T00:00:03.500Z",
                                   "last_revocation_id": "rv-3"}
    rest = json.loads(engine.list_revocations('{"revoked_key_id":"k-a"}',
                                              json.dumps(of_a["next_cursor"]), 5, None))
    assert ids(rest["items"], "revocation_id") == ["rv-1"]
    assert ids(json.loads(engine.list_revocations('{"revoking_key_id":"nobody"}', None, 5,
                                                  None))["items"], "revocation_id") == []
    assert refusal(lambda: engine.list_revocations("{}", None, 10001, None)) == \
        ("ValueError", "read_invalid_argument")
    bad = '{"version":"v2","last_revoked_at":"2026-01-01T00:00:00Z","last_revocation_id":"r"}'
    assert refusal(lambda: engine.list_revocations("{}", bad, 5, None)) == \
        ("ValueError", "read_invalid_cursor")
