"""Who sealed a blob, through Engine on a SQLite file, SQLite in memory and PostgreSQL: the minter
of the community key epoch the blob is bound to before any content key-grant set, the earliest
set's attester otherwise, the digest compared in lower-case hex, "null" for an unknown digest;
the digest refused before the engine is asked, and a store that cannot be read."""

import hashlib
import json
import uuid

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal

SHA = hashlib.sha256(b"sealed bytes").hexdigest()
OTHER = hashlib.sha256(b"other bytes").hexdigest()


def engine(store, tmp_path):
    ed, pq = record_stores.engine_keys(tmp_path)
    return p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def content_grant(store, attester, sha, asserted_at):
    envelope = json.dumps({"axis": "content", "at_rest_sha256": sha})
    return (f"INSERT INTO {store.table('federation_attestations')} (attestation_id, "
            "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
            "attestation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_key_id, scrub_timestamp, persist_row_hash, tier, cohort_scope, admitted_at) "
            f"VALUES ({literal(str(uuid.uuid4()))}, {literal(attester)}, {literal(attester)}, "
            f"'key_grant:content:v1', 0, {literal(asserted_at)}, {literal(envelope)}, "
            f"{store._bytes('00')}, 'sig', {literal(attester)}, {literal(asserted_at)}, 'h', "
            f"'local', 'self', {literal(asserted_at)})")


def binding(store, sha, minter, evicted=False):
    evicted_at = literal("2026-01-01T00:00:00Z") if evicted else "NULL"
    return (f"INSERT INTO {store.table('federation_community_blob_epoch')} (at_rest_sha256, "
            f"community_key_id, minter_key_id, epoch, evicted_at) VALUES ({store._bytes(sha)}, "
            f"'community', {literal(minter)}, 3, {evicted_at})")


def test_the_digest_is_refused_before_the_engine_is_asked(data_dir, tmp_path):
    assert p.Engine.minter_of_blob_json.__text_signature__ == "($self, sha256_hex)"
    e = engine(record_stores.open_store("memory", tmp_path / "store"), tmp_path)
    for bad in ("", SHA[:-2], SHA + "00", "zz" + SHA[2:]):
        with pytest.raises(ValueError):
            e.minter_of_blob_json(bad)
    with pytest.raises(TypeError):
        e.minter_of_blob_json(None)
    assert e.minter_of_blob_json(SHA) == "null"
    e.close()
    with pytest.raises(p.EngineClosed):
        e.minter_of_blob_json("zz")


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_binding_answers_before_the_earliest_content_grant(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = engine(store, tmp_path)
    for attester in ("later", "earlier", "upper"):
        store.key(attester, "pk-" + attester)
    store.run(content_grant(store, "later", SHA, "2026-02-01T00:00:00+00:00"),
              content_grant(store, "earlier", SHA, "2026-01-01T00:00:00+00:00"),
              content_grant(store, "upper", OTHER.upper(), "2025-01-01T00:00:00+00:00"))
    assert e.minter_of_blob_json(SHA) == '"earlier"'
    # The envelope's digest is compared in lower-case hex; the argument may be in either case.
    assert e.minter_of_blob_json(SHA.upper()) == '"earlier"'
    assert e.minter_of_blob_json(OTHER) == "null"
    # A community binding answers first, evicted or not.
    store.run(binding(store, SHA, "minter-\"q\"", evicted=True))
    assert json.loads(e.minter_of_blob_json(SHA)) == 'minter-"q"'
    store.run(binding(store, OTHER, "m2"))
    assert e.minter_of_blob_json(OTHER) == '"m2"'


def test_a_store_that_cannot_be_read_raises_the_backend_token(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = engine(store, tmp_path)
    store.run("ALTER TABLE federation_community_blob_epoch RENAME TO gone")
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        e.minter_of_blob_json(SHA)
    store.run("ALTER TABLE gone RENAME TO federation_community_blob_epoch")
    assert e.minter_of_blob_json(SHA) == "null"
