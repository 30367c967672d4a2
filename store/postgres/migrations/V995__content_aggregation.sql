-- One provenance record per composite of the content aggregation pyramid: a composite folds
-- fan_in items of level aggregation_level - 1 (level 0 is an individual unit) and is itself an
-- ordinary fountain-coded unit of content_manifest and content_symbols. member_commitment, the
-- hex Merkle root over the folded content ids, is stored, not verified; aggregation_meta is the
-- fold's wire payload, kept byte for byte and never parsed. Rows are inserted once
-- (ON CONFLICT (aggregate_content_id) DO NOTHING).

CREATE TABLE IF NOT EXISTS fenralens.content_aggregation (
    aggregate_content_id TEXT PRIMARY KEY,
    source_corpus_kind TEXT NOT NULL,
    aggregation_level BIGINT NOT NULL,
    fan_in BIGINT NOT NULL,
    member_commitment TEXT NOT NULL,
    aggregation_meta BYTEA NOT NULL,
    aggregated_at_unix_ms BIGINT NOT NULL
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON fenralens.content_aggregation (aggregation_level, aggregated_at_unix_ms);
