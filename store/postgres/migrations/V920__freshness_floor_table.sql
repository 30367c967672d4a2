-- Signed lower bounds of liveness: one claim per (target_key_id, target_kind) that the target was
-- demonstrably alive no earlier than fresh_as_of. No foreign key: claims of several families
-- share the table. A claim replaces the stored one only when its fresh_as_of is later; nothing
-- deletes a floor. signed_envelope and signature are the claim's JSON texts as admitted;
-- cohort_scope is always set, since a touch claim is scoped data.

CREATE TABLE IF NOT EXISTS fenralens.freshness_floor (
    target_key_id TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    fresh_as_of TIMESTAMPTZ NOT NULL,
    signer_form TEXT NOT NULL,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    signature TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    PRIMARY KEY (target_key_id, target_kind)
);
