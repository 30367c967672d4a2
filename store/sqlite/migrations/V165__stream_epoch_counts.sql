-- The number of chunks per (stream, epoch), maintained in the same transaction as each chunk
-- insert and delete, so the per-epoch chunk cap is checked by key instead of by counting. The
-- counters start from the chunks already stored.

CREATE TABLE federation_stream_epoch_counts (
    stream_id TEXT NOT NULL,
    epoch INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL CHECK (chunk_count >= 0),
    PRIMARY KEY (stream_id, epoch)
);

INSERT INTO federation_stream_epoch_counts (stream_id, epoch, chunk_count)
SELECT stream_id, epoch, COUNT(*) FROM federation_stream_chunks GROUP BY stream_id, epoch;
