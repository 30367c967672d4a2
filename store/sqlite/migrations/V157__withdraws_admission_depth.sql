-- The delegation depth under which each withdraws attestation was admitted, so that later reads
-- re-derive its effect with the same depth.

CREATE TABLE federation_withdraws_admission_depths (
    attestation_id TEXT PRIMARY KEY,
    depth INTEGER NOT NULL CHECK (depth BETWEEN 0 AND 16)
);
