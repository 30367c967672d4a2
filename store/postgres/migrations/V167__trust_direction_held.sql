-- The unlabelled delegates_to rows (envelope dimension absent or not one of the three trust
-- labels) stored when this version runs: the trust-root readers keep reading those by
-- direction. Filled once here; nothing is inserted afterwards.

CREATE TABLE IF NOT EXISTS fenralens.federation_trust_direction_held (
    attestation_id TEXT PRIMARY KEY
);

INSERT INTO fenralens.federation_trust_direction_held (attestation_id)
SELECT attestation_id FROM fenralens.federation_attestations
WHERE attestation_type = 'delegates_to'
  AND (dimension IS NULL
       OR dimension NOT IN ('trust:charter:v1', 'trust:accepts:v1', 'trust:confers:v1'))
ON CONFLICT (attestation_id) DO NOTHING;
