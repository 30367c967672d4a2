-- The ML-DSA-65 half of each thought's hybrid trace signature, stored once per thought: it is the
-- same for every event of the thought, and a public key belongs to a signing key, not to an
-- event, so neither is stored per event. The ingest inserts with ON CONFLICT (thought_id) DO
-- NOTHING: the first signature stored for a thought stays.

CREATE TABLE IF NOT EXISTS fenralens.trace_thought_signatures (
    thought_id TEXT PRIMARY KEY,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT
);
