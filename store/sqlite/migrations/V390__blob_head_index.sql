-- The head of a blob row (kind, tier, scope, size) without its body. In a row's record every
-- column after bytes_inline lies past the body's overflow pages, so reading crypto_tier from the
-- table walks the whole body; this index answers the head from its own pages. SQLite's planner
-- prefers the primary key's index for an equality on sha256, so the head query names this one.
CREATE INDEX IF NOT EXISTS federation_blobs_head
    ON federation_blobs (sha256, storage_kind, crypto_tier, cohort_scope, size_bytes);
