-- The unlabelled delegates_to attestations this node held when the labelled reading began; the
-- trust-root readers keep reading those by their direction.

CREATE TABLE federation_trust_direction_held (
    attestation_id TEXT PRIMARY KEY
);
