-- The chunks of a live stream by sequence number; each chunk is an ordinary blob row (chunk_sha is
-- its address in federation_blobs) plus this index row. (stream_id, seq) as the key makes appends
-- monotonic. sealed_at is set when the stream is sealed.

CREATE TABLE federation_stream_chunks (
    stream_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    chunk_sha BLOB NOT NULL CHECK (length(chunk_sha) = 32),
    epoch INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    sealed_at TEXT,
    plaintext_size_bytes INTEGER NOT NULL DEFAULT 0 CHECK (plaintext_size_bytes >= 0),
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX federation_stream_chunks_chunk_sha ON federation_stream_chunks (chunk_sha);
CREATE INDEX federation_stream_chunks_stream_epoch ON federation_stream_chunks (stream_id, epoch);
