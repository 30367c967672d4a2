-- The rows about a key of a few types (a key's steward edges and what may withdraw them), found
-- without walking every other row about it: a node's own settings add one row per write.

CREATE INDEX federation_attestations_attested_type
    ON federation_attestations (attested_key_id, attestation_type, asserted_at DESC);
