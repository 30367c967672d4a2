-- The installed storage budget of each owner node: the signed budget verbatim (wire) with its
-- denormalised fields. scopes holds the per-cohort-scope allotments, pinned_class the subject
-- kinds the owner pins. The install only moves revision forward.

CREATE TABLE storage_budget_installed (
    node_id TEXT PRIMARY KEY,
    revision INTEGER NOT NULL CHECK (revision >= 0),
    epoch_id TEXT NOT NULL,
    scopes TEXT NOT NULL CHECK (json_valid(scopes)),
    pinned_class TEXT NOT NULL CHECK (json_valid(pinned_class)),
    wire TEXT NOT NULL CHECK (json_valid(wire)),
    installed_at TEXT NOT NULL
);
