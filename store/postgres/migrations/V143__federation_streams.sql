-- One row per stream, written insert-if-absent by the stream's first append: its cohort scope,
-- community and owner, which every later append must match. abandoned_at marks a stream its
-- owner abandoned; the id is never reused.
--
-- Streams that already have chunks get their row from their lowest-seq chunk: the cohort of that
-- chunk's blob, the community of its epoch binding where one exists, no owner, and the chunk's
-- creation instant.

CREATE TABLE IF NOT EXISTS fenralens.federation_streams (
    stream_id TEXT NOT NULL PRIMARY KEY,
    cohort_scope TEXT NOT NULL,
    community_key_id TEXT,
    owner_key_id TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    abandoned_at TIMESTAMPTZ
);

INSERT INTO fenralens.federation_streams (stream_id, cohort_scope, community_key_id, created_at)
SELECT c.stream_id, b.cohort_scope, e.community_key_id, c.created_at
FROM fenralens.federation_stream_chunks AS c
JOIN fenralens.federation_blobs AS b ON b.sha256 = c.chunk_sha
LEFT JOIN fenralens.federation_community_blob_epoch AS e ON e.at_rest_sha256 = c.chunk_sha
WHERE c.seq = (
    SELECT MIN(f.seq) FROM fenralens.federation_stream_chunks AS f WHERE f.stream_id = c.stream_id
)
ON CONFLICT (stream_id) DO NOTHING;
