-- The content-addressed blob rows, in their final shape: the access columns (V053), the
-- chunk_dag storage kind (V061), cohort scope and crypto tier (V139), the author (V144) and the
-- content-axis key-grant emission watermark (V146) are part of the table from here on.
--
-- A row is keyed by the SHA-256 of the stored bytes (for sealed content, of the at-rest
-- envelope) and written once: the store inserts with ON CONFLICT (sha256) DO NOTHING, so the
-- first row's kind, tier, scope and author stay. The row, not the body, says whether content is
-- sealed: reads dispatch on crypto_tier.

CREATE TABLE IF NOT EXISTS fenralens.federation_blobs (
    sha256 BYTEA PRIMARY KEY,
    storage_kind TEXT NOT NULL,
    bytes_inline BYTEA,
    external_ref TEXT,
    size_bytes BIGINT NOT NULL,
    media_type TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    regions_held TEXT[] NOT NULL DEFAULT '{}',
    last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    access_count BIGINT NOT NULL DEFAULT 0,
    cohort_scope TEXT NOT NULL DEFAULT 'federation',
    crypto_tier TEXT NOT NULL DEFAULT 'plaintext',
    author_key_id TEXT,
    key_grant_emitted_at TIMESTAMPTZ,
    CONSTRAINT federation_blobs_sha256_length CHECK (octet_length(sha256) = 32),
    CONSTRAINT federation_blobs_storage_kind_check
        CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag')),
    CONSTRAINT federation_blobs_storage_kind_columns_match
        CHECK ((storage_kind IN ('inline', 'chunk_dag')
                    AND bytes_inline IS NOT NULL AND external_ref IS NULL)
               OR (storage_kind IN ('s3', 'external_url')
                    AND external_ref IS NOT NULL AND bytes_inline IS NULL)),
    CONSTRAINT federation_blobs_size_bytes_non_negative CHECK (size_bytes >= 0),
    CONSTRAINT federation_blobs_cohort_scope_check
        CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species',
                                'biosphere', 'federation')),
    CONSTRAINT federation_blobs_crypto_tier_check
        CHECK (crypto_tier IN ('plaintext', 'invisible_encrypted', 'community_dek'))
);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON fenralens.federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at
    ON fenralens.federation_blobs (first_seen_at DESC);
-- Coldest first: the capacity sweep evicts by last access, then by access count.
CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON fenralens.federation_blobs (last_accessed_at ASC, access_count ASC);
