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
