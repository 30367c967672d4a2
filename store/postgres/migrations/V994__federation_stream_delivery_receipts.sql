-- Subscribers' signed receipts of stream chunks: proof of delivery, not of consumption. The
-- store admits one only after the subscriber's hybrid signature verifies under its key and
-- chunk_root equals the root of a stored tree head of the stream whose size is at least k; it
-- composes no delivery verdict. One receipt per stream, subscriber and chunk: a second with
-- another root is refused, an identical one changes nothing. signature_blob is the receipt's
-- hybrid signature as JSON bytes; received_at is when this node accepted it.

CREATE TABLE IF NOT EXISTS fenralens.federation_stream_delivery_receipts (
    stream_id TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    k BIGINT NOT NULL,
    chunk_root BYTEA NOT NULL CHECK (octet_length(chunk_root) = 32),
    signature_blob BYTEA NOT NULL,
    received_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON fenralens.federation_stream_delivery_receipts (stream_id, k);
