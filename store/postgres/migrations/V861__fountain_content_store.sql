-- Fountain-coded content: one signed manifest per (content_id, corpus_kind), never evicted (the
-- first admitted stays, with its admitted_at), and the content's coded symbols, which may be shed
-- down to a retention tier or dropped on revocation. Symbols are keyed by content_id alone:
-- manifests of one content_id under two corpus kinds share one symbol set. retention_priority
-- is an unsigned byte on the wire and the eviction key: the highest values go first.

CREATE TABLE IF NOT EXISTS fenralens.content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source BIGINT NOT NULL,
    k_repair BIGINT NOT NULL,
    symbol_size BIGINT NOT NULL,
    original_content_length BIGINT NOT NULL,
    min_viable_symbols BIGINT NOT NULL,
    symbol_hashes JSONB NOT NULL,
    envelope JSONB NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (content_id, corpus_kind)
);

CREATE TABLE IF NOT EXISTS fenralens.content_symbols (
    content_id TEXT NOT NULL,
    symbol_id BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes BYTEA NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON fenralens.content_symbols (content_id, retention_priority);
