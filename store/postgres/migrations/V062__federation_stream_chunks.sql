-- The chunks of a live stream by sequence number; each chunk is an ordinary blob row (chunk_sha is
-- its address in fenralens.federation_blobs) plus this index row. (stream_id, seq) as the key
-- makes appends monotonic. sealed_at is set when the stream is sealed; plaintext_size_bytes is the
-- length the author declares before sealing.

CREATE TABLE IF NOT EXISTS fenralens.federation_stream_chunks (
    stream_id TEXT NOT NULL,
    seq BIGINT NOT NULL,
    chunk_sha BYTEA NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    size_bytes BIGINT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    sealed_at TIMESTAMPTZ,
    plaintext_size_bytes BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (stream_id, seq),
    CONSTRAINT federation_stream_chunks_sha_length CHECK (octet_length(chunk_sha) = 32),
    CONSTRAINT federation_stream_chunks_size_non_negative CHECK (size_bytes >= 0),
    CONSTRAINT federation_stream_chunks_plaintext_size_non_negative
        CHECK (plaintext_size_bytes >= 0)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_chunk_sha
    ON fenralens.federation_stream_chunks (chunk_sha);
CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch
    ON fenralens.federation_stream_chunks (stream_id, epoch);
