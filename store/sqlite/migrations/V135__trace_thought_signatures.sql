-- The ML-DSA-65 signature of each thought's trace, stored once per thought: it is the same for
-- every event of the thought, so it does not sit on the event rows.

CREATE TABLE trace_thought_signatures (
    thought_id TEXT PRIMARY KEY,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT
);
