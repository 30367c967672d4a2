-- Content-addressed blobs, keyed by the raw SHA-256 of the stored bytes (for sealed content, of
-- the ciphertext envelope: the at-rest address).
--
-- 'inline' and 'chunk_dag' keep the bytes (for chunk_dag the manifest) in bytes_inline; 's3' and
-- 'external_url' keep a reference in external_ref; the table constraint ties the two. regions_held
-- is a JSON array of region tags. last_accessed_at and access_count order eviction (least
-- recently, then least often used first); the literal default marks a row never read, and writes
-- set the column explicitly. cohort_scope and crypto_tier are the authority on a blob's tier:
-- reads decide whether bytes are sealed from them, never from the bytes. author_key_id names the
-- author of the content (the minter of its community key), not the holder.

CREATE TABLE federation_blobs (
    sha256 BLOB PRIMARY KEY CHECK (length(sha256) = 32),
    storage_kind TEXT NOT NULL
        CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag')),
    bytes_inline BLOB,
    external_ref TEXT,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    media_type TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    regions_held TEXT NOT NULL DEFAULT '[]',
    last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00+00:00',
    access_count INTEGER NOT NULL DEFAULT 0,
    cohort_scope TEXT NOT NULL DEFAULT 'federation' CHECK (cohort_scope IN (
        'self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'
    )),
    crypto_tier TEXT NOT NULL DEFAULT 'plaintext'
        CHECK (crypto_tier IN ('plaintext', 'invisible_encrypted', 'community_dek')),
    author_key_id TEXT,
    key_grant_emitted_at TEXT,
    CHECK (
        (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind = 'chunk_dag' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL
            AND external_ref IS NOT NULL)
    )
);

CREATE INDEX federation_blobs_eviction_score
    ON federation_blobs (last_accessed_at ASC, access_count ASC);
CREATE INDEX federation_blobs_first_seen_at ON federation_blobs (first_seen_at DESC);
CREATE INDEX federation_blobs_size_bytes ON federation_blobs (size_bytes);
