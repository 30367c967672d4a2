-- Consumer ledgers: heads by owner key, unit and standard version, witnessed balance
-- checkpoints, entry ranges stored as blobs, and fork evidence. Hashes are kept as text.

-- seq and head_hash are NULL together while a registered ledger has no head yet (which differs
-- from a head at sequence 0).
CREATE TABLE fenralens_ledger_heads (
    ledger_id TEXT NOT NULL PRIMARY KEY,
    owner_key_id TEXT NOT NULL,
    unit TEXT NOT NULL,
    standard_version TEXT NOT NULL,
    seq INTEGER,
    head_hash TEXT,
    witness_anchor_ref TEXT,
    source_envelope_ref TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CONSTRAINT ledger_heads_seq_nonneg CHECK (seq IS NULL OR seq >= 0),
    CONSTRAINT ledger_heads_head_pairs CHECK ((seq IS NULL) = (head_hash IS NULL)),
    CONSTRAINT ledger_heads_l1_triple UNIQUE (owner_key_id, unit, standard_version)
);
CREATE INDEX idx_ledger_heads_owner ON fenralens_ledger_heads (owner_key_id);

-- balance_minor is a decimal string: balances fold in 128-bit arithmetic.
CREATE TABLE fenralens_ledger_checkpoints (
    ledger_id TEXT NOT NULL REFERENCES fenralens_ledger_heads (ledger_id),
    seq INTEGER NOT NULL,
    balance_minor TEXT NOT NULL,
    witness_refs TEXT NOT NULL,
    supersedes_ref TEXT,
    source_envelope_ref TEXT,
    created_at TEXT NOT NULL,
    CONSTRAINT ledger_checkpoints_seq_nonneg CHECK (seq >= 0),
    PRIMARY KEY (ledger_id, seq)
);

CREATE TABLE fenralens_ledger_entry_ranges (
    ledger_id TEXT NOT NULL REFERENCES fenralens_ledger_heads (ledger_id),
    from_seq INTEGER NOT NULL,
    to_seq INTEGER NOT NULL,
    blob_ref TEXT NOT NULL,
    head_hash_at_to TEXT NOT NULL,
    created_at TEXT NOT NULL,
    CONSTRAINT ledger_entry_ranges_from_nonneg CHECK (from_seq >= 0),
    CONSTRAINT ledger_entry_ranges_ordered CHECK (to_seq >= from_seq),
    PRIMARY KEY (ledger_id, from_seq)
);
CREATE INDEX idx_ledger_entry_ranges_to ON fenralens_ledger_entry_ranges (ledger_id, to_seq);

-- No foreign key to the heads: a fork may concern a ledger this node never registered, and its
-- evidence is kept all the same.
CREATE TABLE fenralens_ledger_fork_evidence (
    evidence_id TEXT NOT NULL PRIMARY KEY,
    ledger_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    fork_kind TEXT NOT NULL,
    evidence_json TEXT NOT NULL,
    detected_at TEXT NOT NULL,
    CONSTRAINT ledger_fork_evidence_seq_nonneg CHECK (seq >= 0),
    CONSTRAINT ledger_fork_evidence_kind CHECK (fork_kind IN ('double_head', 'witness_contradiction'))
);
CREATE INDEX idx_ledger_fork_evidence_ledger ON fenralens_ledger_fork_evidence (ledger_id);
