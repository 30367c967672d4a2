-- The transport deny-list: transport identity hashes whose envelopes are dropped.
--
-- identity_hash is a 16-byte transport identity hash with no tie to federation key ids (an address
-- may be hostile before any key relation exists); its length is checked by the operations. until
-- NULL makes a rule permanent; a rule whose until has passed is removed by the prune, which the
-- partial index serves. added_at keeps the rule's first instant across updates of until and
-- reason.

CREATE TABLE blackhole_rules (
    identity_hash BLOB NOT NULL PRIMARY KEY,
    until TEXT,
    reason TEXT,
    added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    hits INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX idx_blackhole_until ON blackhole_rules (until) WHERE until IS NOT NULL;
