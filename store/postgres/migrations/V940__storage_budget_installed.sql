-- The installed storage budget of each owner node: the signed budget as accepted (wire) with its
-- denormalised fields. scopes holds the per-cohort-scope allotments (objects with cohort_scope,
-- budget_bytes, pin_reserve_bytes), pinned_class the content classes the owner pins. The
-- install only moves revision forward; the eviction sweeper reads every row.
--
-- Version 93 reserved this table's name and shipped nothing; a store refuses a version below
-- one it carries, so the table arrives here.

CREATE TABLE IF NOT EXISTS fenralens.storage_budget_installed (
    node_id TEXT PRIMARY KEY,
    revision BIGINT NOT NULL CHECK (revision >= 0),
    epoch_id TEXT NOT NULL,
    scopes JSONB NOT NULL,
    pinned_class JSONB NOT NULL,
    wire JSONB NOT NULL,
    installed_at TIMESTAMPTZ NOT NULL
);
