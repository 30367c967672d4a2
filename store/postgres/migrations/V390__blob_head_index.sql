-- The head of a blob row (kind, tier, scope, size) without its body: an index-only scan for the
-- lookups a chunk read makes before it fetches any bytes.
CREATE INDEX IF NOT EXISTS federation_blobs_head
    ON fenralens.federation_blobs (sha256) INCLUDE (storage_kind, crypto_tier, cohort_scope, size_bytes);
