-- Peers that announced themselves on the local network without rooting in the directory:
-- discovery bookmarks that never count as keys.
--
-- No foreign key to federation_keys: an announced peer is by definition not in the directory, and
-- no admission, quorum or rooting path reads this table. claimed_identity_type is display data
-- only. A first announce stores first_seen_at = last_seen_at with announce_count 1.

CREATE TABLE announced_peers (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    claimed_identity_type TEXT,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    announce_count INTEGER NOT NULL DEFAULT 1
);
