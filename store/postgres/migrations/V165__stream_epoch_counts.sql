-- The number of chunks per (stream, epoch), maintained in the same transaction as each chunk
-- insert and delete, so the per-epoch chunk cap is checked by key instead of by counting. The
-- counters start from the chunks already stored.

CREATE TABLE IF NOT EXISTS fenralens.federation_stream_epoch_counts (
    stream_id TEXT NOT NULL,
    epoch BIGINT NOT NULL,
    chunk_count BIGINT NOT NULL,
    PRIMARY KEY (stream_id, epoch),
    CONSTRAINT federation_stream_epoch_counts_non_negative CHECK (chunk_count >= 0)
);

INSERT INTO fenralens.federation_stream_epoch_counts (stream_id, epoch, chunk_count)
SELECT stream_id, epoch, COUNT(*) FROM fenralens.federation_stream_chunks GROUP BY stream_id, epoch
ON CONFLICT (stream_id, epoch) DO NOTHING;
