-- The delegation-walk depth under which each admitted withdraws was admitted. Readers that
-- re-derive what a stored withdraws retires walk at this recorded depth, never at the current
-- default; a withdraws without a row reads as depth 16, the depth every withdraws stored before
-- this version was admitted under. No foreign key: the row outlives nothing it depends on.

CREATE TABLE IF NOT EXISTS fenralens.federation_withdraws_admission_depths (
    attestation_id TEXT PRIMARY KEY,
    depth INTEGER NOT NULL CHECK (depth BETWEEN 0 AND 16)
);
