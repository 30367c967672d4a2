-- The transport deny-list, keyed by the transport identity hash. It has no link to
-- federation_keys: a transport address may be hostile before any key relation exists. The
-- hash's length is checked by the operations, not here, so a wider hash needs no migration.
-- added_at and hits survive an upsert of the rule; persist_row_hash is recomputed on every change
-- but a recorded hit. until NULL is a permanent rule, removed only explicitly.

CREATE TABLE IF NOT EXISTS fenralens.blackhole_rules (
    identity_hash BYTEA PRIMARY KEY,
    until TIMESTAMPTZ,
    reason TEXT,
    added_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    hits BIGINT NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

-- The expired-rule prune walks only the rules that expire.
CREATE INDEX IF NOT EXISTS idx_blackhole_until
    ON fenralens.blackhole_rules (until) WHERE until IS NOT NULL;
