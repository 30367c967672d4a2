-- Which community epoch sealed a stored community blob: exactly one binding per blob, never
-- re-sealed by rotation (inserts end in ON CONFLICT (at_rest_sha256) DO NOTHING). The binding
-- outlives an evicted local copy (evicted_at) so the blob can still be traced to its
-- (community, minter, epoch); deleting the blob outright deletes the binding with it.
-- Final shape: evicted_at (V140) and minter_key_id with the minter-keyed index (V145) included.

CREATE TABLE IF NOT EXISTS fenralens.federation_community_blob_epoch (
    at_rest_sha256 BYTEA PRIMARY KEY,
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    evicted_at TIMESTAMPTZ,
    minter_key_id TEXT NOT NULL,
    CONSTRAINT federation_community_blob_epoch_sha256_length
        CHECK (octet_length(at_rest_sha256) = 32),
    CONSTRAINT federation_community_blob_epoch_epoch_non_negative CHECK (epoch >= 0)
);

-- The reverse seek (which objects are sealed at an epoch) of rotation and of the destroy
-- precondition.
CREATE INDEX IF NOT EXISTS federation_community_blob_epoch_by_community_epoch
    ON fenralens.federation_community_blob_epoch (community_key_id, minter_key_id, epoch);

-- The current sealing epoch per (community, minter). A community without a row is at epoch 0;
-- removing a member bumps it. Final shape: minter_key_id in the key (V145), with no default so
-- every writer names the minter.
CREATE TABLE IF NOT EXISTS fenralens.federation_community_dek_epoch (
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    rotated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    retain_past_epochs INTEGER,
    minter_key_id TEXT NOT NULL,
    PRIMARY KEY (community_key_id, minter_key_id),
    CONSTRAINT federation_community_dek_epoch_epoch_non_negative CHECK (epoch >= 0),
    CONSTRAINT federation_community_dek_epoch_retain_non_negative
        CHECK (retain_past_epochs IS NULL OR retain_past_epochs >= 0)
);

-- This store's own retention wrap of each epoch key and the key's state. A destroyed row keeps
-- no key material and stays as the tombstone that refuses re-enabling and new bindings.
-- Final shape: nullable wrapped_dek with its check (V139), minter_key_id and minted_at (V145),
-- key_grant_emitted_at (V146).
CREATE TABLE IF NOT EXISTS fenralens.federation_community_dek (
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL,
    wrap_algorithm TEXT NOT NULL,
    wrapped_dek TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    key_state TEXT NOT NULL DEFAULT 'enabled',
    minter_key_id TEXT NOT NULL,
    minted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    key_grant_emitted_at TIMESTAMPTZ,
    PRIMARY KEY (community_key_id, minter_key_id, epoch),
    CONSTRAINT federation_community_dek_epoch_non_negative CHECK (epoch >= 0),
    CONSTRAINT federation_community_dek_wrap_algorithm
        CHECK (wrap_algorithm IN ('aes256_gcm_content_master')),
    CONSTRAINT federation_community_dek_key_state
        CHECK (key_state IN ('enabled', 'disabled', 'destroyed')),
    CONSTRAINT federation_community_dek_destroyed_has_no_key
        CHECK ((key_state = 'destroyed') = (wrapped_dek IS NULL))
);

-- The epoch key wrapped to each member occurrence (the hybrid v2 wrap only), written once at
-- epoch creation. Final shape: minter_key_id in the key (V145).
CREATE TABLE IF NOT EXISTS fenralens.federation_community_dek_member_grants (
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL,
    member_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL,
    wrapped_dek TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    minter_key_id TEXT NOT NULL,
    PRIMARY KEY (community_key_id, minter_key_id, epoch, member_key_id),
    CONSTRAINT federation_community_dek_member_grants_epoch_non_negative CHECK (epoch >= 0),
    CONSTRAINT federation_community_dek_member_grants_wrap_algorithm
        CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256'))
);

CREATE INDEX IF NOT EXISTS federation_community_dek_member_grants_by_member
    ON fenralens.federation_community_dek_member_grants (member_key_id);
