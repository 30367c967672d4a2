-- Community data-encryption keys, keyed by (community, minter, epoch): an epoch belongs to the
-- occurrence that minted it. Rotation is forward-only: removing a member bumps the epoch, and the
-- next seal mints a fresh key wrapped only to the remaining members.
--
-- federation_community_dek holds this node's own self-retention wrap of each of its mints, with
-- the key's state: 'enabled' (the primary or an older key that still decrypts), 'disabled',
-- 'destroyed'; a destroyed key holds no wrap. minted_at is when the minter minted it.

CREATE TABLE federation_community_dek (
    community_key_id TEXT NOT NULL,
    minter_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN ('aes256_gcm_content_master')),
    wrapped_dek TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    minted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    key_state TEXT NOT NULL DEFAULT 'enabled'
        CHECK (key_state IN ('enabled', 'disabled', 'destroyed')),
    key_grant_emitted_at TEXT,
    CHECK ((key_state = 'destroyed') = (wrapped_dek IS NULL)),
    PRIMARY KEY (community_key_id, minter_key_id, epoch)
);

-- The current epoch counter of each (community, minter) and how many past epochs are retained.
CREATE TABLE federation_community_dek_epoch (
    community_key_id TEXT NOT NULL,
    minter_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 0 CHECK (epoch >= 0),
    rotated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    retain_past_epochs INTEGER CHECK (retain_past_epochs IS NULL OR retain_past_epochs >= 0),
    PRIMARY KEY (community_key_id, minter_key_id)
);

-- One version-2 wrap of an epoch key per member occurrence, written once at epoch creation.
CREATE TABLE federation_community_dek_member_grants (
    community_key_id TEXT NOT NULL,
    minter_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    member_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL
        CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256')),
    wrapped_dek TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (community_key_id, minter_key_id, epoch, member_key_id)
);

CREATE INDEX federation_community_dek_member_grants_by_member
    ON federation_community_dek_member_grants (member_key_id);

-- Which key sealed a stored community blob (exactly one, never re-sealed by rotation). The binding
-- survives eviction of the bytes, stamped evicted_at.
CREATE TABLE federation_community_blob_epoch (
    at_rest_sha256 BLOB PRIMARY KEY CHECK (length(at_rest_sha256) = 32),
    community_key_id TEXT NOT NULL,
    minter_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    evicted_at TEXT
);

CREATE INDEX federation_community_blob_epoch_by_community_epoch
    ON federation_community_blob_epoch (community_key_id, minter_key_id, epoch);
