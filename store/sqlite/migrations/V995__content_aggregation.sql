-- One provenance record per composite of the content aggregation pyramid: a composite folds
-- fan_in items of level aggregation_level - 1 (level 0 is an individual unit) and is itself an
-- ordinary fountain-coded unit of content_manifest and content_symbols. member_commitment, the
-- hex Merkle root over the folded content ids, is stored as given; aggregation_meta is the
-- fold's opaque payload, kept byte for byte and never parsed. Rows are inserted once
-- (ON CONFLICT (aggregate_content_id) DO NOTHING) and never updated.

CREATE TABLE IF NOT EXISTS content_aggregation (
    aggregate_content_id TEXT NOT NULL,
    source_corpus_kind TEXT NOT NULL,
    aggregation_level INTEGER NOT NULL,
    fan_in INTEGER NOT NULL,
    member_commitment TEXT NOT NULL,
    aggregation_meta BLOB NOT NULL,
    aggregated_at_unix_ms INTEGER NOT NULL,
    PRIMARY KEY (aggregate_content_id)
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON content_aggregation (aggregation_level, aggregated_at_unix_ms);
