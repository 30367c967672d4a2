-- Keys that announced themselves on the local network but do not root in the directory:
-- discovery bookmarks only. No admission, quorum or rooting read consults this table, and it has
-- no foreign key to fenralens.federation_keys; a listing leaves out every key that has a key row.

CREATE TABLE IF NOT EXISTS fenralens.announced_peers (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    claimed_identity_type TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL,
    last_seen_at TIMESTAMPTZ NOT NULL,
    announce_count BIGINT NOT NULL DEFAULT 1
);
