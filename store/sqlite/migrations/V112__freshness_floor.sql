-- Signed lower bounds of liveness: the instant no earlier than which a target was demonstrably
-- alive. fresh_as_of only moves forward (the write ignores a claim that is not later).
-- signed_envelope and signature are the claim as signed: byte-exact JSON and the hybrid
-- detached signature.

CREATE TABLE freshness_floor (
    target_key_id TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    fresh_as_of TEXT NOT NULL,
    signer_form TEXT NOT NULL,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    signature TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    PRIMARY KEY (target_key_id, target_kind)
);
