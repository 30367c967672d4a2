"""The trace attestation backfill and the pinned manifests of fenra_persist.Engine, over a
SQLite file, an in-memory SQLite store and PostgreSQL (under scripts/with-postgres). Traces go in
through receive_and_persist from a signer the node does not hold, so ingest mints nothing for
them; once the signer's key is in the directory the backfill mints what ingest could not."""

import hashlib
import json

import pytest

import fenra_persist as p
import test_lens_doors as lens
from record_stores import open_store

UNKNOWN_KEY = "federation_invalid_argument"


@pytest.mark.parametrize("name, contract, members", [
    ("envelope_vocabulary", "attestation_envelope_vocabulary",
     {"universal_paths": 22, "row_members": 7, "consent_dimension_prefixes": 3}),
    ("trace_summary_extraction", "trace_summary_extraction", {"fields": 18}),
])
def test_each_manifest_hashes_to_its_pinned_digest_even_after_close(data_dir, seeds, name,
                                                                    contract, members):
    e = lens.engine("sqlite::memory:", seeds)
    got = getattr(e, name)()
    assert list(got) == ["manifest_json", "sha256"]
    text = got["manifest_json"]
    assert hashlib.sha256(text.encode()).hexdigest() == got["sha256"]
    manifest = json.loads(text)
    assert text == json.dumps(manifest, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert (manifest["contract"], manifest["version"]) == (contract, 1)
    assert {k: len(manifest[k]) for k in members} == members
    if name == "trace_summary_extraction":
        assert all(set(f) == {"event_type", "flat_path", "alias", "agg", "surface", "min_tier"}
                   for f in manifest["fields"])
    e.close()
    assert getattr(e, name)() == got


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_backfill_lists_refused_traces_then_mints_them_once_the_key_is_held(data_dir, seeds,
                                                                           tmp_path, kind):
    store = open_store(kind, tmp_path / "store")
    e = lens.engine(store.dsn, seeds)
    assert e.backfill_trace_attestations() == '{"minted":0,"skipped":[]}'

    lens.ingest(e, lens.simple("t2", "2026-03-01T10:00:00Z"),
                lens.simple("t1", "2026-03-01T10:00:00Z"))
    # Listed in trace id order, each with the insert's kind token; nothing stops the run.
    skipped = f'{{"minted":0,"skipped":[["t1","{UNKNOWN_KEY}"],["t2","{UNKNOWN_KEY}"]]}}'
    assert e.backfill_trace_attestations() == skipped

    if kind == "memory":
        return  # an in-memory store cannot be given the key past the engine
    store.key("agent-key", "AAAA")
    assert json.loads(e.backfill_trace_attestations()) == {"minted": 2, "skipped": []}
    # The second run finds both attestations held under their ids and leaves them.
    assert json.loads(e.backfill_trace_attestations()) == {"minted": 2, "skipped": []}


def test_a_closed_engine_refuses_the_backfill(data_dir, seeds):
    e = lens.engine("sqlite::memory:", seeds)
    e.close()
    with pytest.raises(p.EngineClosed):
        e.backfill_trace_attestations()


def test_a_failing_page_read_raises_the_backend_token_and_logs_its_cause(data_dir, seeds,
                                                                      tmp_path, capfd):
    store = open_store("file", tmp_path / "store")
    e = lens.engine(store.dsn, seeds)
    store.run("DROP TABLE trace_events")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        e.backfill_trace_attestations()
    # The token reaches Python; the store's words go to the log behind the operation's own.
    assert str(raised.value) == "federation_backend"
    log = capfd.readouterr().err
    assert "backfill page: " in log and "no such table: trace_events" in log, log
