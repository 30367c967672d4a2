-- Signed attestations that promote rows of one kind to canonical, with their aggregate
-- evidence. target_ids is a JSON array of the promoted rows' ids; a lookup by target reads it
-- with json_each at query time (no index covers it).

CREATE TABLE doveverer_promotion_attestations (
    attestation_id TEXT PRIMARY KEY,
    target_kind TEXT NOT NULL CHECK (target_kind IN (
        'contribution', 'vote', 'moderation_event', 'slashing_attestation',
        'reconsideration_attestation')),
    target_ids TEXT NOT NULL,
    attested_by TEXT NOT NULL,
    aggregate_evidence TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX promotion_attestations_attested_at ON doveverer_promotion_attestations (attested_at);
CREATE INDEX promotion_attestations_attested_by ON doveverer_promotion_attestations (attested_by);
CREATE INDEX promotion_attestations_target_kind ON doveverer_promotion_attestations (target_kind);
