-- Fountain-coded content: one signed manifest per (content_id, corpus_kind), never evicted, and
-- the content's coded symbols, which may be shed down to a retention tier or dropped on
-- revocation. Symbols carry no corpus kind: every manifest sharing a content_id shares them.
-- retention_priority is one byte on the wire and the eviction key: the smallest values are kept,
-- ties to the smaller symbol_id. admitted_at is this node's admission instant, written by the
-- store (RFC 3339 UTC, no default).

CREATE TABLE IF NOT EXISTS content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source INTEGER NOT NULL,
    k_repair INTEGER NOT NULL,
    symbol_size INTEGER NOT NULL,
    original_content_length INTEGER NOT NULL,
    min_viable_symbols INTEGER NOT NULL,
    symbol_hashes TEXT NOT NULL,
    envelope TEXT NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (content_id, corpus_kind)
);

CREATE TABLE IF NOT EXISTS content_symbols (
    content_id TEXT NOT NULL,
    symbol_id INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes BLOB NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict ON content_symbols (content_id, retention_priority);
